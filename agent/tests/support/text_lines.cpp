/*
 * Cuts with getline: "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines.
 */
#include "support/text_lines.h"

#include <sstream>

namespace qxtest {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qxtest
