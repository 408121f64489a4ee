/*
 * Turns the user id text of a session record into a number, and a user id into that user's primary
 * group. Both functions answer a refusal or failed lookup with no value, so the caller must check
 * before it switches ids.
 */
#include "processes/session_user_id.h"

#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace process_tools {

std::optional<unsigned int> ParseSessionUserId(const qxagent::Json& session) {
  constexpr unsigned long long kNoId = 0xFFFFFFFFull;
  const qxagent::Json& uid = session["uid"];
  const std::string& text = uid.string_value();
  // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum below from
  // overflowing.
  if (!uid.is_string() || text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // "4294967294" is the largest text that passes; "9999999999" fits ten digits but is refused
  // here, before the cast could cut it to 32 bits.
  if (value >= kNoId) {
    return std::nullopt;
  }
  return static_cast<unsigned int>(value);
}

std::optional<unsigned int> FindUserGroupId(unsigned int uid) {
  // An entry bigger than the buffer (ERANGE) gets a bigger one; 1 MiB bounds an entry no real user has.
  for (std::size_t size = 16384; size <= (1u << 20); size *= 4) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The error number is the return value, not errno; 0 with a null `found` means the database
    // has no such user.
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      continue;
    }
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    return static_cast<unsigned int>(found->pw_gid);
  }
  return std::nullopt;
}

}  // namespace process_tools
