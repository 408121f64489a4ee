#include "messages/message_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/transport/recording_transport.h"
#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/errors/errors.h"
#include "messages/processor_fixture.h"
#include "messages/test_handlers.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using qxtest::RecordingHandler;
using std::chrono::seconds;

constexpr auto kBound = std::chrono::seconds(30);

// Holds the write of a text holding kHeld on a recording transport, as a write to a server that reads
// slowly waits, until the test lets it go or the connection is replaced, and then takes the rest of the
// text a piece at a time. It numbers the connections, so that a test sees which one each text reached.
class WriteHold {
 public:
  static constexpr char kHeld[] = "held-upload";

  struct Written {
    int connection;
    std::string text;
  };

  // The hold must outlive every write to `transport`.
  explicit WriteHold(qxtest::RecordingTransport& transport) {
    transport.BeforeWrite([this](const std::string& text) { Write(text); });
  }

  bool IsHolding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  bool WaitUntilHolding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // The connection worker's next connection.
  void Reconnect() {
    {
      std::lock_guard lock(mutex_);
      ++connection_;
    }
    changed_.notify_all();
  }
  std::vector<Written> AllWritten() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  void Write(const std::string& text) {
    std::unique_lock lock(mutex_);
    if (text.find(kHeld) != std::string::npos) {
      const int connection = connection_;
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || connection_ != connection; });
      // The rest goes out while others may act.
      for (std::size_t sent = 0; sent < text.size(); sent += 1024) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      holding_ = false;
    }
    written_.push_back(Written{connection_, text});
  }

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  int connection_ = 0;
  std::vector<Written> written_;
};

// The message whose write WriteHold holds.
Json HeldMessage() {
  return Json(Json::object{{"data", std::string(std::size_t{256} * 1024, 'x')},
                           {"message_type", "COMMAND_OUTPUT"},
                           {"note", WriteHold::kHeld}});
}

class MessageProcessorTest : public qxtest::ProcessorTest {
 protected:
  std::shared_ptr<RecordingHandler> Register(std::vector<std::string> types,
                                             std::vector<std::string> events) {
    auto handler = std::make_shared<RecordingHandler>(std::move(types), std::move(events));
    processor_->RegisterHandler(handler);
    return handler;
  }
};

