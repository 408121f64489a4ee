// Servers that stall: one that stops in the middle of a TLS record, one that stops in the middle of a line,
// one that stops reading. None may silence the agent: while the stall lasts, writes, the heartbeat check,
// the refresh and Stop go on; at its limit the session ends, and the next session serves a COMMAND.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

constexpr const char* kCommand = "{\"message_type\": \"COMMAND\", \"id\": 7}";
constexpr const char* kAnswer = "{\"message_type\": \"COMMAND_OUTPUT\", \"id\": 7}\r\n";
constexpr const char* kHeartbeat = "{\"message_type\": \"HEARTBEAT\"}\r\n";
// The flood of a server that does not read: texts of 1 MiB until one fails, at most 512 MiB, far more
// than the socket buffers of both ends hold (a receive buffer may grow to 32 MiB).
constexpr std::size_t kFloodText = std::size_t{1} << 20;
constexpr int kFloodTexts = 512;

enum class Stall { kMidRecord, kMidLine, kNotReading };

struct StallCase {
  const char* name;
  Stall stall;
  // The line that names the end of the session, with "{}" for the limit in milliseconds.
  std::string end_line;
};

std::vector<StallCase> StallCases() {
  const std::string read_end = "The rest of a line did not come within {} ms. Reconnect.";
  return {
      {"a server that stops in the middle of a TLS record", Stall::kMidRecord, read_end},
      {"a server that stops in the middle of a line", Stall::kMidLine, read_end},
      {"a server that stops reading", Stall::kNotReading,
       "Writing to the server made no progress within {} ms. Reconnect."},
  };
}

class TcpTransportStallTest : public qxtest::TcpTransportTest {
 protected:
  // The first connection stalls as `stall` says; every later one sends the COMMAND.
  TlsPeer StallingPeer(Stall stall) const {
    TlsPeerScript script;
    switch (stall) {
      case Stall::kMidRecord:
        script.SendHalf("{\"message_type\": \"COMMAND\", \"id\": 6}\r\n");
        break;
      case Stall::kMidLine:
        script.Send("{\"message_type\": \"COMM");
        break;
      case Stall::kNotReading:
        script.Hold();
        break;
    }
    script.ThenOnLaterConnections().Send(std::string(kCommand) + "\r\n");
    // TLS 1.2: no session ticket follows the handshake, so the first record the agent reads is the
    // script's.
    return TlsPeer(dir_.path(), PeerOptions(TlsVersion::k12), script);
  }

  // Both stall limits are `limit`; the pause between sessions is short.
  static TransportOptions StallOptions(int port, std::chrono::milliseconds limit) {
    TransportOptions options = OptionsFor({port});
    options.reconnect_pause = 10ms;
    options.line_completion_limit = limit;
    options.write_stall_limit = limit;
    return options;
  }

  // Answers the COMMAND from the reader thread, as the message handlers do.
  void AnswerCommands(TCP_transport& transport) {
    consumer_->AnswerLine(
        [&transport](const std::string& line) { return line != kCommand || transport.SendMessage(kAnswer); });
  }

  // Once connected, starts the stall that is the agent's own doing: more text than the buffers of a
  // server that does not read can take. Its result, that of the last text, comes once the writes end.
  std::future<bool> StartStall(Stall stall, TCP_transport& transport) {
    if (stall != Stall::kNotReading) {
      return {};
    }
    return std::async(std::launch::async, [&transport] {
      const std::string text = std::string(kFloodText, 'x') + "\r\n";
      bool sent = true;
      for (int i = 0; i < kFloodTexts && sent; ++i) {
        sent = transport.SendMessage(text);
      }
      return sent;
    });
  }

  // Waits until the stall has begun: the agent holds the start of a line, or its writer waits.
  void WaitUntilStalled(Stall stall) {
    const char* sign = stall == Stall::kNotReading ? "WaitSSLCondition:recoverable SSL error: WANT_WRITE"
                                                   : "Socket is ready";
    ASSERT_TRUE(log_->WaitFor(sign));
  }

  static std::string EndLine(const StallCase& c, std::chrono::milliseconds limit) {
    const std::size_t at = c.end_line.find("{}");
    return c.end_line.substr(0, at) + std::to_string(limit.count()) + c.end_line.substr(at + 2);
  }

  // Stops `transport`; true when Stop returned within two seconds.
  static bool StopsWithinTwoSeconds(TCP_transport& transport) {
    std::future<void> stopped = std::async(std::launch::async, [&transport] { transport.Stop(); });
    const bool in_time = stopped.wait_for(2s) == std::future_status::ready;
    stopped.get();
    return in_time;
  }
};

