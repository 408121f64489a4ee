#include "package_versions/debian_version.h"

#include <algorithm>
#include <string_view>

#include "package_versions/package_version_text.h"

namespace qxagent {
namespace {

using version_text::CompareDigitRuns;
using version_text::IsAsciiDigit;
using version_text::IsAsciiLetter;
using version_text::VersionPieces;

// dpkg keeps epochs in an int.
constexpr std::string_view kLargestEpoch = "2147483647";

bool IsValidEpoch(std::string_view epoch) {
  if (!version_text::IsAllDigits(epoch)) {
    return false;
  }
  const std::string_view significant = version_text::SignificantDigits(epoch);
  return significant.size() < kLargestEpoch.size() ||
         (significant.size() == kLargestEpoch.size() && significant <= kLargestEpoch);
}

bool IsValid(std::string_view text, const VersionPieces& pieces) {
  if (!IsValidEpoch(pieces.epoch)) {
    return false;
  }
  if (text.find(':') != std::string_view::npos && (pieces.epoch.empty() || pieces.upstream.empty())) {
    return false;
  }
  if (text.find('-') != std::string_view::npos && (pieces.upstream.empty() || pieces.revision.empty())) {
    return false;
  }
  return true;
}

// '~' before the end of a run, the end (0) before letters, letters before every other byte.
int Weight(char c) {
  if (c == '~') {
    return -1;
  }
  const int code = static_cast<unsigned char>(c);
  return IsAsciiLetter(c) ? code : code + 256;
}

int CompareNonDigitRuns(std::string_view x, std::string_view y) {
  const std::size_t length = std::max(x.size(), y.size());
  for (std::size_t i = 0; i < length; ++i) {
    const int wx = i < x.size() ? Weight(x[i]) : 0;
    const int wy = i < y.size() ? Weight(y[i]) : 0;
    if (wx != wy) {
      return wx < wy ? -1 : 1;
    }
  }
  return 0;
}

// The run from `position` on whose bytes are digits (or, with `digits` false, are not); moves
// `position` past it.
std::string_view TakeRun(std::string_view text, std::size_t& position, bool digits) {
  const std::size_t begin = position;
  while (position < text.size() && IsAsciiDigit(text[position]) == digits) {
    ++position;
  }
  return text.substr(begin, position - begin);
}

// Alternating runs, non-digits first; a text with fewer runs gives empty ones, which compare as the end.
int ComparePart(std::string_view x, std::string_view y) {
  std::size_t px = 0;
  std::size_t py = 0;
  while (px < x.size() || py < y.size()) {
    if (const int c = CompareNonDigitRuns(TakeRun(x, px, false), TakeRun(y, py, false)); c != 0) {
      return c;
    }
    if (const int c = CompareDigitRuns(TakeRun(x, px, true), TakeRun(y, py, true)); c != 0) {
      return c;
    }
  }
  return 0;
}

}  // namespace

bool IsDebVersionLess(const std::string& a, const std::string& b) {
  const VersionPieces pa = version_text::SplitVersion(a);
  const VersionPieces pb = version_text::SplitVersion(b);
  if (!IsValid(a, pa) || !IsValid(b, pb)) {
    return true;
  }
  // Both epochs hold at most ten significant digits here, so comparing them as digit runs compares
  // their values; the empty epoch is 0.
  if (const int c = CompareDigitRuns(pa.epoch, pb.epoch); c != 0) {
    return c < 0;
  }
  if (const int c = ComparePart(pa.upstream, pb.upstream); c != 0) {
    return c < 0;
  }
  return ComparePart(pa.revision, pb.revision) < 0;
}

bool IsValidDebVersion(const std::string& version) {
  return !version.empty() && !IsDebVersionLess(version, version);
}

}  // namespace qxagent