TEST_F(MessageProcessorTest, LinesThatReachNoHandlerAreLoggedAndKeepTheConnection) {
  const auto known = Register({"KNOWN"}, {});
  struct Case {
    const char* name;
    std::string line;
    std::string logged;  // the whole line logged for it
    qxlogger::TL level;
  };
  const Case cases[] = {
      {"the text null parses without an error text", "null",
       "Invalid server message: null, JSON parse error text: ", qxlogger::TL::Error},
      {"an array has no type", "[1, 2]",
       "MessageProcessor::Receive. Unknown message type received: ", qxlogger::TL::Info},
      {"a type without handler", R"({"message_type": "NOPE"})",
       "MessageProcessor::Receive. Unknown message type received: NOPE", qxlogger::TL::Info},
      {"a type that is not a string", R"({"message_type": 7})",
       "MessageProcessor::Receive. Unknown message type received: ", qxlogger::TL::Info},
      {"a missing type", R"({"n": 1})",
       "MessageProcessor::Receive. Unknown message type received: ", qxlogger::TL::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::LogCapture log;
    EXPECT_TRUE(processor_->Receive(c.line));
    bool found = false;
    for (const qxtest::LogRecord& record : log->Records()) {
      if (record.text == c.logged) {
        found = true;
        EXPECT_EQ(record.level, c.level);
      }
    }
    EXPECT_TRUE(found) << testing::PrintToString(log->Texts());
  }

  // Text that is not JSON carries the parser's reason.
  for (const char* raw : {"{not json", "", R"({"message_type": "KNOWN"} x)"}) {
    const std::string line = raw;
    SCOPED_TRACE(line);
    const qxtest::LogCapture log;
    EXPECT_TRUE(processor_->Receive(line));
    const std::string prefix = "Invalid server message: " + line + ", JSON parse error text: ";
    ASSERT_EQ(log->Count(prefix), 1) << testing::PrintToString(log->Texts());
    for (const std::string& text : log->Texts()) {
      if (text.rfind(prefix, 0) == 0) {
        EXPECT_GT(text.size(), prefix.size()) << "no parser reason";
      }
    }
  }
  EXPECT_TRUE(known->Messages().empty());
}

TEST_F(MessageProcessorTest, MessageGoesToItsHandlerWhoseResultAndErrorReachTheReader) {
  const auto handler = Register({"KNOWN"}, {});
  handler->on_process = [](const Json& message) {
    if (message["raise"].bool_value()) {
      throw std::runtime_error("handler failed");
    }
    return message["keep"].bool_value();
  };
  const qxtest::LogCapture log;

  EXPECT_TRUE(processor_->Receive(R"({"message_type": "KNOWN", "keep": true})"));
  EXPECT_FALSE(processor_->Receive(R"({"message_type": "KNOWN", "keep": false})"));
  EXPECT_THROW(processor_->Receive(R"({"message_type": "KNOWN", "raise": true})"), std::runtime_error);

  ASSERT_EQ(handler->Messages().size(), 3u);
  EXPECT_EQ(handler->Messages()[1], Json::parse(R"({"message_type": "KNOWN", "keep": false})"));
  EXPECT_EQ(log->Count("Message [KNOWN] received"), 3);
  EXPECT_EQ(log->Count("MessageProcessor::Receive. Handler found for message_type: KNOWN, call Process"), 3);
}

TEST_F(MessageProcessorTest, HandlerRunsWithoutTheProcessorLock) {
  // While the handler runs, another thread must be able to write: a slow handler holds up reading only.
  AcceptHandshake();
  const auto handler = Register({"KNOWN"}, {});
  std::binary_semaphore go(0);
  std::binary_semaphore written(0);
  // Joined after Receive returns, so that a writer held up by the lock cannot hang the test.
  std::thread writer([&] {
    go.acquire();
    if (processor_->Send_Message(Json(Json::object{{"message_type", "W"}}))) {
      written.release();
    }
  });
  handler->on_process = [&](const Json&) {
    go.release();
    return written.try_acquire_for(kBound);
  };
  EXPECT_TRUE(processor_->Receive(R"({"message_type": "KNOWN"})"));
  writer.join();
  EXPECT_EQ(transport_->Written().size(), 1u);
}

TEST_F(MessageProcessorTest, FirstRegistrationKeepsATypeAndEverySubscriberLearnsTheStatesAtOnce) {
  const qxtest::LogCapture log;
  const auto first = Register({"HANDSHAKE"}, {kWaitHandshake, kWaitForAgentUpgrade, "Custom"});
  const auto second = Register({"HANDSHAKE", "OTHER"}, {kWaitForAdvancedSettings});
  processor_->RegisterHandler(nullptr);

  EXPECT_EQ(first->Events(), (std::vector<std::string>{"set:WaitHandshake", "reset:WaitForAgentUpgrade"}));
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"set:WaitForAdvancedSettings"}));
  EXPECT_EQ(log->Count("MessageProcessor. add handler for HANDSHAKE message type"), 1);
  EXPECT_EQ(log->Count("MessageProcessor. Ignored handler for HANDSHAKE message type"), 1);
  EXPECT_EQ(log->Count("MessageProcessor. add handler for OTHER message type"), 1);
  EXPECT_EQ(log->Count("Cann't get message handler"), 1);

  processor_->Receive(R"({"message_type": "HANDSHAKE"})");
  processor_->Receive(R"({"message_type": "OTHER"})");
  EXPECT_EQ(first->Messages().size(), 1u);
  EXPECT_EQ(second->Messages().size(), 1u);

  // An event with subscribers is told each time, also when its value does not change; a name nobody
  // follows is logged, stored, and told to a handler that subscribes later.
  processor_->SetEvent(kWaitHandshake);
  processor_->SetEvent("Custom");
  processor_->SetEvent("Later");
  EXPECT_EQ(first->Events(), (std::vector<std::string>{"set:WaitHandshake", "reset:WaitForAgentUpgrade",
                                                       "set:WaitHandshake", "set:Custom"}));
  EXPECT_EQ(log->Count("MessageProcessor::ProcessEvent. WaitHandshake set to true"), 1);
  EXPECT_EQ(log->Count("MessageProcessor::ProcessEvent. Unknown event name: Later"), 1);
  const auto late = Register({}, {"Later"});
  EXPECT_EQ(late->Events(), (std::vector<std::string>{"set:Later"}));
}

