// The message processor on a real connection: the connection worker over TLS to a python3 ssl server on
// 127.0.0.1, with the processor as its consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "fakes/messages/fixed_handshake_sources.h"
#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/json/json.h"
#include "messages/message_processor.h"
#include "messages/test_handlers.h"
#include "support/tls_peer.h"
#include "transport/heartbeat_engine.h"
#include "transport/tcp_transport.h"

namespace qxagent {
namespace {

class MessageProcessorConnectionTest : public qxtest::TcpTransportTest {};

TEST_F(MessageProcessorConnectionTest,
       CommandReachesItsHandlerWhileAReplyIsStillUploadingToAServerThatStopsReading) {
  // Far more than the socket buffers of both ends hold, so that the write must wait for the server.
  constexpr std::size_t kReplySize = std::size_t{24} * 1024 * 1024;
  const std::string kReplyStart = "reply-start";
  // The server reads the start of the reply, sends a COMMAND and then reads nothing more.
  qxtest::TlsPeer peer(dir_.path(), PeerOptions(),
                       qxtest::TlsPeerScript()
                           .Expect("\"message_type\": \"HANDSHAKE\"")
                           .Expect(kReplyStart)
                           .Send("{\"message_type\": \"RULES_CHANGED\"}\r\n")
                           .Send("{\"message_type\": \"COMMAND\", \"command_id\": \"c-1\"}\r\n")
                           .Hold());
  // No idle read in this test: the heartbeat stays out of it.
  const auto engine = std::make_shared<HeartbeatEngine>(
      settings_->GetAgentIdHolder(), std::chrono::steady_clock::now, std::chrono::hours(1));
  const auto transport =
      std::make_shared<TCP_transport>(engine, settings_, busy_state_, OptionsFor({peer.port()}));
  const auto processor =
      std::make_shared<MessageProcessor>(transport, engine, settings_, qxtest::FixedHandshakeSources());
  transport->RegisterClient(processor);

  std::atomic<bool> upload_ended{false};
  std::atomic<bool> upload_ran_at_command{false};
  std::binary_semaphore command_handled(0);
  const auto handler = std::make_shared<qxtest::RecordingHandler>(std::vector<std::string>{"COMMAND"},
                                                                  std::vector<std::string>{});
  handler->on_process = [&](const Json&) {
    upload_ran_at_command = !upload_ended;
    command_handled.release();
    return true;
  };
  processor->RegisterHandler(handler);
  // A handler that replies on the reader thread, as the rules handler asks for the rules: the reply goes
  // behind the upload, and the COMMAND after it is still read at once.
  std::atomic<bool> reply_accepted{false};
  const auto replying = std::make_shared<qxtest::RecordingHandler>(std::vector<std::string>{"RULES_CHANGED"},
                                                                   std::vector<std::string>{});
  replying->on_process = [&](const Json&) {
    reply_accepted = processor->Send_Message(Json(Json::object{{"message_type", "DOWNLOAD_RULES"}}));
    return true;
  };
  processor->RegisterHandler(replying);

  transport->Start();
  ASSERT_TRUE(peer.WaitForReceived("\"message_type\": \"HANDSHAKE\""));
  // The server's "ok", as far as the processor's events go.
  processor->ResetEvent(kWaitHandshake);
  // The persistent queue's worker, writing a large COMMAND_OUTPUT.
  auto upload = std::async(std::launch::async, [&] {
    const bool sent = processor->Send_Message(Json(Json::object{
        {"a", kReplyStart}, {"data", std::string(kReplySize, 'x')}, {"message_type", "COMMAND_OUTPUT"}}));
    upload_ended = true;
    return sent;
  });

  EXPECT_TRUE(command_handled.try_acquire_for(std::chrono::seconds(30)));
  EXPECT_TRUE(upload_ran_at_command);
  EXPECT_TRUE(reply_accepted);
  EXPECT_EQ(replying->Messages().size(), 1u);
  ASSERT_EQ(handler->Messages().size(), 1u);
  EXPECT_EQ(handler->Messages()[0]["command_id"], Json("c-1"));

  // The server never reads the rest: Stop ends the connection, and with it the upload.
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });
  EXPECT_FALSE(upload.get());
}

}  // namespace
}  // namespace qxagent
