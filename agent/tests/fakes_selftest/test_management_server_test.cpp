// The test management server against the agent's own connection worker (TLS set-up, certificate rules and
// line framing of agent/src/transport), which plays the agent's side of the wire.
#include "fakes/test_management_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/transport/recording_connection_consumer.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/temp_dir.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"
#include "transport/tcp_transport.h"

namespace qxtest {
namespace {

using qxagent::Json;
using ::testing::HasSubstr;

// The openssl runs behind it are slow, so one set serves every test of the program.
const ManagementServerCertificates& SharedCertificates() {
  // `dir` must stay declared before `set`: members are built in declaration order, and the set is
  // made inside that folder.
  struct Holder {
    TempDir dir;
    ManagementServerCertificates set;
    Holder() : set(MakeManagementServerCertificates(dir.path() / "certificates")) {}
  };
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for every test.
  static const Holder holder;
  return holder.set;
}

// Whether a plain TCP connection to 127.0.0.1:`port` is accepted.
bool AcceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection as soon as a socket listens on the port, so true does not
  // mean that the server has accepted it. Every failure, whatever its cause, reads as false.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Naming the object type settles what a braced list means: Object({{"n", 1}}) is an object with
// one member, not an array of pairs.
Json Object(Json::object members) {
  return Json(std::move(members));
}

// Gives each test its own server, settings and recording consumer. The worker starts only in
// ConnectAgent, so a test can set the server's answers, or look at it without a connection,
// beforehand.
class TestManagementServerTest : public TempDirTest {
 protected:
  // Makes the shared certificates before the first test, so that no single test bears their cost.
  static void SetUpTestSuite() { SharedCertificates(); }

  TestManagementServerTest() {
    settings_ = MakeProxyTestSettings(dir_, Json());
    TestManagementServerOptions options;
    // Port 0 lets the system choose a free port; ConnectAgent later asks the server which one it
    // got.
    options.port = 0;
    options.certificates = SharedCertificates();
    server_ = std::make_unique<TestManagementServer>(dir_.path() / "server", options);
    // The worker's certificates have to be in the configuration folder before ConnectAgent starts
    // it.
    server_->InstallAgentCertificates(dir_.path() / "cfg");
  }

  ~TestManagementServerTest() override {
    // Null when the test never connected. A test may have stopped the worker itself, in which case
    // this is a second Stop.
    if (transport_) {
      transport_->Stop();
    }
  }

  // Starts the agent's connection worker towards the server; it pauses `reconnect_pause` between cycles.
  void ConnectAgent(std::chrono::milliseconds reconnect_pause = std::chrono::hours(1)) {
    qxagent::TransportOptions options;
    // With this as the only port, the worker has no other place to connect to.
    options.ports = {server_->port()};
    // The default of an hour outlasts a test, so a lost connection stays lost; tests that want the
    // agent back pass 20 ms. The refresh interval is an hour for the same reason: nothing but the
    // test should disturb the link.
    options.reconnect_pause = reconnect_pause;
    options.refresh_interval = std::chrono::hours(1);
    options.refresh_random_seconds = 1;
    options.busy_poll = std::chrono::milliseconds(5);
    options.attempt_limit = std::chrono::seconds(20);
    auto heartbeat = std::make_shared<qxagent::HeartbeatEngine>(
        settings_->GetAgentIdHolder(), std::chrono::steady_clock::now, std::chrono::hours(1));
    transport_ = std::make_unique<qxagent::TCP_transport>(heartbeat, settings_,
                                                          busy_mode::MakeMutableBusyState(), options);
    // Registered before Start, so the first OnConnected cannot be missed. The interface takes a
    // weak pointer; the fixture's own consumer_ keeps the object alive.
    transport_->RegisterClient(consumer_);
    transport_->Start();
    // Each side learns of the connection on its own threads, so both are awaited before a test
    // sends from either end.
    ASSERT_TRUE(consumer_->WaitFor("OnConnected", 1));
    ASSERT_TRUE(server_->WaitForConnection(1));
  }

  // Writes `message` as the agent does: the agent's JSON printer and "\r\n".
  void AgentSends(const Json& message) { ASSERT_TRUE(transport_->SendMessage(message.dump() + "\r\n")); }

