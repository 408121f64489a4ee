// Splitting a text at delimiter characters (version numbers, schedule texts).
//
// Threads: any thread.
#pragma once

#include <string>
#include <vector>

namespace qxagent {

// The pieces between any of the characters of `delimiters`, in order. Empty pieces are left out, so
// runs of delimiters and delimiters at either end give nothing; an empty text gives an empty list. A
// null `delimiters` splits nothing.
std::vector<std::string> SplitString(const std::string& text, const char* delimiters);

}  // namespace qxagent
