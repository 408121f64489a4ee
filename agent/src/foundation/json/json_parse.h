// The parser's bounds for long string literals, apart from Json::parse so that tests can make every
// literal a long one and cut it into pieces of a few bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent::internal {

// String literals whose contents hold at least this many bytes are decoded apart from the rest of the
// text, piece by piece, so that the parse holds the text and the value, and little more.
inline constexpr std::size_t kLongStringBytes = 64 * 1024;
inline constexpr std::size_t kLongStringPieceBytes = 64 * 1024;

// A string or key literal read apart from the rest of the text: the `ordinal`-th literal of the text,
// whose contents lie in [begin, end).
struct LongString {
  std::size_t ordinal = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The string and key literals whose contents (between the quotes) hold at least `minimum` bytes, in the
// order of the text. The search is lexical (a quote outside a literal opens one; a backslash inside takes
// the next byte along), which for JSON text finds exactly its literals.
std::vector<LongString> FindLongStrings(std::string_view text, std::size_t minimum);

// Json::parse, with literals of at least `long_string` bytes decoded in pieces of about `piece` bytes
// (not 0). The value and the error text are those of Json::parse whatever the bounds.
Json ParseJson(const std::string& text, std::string& error, std::size_t long_string, std::size_t piece);

}  // namespace qxagent::internal