TEST_F(MessageProcessorTest, SendMessageWritesOnlyBetweenTheHandshakeAnswerAndTheDisconnect) {
  const Json message(Json::object{{"message_type", "X"}});
  const std::string line = "{\"message_type\": \"X\"}\r\n";
  // A subscriber may write as soon as it is told of the handshake answer.
  const auto subscriber = Register({}, {kWaitHandshake});
  subscriber->on_event = [&](const std::string&, bool set) {
    if (!set) {
      EXPECT_TRUE(processor_->Send_Message(message));
    }
  };
  const qxtest::LogCapture log;

  EXPECT_FALSE(processor_->Send_Message(message));
  EXPECT_EQ(log->Count("MessageProcessor::Send_Message. Handshake didn't completed yet"), 1);
  EXPECT_TRUE(transport_->Written().empty());

  AcceptHandshake();
  EXPECT_TRUE(processor_->Send_Message(message));
  EXPECT_EQ(transport_->Written(), (std::vector<std::string>{line, line}));

  processor_->OnDisconnected();
  EXPECT_EQ(log->Count("OnDisconnected received"), 1);
  EXPECT_FALSE(processor_->Send_Message(message));
  AcceptHandshake();
  EXPECT_TRUE(processor_->Send_Message(message));
  EXPECT_EQ(transport_->Written().size(), 4u);

  transport_->RefuseWrites(true);
  EXPECT_FALSE(processor_->Send_Message(message));
}

TEST_F(MessageProcessorTest, WrittenLineIsTheJsonTextInKeyOrderEndedByCarriageReturnAndLineFeed) {
  AcceptHandshake();
  const qxtest::LogCapture log;
  Json::object message;
  message["message_type"] = "X";
  message["b"] = Json(Json::array{1, "two", nullptr});
  message["a"] = Json(Json::object{{"z", true}, {"y", 1.5}});
  message["B"] = "";
  ASSERT_TRUE(processor_->Send_Message(Json(message)));
  const std::string expected =
      R"({"B": "", "a": {"y": 1.5, "z": true}, "b": [1, "two", null], "message_type": "X"})"
      "\r\n";
  EXPECT_EQ(transport_->Written(), (std::vector<std::string>{expected}));
  const std::string text = expected.substr(0, expected.size() - 2);
  EXPECT_EQ(log->Count("Send message: [X, " + std::to_string(text.size()) + " bytes] " + text), 1);
}

// A text of control bytes prints six times its size ("\u0001" each); the line of such an answer reaches the
// connection in pieces of the printer's chunk, never whole, and byte for byte as the whole print. A small
// message is the control: one piece, the same line as before.
TEST_F(MessageProcessorTest, LargeLineReachesTheTransportInPiecesNeverWhole) {
  AcceptHandshake();
  const std::string cell(std::size_t{1} << 20, '\x01');
  const Json message(Json::object{{"message_type", "COMMAND_OUTPUT"}, {"cell", cell}});
  ASSERT_TRUE(processor_->Send_Message(message));
  ASSERT_EQ(transport_->Written().size(), 1u);
  std::string expected;
  message.dump(expected, "\r\n");
  EXPECT_EQ(expected.size(), 6 * cell.size() + 48);
  EXPECT_EQ(transport_->Written()[0], expected);
  // The printer's chunk, and the line end with the last one.
  EXPECT_LE(transport_->LargestPiece(), (std::size_t{64} << 10) + 2);

  const Json small(Json::object{{"message_type", "X"}, {"a", 1}});
  transport_->ClearWritten();
  ASSERT_TRUE(processor_->Send_Message(small));
  EXPECT_EQ(transport_->Written(), (std::vector<std::string>{"{\"a\": 1, \"message_type\": \"X\"}\r\n"}));
}

