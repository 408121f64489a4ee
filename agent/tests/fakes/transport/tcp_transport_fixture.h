// What the connection worker's tests share: certificates made once per program, a configuration folder
// with the agent's three files (client certificate O=127.0.0.1, so the worker connects to 127.0.0.1), a
// recording consumer, and transports on 127.0.0.1 with short timers whose Stop is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/transport/recording_connection_consumer.h"
#include "foundation/json/json.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/tls_peer.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"
#include "transport/tcp_transport.h"

namespace qxtest {

// The dozens of openssl runs behind them are slow, so the certificates are made once per program.
inline const TestCertificateSet& TransportCertificates() {
  struct Holder {
    TempDir dir;
    TestCertificateSet set;
    Holder() : set(MakeTestCertificateSet(dir.path() / "certificates")) {}
  };
  static const Holder holder;
  return holder.set;
}

// A port of 127.0.0.1 that refuses connections while the object lives: bound, never listening, so no
// other program can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind a port of 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }

 private:
  const int fd_;
  int port_ = 0;
};

// The number of threads of this process now.
inline int ProcessThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      return std::stoi(line.substr(8));
    }
  }
  ADD_FAILURE() << "no thread count in /proc/self/status";
  return -1;
}

// Runs `step` on a thread of its own and returns once it has. A step still running after `bound` can
// neither be awaited nor abandoned safely, so the program then ends with a message.
inline void RunWithin(const std::string& what, const std::function<void()>& step,
                      std::chrono::seconds bound = std::chrono::seconds(30)) {
  std::packaged_task<void()> task(step);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s\n", what.c_str(),
                 static_cast<long long>(bound.count()));
    std::abort();
  }
  runner.join();
  done.get();
}

class TcpTransportTest : public TempDirTest {
 protected:
  static void SetUpTestSuite() { TransportCertificates(); }

  TcpTransportTest() {
    // ThreadSanitizer starts a thread of its own at the first thread creation of the process; start it
    // now, so that thread counts taken by a test compare like with like.
    std::thread([] {}).join();
    UseProxyConfig(qxagent::Json());
    InstallAgentCertificates(cfg(), TransportCertificates().pki->ca().certificate,
                             TransportCertificates().client);
  }

  const std::filesystem::path cfg() const { return dir_.path() / "cfg"; }

  // Rebuilds the settings with this "proxy" object in the configuration (null: none).
  void UseProxyConfig(const qxagent::Json& proxy) { settings_ = MakeProxyTestSettings(dir_, proxy); }

  // Options for one cycle on `ports`: the pause, the refresh and the read wait last an hour unless the
  // test shortens them, and an attempt never holds a failing test for long.
  static qxagent::TransportOptions OptionsFor(std::vector<int> ports) {
    qxagent::TransportOptions options;
    options.ports = std::move(ports);
    options.reconnect_pause = std::chrono::hours(1);
    options.refresh_interval = std::chrono::hours(1);
    options.refresh_random_seconds = 1;
    options.busy_poll = std::chrono::milliseconds(5);
    options.attempt_limit = std::chrono::seconds(20);
    return options;
  }

  // A TLS peer that presents the usual server certificate and asks for the client's.
  TlsPeerOptions PeerOptions(TlsVersion version = TlsVersion::k13) const {
    TlsPeerOptions options;
    options.server = TransportCertificates().server;
    options.client_ca = TransportCertificates().pki->ca().certificate;
    options.version = version;
    return options;
  }

  // A transport reporting to consumer_ (registered), with a session read wait of `read_wait`.
  std::unique_ptr<qxagent::TCP_transport> MakeTransport(
      qxagent::TransportOptions options, std::chrono::seconds read_wait = std::chrono::hours(1)) {
    auto heartbeat = std::make_shared<qxagent::HeartbeatEngine>(settings_->GetAgentIdHolder(),
                                                                std::chrono::steady_clock::now, read_wait);
    auto transport =
        std::make_unique<qxagent::TCP_transport>(heartbeat, settings_, busy_state_, std::move(options));
    transport->RegisterClient(consumer_);
    return transport;
  }

  // Stops `transport` within the bound and checks that none of its threads is left: the process has as
  // many threads as before Start (`threads_before`).
  static void StopAndExpectNoThreadLeft(qxagent::TCP_transport& transport, int threads_before) {
    RunWithin("Stop", [&] { transport.Stop(); });
    EXPECT_EQ(ProcessThreadCount(), threads_before);
  }

  // Whether the log holds exactly this line.
  bool Logged(const std::string& line) const {
    for (const std::string& text : log_->Texts()) {
      if (text == line) {
        return true;
      }
    }
    return false;
  }

  // Made before any thread of the test starts.
  ScopedProxyVariables proxy_variables_;
  LogCapture log_;
  qxagent::AgentSettingsManager::Ptr settings_;
  std::shared_ptr<busy_mode::IMutableBusyState> busy_state_ = busy_mode::MakeMutableBusyState();
  std::shared_ptr<RecordingConnectionConsumer> consumer_ = std::make_shared<RecordingConnectionConsumer>();
};

}  // namespace qxtest
