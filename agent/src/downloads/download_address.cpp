/*
 * Reads a name out of bencoded text, turns a package file name into its https download URL, and
 * checks binary ids and hosts. The functions do not call one another: the URL builder inserts the
 * host and agent id as given, so a caller that wants the host checked does so first. A file name
 * of neither known form raises quorvex_error, while the checks answer with a bool.
 */
#include "downloads/download_address.h"

#include <fmt/format.h>

#include <cstddef>
#include <regex>
#include <string>

#include "foundation/errors/errors.h"

namespace qxagent {
namespace {

using qxerrors::quorvex_error;

bool IsHostNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsIpv6Char(char c) {
  return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Empty text is not digits, so a host that ends in a bare ":" is refused.
bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// In "4:name3:abc" the length "3" lies between ":name" and the next colon, and the three bytes
// after that colon give "abc".
std::string GetBencodedName(const std::string& text) {
  const std::size_t name = text.find(":name");
  if (name == std::string::npos) {
    return "";
  }
  const std::size_t length_start = name + std::char_traits<char>::length(":name");
  const std::size_t colon = text.find(':', length_start);
  if (colon == std::string::npos) {
    return "";
  }
  const std::string length_text = text.substr(length_start, colon - length_start);
  if (length_text.find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  const unsigned long length = std::stoul(length_text, nullptr, 10);
  // The colon lies inside the text, so the subtraction cannot wrap.
  if (text.size() < length || text.size() - colon - 1 < length) {
    return "";
  }
  return text.substr(colon + 1, length);
}

std::string BuildDownloadUrl(const std::string& host, const std::string& file_name,
                             const std::string& /*binary_id*/, const std::string& agent_id) {
  static const std::regex kBuiltin("builtin_([a-zA-Z0-9\\-]+_[0-9]+)_builtin_file.dat");
  static const std::regex kCustom("customers_custom_([a-zA-Z0-9]+)_([a-zA-Z0-9\\-]+_[0-9]+)_file.dat");
  const std::string suffix = "?x-quorvex-agent-id=" + agent_id;
  // Tested before either pattern, so that an overlong name never reaches the regex match.
  const bool fits = file_name.size() <= kMaxPackageNameLength;
  std::smatch match;
  if (file_name.starts_with("builtin")) {
    if (!fits || !std::regex_match(file_name, match, kBuiltin)) {
      throw quorvex_error(qxerrors::kInvalidBuiltInPackageName, file_name);
    }
    return fmt::format("https://{}/builtin/{}_builtin/file.dat{}", host, match.str(1), suffix);
  }
  if (!fits || !std::regex_match(file_name, match, kCustom)) {
    throw quorvex_error(qxerrors::kInvalidCustomPackageName, file_name);
  }
  // "customers_custom_ab1_pkg-x_12_file.dat" gives the path
  // "/customers/custom/ab1/pkg-x_12/file.dat".
  return fmt::format("https://{}/customers/custom/{}/{}/file.dat{}", host, match.str(1), match.str(2),
                     suffix);
}

bool IsAcceptedBinaryId(const std::string& binary_id) {
  // A std::string can hold a NUL byte, where a C string would end early.
  return !binary_id.empty() && binary_id.find('/') == std::string::npos &&
         binary_id.find('\0') == std::string::npos;
}

bool IsAcceptedDownloadHost(const std::string& host) {
  std::size_t end = 0;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos || close == 1) {
      return false;
    }
    for (std::size_t i = 1; i < close; ++i) {
      if (!IsIpv6Char(host[i])) {
        return false;
      }
    }
    // For "[::1]:8080" this is 5, the place of the port's colon.
    end = close + 1;
  } else {
    while (end < host.size() && IsHostNameChar(host[end])) {
      ++end;
    }
    if (end == 0) {
      return false;
    }
  }
  if (end == host.size()) {
    return true;
  }
  return host[end] == ':' && IsDigits(host.substr(end + 1));
}

}  // namespace qxagent
