// The Debian version order, as dpkg compares versions: epoch, then upstream version, then revision.
//
// Invalid input is less both ways: IsDebVersionLess(x, y) and IsDebVersionLess(y, x) are both true when
// either text is invalid, so this is no strict weak order over texts that may be invalid. Never use it
// as the comparator of a sort, a std::map or a std::set unless every text is valid.
//
// A text is invalid when its epoch holds anything but ASCII digits or is above 2147483647 (leading zeros
// do not count), when a ':' leaves the epoch or the upstream version empty, or when a '-' leaves the
// upstream version or the revision empty ("1.0-", ":1", "1:", "1-2:3"). Characters that dpkg only warns
// about (an upstream version that does not begin with a digit, bytes outside its alphabet) are ordered,
// not refused: '~' sorts before the end of a run, the end before letters, letters before other bytes.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>

namespace qxagent {

bool IsDebVersionLess(const std::string& a, const std::string& b);

// Non-empty and not less than itself.
bool IsValidDebVersion(const std::string& version);

}  // namespace qxagent
