// LogExcerpt: what a log line shows of a text or a message that may be long (a server line may carry
// 32 MiB).
//
// A text of at most `limit` bytes is shown whole, so short texts log exactly as themselves; a longer one
// as its first bytes (never cutting a UTF-8 sequence, at most `limit` of them) followed by
// "... (<size> bytes)". Control characters and bytes that are not UTF-8 are shown as escapes ("\n", "\r",
// "\t", "\x01"; see log_escape.h), so that no text a server sent starts a line of the log of its own.
// A message is shown as "[<type>, <size> bytes] " and its JSON text, whole up to `limit` bytes, else its
// first bytes followed by "...". A JSON value is never printed whole for its excerpt: a line of 30 MiB
// costs the log the bytes it shows. Never throws but for running out of memory; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/json/json.h"

namespace qxlogger {

inline constexpr std::size_t kLogExcerptBytes = 1024;

std::string LogExcerpt(std::string_view text, std::size_t limit = kLogExcerptBytes);
// The LogExcerpt of the value's JSON text.
std::string JsonLogExcerpt(const qxagent::Json& value, std::size_t limit = kLogExcerptBytes);
// A message by its "message_type" ("untyped" when it has none), the size of its JSON text and the start
// of that text.
std::string MessageLogExcerpt(const qxagent::Json& message, std::size_t limit = kLogExcerptBytes);
// The same for a message whose JSON text (without a line end) is at hand.
std::string MessageLogExcerpt(std::string_view type, std::string_view text,
                              std::size_t limit = kLogExcerptBytes);

}  // namespace qxlogger