TEST_F(MessageProcessorTest, HandshakeIsWrittenWhileWaitHandshakeIsSet) {
  const qxtest::LogCapture log;
  ASSERT_TRUE(processor_->OnConnected("10.0.0.5", "00:11:22:33:44:55"));
  const std::string agent_id = settings_->GetAgentIdHolder()->GetId();
  const std::string expected =
      R"({"MAC_address": "00:11:22:33:44:55", "OS": "Test Linux 1", "agent_id": ")" + agent_id +
      R"(", "agent_time_UTC": "2024/05/06 07:08:09", "customer_id": "org-1", "hardware_id": "HW-1", )"
      R"("install_type": "DEB", "local_address": "10.0.0.5", "message_type": "HANDSHAKE", "name": "host-1", )"
      R"("protocol_version": "1.0", "version": "4.2.1"})"
      "\r\n";
  EXPECT_EQ(transport_->Written(), (std::vector<std::string>{expected}));
  EXPECT_EQ(log->Count("OnConnected received"), 1);
  EXPECT_EQ(log->Count("On_Handshake: SSL handshake completed, sending Quorvex handshake..."), 1);
  // The gate stays shut until the server answers.
  EXPECT_FALSE(processor_->Send_Message(Json(Json::object{{"message_type", "X"}})));

  transport_->RefuseWrites(true);
  EXPECT_FALSE(processor_->OnConnected("10.0.0.5", "00:11:22:33:44:55"));
  EXPECT_EQ(log->Count("Send handshake failed. Need reconnect"), 1);
}

TEST_F(MessageProcessorTest, IdleReadTimeoutSendsTheHeartbeatThatIsDue) {
  const std::string agent_id = settings_->GetAgentIdHolder()->GetId();
  const qxtest::LogCapture log;
  // No timeout in force yet: the connection goes, nothing is written.
  EXPECT_FALSE(processor_->OnWaitIncomingMessageTimeout());
  EXPECT_TRUE(transport_->Written().empty());

  engine_->SetParams(30, 300);
  // First check: a heartbeat at once, written although "WaitHandshake" is still set.
  EXPECT_TRUE(processor_->OnWaitIncomingMessageTimeout());
  ASSERT_EQ(transport_->Written().size(), 1u);
  const std::string text = transport_->Written()[0];
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const Json heartbeat = Json::parse(text.substr(0, text.size() - 2));
  EXPECT_EQ(heartbeat["message_type"].string_value(), "HEARTBEAT");
  EXPECT_EQ(heartbeat["agent_id"].string_value(), agent_id);
  EXPECT_EQ(heartbeat["timestamp"].number_value(),
            static_cast<double>(std::chrono::nanoseconds(Now().time_since_epoch()).count()));

  // None due: nothing written, the connection stays.
  engine_->OnAck(Json());
  Advance(seconds(120));
  EXPECT_TRUE(processor_->OnWaitIncomingMessageTimeout());
  EXPECT_EQ(transport_->Written().size(), 1u);

  // Due, but the write fails.
  Advance(seconds(181));
  transport_->RefuseWrites(true);
  EXPECT_FALSE(processor_->OnWaitIncomingMessageTimeout());
  EXPECT_EQ(log->Count("Heartbeat send failed"), 1);

  // The failed heartbeat still waits for its ACK: past the timeout the connection is dropped.
  transport_->RefuseWrites(false);
  Advance(seconds(31));
  EXPECT_FALSE(processor_->OnWaitIncomingMessageTimeout());
  EXPECT_EQ(transport_->Written().size(), 1u);
  EXPECT_EQ(log->Count("OnWaitIncomingMessageTimeout received"), 5);
}

