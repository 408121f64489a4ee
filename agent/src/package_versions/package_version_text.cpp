/*
 * Cuts a version text into its pieces and compares runs of digits without converting them.
 * Everything works on views, so the caller's text must outlive the results.
 */
#include "package_versions/package_version_text.h"

namespace qxagent::version_text {

VersionPieces SplitVersion(std::string_view text) {
  VersionPieces pieces;
  const std::size_t colon = text.find(':');
  const std::size_t hyphen = text.rfind('-');
  const std::size_t upstream_begin = colon == std::string_view::npos ? 0 : colon + 1;
  if (colon != std::string_view::npos) {
    pieces.epoch = text.substr(0, colon);
  }
  // In "1-2:3" the hyphen (1) lies before upstream_begin (4) and belongs to the epoch; without
  // this test the subtraction below would wrap around.
  if (hyphen != std::string_view::npos && hyphen >= upstream_begin) {
    pieces.upstream = text.substr(upstream_begin, hyphen - upstream_begin);
    pieces.revision = text.substr(hyphen + 1);
  } else {
    pieces.upstream = text.substr(upstream_begin);
  }
  return pieces;
}

bool IsAllDigits(std::string_view text) {
  for (const char c : text) {
    if (!IsAsciiDigit(c)) {
      return false;
    }
  }
  return true;
}

std::string_view SignificantDigits(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // A run of zeros becomes empty, so "000", "0" and "" compare equal.
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

int CompareDigitRuns(std::string_view x, std::string_view y) {
  const std::string_view xs = SignificantDigits(x);
  const std::string_view ys = SignificantDigits(y);
  // "007" against "12" leaves "7" and "12": one digit against two, so -1.
  if (xs.size() != ys.size()) {
    return xs.size() < ys.size() ? -1 : 1;
  }
  return xs.compare(ys);
}

}  // namespace qxagent::version_text
