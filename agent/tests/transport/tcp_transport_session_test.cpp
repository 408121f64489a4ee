// What a server does within a session that must not cost the agent its connection, through real TLS
// peers: lines that come slowly or in records that never end at a line end, blank keep-alives after a
// line; and what must cost it: a line that stops coming, a request to renegotiate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fakes/transport/tcp_transport_fixture.h"
#include "transport/tcp_transport.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::TlsPeer;
using qxtest::TlsPeerScript;
using qxtest::TlsVersion;
using std::chrono::steady_clock;

// The line deadline of these tests, and the gap between two records of a paced peer: twenty records
// come within one deadline, so a loaded machine cannot make a paced line look stalled.
constexpr std::chrono::milliseconds kLineLimit = 2s;
constexpr std::chrono::milliseconds kRecordGap = 100ms;
// The size of each burst line with its "\r\n"; the records are one byte longer, so that over fewer than
// kBurstLineSize records none ends at a line end, and each line is complete within two records.
constexpr std::size_t kBurstLineSize = 100;
// 50 records at kRecordGap: a burst of 5 s, two and a half deadlines.
constexpr std::size_t kBurstRecords = 50;

// Numbered lines of kBurstLineSize bytes each, "\r\n" included.
std::string Burst(std::size_t lines) {
  std::string text;
  for (std::size_t n = 0; n < lines; ++n) {
    const std::string start = "{\"message_type\": \"LINE\", \"n\": " + std::to_string(n) + ", \"pad\": \"";
    const std::string end = "\"}\r\n";
    text += start + std::string(kBurstLineSize - start.size() - end.size(), 'x') + end;
  }
  return text;
}

// The lines of `text` as the consumer receives them.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end = 0; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Sends `count` records of `record_size` bytes of `text` (the last one shorter when the text ends), a
// record every kRecordGap. No record may end at a line end: the peer must never let the agent's reads
// fall on one.
TlsPeerScript Paced(const std::string& text, std::size_t record_size, std::size_t count) {
  TlsPeerScript script;
  for (std::size_t i = 0; i < count && i * record_size < text.size(); ++i) {
    const std::string record = text.substr(i * record_size, record_size);
    const std::size_t end = i * record_size + record.size();
    if (end < text.size() && text.compare(end - 2, 2, "\r\n") == 0) {
      ADD_FAILURE() << "record " << i << " ends at a line end";
    }
    if (i > 0) {
      script.Pause(kRecordGap);
    }
    script.Send(record);
  }
  return script;
}

class TcpTransportSessionTest : public qxtest::TcpTransportTest {
 protected:
  // One session at a time: after its end the worker waits in the pause until Stop.
  std::unique_ptr<TCP_transport> Serve(int port, std::chrono::milliseconds line_limit,
                                       std::chrono::seconds read_wait = std::chrono::hours(1)) {
    TransportOptions options = OptionsFor({port});
    options.line_completion_limit = line_limit;
    auto transport = MakeTransport(options, read_wait);
    transport->Start();
    return transport;
  }

  static std::string CutLine(std::chrono::milliseconds limit) {
    return "The rest of a line did not come within " + std::to_string(limit.count()) + " ms. Reconnect.";
  }
};

TEST_F(TcpTransportSessionTest, LinesThatKeepComingArriveWholeHoweverLongTheyTakeAltogether) {
  const std::string burst = Burst(kBurstRecords);
  std::string long_line = "{\"message_type\": \"LONG\", \"pad\": \"";
  long_line += std::string(kBurstRecords * kBurstLineSize, 'y') + "\"}\r\n";
  struct Case {
    const char* name;
    std::string text;
    TlsPeerScript script;
  };
  const std::vector<Case> cases = {
      {"a burst in records that never end at a line end", burst,
       Paced(burst, kBurstLineSize + 1, kBurstRecords)},
      {"one long line trickling", long_line,
       Paced(long_line, long_line.size() / kBurstRecords, kBurstRecords + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TlsPeer peer(dir_.path(), PeerOptions(TlsVersion::k12), c.script);
    auto transport = Serve(peer.port(), kLineLimit);

    const std::vector<std::string> lines = LinesOf(c.text);
    EXPECT_TRUE(consumer_->WaitFor("Receive " + lines.back(), 1, 60s));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });

    EXPECT_EQ(consumer_->Lines(), lines);
    EXPECT_FALSE(log_->Contains("did not come within"));
    // One session, ended by Stop alone: the worker's report and Stop's.
    EXPECT_EQ(consumer_->Count("OnConnected"), 1);
    EXPECT_EQ(consumer_->Count("OnDisconnected"), 2);
    log_->Clear();
  }
}

