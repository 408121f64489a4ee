/*
 * Builds the escaped copy in one pass, so an added backslash is never escaped itself: a$b becomes
 * a\$b.
 */
#include "processes/escape_for_double_quotes.h"

namespace qxagent {

std::string EscapeForDoubleQuotes(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '\\' || c == '$') {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace qxagent