TEST_F(TcpTransportStallTest, StallEndsTheSessionAtItsLimitAndTheNextSessionAnswersTheCommand) {
  constexpr auto kLimit = 500ms;
  for (const StallCase& c : StallCases()) {
    SCOPED_TRACE(c.name);
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TlsPeer peer = StallingPeer(c.stall);
    auto transport = MakeTransport(StallOptions(peer.port(), kLimit));
    AnswerCommands(*transport);

    transport->Start();
    ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
    std::future<bool> flood = StartStall(c.stall, *transport);
    ASSERT_TRUE(consumer_->WaitFor(std::string("Receive ") + kCommand));
    EXPECT_TRUE(peer.WaitForReceived(kAnswer));
    if (flood.valid()) {
      // The cut text is reported as not sent.
      EXPECT_FALSE(flood.get());
    }
    EXPECT_TRUE(StopsWithinTwoSeconds(*transport));

    EXPECT_TRUE(Logged(EndLine(c, kLimit)));
    EXPECT_EQ(log_->Count(EndLine(c, kLimit)), 1);
    // The stalled line never reached the consumer; the COMMAND came over the second connection.
    EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{kCommand});
    const std::vector<std::string> events = consumer_->Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "OnDisconnected");
    EXPECT_TRUE(events[2].starts_with("OnConnected"));
    log_->Clear();
  }
}

TEST_F(TcpTransportStallTest, DuringAStallTheHeartbeatCheckAndOtherWritesGoOnAndStopReturnsAtOnce) {
  for (const StallCase& c : StallCases()) {
    SCOPED_TRACE(c.name);
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TlsPeer peer = StallingPeer(c.stall);
    // Only Stop may end this stall; the read wait of 1 s makes the heartbeat check come meanwhile.
    auto transport = MakeTransport(StallOptions(peer.port(), 1h), 1s);
    const int threads = qxtest::ProcessThreadCount();

    transport->Start();
    ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
    std::future<bool> flood = StartStall(c.stall, *transport);
    WaitUntilStalled(c.stall);
    const int checks = consumer_->Count("OnWaitIncomingMessageTimeout");
    EXPECT_TRUE(consumer_->WaitFor("OnWaitIncomingMessageTimeout", checks + 2));
    if (c.stall != Stall::kNotReading) {
      // The reader waits without the TLS mutex: a writer is not held behind it.
      std::future<bool> sent =
          std::async(std::launch::async, [&transport] { return transport->SendMessage(kHeartbeat); });
      ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(sent.get());
      EXPECT_TRUE(peer.WaitForReceived(kHeartbeat));
    }
    EXPECT_TRUE(StopsWithinTwoSeconds(*transport));
    if (flood.valid()) {
      EXPECT_FALSE(flood.get());
    }

    EXPECT_EQ(qxtest::ProcessThreadCount(), threads);
    EXPECT_EQ(consumer_->Count("OnConnected"), 1);
    EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{});
    EXPECT_FALSE(log_->Contains("did not come within"));
    EXPECT_FALSE(log_->Contains("made no progress"));
    log_->Clear();
  }
}

TEST_F(TcpTransportStallTest, RefreshEndsASessionWhoseWriteIsStalled) {
  TlsPeer peer = StallingPeer(Stall::kNotReading);
  TransportOptions options = StallOptions(peer.port(), 1h);
  options.refresh_interval = 1s;
  // The session looks at the refresh after each read wait of 1 s.
  auto transport = MakeTransport(options, 1s);
  AnswerCommands(*transport);
  std::future<bool> flood;
  consumer_->AnswerConnected([&](int call) {
    if (call == 1) {
      // The session, and its refresh time, start once the write is stalled.
      flood = StartStall(Stall::kNotReading, *transport);
      return log_->WaitFor("WaitSSLCondition:recoverable SSL error: WANT_WRITE");
    }
    return true;
  });

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor(std::string("Receive ") + kCommand));
  EXPECT_TRUE(peer.WaitForReceived(kAnswer));
  EXPECT_FALSE(flood.get());
  EXPECT_TRUE(StopsWithinTwoSeconds(*transport));

  EXPECT_TRUE(Logged("Time to refresh server connection"));
  EXPECT_FALSE(log_->Contains("made no progress"));
}

}  // namespace
}  // namespace qxagent
