// The proxy URL parser (configuration "proxy\url" and the proxy environment variables): any text gives
// either the empty result or parts whose host and port are usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "transport/proxy_url.h"

namespace {

// The port as the connection reads it from the settings (std::atoi): the parser accepts what strtoul
// reads whole, blanks and a sign before the digits included, and the connection must get the same port.
bool IsUsablePort(const std::string& port) {
  const int number = std::atoi(port.c_str());
  return number >= 1 && number <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  const qxagent::proxy::ProxyUrlParts parts = qxagent::proxy::ParseProxyUrl(qxfuzz::AsText(data, size));
  if (parts.host.empty()) {
    if (!(parts == qxagent::proxy::ProxyUrlParts{})) {
      std::abort();
    }
    return 0;
  }
  if (parts.host.size() >= 256 || !IsUsablePort(parts.port)) {
    std::abort();
  }
  return 0;
}
