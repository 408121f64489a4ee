#include "transport/proxy_url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "foundation/json/json.h"

namespace qxagent::proxy {

namespace {

constexpr std::size_t kMaxHostNameLength = 255;
constexpr unsigned long kMaxPort = 65535;
constexpr const char* kDefaultPort = "80";
// The one kind of proxy the connection speaks to: plain HTTP with CONNECT (no TLS to the proxy, no SOCKS).
constexpr const char* kSupportedScheme = "http";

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

bool IsIpv6Address(const std::string& host) {
  if (host.find('\0') != std::string::npos) {
    return false;
  }
  boost::system::error_code error;
  boost::asio::ip::make_address_v6(host, error);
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
  // What follows the host: nothing, a "/" or a ":" and the port.
  std::size_t after_host = std::string::npos;
  if (host_start < url.size() && url[host_start] == '[') {
    // An IPv6 address is written in brackets, so that its colons stay apart from the port's.
    const std::size_t close = url.find(']', host_start);
    if (close == std::string::npos) {
      problem = "its host has a \"[\" without its \"]\"";
      return {};
    }
    parts.host = url.substr(host_start + 1, close - host_start - 1);
    if (!IsIpv6Address(parts.host)) {
      problem = "its host in brackets is not an IPv6 address";
      return {};
    }
    after_host = close + 1;
    if (after_host < url.size() && url[after_host] != ':' && url[after_host] != '/') {
      problem = "its host in brackets is followed by neither a port nor a path";
      return {};
    }
  } else {
    // The host ends at its first ":" (wherever it is) or, without one, at the first "/".
    std::size_t end = url.find(':', host_start);
    if (end == std::string::npos) {
      end = url.find('/', host_start);
    }
    parts.host = url.substr(host_start, end == std::string::npos ? std::string::npos : end - host_start);
    if (!IsHostName(parts.host) && !IsIpAddress(parts.host)) {
      problem = parts.host.empty() ? "it names no host" : "its host is neither a host name nor an IP address";
      return {};
    }
    after_host = end;
  }
  if (after_host < url.size() && url[after_host] == ':' && after_host + 1 < url.size()) {
    // A ":" that ends the URL names no port.
    const std::size_t slash = url.find('/', after_host);
    port_text =
        url.substr(after_host + 1, slash == std::string::npos ? std::string::npos : slash - after_host - 1);
    has_port_text = true;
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

ProxyUrlParts ParseUsableProxyUrl(const std::string& url, std::string& problem) {
  ProxyUrlParts parts = ParseProxyUrl(url, problem);
  if (parts.host.empty()) {
    return parts;
  }
  std::string scheme = parts.scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == kSupportedScheme) {
    return parts;
  }
  // The scheme is named only when it reads as one: text before "://" may be part of a password.
  static const std::regex kSchemeName(R"(^[a-zA-Z][a-zA-Z0-9+.\-]{0,31}$)", std::regex::ECMAScript);
  if (std::regex_match(parts.scheme, kSchemeName)) {
    problem =
        "its scheme \"" + parts.scheme + "\" is not supported: the agent's proxy must be an http:// proxy";
  } else {
    problem = "the text before \"://\" is no scheme name: the agent's proxy must be an http:// proxy";
  }
  return {};
}

std::string ReadSettingValue(const ConfigMgr& configuration, const std::string& key,
                             const std::string& default_value) {
  const Json value = configuration.GetValue(key, Json());
  return value.is_null() ? default_value : value.string_value();
}

}  // namespace qxagent::proxy
