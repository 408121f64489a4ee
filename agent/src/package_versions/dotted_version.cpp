/*
 * Turns dotted text into a list of ints and orders two texts by their lists. Validity check and
 * comparison both go through ParseGenericVersion, so they agree on what is valid. An empty list
 * can stand for invalid input because a successful parse yields at least one part.
 */
#include "package_versions/dotted_version.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>

#include "package_versions/package_version_text.h"

namespace qxagent {
namespace {

constexpr std::string_view kLargestPart = "2147483647";
static_assert(INT_MAX == 2147483647);

std::optional<int> ReadPart(std::string_view part) {
  if (!version_text::IsAllDigits(part)) {
    return std::nullopt;
  }
  const std::string_view significant = version_text::SignificantDigits(part);
  // Without leading zeros, the longer run is the larger number and equal lengths order as text:
  // "2147483648" fails on its last digit, "10000000000" on its length. This must precede the loop
  // below, whose int arithmetic would otherwise overflow.
  if (significant.size() > kLargestPart.size() ||
      (significant.size() == kLargestPart.size() && significant > kLargestPart)) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : significant) {
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::vector<int> ParseGenericVersion(const std::string& version) {
  // Rules out empty parts up front, so each piece the loop passes to ReadPart has at least one
  // character.
  if (version.empty() || version.front() == '.' || version.back() == '.' ||
      version.find("..") != std::string::npos) {
    return {};
  }
  std::vector<int> parts;
  const std::string_view text = version;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = text.find('.', begin);
    const std::optional<int> part =
        ReadPart(text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (!part) {
      return {};
    }
    parts.push_back(*part);
    if (dot == std::string_view::npos) {
      return parts;
    }
    begin = dot + 1;
  }
}

bool IsValidGenericVersion(const std::string& version) {
  return !ParseGenericVersion(version).empty();
}

bool IsGenericVersionLess(const std::string& a, const std::string& b) {
  const std::vector<int> pa = ParseGenericVersion(a);
  const std::vector<int> pb = ParseGenericVersion(b);
  if (pa.empty() || pb.empty()) {
    return false;
  }
  const std::size_t common = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (pa[i] != pb[i]) {
      return pa[i] < pb[i];
    }
  }
  return pa.size() < pb.size() && std::any_of(pb.begin() + static_cast<std::ptrdiff_t>(common), pb.end(),
                                              [](int part) { return part != 0; });
}

}  // namespace qxagent