TEST_F(MessageProcessorTest, NewConnectionSendsNoHeartbeatBeforeItsHandshakeIsAnswered) {
  // Connection 1: its HANDSHAKE answered with heartbeat values, its heartbeat left unanswered.
  ASSERT_TRUE(processor_->OnConnected("10.0.0.5", "mac"));
  engine_->SetParams(30, 300);
  EXPECT_TRUE(processor_->OnWaitIncomingMessageTimeout());
  ASSERT_EQ(transport_->Written().size(), 2u);
  processor_->OnDisconnected();

  // Connection 2, whose server never answers the HANDSHAKE: at the first idle check it goes as a fresh
  // agent's would, with no HEARTBEAT and not on connection 1's deadline.
  const qxtest::LogCapture log;
  ASSERT_TRUE(processor_->OnConnected("10.0.0.5", "mac"));
  Advance(seconds(120));
  EXPECT_FALSE(processor_->OnWaitIncomingMessageTimeout());
  ASSERT_EQ(transport_->Written().size(), 3u);
  EXPECT_NE(transport_->Written()[2].find("\"message_type\": \"HANDSHAKE\""), std::string::npos);
  EXPECT_EQ(log->Count("No heartbeat ACK"), 0);

  // Connection 3, answered: its own first heartbeat goes at the first idle check.
  ASSERT_TRUE(processor_->OnConnected("10.0.0.5", "mac"));
  engine_->SetParams(30, 300);
  Advance(seconds(120));
  EXPECT_TRUE(processor_->OnWaitIncomingMessageTimeout());
  ASSERT_EQ(transport_->Written().size(), 5u);
  EXPECT_NE(transport_->Written()[4].find("\"message_type\": \"HEARTBEAT\""), std::string::npos);
}

TEST_F(MessageProcessorTest, EveryWriteFailsOnceTheTransportIsGone) {
  auto transport = std::make_shared<qxtest::RecordingTransport>();
  const auto processor = MakeProcessor(transport);
  processor->ResetEvent(kWaitHandshake);
  transport.reset();
  const qxtest::LogCapture log;

  EXPECT_FALSE(processor->OnConnected("10.0.0.5", "mac"));
  // The handshake answer's values, which come after the connection is made.
  engine_->SetParams(30, 300);
  EXPECT_FALSE(processor->Send_Message(Json(Json::object{{"message_type", "X"}})));
  EXPECT_FALSE(processor->OnWaitIncomingMessageTimeout());
  EXPECT_EQ(log->Count("Cann't get transport"), 3);
  EXPECT_EQ(log->Count("Send handshake failed. Need reconnect"), 1);
  EXPECT_EQ(log->Count("Heartbeat send failed"), 1);
}

TEST_F(MessageProcessorTest, RaisingSubscriberDoesNotHideTheEventFromTheOnesAfterIt) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  const qxerrors::quorvex_error coded(qxerrors::kCannotOpenFileForWriting, "msg_1.json", 13);
  const Case cases[] = {
      {"coded error", [&] { throw coded; },
       fmt::format("EXCEPTION. {}. Code: {}", coded.what(), coded.GetCode())},
      {"other standard error", [] { throw std::runtime_error("cannot delete"); }, "EXCEPTION. cannot delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processor = MakeProcessor(transport_);
    auto raising = std::make_shared<RecordingHandler>(
        std::vector<std::string>{}, std::vector<std::string>{kWaitHandshake, kWaitForAgentUpgrade});
    raising->on_event = [&](const std::string& name, bool) {
      if (name == kWaitHandshake) {
        c.raise();
      }
    };
    auto later = std::make_shared<RecordingHandler>(std::vector<std::string>{},
                                                    std::vector<std::string>{kWaitHandshake});
    const qxtest::LogCapture log;
    testing::internal::CaptureStderr();
    // Registration goes on to the handler's next event too.
    processor->RegisterHandler(raising);
    processor->RegisterHandler(later);
    EXPECT_NO_THROW(processor->ResetEvent(kWaitHandshake));
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(raising->Events(), (std::vector<std::string>{"set:WaitHandshake", "reset:WaitForAgentUpgrade",
                                                           "reset:WaitHandshake"}));
    EXPECT_EQ(later->Events(), (std::vector<std::string>{"set:WaitHandshake", "reset:WaitHandshake"}));
    EXPECT_EQ(log->Count(c.logged), 2) << testing::PrintToString(log->Texts());
    for (const qxtest::LogRecord& record : log->Records()) {
      if (record.text == c.logged) {
        EXPECT_EQ(record.level, qxlogger::TL::Error);
      }
    }
    // The later subscriber's view holds: the gate is open.
    EXPECT_TRUE(processor->Send_Message(Json(Json::object{{"message_type", "X"}})));
  }
}

