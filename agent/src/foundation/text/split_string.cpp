/*
 * Scans the text once, alternating between the end of one piece and the start of the next.
 */
#include "foundation/text/split_string.h"

namespace qxagent {

std::vector<std::string> SplitString(const std::string& text, const char* delimiters) {
  const std::string separators = delimiters != nullptr ? delimiters : "";
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find_first_of(separators, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    if (end > start) {
      pieces.push_back(text.substr(start, end - start));
    }
    // With only separators left this is npos, which is not below text.size(), so the loop ends.
    start = text.find_first_not_of(separators, end);
  }
  return pieces;
}

}  // namespace qxagent
