// The reader of the proxy's reply to CONNECT: the proxy's bytes (then its end of the connection closed)
// and the configured user name and password; the tunnel opens only for a reply that begins with
// "HTTP/1.0 200" or "HTTP/1.1 200", and no reply holds the attempt past its limits.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "fuzz_support.h"
#include "transport/proxy_settings.h"
#include "transport/tcp_connection.h"

namespace {

class FixedProxySettings final : public qxagent::proxy::IProxySettings {
 public:
  explicit FixedProxySettings(qxagent::Json settings) : settings_(std::move(settings)) {}
  bool IsEnabled() override { return true; }
  qxagent::Json GetSettings() override { return settings_; }
  std::string GetUrl() override { return "http://proxy.invalid:3128"; }
  std::string GetName() override { return "fuzz"; }

 private:
  const qxagent::Json settings_;
};

// Closes both descriptors of a socket pair.
struct SocketPair {
  int ends[2] = {-1, -1};
  ~SocketPair() {
    for (const int end : ends) {
      if (end != -1) {
        ::close(end);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  FuzzedDataProvider provider(data, size);
  const std::string user = provider.ConsumeRandomLengthString(64);
  const std::string password = provider.ConsumeRandomLengthString(64);
  const std::string reply = provider.ConsumeRemainingBytesAsString();

  SocketPair pair;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.ends) != 0) {
    std::abort();
  }
  // The reply is small (the fuzzer's -max_len) next to the socket's buffer, so it is written whole here.
  if (!reply.empty() &&
      ::write(pair.ends[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
    std::abort();
  }
  ::shutdown(pair.ends[1], SHUT_WR);

  const auto settings = std::make_shared<FixedProxySettings>(
      qxagent::Json(qxagent::Json::object{{"agent.proxy.hostname", "proxy.invalid"},
                                          {"agent.proxy.port", "3128"},
                                          {"agent.proxy.username", user},
                                          {"agent.proxy.password", password}}));
  qxagent::ProxyReplyLimits limits;
  limits.max_bytes = 4096;
  limits.time_limit = std::chrono::seconds(2);
  const bool opened =
      qxagent::TCPConnection::ConnectThroughProxy(pair.ends[0], "server.invalid", 443, settings, limits);
  const bool ok_status = reply.starts_with("HTTP/1.0 200") || reply.starts_with("HTTP/1.1 200");
  if (opened && !ok_status) {
    std::abort();
  }
  return 0;
}