  // The next line the agent's side received that no call took yet, parsed.
  Json NextLineToAgent() {
    // With two lines taken, this waits for three "Receive " events and then parses Lines()[2].
    // Lines that arrive early are kept for later calls, and a timeout records a failure and
    // returns null without moving the count.
    if (!consumer_->WaitFor("Receive ", static_cast<int>(lines_taken_) + 1)) {
      ADD_FAILURE() << "no line reached the agent";
      return Json();
    }
    return Json::parse(consumer_->Lines()[lines_taken_++]);
  }

  // Made before any thread of the test starts.
  ScopedProxyVariables proxy_variables_;
  LogCapture log_;
  qxagent::AgentSettingsManager::Ptr settings_;
  std::shared_ptr<RecordingConnectionConsumer> consumer_ = std::make_shared<RecordingConnectionConsumer>();
  std::unique_ptr<TestManagementServer> server_;
  // Declared after the server, settings and consumer, so it is destroyed before them.
  std::unique_ptr<qxagent::TCP_transport> transport_;
  std::size_t lines_taken_ = 0;
};

// Runs a table of requests over one connection. Each answer is read before the next request goes
// out, so an answer belongs to the request just sent.
TEST_F(TestManagementServerTest, AnswersTheAgentsRequestsAsTheServerDoes) {
  const Json automations(Json::array{Object({{"id", "schedule-1"}, {"name", "Two scripts"}})});
  server_->SetAutomations(automations);
  ConnectAgent();
  // The subject comes from the client certificate the agent presented, which shows that the server
  // asked for one and received it.
  EXPECT_EQ(server_->ClientSubject(1), "O=127.0.0.1,CN=agent-1");

  struct Case {
    std::string name;
    Json request;
    // Runs on the test's thread after the answer is parsed, so it can use gtest checks and the
    // fixture's settings.
    std::function<void(const Json& answer)> check;
  };
  const std::vector<Case> cases = {
      {"handshake",
       Object({{"message_type", "HANDSHAKE"}, {"agent_id", "agent-1"}, {"customer_id", "org-1"}}),
       [](const Json& answer) {
         EXPECT_EQ(answer["message_type"], Json("HANDSHAKE"));
         EXPECT_EQ(answer["handshake_status"], Json("ok"));
         // Values the heartbeat engine keeps (it drops a timeout below 10 s and a period below 60 s), so
         // an idle link is kept up by heartbeats instead of being dropped.
         EXPECT_GE(answer["heartbeat_timeout"].int_value(), 10);
         EXPECT_GE(answer["heartbeat_period"].int_value(), 60);
         EXPECT_GT(answer["heartbeat_period"].int_value(), answer["heartbeat_timeout"].int_value());
         const qxagent::Timestamp server_time =
             qxagent::ParseDateTime(answer["server_time_UTC"].string_value());
         ASSERT_TRUE(server_time.IsValid()) << answer.dump();
         // The real time: the agent would set its clock to anything more than 300 s away.
         EXPECT_LT(std::abs(server_time.Seconds() - qxagent::NowSeconds().Seconds()), 300);
         EXPECT_TRUE(answer["latest_version"].is_null());
         EXPECT_TRUE(answer["latest_version_info"].is_null());
       }},
      {"heartbeat",
       Object({{"message_type", "HEARTBEAT"}, {"agent_id", "agent-1"}, {"timestamp", 123456789.0}}),
       [](const Json& answer) {
         EXPECT_EQ(answer["message_type"], Json("HEARTBEAT_ACK"));
         // The acknowledgement repeats the heartbeat's own timestamp. The request gave it as the
         // float 123456789.0; the check compares with the integer.
         EXPECT_EQ(answer["timestamp"], Json(123456789));
       }},
      {"advanced settings", Object({{"message_type", "DOWNLOAD_ADVANCED_SETTINGS"}, {"eTag", ""}}),
       [this](const Json& answer) {
         EXPECT_EQ(answer["message_type"], Json("DOWNLOAD_ADVANCED_SETTINGS_OUTPUT"));
         // The agent's own settings take the answer.
         const auto advanced = settings_->GetAdvancedSettings();
         advanced->Update(answer);
         EXPECT_NE(advanced->GetETag(), "");
         // The fallback "unset" differs from the expected "no", so a setting missing from the
         // answer cannot pass.
         EXPECT_EQ(advanced->GetString("Use Proxy in Agent", "unset"), "no");
       }},
      {"automations", Object({{"message_type", "DOWNLOAD_BATCH_SCHEDULES"}, {"eTag", ""}}),
       [&automations](const Json& answer) {
         EXPECT_EQ(answer["message_type"], Json("DOWNLOAD_BATCH_SCHEDULES_OUTPUT"));
         EXPECT_NE(answer["eTag"].string_value(), "");
         EXPECT_TRUE(answer["timestamp"].is_number());
         // Captured by reference: `automations` lives in the test body and outlasts the table.
         EXPECT_EQ(answer["batch_schedules"], automations);
       }},
      {"rules", Object({{"message_type", "DOWNLOAD_RULES"}, {"eTag", ""}}),
       [](const Json& answer) {
         EXPECT_EQ(answer["message_type"], Json("DOWNLOAD_RULES_OUTPUT"));
         EXPECT_NE(answer["eTag"].string_value(), "");
         // The test set no rules, and the member must still be there as an empty object.
         EXPECT_TRUE(answer["alert_rules"].is_object());
         EXPECT_TRUE(answer["alert_rules"].object_items().empty());
       }},
      {"progress", Object({{"message_type", "BATCH_INSTANCE_PROGRESS"}, {"progress_id", "p-1"}}),
       [](const Json& answer) {
         // Compares the whole answer, so an additional member would fail as well.
         EXPECT_EQ(answer, Object({{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"},
                                   {"progress_id", "p-1"},
                                   {"status", "ok"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSends(c.request);
    c.check(NextLineToAgent());
  }

  // Messages the server only takes get no answer: the next line the agent reads answers the heartbeat.
  AgentSends(Object({{"message_type", "COMMAND_OUTPUT"}, {"command_id", "c-1"}}));
  AgentSends(Object({{"message_type", "UNINSTALL_ACK"}, {"agent_id", "agent-1"}}));
  // Timestamp 7 tells this heartbeat from the one in the table, which a wait for just any
  // HEARTBEAT would find first.
  AgentSends(Object({{"message_type", "HEARTBEAT"}, {"timestamp", 7}}));
  EXPECT_EQ(NextLineToAgent()["message_type"], Json("HEARTBEAT_ACK"));

  // The server reports lines in the order they came, so all are known once the last one is.
  ASSERT_TRUE(server_->WaitForMessage(
      "HEARTBEAT", [](const ReceivedLine& line) { return line.message["timestamp"] == Json(7); }));
  const std::vector<ReceivedLine> received = server_->Messages();
  // Six table requests and the three messages after them make nine: messages without an answer are
  // recorded too.
  ASSERT_EQ(received.size(), cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index counts from 0 and the connection from 1. The recorded text is the printed JSON
    // without its CR LF.
    EXPECT_EQ(received[i].index, i);
    EXPECT_EQ(received[i].connection, 1);
    EXPECT_EQ(received[i].text, cases[i].request.dump());
  }
  EXPECT_TRUE(server_->RefusedLines().empty());
}

TEST_F(TestManagementServerTest, AnswersAsTheTestSetsAndWithholdsAcknowledgements) {
  // These members are laid over the default answer: status and reconnect interval change, while
  // heartbeat_timeout keeps its 60.
  server_->SetAnswer("HANDSHAKE", Object({{"handshake_status", "busy"}, {"reconnect_interval_secs", "600"}}));
  ConnectAgent();

  AgentSends(Object({{"message_type", "HANDSHAKE"}}));
  const Json handshake = NextLineToAgent();
  EXPECT_EQ(handshake["handshake_status"], Json("busy"));
  EXPECT_EQ(handshake["reconnect_interval_secs"], Json("600"));
  EXPECT_EQ(handshake["heartbeat_timeout"], Json(60)) << "the default members stay";

  // Only the answer is held back. The server still records the message, as the wait for p-1 below
  // shows.
  server_->WithholdAcks("BATCH_INSTANCE_PROGRESS");
  AgentSends(Object({{"message_type", "BATCH_INSTANCE_PROGRESS"}, {"progress_id", "p-1"}}));
  AgentSends(Object({{"message_type", "HEARTBEAT"}, {"timestamp", 1}}));
  // Requests are answered in order, so the heartbeat's answer coming first shows p-1 was withheld.
  EXPECT_EQ(NextLineToAgent()["message_type"], Json("HEARTBEAT_ACK"));
  EXPECT_TRUE(server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", [](const ReceivedLine& line) {
    return line.message["progress_id"] == Json("p-1");
  }));

  server_->ResumeAcks("BATCH_INSTANCE_PROGRESS");
  AgentSends(Object({{"message_type", "BATCH_INSTANCE_PROGRESS"}, {"progress_id", "p-2"}}));
  // The next line being for p-2 shows that resuming does not send the withheld answer to p-1
  // afterwards.
  EXPECT_EQ(NextLineToAgent()["progress_id"], Json("p-2"));
  // Two, because the withheld p-1 counts as received.
  EXPECT_EQ(server_->WaitForMessages("BATCH_INSTANCE_PROGRESS", 2).size(), 2u);
}

TEST_F(TestManagementServerTest, SendsMessagesLinesAndBytesToTheAgent) {
  EXPECT_FALSE(server_->Send(Object({{"message_type", "COMMAND"}}))) << "no connection yet";
  ConnectAgent();

  // The script holds a line feed and quotes, which must travel escaped or the message would break
  // into two lines; the name holds a character outside ASCII.
  const Json command = Object({{"message_type", "COMMAND"},
                               {"command_id", "c-1"},
                               {"script", "uname -r\necho \"done\""},
                               {"name", "kernel é"}});
  ASSERT_TRUE(server_->Send(command));
  EXPECT_EQ(NextLineToAgent(), command);
  // Equal parsed values would also accept other spacing or key order, so the raw text is compared
  // too.
  EXPECT_EQ(consumer_->Lines().back(), command.dump()) << "sent in the wire layout";

  // Two lines in one write, and a line streamed in pieces far larger than one TLS record.
  ASSERT_TRUE(server_->SendRaw("{\"n\": 1}\r\n{\"n\": 2}\r\n"));
  EXPECT_EQ(NextLineToAgent(), Object({{"n", 1}}));
  EXPECT_EQ(NextLineToAgent(), Object({{"n", 2}}));
  // Sends 200,000 characters without a line end, while a TLS record carries at most 16,384 bytes.
  // The empty SendLine that follows adds just the CR LF that completes the line.
  ASSERT_TRUE(server_->SendRepeated("ab", 100000));
  ASSERT_TRUE(server_->SendLine(""));
  // The fourth line, after the command and the two short ones. It is not JSON, so it is read from
  // Lines() and not through NextLineToAgent.
  ASSERT_TRUE(consumer_->WaitFor("Receive ", 4));
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    expected += "ab";
  }
  EXPECT_EQ(consumer_->Lines().back(), expected);

  const std::vector<SentBytes> sent = server_->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().connection, 1);
  // The log of sent bytes includes the line end, unlike the lines the consumer records.
  EXPECT_EQ(sent.front().bytes, command.dump() + "\r\n");
}

TEST_F(TestManagementServerTest, DroppedConnectionIsReportedAndTheAgentComesBack) {
  // The short pause brings the agent back soon after the drop; the default would keep it away for
  // an hour.
  ConnectAgent(std::chrono::milliseconds(20));
  // What was queued before the drop still reaches the agent, also more than the socket buffers hold.
  constexpr std::size_t kLongLine = std::size_t{8} << 20;
  ASSERT_TRUE(server_->Send(Object({{"message_type", "UNINSTALL"}})));
  // 8 << 20 is 8,388,608 bytes, so much of the line is still waiting to be sent when the drop is
  // requested.
  ASSERT_TRUE(server_->SendRepeated("x", kLongLine));
  ASSERT_TRUE(server_->SendLine(""));
  ASSERT_TRUE(server_->DropConnection());
  EXPECT_EQ(server_->WaitForClose(1), "dropped");
  // Once the agent reports the disconnection no more lines come from that connection, so the list
  // read next is complete.
  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  const std::vector<std::string> lines = consumer_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"message_type\": \"UNINSTALL\"}");
  EXPECT_EQ(lines[1], std::string(kLongLine, 'x'));

  // Connections are numbered over the server's whole life: the agent's return is number 2, and the
  // handshake below must carry that number.
  ASSERT_TRUE(server_->WaitForConnection(2));
  ASSERT_TRUE(consumer_->WaitFor("OnConnected", 2));
  AgentSends(Object({{"message_type", "HANDSHAKE"}}));
  const std::optional<ReceivedLine> handshake = server_->WaitForMessage("HANDSHAKE");
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->connection, 2);
  EXPECT_EQ(server_->OpenedConnections(), 2);

  // The agent's own close sends its TLS close notice.
  transport_->Stop();
  // The close reason tells the two ends apart: "dropped" when the server cut the link,
  // "close_notify" when the agent closed it in order.
  EXPECT_EQ(server_->WaitForClose(2), "close_notify");
  EXPECT_FALSE(server_->DropConnection()) << "no connection is left";
}

TEST_F(TestManagementServerTest, StopsAndResumesListeningOnTheSamePort) {
  ConnectAgent(std::chrono::milliseconds(20));
  // Kept for comparison after the restart: the worker's options hold this number, so it could not
  // find a server that came back on another port.
  const int port = server_->port();

  server_->StopListening();
  // A plain TCP probe is enough here, as it never gets as far as TLS.
  EXPECT_FALSE(AcceptsConnections(port));
  // The open connection is still served.
  AgentSends(Object({{"message_type", "HEARTBEAT"}, {"timestamp", 5}}));
  EXPECT_EQ(NextLineToAgent()["message_type"], Json("HEARTBEAT_ACK"));

  // Cut off, the agent fails to come back while the server does not listen.
  ASSERT_TRUE(server_->DropConnection());
  // Waits on the worker's log instead of sleeping for a fixed time; the 20 ms pause makes the
  // retries quick. The opened count is still 1 afterwards, so no retry reached the server.
  ASSERT_TRUE(log_->WaitForCount("Connection error: ", 2));
  EXPECT_EQ(server_->OpenedConnections(), 1);

  server_->ResumeListening();
  EXPECT_EQ(server_->port(), port);
  ASSERT_TRUE(server_->WaitForConnection(2));
  // The server may see the new connection before the agent reports it, and the agent must be ready
  // before it sends.
  ASSERT_TRUE(consumer_->WaitFor("OnConnected", 2));
  AgentSends(Object({{"message_type", "HEARTBEAT"}, {"timestamp", 6}}));
  EXPECT_EQ(NextLineToAgent()["timestamp"], Json(6));
}

TEST_F(TestManagementServerTest, RefusesLinesNotInTheWireLayoutAndKeepsTheConnection) {
  ConnectAgent();
  struct Case {
    std::string name;
    // The exact bytes to write, line end included, because several cases are about the line end
    // itself.
    std::string bytes;
    std::string reason;
  };
  // Several of these are valid JSON and refused for their form alone: the layout wants a space
  // after each colon and comma, sorted keys, unescaped non-ASCII text and floats as the agent's
  // printer writes them, which for this double is not "0.1".
  const std::vector<Case> cases = {
      {"not JSON", "hello\r\n", "not JSON"},
      {"NaN", "{\"message_type\": \"X\", \"v\": NaN}\r\n", "not JSON"},
      {"two values", "{\"message_type\": \"X\"} {}\r\n", "not JSON"},
      {"null", "null\r\n", "not a JSON object"},
      {"array", "[{\"message_type\": \"X\"}]\r\n", "not a JSON object"},
      {"compact separators", "{\"a\":1,\"message_type\":\"X\"}\r\n", "not in the wire layout"},
      {"keys out of order", "{\"message_type\": \"X\", \"a\": 1}\r\n", "not in the wire layout"},
      {"space before the line end", "{\"message_type\": \"X\"} \r\n", "not in the wire layout"},
      {"escaped non-ASCII", "{\"message_type\": \"\\u00e9\"}\r\n", "not in the wire layout"},
      {"short float", "{\"message_type\": \"X\", \"v\": 0.1}\r\n", "not in the wire layout"},
      {"line feed alone", "{\"message_type\": \"X\"}\n", "not ended by CR LF"},
      {"empty line", "\r\n", "empty line"},
      {"invalid UTF-8", "{\"message_type\": \"\xff\"}\r\n", "not UTF-8"},
      {"no message type", "{\"a\": 1}\r\n", "no message_type"},
      {"message type a number", "{\"message_type\": 5}\r\n", "no message_type"},
  };
  for (const Case& c : cases) {
    // Goes straight to the transport: AgentSends would print the value properly and add CR LF,
    // which would undo the very defects under test.
    ASSERT_TRUE(transport_->SendMessage(c.bytes)) << c.name;
  }
  // Shows that the connection survived and also marks the end: lines are handled in order, so
  // every refusal is known once this one is answered.
  AgentSends(Object({{"message_type", "HEARTBEAT"}, {"timestamp", 1}}));
  EXPECT_EQ(NextLineToAgent()["message_type"], Json("HEARTBEAT_ACK")) << "refused lines get no answer";

  ASSERT_TRUE(server_->WaitForMessage("HEARTBEAT"));
  const std::vector<RefusedLine> refused = server_->RefusedLines();
  ASSERT_EQ(refused.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(refused[i].connection, 1);
    // Refused bytes are kept up to the line feed, without it: "hello\r\n" is recorded as
    // "hello\r", and the empty line as a lone "\r".
    EXPECT_EQ(refused[i].bytes, cases[i].bytes.substr(0, cases[i].bytes.size() - 1));
    EXPECT_THAT(refused[i].reason, HasSubstr(cases[i].reason));
  }
  // Just the heartbeat: a refused line must not show up among the messages as well.
  ASSERT_EQ(server_->Messages().size(), 1u);
  EXPECT_EQ(server_->Messages()[0].connection, 1);
  // A zero timeout asks about this moment: the connection has not been closed.
  EXPECT_FALSE(server_->WaitForClose(1, std::chrono::milliseconds(0)));
}

// The server's layout check against the agent's printer, on the values that printer treats specially.
TEST_F(TestManagementServerTest, TakesWhatTheAgentsPrinterWrites) {
  ConnectAgent();
  // The broken UTF-8 text is split into two literals because a hex escape takes every hex digit
  // after it, so "\xffb" would be a single escape. 9007199254740993 is 2^53 + 1, the first whole
  // number a double cannot hold, and infinity has no JSON form. "B" sorts before "a" by byte
  // value, which tests the key order.
  const Json message = Object({
      {"message_type", "COMMAND_OUTPUT"},
      {"text", "quote \" backslash \\ tab \t newline \n control \x01 delete \x7f"},
      {"unicode", "é 日本 \xF0\x9F\x98\x80 separators \xE2\x80\xA8 \xE2\x80\xA9"},
      {"broken UTF-8",
       "a\xff"
       "b\xC3"},
      {"numbers",
       Json::array{0.1, -2.5e-8, 1e300, 1e20, 123456789.0, 9007199254740993LL,
                   std::numeric_limits<long long>::min(), std::numeric_limits<double>::infinity()}},
      {"nested", Json::array{Json::array{}, Json(Json::object{}), Json(), true, false}},
      {"B upper case", 1},
      {"a lower case", 2},
      {"", "empty key"},
      {"ключ", "non-ASCII key"},
  });
  AgentSends(message);
  // Sent last as a marker: when it is known, the message before it has been either taken or
  // refused.
  AgentSends(Object({{"message_type", "HEARTBEAT"}, {"timestamp", 1}}));
  ASSERT_TRUE(server_->WaitForMessage("HEARTBEAT"));

  for (const RefusedLine& line : server_->RefusedLines()) {
    // Reports the server's reason, which says more than the missing message would.
    ADD_FAILURE() << line.reason;
  }
  // No waiting is needed, since the later heartbeat has already arrived.
  const std::optional<ReceivedLine> received =
      server_->WaitForMessage("COMMAND_OUTPUT", {}, std::chrono::milliseconds(0));
  ASSERT_TRUE(received);
  // Compared as text: the server must have kept the line exactly as printed.
  EXPECT_EQ(received->text, message.dump());
}

TEST(TestManagementServerPortTest, APortAlreadyTakenFailsNamingIt) {
  TempDir dir;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one and the test cannot clash with another
  // program.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Reads back the port the system chose; `length` goes in as the buffer size and comes out as the
  // address size.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  TestManagementServerOptions options;
  options.port = port;
  options.certificates = SharedCertificates();
  // The constructor itself must throw. The failure line is reached only if it does not, and an
  // exception of another type leaves the test and fails it.
  try {
    TestManagementServer server(dir.path(), options);
    ADD_FAILURE() << "the server started on a taken port";
  } catch (const std::runtime_error& error) {
    // The message has to name address and port, so that whoever runs the server can tell which one
    // is taken.
    EXPECT_THAT(error.what(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  }
  ::close(fd);
}

TEST(TestManagementServerPortTest, DefaultPortIsTheAgentsSecondPort) {
  EXPECT_EQ(TestManagementServerOptions().port, kManagementServerPort);
  // Ties the two defaults together: an agent with default options tries 443 and the port a default
  // server listens on, so changing one side alone fails here.
  EXPECT_EQ(qxagent::TransportOptions().ports, (std::vector<int>{443, kManagementServerPort}));
}

}  // namespace
}  // namespace qxtest
