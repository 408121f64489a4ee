// Splitting program output and file contents into lines for comparison.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// The lines of `text` without their line ends; a last line without a line end counts too.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace qxtest
