// Version patterns: "*" (every version), '<' or '>' followed by a dotted version ("< 2.1", "> 1.0"), or a
// version that must equal the one tested. Blanks are exactly ' ', '\t', '\r' and '\n'.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>

namespace qxagent {

// Whether the first byte that is not a blank exists and is '<' (respectively '>').
bool IsLessThanPattern(const std::string& pattern);
bool IsGreaterThanPattern(const std::string& pattern);

// The version of a '<' (respectively '>') pattern: from the first byte that is neither a blank nor the
// pattern's sign through the last byte that is not a blank ('  < 1.2 ' and '<<1.2' both give '1.2'); the
// empty text for any other pattern or when nothing follows the sign.
std::string GetLessThanPatternVersion(const std::string& pattern);
std::string GetGreaterThanPatternVersion(const std::string& pattern);

// "*" matches everything. A '<' or '>' pattern matches when both its version and `version` are valid
// dotted versions and `version` is less (greater) than the pattern's. Any other pattern matches a version
// equal to it in the dotted order when both are valid dotted versions ('1.2' matches '1.2.0'), and
// otherwise only the same text byte for byte.
bool VersionMatchesPattern(const std::string& version, const std::string& pattern);

}  // namespace qxagent
