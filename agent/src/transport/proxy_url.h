// Proxy URL and setting value: the parser that splits a proxy URL into its parts and checks its host and
// port, and the reader of one configuration value as text. The proxy settings providers and the proxy
// state build on them.
//
// Threads:  no state; any thread.
// Errors:   neither function raises: an unusable URL gives the empty result, a value that is not a text
//           reads as the empty text. Nothing is logged.
// Blocking: pure computation on the given texts.
#pragma once

#include <string>

#include "foundation/settings/config_mgr.h"

namespace qxagent::proxy {

// The parts of a proxy URL: the user and password percent-decoded as curl decodes them, the others as
// written. All five are empty when the URL is not usable, so callers test `host` (and `port`) for
// emptiness.
struct ProxyUrlParts {
  // The text before "://", or "http" when the URL has none.
  std::string scheme;
  // The text before the first ":" of the part before the last "@" of the authority (the text up to the
  // first "/" after the scheme); empty without both.
  std::string user;
  // The text between that ":" and that "@" (it may hold further colons and at signs).
  std::string password;
  // A host name ("^[a-zA-Z0-9][a-zA-Z0-9\-\.]*$", shorter than 256 characters) or an IP address (an IPv6
  // one without its brackets).
  std::string host;
  // The decimal port from 1 to 65535 as written; "80" when the URL names none, whatever the scheme.
  std::string port;

  bool operator==(const ProxyUrlParts&) const = default;
};

// The form is [scheme "://"] [user [":" password] "@"] host [":" [port]] ["/" ...]. The host is an IPv6
// address in brackets ("[::1]", given without them), or it ends at its first ":" or, without one, at the
// first "/".
ProxyUrlParts ParseProxyUrl(const std::string& url);
// The same, with the reason an unusable URL is refused in `problem` (empty for a usable one). The reason
// never quotes the URL, whose password must not reach a log.
ProxyUrlParts ParseProxyUrl(const std::string& url, std::string& problem);

// ParseProxyUrl, and then the scheme: only "http" (in any letter case; a URL without one counts as http)
// is a proxy the agent can use, since it speaks plain HTTP CONNECT to its proxy. Any other ("https",
// "socks5") gives the empty result, with `problem` naming the scheme.
ProxyUrlParts ParseUsableProxyUrl(const std::string& url, std::string& problem);

// The configuration value at the backslash-separated `key` as a text: `default_value` when it is missing
// or null, the empty text when it is there but not a text (a number, a boolean, an object).
std::string ReadSettingValue(const ConfigMgr& configuration, const std::string& key,
                             const std::string& default_value);

}  // namespace qxagent::proxy
