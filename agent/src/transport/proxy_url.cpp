#include "transport/proxy_url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "foundation/json/json.h"

namespace qxagent::proxy {

namespace {

constexpr std::size_t kMaxHostNameLength = 255;
constexpr unsigned long kMaxPort = 65535;
constexpr const char* kDefaultPort = "80";

bool IsHostName(const std::string& host) {
  // libstdc++ matches a regular expression by recursion, one level per character, so a long host (a
  // hostile HTTPS_PROXY) would overflow the stack: the length is checked first.
  if (host.size() > kMaxHostNameLength) {
    return false;
  }
  static const std::regex kHostName(R"(^[a-zA-Z0-9][a-zA-Z0-9\-\.]*$)", std::regex::ECMAScript);
  return std::regex_match(host, kHostName);
}

bool IsIpAddress(const std::string& host) {
  // The parser reads a C string, which would end at a NUL inside the host and accept what comes before.
  if (host.find('\0') != std::string::npos) {
    return false;
  }
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

bool IsPort(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(begin, &end, 10);
  return end == begin + text.size() && errno != ERANGE && number >= 1 && number <= kMaxPort;
}

}  // namespace

ProxyUrlParts ParseProxyUrl(const std::string& url) {
  if (url.empty()) {
    return {};
  }
  ProxyUrlParts parts;

  std::size_t rest = 0;
  if (const std::size_t separator = url.find("://"); separator != std::string::npos) {
    parts.scheme = url.substr(0, separator);
    rest = separator + 3;
  } else {
    parts.scheme = "http";
  }

  std::size_t host_start = rest;
  if (const std::size_t at = url.find('@', rest); at != std::string::npos) {
    if (const std::size_t colon = url.find(':', rest); colon < at) {
      parts.user = url.substr(rest, colon - rest);
      parts.password = url.substr(colon + 1, at - colon - 1);
    }
    host_start = at + 1;
  }

  std::string port_text;
  bool has_port_text = false;
  if (const std::size_t colon = url.find(':', host_start); colon != std::string::npos) {
    parts.host = url.substr(host_start, colon - host_start);
    // A ":" that ends the URL names no port.
    if (colon + 1 < url.size()) {
      const std::size_t slash = url.find('/', colon);
      port_text = url.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
      has_port_text = true;
    }
  } else {
    const std::size_t slash = url.find('/', host_start);
    parts.host = url.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start);
  }

  if (!IsHostName(parts.host) && !IsIpAddress(parts.host)) {
    return {};
  }
  if (!has_port_text) {
    parts.port = kDefaultPort;
  } else if (IsPort(port_text)) {
    parts.port = port_text;
  } else {
    return {};
  }
  return parts;
}

std::string ReadSettingValue(const ConfigMgr& configuration, const std::string& key,
                             const std::string& default_value) {
  const Json value = configuration.GetValue(key, Json());
  return value.is_null() ? default_value : value.string_value();
}

}  // namespace qxagent::proxy
