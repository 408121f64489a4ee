/*
 * Reads a pattern's leading sign, cuts out the version behind it and tests a version against it in
 * the dotted order. Both signs share the same two helpers, which differ only in the sign passed
 * in, and a pattern without a sign is compared as a whole.
 */
#include "package_versions/version_pattern.h"

#include <string_view>

#include "package_versions/dotted_version.h"

namespace qxagent {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

bool BeginsWithSign(const std::string& pattern, char sign) {
  const std::size_t first = pattern.find_first_not_of(kBlanks);
  return first != std::string::npos && pattern[first] == sign;
}

std::string PatternVersion(const std::string& pattern, char sign) {
  if (!BeginsWithSign(pattern, sign)) {
    return {};
  }
  // The sign joins the set of skipped bytes, so repeated signs and blanks between them go in one
  // search: "> > 1.0" gives "1.0".
  std::string skipped(kBlanks);
  skipped.push_back(sign);
  const std::size_t first = pattern.find_first_not_of(skipped);
  if (first == std::string::npos) {
    return {};
  }
  // The byte at `first` is no blank, so the last byte that is no blank lies at or after it.
  const std::size_t last = pattern.find_last_not_of(kBlanks);
  return pattern.substr(first, last - first + 1);
}

}  // namespace

bool IsLessThanPattern(const std::string& pattern) {
  return BeginsWithSign(pattern, '<');
}

bool IsGreaterThanPattern(const std::string& pattern) {
  return BeginsWithSign(pattern, '>');
}

std::string GetLessThanPatternVersion(const std::string& pattern) {
  return PatternVersion(pattern, '<');
}

std::string GetGreaterThanPatternVersion(const std::string& pattern) {
  return PatternVersion(pattern, '>');
}

bool VersionMatchesPattern(const std::string& version, const std::string& pattern) {
  // Tested first, so that even a version that is no valid dotted version matches.
  if (pattern == "*") {
    return true;
  }
  if (IsLessThanPattern(pattern)) {
    const std::string bound = GetLessThanPatternVersion(pattern);
    return IsValidGenericVersion(version) && IsValidGenericVersion(bound) &&
           IsGenericVersionLess(version, bound);
  }
  if (IsGreaterThanPattern(pattern)) {
    // The operands are swapped against the '<' case: the bound must be less than the version, so a
    // version equal to its bound matches neither sign.
    const std::string bound = GetGreaterThanPatternVersion(pattern);
    return IsValidGenericVersion(version) && IsValidGenericVersion(bound) &&
           IsGenericVersionLess(bound, version);
  }
  // Equality means that neither is less. Invalid texts are less neither way, so without the
  // validity tests two different invalid texts would count as equal.
  if (IsValidGenericVersion(version) && IsValidGenericVersion(pattern)) {
    return !IsGenericVersionLess(version, pattern) && !IsGenericVersionLess(pattern, version);
  }
  return version == pattern;
}

}  // namespace qxagent
