// The RPM version order: epoch, version and release, each compared segment by segment as rpm does.
//
// A text splits as a Debian one does (epoch up to the first ':', release after the last '-'). Within
// each piece, runs of ASCII letters and of ASCII digits are segments and every other byte only separates
// them, except '~' (sorts before everything, the end of the text included) and '^' (sorts after the end
// but before anything else). Numbers sort after letters; numbers compare by value (leading zeros skipped,
// then the longer wins) and letters byte by byte, case counting ('FC' < 'fc').
//
// Two rules differ from rpm on purpose: the empty piece sorts before every non-empty one, so an absent
// epoch is less than '0' ('1.0' < '0:1.0') and the empty release less than '~1' or '.'; and epochs
// compare as segments, not as numbers ('01' equals '1').
//
// Invalid input, an epoch holding anything but ASCII digits, is less both ways: this is no strict weak
// order over texts that may be invalid. Never use it as the comparator of a sort, a std::map or a
// std::set unless every text is valid.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qxagent {

bool IsRpmVersionLess(const std::string& a, const std::string& b);

// Non-empty and not less than itself (its epoch holds only digits).
bool IsValidRpmVersion(const std::string& version);

// The order of one piece (epoch, version or release) of two RPM versions: -1, 0 or 1.
int CompareRpmSegments(std::string_view x, std::string_view y);

}  // namespace qxagent
