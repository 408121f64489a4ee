// The parser's bounds for long string literals, apart from Json::parse so that tests can make every
// literal a long one and cut it into pieces of a few bytes.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/json/json.h"

namespace qxagent::internal {

// String literals whose contents hold at least this many bytes are decoded apart from the rest of the
// text, piece by piece, so that the parse holds the text and the value, and little more.
inline constexpr std::size_t kLongStringBytes = 64 * 1024;
inline constexpr std::size_t kLongStringPieceBytes = 64 * 1024;

// Json::parse, with literals of at least `longString` bytes decoded in pieces of about `piece` bytes
// (not 0). The value and the error text are those of Json::parse whatever the bounds.
Json ParseJson(const std::string& text, std::string& error, std::size_t longString, std::size_t piece);

}  // namespace qxagent::internal
