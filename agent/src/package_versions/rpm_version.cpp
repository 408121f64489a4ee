/*
 * Orders two RPM versions by splitting each into three pieces and walking each pair of pieces in
 * step, one position per text. The first pair that differs decides. Validity rests on the same
 * order: a text with a malformed epoch is less than itself.
 */
#include "package_versions/rpm_version.h"

#include <utility>

#include "package_versions/package_version_text.h"

namespace qxagent {
namespace {

using version_text::IsAsciiDigit;
using version_text::IsAsciiLetter;

bool IsSegmentByte(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '~' || c == '^';
}

void SkipSeparators(std::string_view text, std::size_t& position) {
  while (position < text.size() && !IsSegmentByte(text[position])) {
    ++position;
  }
}

// The longest run of digits (or of letters) from `position` on; moves `position` past it.
std::string_view TakeSegment(std::string_view text, std::size_t& position, bool numeric) {
  const std::size_t begin = position;
  while (position < text.size() && (numeric ? IsAsciiDigit(text[position]) : IsAsciiLetter(text[position]))) {
    ++position;
  }
  return text.substr(begin, position - begin);
}

int Sign(int value) {
  return (value > 0) - (value < 0);
}

}  // namespace

int CompareRpmSegments(std::string_view x, std::string_view y) {
  if (x == y) {
    return 0;
  }
  // The empty piece is settled before the loop, where the '~' rule would put "~1" below it and "."
  // would equal it.
  if (x.empty()) {
    return -1;
  }
  if (y.empty()) {
    return 1;
  }
  std::size_t px = 0;
  std::size_t py = 0;
  while (px < x.size() || py < y.size()) {
    SkipSeparators(x, px);
    SkipSeparators(y, py);
    const bool x_end = px == x.size();
    const bool y_end = py == y.size();
    const bool x_tilde = !x_end && x[px] == '~';
    const bool y_tilde = !y_end && y[py] == '~';
    // With "1.0~rc1" against "1.0", x stands at '~' and y at its end, so the result is -1: a
    // pre-release sorts before its release.
    if (x_tilde || y_tilde) {
      if (!x_tilde) {
        return 1;
      }
      if (!y_tilde) {
        return -1;
      }
      ++px;
      ++py;
      continue;
    }
    const bool x_caret = !x_end && x[px] == '^';
    const bool y_caret = !y_end && y[py] == '^';
    if (x_caret || y_caret) {
      // The end tests come before the caret tests because a text at its end has no caret either
      // and would otherwise count as the greater. "1.0^git1" is thus above "1.0" but below
      // "1.0.1".
      if (x_end) {
        return -1;
      }
      if (y_end) {
        return 1;
      }
      if (!x_caret) {
        return 1;
      }
      if (!y_caret) {
        return -1;
      }
      ++px;
      ++py;
      continue;
    }
    if (x_end || y_end) {
      break;
    }
    // The segment in x sets the kind for both texts. Its first byte is a letter or digit here, so
    // xs is never empty and the loop always advances; an empty ys means that y holds the other
    // kind, and the number wins ("1.1" is above "1.a").
    const bool numeric = IsAsciiDigit(x[px]);
    std::string_view xs = TakeSegment(x, px, numeric);
    std::string_view ys = TakeSegment(y, py, numeric);
    if (ys.empty()) {
      return numeric ? 1 : -1;
    }
    if (numeric) {
      xs = version_text::SignificantDigits(xs);
      ys = version_text::SignificantDigits(ys);
      if (xs.size() != ys.size()) {
        return xs.size() < ys.size() ? -1 : 1;
      }
    }
    if (const int c = xs.compare(ys); c != 0) {
      return Sign(c);
    }
  }
  // Separators left at the end were skipped in the loop, so "1.0" equals "1.0."; against "1.0.1"
  // the text that ran out first is less.
  if (px == x.size() && py == y.size()) {
    return 0;
  }
  return px == x.size() ? -1 : 1;
}

bool IsRpmVersionLess(const std::string& a, const std::string& b) {
  const version_text::VersionPieces pa = version_text::SplitVersion(a);
  const version_text::VersionPieces pb = version_text::SplitVersion(b);
  // Must precede the comparison: it makes a bad epoch less even than itself, which
  // IsValidRpmVersion relies on.
  if (!version_text::IsAllDigits(pa.epoch) || !version_text::IsAllDigits(pb.epoch)) {
    return true;
  }
  for (const auto& [x, y] : {std::pair(pa.epoch, pb.epoch), std::pair(pa.upstream, pb.upstream),
                             std::pair(pa.revision, pb.revision)}) {
    if (const int c = CompareRpmSegments(x, y); c != 0) {
      return c < 0;
    }
  }
  return false;
}

bool IsValidRpmVersion(const std::string& version) {
  // The empty text needs its own test, since its empty epoch passes as all digits.
  return !version.empty() && !IsRpmVersionLess(version, version);
}

}  // namespace qxagent
