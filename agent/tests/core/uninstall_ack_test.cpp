#include "core/uninstall_ack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_core.h"
#include "fakes/messages/fixed_handshake_sources.h"
#include "fakes/transport/tcp_transport_fixture.h"
#include "support/tls_peer.h"

namespace {

using namespace std::chrono_literals;

class UninstallAckTest : public qxtest::TcpTransportTest {
 protected:
  qxagent::UninstallAckOptions Options(int port, std::chrono::milliseconds window) const {
    qxagent::UninstallAckOptions options;
    options.window = window;
    options.transport = OptionsFor({port});
    options.handshake_sources = [](const qxagent::AgentSettingsManager::Ptr&) {
      return qxtest::FixedHandshakeSources();
    };
    return options;
  }
};

TEST_F(UninstallAckTest, AnyHandshakeAnswerIsFollowedByTheAcknowledgement) {
  for (const std::string status : {"ok", "busy", "duplicate"}) {
    SCOPED_TRACE(status);
    log_->Clear();
    qxtest::TlsPeer peer(
        dir_.path(), PeerOptions(),
        qxtest::TlsPeerScript()
            .Expect("\"message_type\": \"HANDSHAKE\"")
            .Send("{\"handshake_status\": \"" + status + "\", \"message_type\": \"HANDSHAKE\"}\r\n")
            .Expect("UNINSTALL_ACK"));
    // A window far beyond the test's bounds: returning at all shows that the write ended the wait.
    qxtest::RunWithin("SendUninstallAckMessage", [&] {
      qxagent::AgentCore::SendUninstallAckMessage(settings_, Options(peer.port(), 1h));
    });
    const std::string ack = "{\"agent_id\": \"" + settings_->GetAgentIdHolder()->GetId() +
                            "\", \"message_type\": \"UNINSTALL_ACK\"}\r\n";
    EXPECT_NE(peer.Received().find(ack), std::string::npos) << peer.Received();
    EXPECT_TRUE(log_->Contains("Manual uninstall. Sending UNINSTALL_ACK_MESSAGE"));
    EXPECT_FALSE(log_->Contains("Send uninstall ack timeout"));
  }
}

TEST_F(UninstallAckTest, UnreachableServerEndsTheWaitAtTheWindowWithOneLine) {
  qxtest::RefusedPort refused;
  const int threads_before = qxtest::ProcessThreadCount();
  const auto start = std::chrono::steady_clock::now();
  qxtest::RunWithin("SendUninstallAckMessage", [&] {
    qxagent::AgentCore::SendUninstallAckMessage(settings_, Options(refused.port(), 300ms));
  });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(log_->Count("Send uninstall ack timeout. Uninstall anyway."), 1);
  EXPECT_FALSE(log_->Contains("Manual uninstall"));
  // The connection worker and the queue's worker are gone with the call; a name lookup left on its own
  // thread ends by itself a moment later, so the count is awaited, a bounded while.
  for (int i = 0; i < 1000 && qxtest::ProcessThreadCount() != threads_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(qxtest::ProcessThreadCount(), threads_before);
}

}  // namespace
