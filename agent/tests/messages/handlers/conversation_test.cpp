// One connection's conversation through the real processor, handshake and heartbeat handlers and an event
// gate: the agent introduces itself, the server's "ok" opens the gate and held messages are replayed,
// silence brings heartbeats, and a disconnect closes the gate again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/messages/fixed_handshake_sources.h"
#include "fakes/toolkits/autoupdate/fake_auto_updater.h"
#include "fakes/transport/recording_transport.h"
#include "foundation/json/json.h"
#include "messages/handlers/default_notification_handler.h"
#include "messages/handlers/handshake_handler.h"
#include "messages/handlers/heartbeat_ack_handler.h"
#include "messages/message_processor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"

namespace {

using qxagent::Json;
using Clock = std::chrono::steady_clock;

// A COMMAND handler that defers through its gate, as the real one does, and records the "id" of each
// message it handles.
class HoldingCommandHandler : public qxagent::IMessageHandler {
 public:
  bool Process(const Json& message) override {
    return gate_.DeferOrHandle(message, [this](const Json& m) { return Handle(m); });
  }
  std::vector<std::string> GetMessageTypes() override { return {"COMMAND"}; }
  std::vector<std::string> GetEventNames() override { return gate_.GetEventNames(); }
  void OnSetEvent(const std::string& name) override { gate_.OnSetEvent(name); }
  void OnResetEvent(const std::string& name) override {
    gate_.ResetAndReplay(name, [this](const Json& m) { return Handle(m); });
  }
  std::vector<int> Handled() const {
    std::lock_guard lock(mutex_);
    return handled_;
  }

 private:
  bool Handle(const Json& message) {
    std::lock_guard lock(mutex_);
    handled_.push_back(message["id"].int_value());
    return true;
  }
  qxagent::Default_notification_handler gate_;
  mutable std::mutex mutex_;
  std::vector<int> handled_;
};

std::string TypeOf(const std::string& line) {
  return Json::parse(line)["message_type"].string_value();
}

TEST(ConversationTest, HandshakeOpensTheGateHeartbeatsFillSilenceAndADisconnectClosesIt) {
  qxtest::TempDir dir;
  qxtest::LogCapture log;
  const auto settings = qxtest::MakeTestSettings(dir);
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  const auto engine =
      std::make_shared<qxagent::HeartbeatEngine>(settings->GetAgentIdHolder(), [&] { return now; });
  const auto transport = std::make_shared<qxtest::RecordingTransport>();
  const auto processor = std::make_shared<qxagent::MessageProcessor>(transport, engine, settings,
                                                                     qxtest::FixedHandshakeSources());
  transport->RegisterClient(processor);
  const auto updater =
      std::make_shared<qxtest::FakeAutoUpdater>(false, qxtest::FakeAutoUpdater::Download::Keep);
  qxagent::HandshakeHandlerOptions options;
  options.install_type = [] { return "deb"; };
  options.set_clock = [](const timespec&) { return 0; };
  processor->RegisterHandler(std::make_shared<qxagent::HANDSHAKE_handler>(
      processor, updater, engine, settings->GetAgentIdHolder(), settings->GetFirstInstallHolder(),
      busy_mode::MakeMutableBusyState(), options));
  processor->RegisterHandler(std::make_shared<qxagent::HEARTBEAT_ACK_handler>(engine));
  const auto commands = std::make_shared<HoldingCommandHandler>();
  processor->RegisterHandler(commands);
  const Json probe(Json::object{{"message_type", "PROBE"}});

  // The agent introduces itself; nothing else may be written yet, and a COMMAND is held.
  ASSERT_TRUE(transport->Consumer()->OnConnected("127.0.0.1", "00:11:22:33:44:55"));
  ASSERT_EQ(transport->Written().size(), 1u);
  EXPECT_EQ(TypeOf(transport->Written()[0]), "HANDSHAKE");
  EXPECT_TRUE(transport->Written()[0].ends_with("\"}\r\n"));
  EXPECT_FALSE(processor->Send_Message(probe));
  EXPECT_TRUE(processor->Receive(R"({"message_type": "COMMAND", "id": 1})"));
  EXPECT_TRUE(commands->Handled().empty());

  // "ok" opens the gate for writes; the COMMAND waits for the advanced settings too.
  EXPECT_TRUE(processor->Receive(
      R"({"message_type": "HANDSHAKE", "handshake_status": "ok", "heartbeat_timeout": 30, "heartbeat_period": 300})"));
  EXPECT_TRUE(processor->Send_Message(probe));
  EXPECT_TRUE(commands->Handled().empty());
  processor->ResetEvent(qxagent::kWaitForAdvancedSettings);
  EXPECT_EQ(commands->Handled(), std::vector<int>{1});

  // Silence: the first idle wait sends a heartbeat; once acknowledged, the next comes after the period.
  transport->ClearWritten();
  EXPECT_TRUE(processor->OnWaitIncomingMessageTimeout());
  ASSERT_EQ(transport->Written().size(), 1u);
  EXPECT_EQ(TypeOf(transport->Written()[0]), "HEARTBEAT");
  EXPECT_TRUE(processor->Receive(R"({"message_type": "HEARTBEAT_ACK", "timestamp": 1})"));
  now += std::chrono::seconds(120);
  EXPECT_TRUE(processor->OnWaitIncomingMessageTimeout());
  EXPECT_EQ(transport->Written().size(), 1u);
  now += std::chrono::seconds(181);
  EXPECT_TRUE(processor->OnWaitIncomingMessageTimeout());
  ASSERT_EQ(transport->Written().size(), 2u);
  EXPECT_EQ(TypeOf(transport->Written()[1]), "HEARTBEAT");
  // Not acknowledged within the timeout: the connection is dropped.
  now += std::chrono::seconds(31);
  EXPECT_FALSE(processor->OnWaitIncomingMessageTimeout());

  // A disconnect closes the gate; what arrives then is held until the next "ok".
  transport->Consumer()->OnDisconnected();
  EXPECT_FALSE(processor->Send_Message(probe));
  EXPECT_TRUE(processor->Receive(R"({"message_type": "COMMAND", "id": 2})"));
  EXPECT_TRUE(processor->Receive(R"({"message_type": "COMMAND", "id": 3})"));
  EXPECT_EQ(commands->Handled(), std::vector<int>{1});
  ASSERT_TRUE(transport->Consumer()->OnConnected("127.0.0.1", ""));
  EXPECT_TRUE(processor->Receive(R"({"message_type": "HANDSHAKE", "handshake_status": "ok"})"));
  EXPECT_EQ(commands->Handled(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(processor->Send_Message(probe));
}

}  // namespace
