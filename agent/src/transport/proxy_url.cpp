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

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes "%XX" escapes as curl does for the user and password of a URL: a "%" without two hex digits
// after it stays as written, "+" stays "+". False for an escaped NUL, which no credential may hold.
bool PercentDecode(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      const char byte = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (byte == '\0') {
        return false;
      }
      decoded += byte;
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return true;
}

}  // namespace

ProxyUrlParts ParseProxyUrl(const std::string& url) {
  std::string problem;
  return ParseProxyUrl(url, problem);
}

ProxyUrlParts ParseProxyUrl(const std::string& url, std::string& problem) {
  problem.clear();
  if (url.empty()) {
    problem = "the URL is empty";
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

  // The credentials end at the last "@" of the authority (which ends at the first "/"): a password may
  // hold "@" as it is written, as curl reads it.
  std::size_t host_start = rest;
  const std::size_t authority_end = url.find('/', rest);
  const std::size_t at =
      url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
  if (at != std::string::npos && at >= rest && (authority_end == std::string::npos || at < authority_end)) {
    if (const std::size_t colon = url.find(':', rest); colon < at) {
      if (!PercentDecode(url.substr(rest, colon - rest), parts.user) ||
          !PercentDecode(url.substr(colon + 1, at - colon - 1), parts.password)) {
        problem = "the user name or password holds an escaped NUL (%00)";
        return {};
      }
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
    problem = parts.host.empty() ? "it names no host" : "its host is neither a host name nor an IP address";
    return {};
  }
  if (!has_port_text) {
    parts.port = kDefaultPort;
  } else if (IsPort(port_text)) {
    parts.port = port_text;
  } else {
    problem = "its port is not a number from 1 to 65535";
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
