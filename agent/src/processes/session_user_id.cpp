#include "processes/session_user_id.h"

#include <string>

namespace process_tools {

std::optional<unsigned int> ParseSessionUserId(const qxagent::Json& session) {
  constexpr unsigned long long kNoId = 0xFFFFFFFFull;
  const qxagent::Json& uid = session["uid"];
  const std::string& text = uid.string_value();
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
  if (value >= kNoId) {
    return std::nullopt;
  }
  return static_cast<unsigned int>(value);
}

}  // namespace process_tools
