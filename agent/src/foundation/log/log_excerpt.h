// LogExcerpt: what a log line shows of a text that may be long (a server line may carry 32 MiB).
//
// A text of at most `limit` bytes is shown whole, so short texts log exactly as themselves; a longer one
// as its first bytes (never cutting a UTF-8 sequence, at most `limit` of them) followed by
// "... (<size> bytes)". Never throws but for running out of memory; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qxlogger {

inline constexpr std::size_t kLogExcerptBytes = 1024;

std::string LogExcerpt(std::string_view text, std::size_t limit = kLogExcerptBytes);

}  // namespace qxlogger