TEST_F(MessageProcessorTest, WritersOnSeveralThreadsNeverOverlapWhileEventsToggle) {
  constexpr int kWriters = 4;
  constexpr int kMessagesEach = 200;
  constexpr int kMinToggles = 50;
  // A subscriber writes from inside the handshake answer, as the settings handler does.
  const auto subscriber = Register({}, {kWaitHandshake});
  std::atomic<int> subscriber_sent{0};
  subscriber->on_event = [&](const std::string&, bool set) {
    if (!set && processor_->Send_Message(Json(Json::object{{"message_type", "S"}}))) {
      ++subscriber_sent;
    }
  };
  engine_->SetParams(30, 300);

  std::atomic<int> writers_done{0};
  std::vector<std::set<int>> sent(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kMessagesEach; ++n) {
        if (processor_->Send_Message(Json(Json::object{{"message_type", "W"}, {"w", w}, {"n", n}}))) {
          sent[w].insert(n);
        }
      }
      ++writers_done;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kMinToggles || writers_done.load() < kWriters; ++i) {
      processor_->ResetEvent(kWaitHandshake);
      processor_->SetEvent(kWaitForAgentUpgrade);
      processor_->OnWaitIncomingMessageTimeout();
      processor_->OnDisconnected();
      processor_->ResetEvent(kWaitForAgentUpgrade);
    }
    processor_->ResetEvent(kWaitHandshake);
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Written after everything queued before it: the subscribers' last sends, which did not wait.
  ASSERT_TRUE(processor_->Send_Message(Json(Json::object{{"message_type", "HEARTBEAT"}, {"barrier", true}})));

  EXPECT_FALSE(transport_->SawOverlap());
  std::vector<std::set<int>> written(kWriters);
  int subscriber_written = 0;
  for (const std::string& text : transport_->Written()) {
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n") << text;
    const std::string body = text.substr(0, text.size() - 2);
    ASSERT_EQ(body.find('\n'), std::string::npos) << text;
    const Json message = Json::parse(body);
    ASSERT_TRUE(message.is_object()) << text;
    const std::string type = message["message_type"].string_value();
    if (type == "W") {
      EXPECT_TRUE(written[message["w"].int_value()].insert(message["n"].int_value()).second) << text;
    } else if (type == "S") {
      ++subscriber_written;
    } else {
      EXPECT_EQ(type, "HEARTBEAT") << text;
    }
  }
  EXPECT_EQ(written, sent);
  // A subscriber's send that found a write under way was queued behind it, and dropped when the
  // connection ended before its turn; the last one, with no end after it, was written.
  EXPECT_LE(subscriber_written, subscriber_sent.load());
  EXPECT_GE(subscriber_written, 1);
  EXPECT_EQ(Json::parse(transport_->Written().back())["barrier"], Json(true));
}