TEST_F(TcpTransportSessionTest, LineThatStopsComingIsCutTheDeadlineAfterItsLastByte) {
  // 30 records, three seconds: then the peer falls silent in the middle of line 31.
  constexpr std::size_t kRecords = 30;
  const std::string burst = Burst(kRecords + 10);
  TlsPeer peer(dir_.path(), PeerOptions(TlsVersion::k12), Paced(burst, kBurstLineSize + 1, kRecords));
  std::atomic<steady_clock::time_point> last_line{};
  consumer_->AnswerLine([&](const std::string&) {
    last_line = steady_clock::now();
    return true;
  });
  auto transport = Serve(peer.port(), kLineLimit);

  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected", 1, 60s));
  const steady_clock::time_point cut_seen = steady_clock::now();
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  // Every line the peer completed came, though the burst outlasted the deadline.
  const std::vector<std::string> all = LinesOf(burst);
  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>(all.begin(), all.begin() + kRecords));
  EXPECT_EQ(log_->Count(CutLine(kLineLimit)), 1);
  // The read that completed the last line brought the start of the next: the clock ran from there.
  EXPECT_GE(cut_seen - last_line.load(), kLineLimit);
}

TEST_F(TcpTransportSessionTest, BlanksAfterALineEndKeepTheIdleSessionOpen) {
  constexpr const char* kLine = "{\"message_type\": \"HEARTBEAT_ACK\"}";
  constexpr auto kShortLimit = 300ms;
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"a blank line (a keep-alive)", "\r\n\n"},
      {"spaces and tabs", "\r\n \t"},
      {"a carriage return whose line feed never comes", "\r\n\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TlsPeer peer(dir_.path(), PeerOptions(TlsVersion::k12), TlsPeerScript().Send(kLine + c.tail));
    // Each wait of 1 s without data runs the heartbeat check, which lets the session go on.
    auto transport = Serve(peer.port(), kShortLimit, 1s);

    ASSERT_TRUE(consumer_->WaitFor(std::string("Receive ") + kLine));
    // Two checks: more than six times the line deadline without a byte.
    EXPECT_TRUE(consumer_->WaitFor("OnWaitIncomingMessageTimeout", 2));
    EXPECT_EQ(consumer_->Count("OnDisconnected"), 0);
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });

    EXPECT_FALSE(log_->Contains("did not come within"));
    EXPECT_EQ(consumer_->Count("OnConnected"), 1);
    log_->Clear();
  }
}

TEST_F(TcpTransportSessionTest, ServersRequestToRenegotiateEndsTheSession) {
  constexpr const char* kLine = "{\"message_type\": \"HEARTBEAT_ACK\"}";
  qxtest::OpensslServer server({.server = qxtest::TransportCertificates().server,
                                .client_ca = qxtest::TransportCertificates().pki->ca().certificate,
                                .version = TlsVersion::k12});
  TransportOptions options = OptionsFor({server.port()});
  options.reconnect_pause = 10ms;
  auto transport = MakeTransport(options);
  transport->Start();
  ASSERT_TRUE(server.WaitForLine("CIPHER is"));

  // Control: the session serves what the server types, and stays.
  ASSERT_TRUE(server.Type(std::string(kLine) + "\r"));
  ASSERT_TRUE(consumer_->WaitFor(std::string("Receive ") + kLine));
  EXPECT_EQ(consumer_->Count("OnDisconnected"), 0);

  ASSERT_TRUE(server.Type("R"));
  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  // The agent refused: s_server gives up the renegotiation it asked for, and the worker connects again.
  ASSERT_TRUE(server.WaitForLine("ERROR"));
  EXPECT_TRUE(consumer_->WaitFor("OnConnected", 2));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  bool refused = false;
  for (const std::string& line : server.Lines()) {
    refused = refused || line.find(":no renegotiation:") != std::string::npos;
  }
  EXPECT_TRUE(refused) << ::testing::PrintToString(server.Lines());
}

}  // namespace
}  // namespace qxagent
