/*
 * Checks how a queued message gets from the message queue through the message processor to the
 * wire, first against a recording transport and then with a real Transport talking to a scripted
 * TLS peer. A message is refused until the handshake has been answered, and the queue's worker has
 * to offer it again afterwards. The peer tests therefore queue first, wait for the logged refusal
 * and only then start the transport. The last test needs no peer: it destroys a started transport
 * whose port refuses connections and compares thread counts.
 */
#include "core/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/messages/fixed_handshake_sources.h"
#include "fakes/toolkits/autoupdate/fake_auto_updater.h"
#include "fakes/transport/recording_transport.h"
#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/json/json.h"
#include "messages/handlers/handshake_handler.h"
#include "messages/message_processor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace {

using qxagent::Json;

TEST(TransportSendFunctionTest, SendsOnlyThroughALiveProcessorThatAcceptsTheMessage) {
  qxtest::TempDir dir;
  qxtest::LogCapture log;
  const auto settings = qxtest::MakeTestSettings(dir);
  const auto recording = std::make_shared<qxtest::RecordingTransport>();
  const auto engine = std::make_shared<qxagent::HeartbeatEngine>(settings->GetAgentIdHolder());
  auto processor = std::make_shared<qxagent::MessageProcessor>(recording, engine, settings,
                                                               qxtest::FixedHandshakeSources());
  // SendQueuedMessage gets only this weak pointer, so resetting `processor` further down is enough
  // to make it fail.
  const std::weak_ptr<qxagent::IMessageProcessor> weak = processor;
  const Json message(Json::object{{"message_type", "COMMAND_OUTPUT"}});

  // Before the handshake answer nothing is written and the queue keeps the message.
  EXPECT_FALSE(qxagent::SendQueuedMessage(weak, message));
  EXPECT_TRUE(log->Contains("Enqueued message was not sent"));
  EXPECT_TRUE(recording->Written().empty());

  // Clearing the wait by hand stands in for an answered handshake, as no handshake handler is
  // registered here.
  processor->ResetEvent(qxagent::kWaitHandshake);
  // The refusal above logged the same text that is checked to be absent after the accepted send.
  log->Clear();
  EXPECT_TRUE(qxagent::SendQueuedMessage(weak, message));
  // Comparing the whole list also shows that the refused first attempt left nothing to be written
  // later.
  EXPECT_EQ(recording->Written(), std::vector<std::string>{"{\"message_type\": \"COMMAND_OUTPUT\"}\r\n"});
  EXPECT_FALSE(log->Contains("Enqueued message was not sent"));

  // A refused write counts as not sent.
  recording->RefuseWrites(true);
  EXPECT_FALSE(qxagent::SendQueuedMessage(weak, message));
  EXPECT_TRUE(log->Contains("Enqueued message was not sent"));

  processor.reset();
  // Without this, the line from the refused write would fail the last check, which tells an
  // expired processor from a refused message.
  log->Clear();
  EXPECT_FALSE(qxagent::SendQueuedMessage(weak, message));
  EXPECT_TRUE(log->Contains("Can't get message processor"));
  EXPECT_FALSE(log->Contains("Enqueued message was not sent"));
}

class TransportTest : public qxtest::TcpTransportTest {
 protected:
  // A transport to the peer on `port` whose handshake handler answers as an agent's does, and whose queue
  // worker wakes every `worker_period` besides when it is woken.
  std::unique_ptr<qxagent::Transport> MakeTransportWithHandshakeHandler(
      int port, std::chrono::milliseconds worker_period) {
    // The period is the caller's choice: a short one lets the timer retry refused messages, a very
    // long one leaves only explicit wakes.
    qxagent::MessageQueueParams queue_params;
    queue_params.worker_period = worker_period;
    const auto engine = std::make_shared<qxagent::HeartbeatEngine>(settings_->GetAgentIdHolder());
    auto transport = std::make_unique<qxagent::Transport>(
        settings_, engine, busy_state_, qxtest::FixedHandshakeSources(), OptionsFor({port}), queue_params);
    const auto processor = transport->GetMessageProcessor();
    qxagent::HandshakeHandlerOptions handshake_options;
    handshake_options.install_type = [] { return "deb"; };
    // Reports success without touching the clock of the machine that runs the test.
    handshake_options.set_clock = [](const timespec&) { return 0; };
    // The handler needs the processor that the transport has made, so it can be registered only
    // after construction. The transport is returned unstarted, which puts the handler in place
    // before an answer can arrive.
    processor->RegisterHandler(std::make_shared<qxagent::HANDSHAKE_handler>(
        processor, std::make_shared<qxtest::FakeAutoUpdater>(false, qxtest::FakeAutoUpdater::Download::Keep),
        engine, settings_->GetAgentIdHolder(), settings_->GetFirstInstallHolder(), busy_state_,
        handshake_options));
    return transport;
  }
};

