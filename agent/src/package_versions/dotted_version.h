// The dotted version order: lists of non-negative integers such as the agent's own "1.2.3", compared
// part by part, where missing parts count as zero ('1.2' equals '1.2.0', '1.9' is less than '1.10').
//
// A text is valid when it is non-empty, has no empty part (no leading, trailing or doubled '.') and
// every part is ASCII digits whose value fits an int (leading zeros do not count: '01' reads as 1). Blanks,
// signs, letters and a part above 2147483647 make it invalid. Unlike the Debian and RPM orders, invalid
// input is less in neither direction.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace qxagent {

// The parts of a valid text; the empty list for an invalid one.
std::vector<int> ParseGenericVersion(const std::string& version);

bool IsValidGenericVersion(const std::string& version);

// False when either text is invalid.
bool IsGenericVersionLess(const std::string& a, const std::string& b);

}  // namespace qxagent