TEST_F(MessageProcessorTest, WriteUnderWayHoldsUpNeitherTheHandlerLookupNorTheHeartbeatCheck) {
  // Two writers that used to hold the lock reading needs: a direct send, and an event's subscriber, which
  // writes while it is told.
  struct Case {
    const char* name;
    std::function<bool(MessageProcessor&)> write;
  };
  const Case cases[] = {
      {"Send_Message on another thread",
       [](MessageProcessor& processor) { return processor.Send_Message(HeldMessage()); }},
      {"a subscriber told of an event on another thread",
       [](MessageProcessor& processor) {
         processor.SetEvent("Upload");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine, whose first check makes a heartbeat.
    engine_ = std::make_shared<HeartbeatEngine>(
        settings_->GetAgentIdHolder(), [this] { return Now(); }, std::chrono::seconds(120));
    engine_->SetParams(30, 300);
    const auto recording = std::make_shared<qxtest::RecordingTransport>();
    const auto transport = std::make_shared<WriteHold>(*recording);
    const auto processor = MakeProcessor(recording);
    processor->ResetEvent(kWaitHandshake);
    const auto handler = std::make_shared<RecordingHandler>(std::vector<std::string>{"COMMAND"},
                                                            std::vector<std::string>{"Upload"});
    handler->on_event = [&](const std::string& name, bool set) {
      if (name == "Upload" && set) {
        EXPECT_TRUE(processor->Send_Message(HeldMessage()));
      }
    };
    processor->RegisterHandler(handler);
    const qxtest::LogCapture log;

    auto upload = std::async(std::launch::async, [&] { return c.write(*processor); });
    ASSERT_TRUE(transport->WaitUntilHolding());
    // Each step would wait for the end of the upload if it needed a lock that the writer holds.
    qxtest::RunWithin("Receive", [&] { EXPECT_TRUE(processor->Receive(R"({"message_type": "COMMAND"})")); });
    EXPECT_EQ(handler->Messages().size(), 1u);
    qxtest::RunWithin("the heartbeat check", [&] { EXPECT_TRUE(processor->OnWaitIncomingMessageTimeout()); });
    EXPECT_EQ(log->Count("A message is being written; the heartbeat check waits for the next idle read"), 1);
    // The control: the upload was still under way all along.
    EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    transport->Release();
    EXPECT_TRUE(upload.get());
    // Idle again: the heartbeat that waited while the connection was busy goes out now.
    EXPECT_TRUE(processor->OnWaitIncomingMessageTimeout());
    const std::vector<WriteHold::Written> written = transport->AllWritten();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].text.find(WriteHold::kHeld), std::string::npos);
    EXPECT_EQ(Json::parse(written[1].text.substr(0, written[1].text.size() - 2))["message_type"],
              Json("HEARTBEAT"));
  }
}

TEST_F(MessageProcessorTest, DisconnectWaitsForTheWriteUnderWaySoItNeverReachesTheNextConnection) {
  const auto recording = std::make_shared<qxtest::RecordingTransport>();
  const auto transport = std::make_shared<WriteHold>(*recording);
  const auto processor = MakeProcessor(recording);
  processor->ResetEvent(kWaitHandshake);
  // Whether the write was still held when the disconnect was told.
  std::atomic<int> told_while_holding{-1};
  const auto subscriber = std::make_shared<RecordingHandler>(std::vector<std::string>{},
                                                             std::vector<std::string>{kWaitHandshake});
  subscriber->on_event = [&](const std::string&, bool set) {
    if (set) {
      told_while_holding = transport->IsHolding() ? 1 : 0;
    }
  };
  processor->RegisterHandler(subscriber);
  const qxtest::LogCapture log;

  auto upload = std::async(std::launch::async, [&] { return processor->Send_Message(HeldMessage()); });
  ASSERT_TRUE(transport->WaitUntilHolding());
  // The connection worker: the end of the connection, the next one, its HANDSHAKE.
  auto worker = std::async(std::launch::async, [&] {
    processor->OnDisconnected();
    transport->Reconnect();
    return processor->OnConnected("10.0.0.5", "mac");
  });
  ASSERT_TRUE(log->WaitFor("OnDisconnected received"));
  transport->Release();
  EXPECT_TRUE(upload.get());
  EXPECT_TRUE(worker.get());

  EXPECT_EQ(told_while_holding.load(), 0);
  const std::vector<WriteHold::Written> written = transport->AllWritten();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].connection, 0);
  EXPECT_NE(written[0].text.find(WriteHold::kHeld), std::string::npos);
  EXPECT_EQ(written[1].connection, 1);
  EXPECT_NE(written[1].text.find("\"message_type\": \"HANDSHAKE\""), std::string::npos);
  // And the gate is shut until the new connection's handshake is answered.
  EXPECT_FALSE(processor->Send_Message(Json(Json::object{{"message_type", "X"}})));
}

}  // namespace
}  // namespace qxagent