TEST_F(TransportTest, MessageQueuedBeforeTheConnectionGoesOutAfterTheHandshakeAnswer) {
  qxtest::TlsPeer peer(dir_.path(), PeerOptions(),
                       qxtest::TlsPeerScript()
                           .Expect("\"message_type\": \"HANDSHAKE\"")
                           .Send("{\"message_type\": \"HANDSHAKE\", \"handshake_status\": \"ok\"}\r\n")
                           .Expect("queued-before-the-connection"));
  auto transport = MakeTransportWithHandshakeHandler(peer.port(), std::chrono::milliseconds(50));

  transport->GetMessageQueue()->Enqueue(Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS"},
                                                          {"note", "queued-before-the-connection"}}),
                                        "progress-1");
  // Stored at once, and refused while no handshake was answered.
  EXPECT_TRUE(std::filesystem::exists(settings_->GetAppFolders()->GetMessagesPath() / "msg_progress-1.json"));
  // The refusal is logged before Start, so the queue's worker already runs without a connection;
  // the later delivery is thus a retry.
  ASSERT_TRUE(log_->WaitFor("Enqueued message was not sent"));

  transport->Start();
  EXPECT_TRUE(peer.WaitForReceived("queued-before-the-connection"));
  EXPECT_TRUE(log_->WaitFor("Start transport"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });
  EXPECT_TRUE(log_->Contains("Stop transport"));
  // Sent, not acknowledged: it stays stored for its resends.
  EXPECT_TRUE(std::filesystem::exists(settings_->GetAppFolders()->GetMessagesPath() / "msg_progress-1.json"));
  qxtest::RunWithin("Destruction", [&] { transport.reset(); });
}

TEST_F(TransportTest, ReportsQueuedWhileOfflineGoOutAsSoonAsTheSessionIsAccepted) {
  // The queue's worker runs once at start and then only when woken: the stored report goes out only if
  // the accepted session wakes it. The report queued once connected shows the path that always worked.
  qxtest::TlsPeer peer(dir_.path(), PeerOptions(),
                       qxtest::TlsPeerScript()
                           .Expect("\"message_type\": \"HANDSHAKE\"")
                           .Send("{\"message_type\": \"HANDSHAKE\", \"handshake_status\": \"ok\"}\r\n")
                           .Expect("made-offline")
                           .Expect("made-online"));
  // With an hour between timed runs, no timer can deliver the reports within the test.
  auto transport = MakeTransportWithHandshakeHandler(peer.port(), std::chrono::hours(1));

  for (int i = 1; i <= 8; ++i) {
    transport->GetMessageQueue()->Enqueue(
        Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS"}, {"note", "made-offline"}}),
        "offline-" + std::to_string(i));
  }
  // The worker's run at start must be used up while offline. If the transport started sooner, that
  // run could deliver the reports itself and hide a missing wake.
  ASSERT_TRUE(log_->WaitFor("Enqueued message was not sent"));

  transport->Start();
  // The online report is queued only after an offline one has arrived, since its own Enqueue could
  // wake the worker and carry the stored reports along.
  ASSERT_TRUE(peer.WaitForReceived("made-offline"));
  transport->GetMessageQueue()->Enqueue(
      Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS"}, {"note", "made-online"}}), "online-1");
  EXPECT_TRUE(peer.WaitForReceived("made-online"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });
  qxtest::RunWithin("Destruction", [&] { transport.reset(); });
}

TEST_F(TransportTest, DestructionStopsAWorkerThatStillRuns) {
  qxtest::RefusedPort refused;
  // Taken before the transport exists, so that its threads count as extra until they end.
  const int threads_before = qxtest::ProcessThreadCount();
  {
    auto transport = std::make_unique<qxagent::Transport>(
        settings_, std::make_shared<qxagent::HeartbeatEngine>(settings_->GetAgentIdHolder()), busy_state_,
        qxtest::FixedHandshakeSources(), OptionsFor({refused.port()}));
    transport->Start();
    // Shows that a connection attempt was really made before the destruction.
    ASSERT_TRUE(log_->WaitFor("Connection error: "));
    // Stop is deliberately not called first: the destructor alone has to end the threads.
    qxtest::RunWithin("Destruction", [&] { transport.reset(); });
  }
  // Compared at once, without polling, so the threads must be gone by the time the destructor
  // returns.
  EXPECT_EQ(qxtest::ProcessThreadCount(), threads_before);
}

}  // namespace
