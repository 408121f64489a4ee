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
    const bool xEnd = px == x.size();
    const bool yEnd = py == y.size();
    const bool xTilde = !xEnd && x[px] == '~';
    const bool yTilde = !yEnd && y[py] == '~';
    if (xTilde || yTilde) {
      if (!xTilde) {
        return 1;
      }
      if (!yTilde) {
        return -1;
      }
      ++px;
      ++py;
      continue;
    }
    const bool xCaret = !xEnd && x[px] == '^';
    const bool yCaret = !yEnd && y[py] == '^';
    if (xCaret || yCaret) {
      if (xEnd) {
        return -1;
      }
      if (yEnd) {
        return 1;
      }
      if (!xCaret) {
        return 1;
      }
      if (!yCaret) {
        return -1;
      }
      ++px;
      ++py;
      continue;
    }
    if (xEnd || yEnd) {
      break;
    }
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
  if (px == x.size() && py == y.size()) {
    return 0;
  }
  return px == x.size() ? -1 : 1;
}

bool IsRpmVersionLess(const std::string& a, const std::string& b) {
  const version_text::VersionPieces pa = version_text::SplitVersion(a);
  const version_text::VersionPieces pb = version_text::SplitVersion(b);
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
  return !version.empty() && !IsRpmVersionLess(version, version);
}

}  // namespace qxagent
