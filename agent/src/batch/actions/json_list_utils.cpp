/*
 * Filters lists of Json records, collects captures from them and describes the difference between
 * two lists as text lines. Records are read one at a time through for_each_item, and filters
 * gather their matches in KeptRows. Grouping, duplicate detection and the walk over two lists
 * share one case-insensitive order, WideCaseInsensitiveLess, which rests on the strict UTF-8
 * decoder at the end.
 */
#include "batch/actions/json_list_utils.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>

#include "batch/actions/kept_rows.h"
#include "package_versions/dotted_version.h"
#include "package_versions/version_pattern.h"

namespace qxagent {

namespace {

// Keys that differ only in case fall into one group: "Editor" and "EDITOR" share an entry, which
// keeps the spelling met first.
struct CaseInsensitiveKeyLess {
  bool operator()(const std::string& a, const std::string& b) const { return WideCaseInsensitiveLess(a, b); }
};

// The texts of the records of each key, in the order of the list: all a difference reads of them.
using Groups = std::map<std::string, std::vector<std::string>, CaseInsensitiveKeyLess>;

// towlower follows the C locale in force, so which letters outside ASCII are folded depends on it.
std::wstring Lowered(const std::string& text) {
  std::wstring wide = Utf8ToWide(text);
  for (wchar_t& c : wide) {
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return wide;
}

// The pattern of a whole list, made at its first record and kept for the rest: making it again for each
// record cost more than the matches. A list without records never makes it, so a bad pattern is refused
// only where there is a record to match, as when it was made for each.
class ListMatcher {
 public:
  explicit ListMatcher(const std::string& pattern) : pattern_(pattern) {}

  // The whole text has to match, not a part of it. The results in `match` point into `text`, which
  // must therefore outlive them.
  bool FullyMatches(const std::string& text, std::smatch* match = nullptr) {
    if (!expression_) {
      expression_.emplace(pattern_, std::regex::ECMAScript | std::regex::icase);
    }
    std::smatch local;
    return std::regex_match(text, match != nullptr ? *match : local, *expression_);
  }

 private:
  // Held by reference and read only at the first match, so the caller's pattern has to outlive the
  // matcher.
  const std::string& pattern_;
  std::optional<std::regex> expression_;
};

// A text "1.2" with an extra "x64" gives "1.2 (x64)"; without an extra value it stays "1.2".
std::string TextOf(const Json& record, const std::string& text_field, const std::string& extra_field) {
  std::string text = record[text_field].string_value();
  if (!extra_field.empty()) {
    const std::string& extra = record[extra_field].string_value();
    if (!extra.empty()) {
      text += " (" + extra + ")";
    }
  }
  return text;
}

// Only the texts are kept, not the records: a long list never costs a value a record.
Groups GroupByKey(const Json& array, const std::string& key_field, const std::string& text_field,
                  const std::string& extra_field) {
  Groups groups;
  array.for_each_item([&](const Json& record) {
    groups[record[key_field].string_value()].push_back(TextOf(record, text_field, extra_field));
  });
  return groups;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string result;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    result += (i == 0 ? "" : ", ") + texts[i];
  }
  return result;
}

}  // namespace

Json FilterJsonArrayByRegex(const Json& array, const std::string& field, const std::string& pattern) {
  ListMatcher matcher(pattern);
  KeptRows result;
  array.for_each_item([&](const Json& record) {
    if (matcher.FullyMatches(record[field].string_value())) {
      result.Add(record);
    }
  });
  return result.Take();
}

Json FilterJsonArrayByPattern(const Json& array, const std::string& field, const std::string& pattern) {
  // Returns the list untouched, including records that lack the field.
  if (pattern == "*") {
    return array;
  }
  KeptRows result;
  if (IsLessThanPattern(pattern)) {
    const std::string limit = GetLessThanPatternVersion(pattern);
    // A limit that is no valid version gives null before any record is looked at.
    if (!IsValidGenericVersion(limit)) {
      return Json();
    }
    array.for_each_item([&](const Json& record) {
      const std::string& version = record[field].string_value();
      // Validity is tested before the comparison, so a record whose version cannot be ordered is
      // left out.
      if (IsValidGenericVersion(version) && IsGenericVersionLess(version, limit)) {
        result.Add(record);
      }
    });
    return result.Take();
  }
  array.for_each_item([&](const Json& record) {
    // Any other pattern is a literal: equality is exact and case-sensitive, unlike the regex
    // filter.
    if (record[field].string_value() == pattern) {
      result.Add(record);
    }
  });
  return result.Take();
}

std::vector<std::string> CollectDistinctCaptures(const Json& array, const std::string& field,
                                                 const std::string& pattern) {
  ListMatcher matcher(pattern);
  std::vector<std::string> values;
  array.for_each_item([&](const Json& record) {
    const std::string& text = record[field].string_value();
    std::smatch match;
    if (!matcher.FullyMatches(text, &match)) {
      return;
    }
    // With the pattern "app ([0-9]+)" the text "App 12" gives "12"; a pattern without a group
    // gives the whole text. A group that took no part in the match gives "".
    std::string value = match.size() > 1 ? match[1].str() : text;
    // Two values are equal when neither sorts before the other. The first spelling is kept, and
    // the results stay in list order.
    const bool seen = std::any_of(values.begin(), values.end(), [&value](const std::string& earlier) {
      return !WideCaseInsensitiveLess(earlier, value) && !WideCaseInsensitiveLess(value, earlier);
    });
    if (!seen) {
      values.push_back(std::move(value));
    }
  });
  return values;
}

std::list<std::string> DiffJsonArrays(const Json& old_array, const Json& new_array,
                                      const std::string& key_field, const std::string& text_field,
                                      const std::string& extra_field) {
  const Groups old_groups = GroupByKey(old_array, key_field, text_field, extra_field);
  const Groups new_groups = GroupByKey(new_array, key_field, text_field, extra_field);
  std::list<std::string> lines;
  auto old_it = old_groups.begin();
  auto new_it = new_groups.begin();
  const CaseInsensitiveKeyLess less;
  // Walks both sorted maps side by side, always handling the smaller key first, which works only
  // while `less` is the order of the maps. Old keys A and C against new keys B and C give "A
  // uninstalled", then "B installed", and then C is compared.
  while (old_it != old_groups.end() || new_it != new_groups.end()) {
    if (old_it == old_groups.end() || (new_it != new_groups.end() && less(new_it->first, old_it->first))) {
      lines.push_back(new_it->first + " " + Joined(new_it->second) + " installed");
      ++new_it;
      continue;
    }
    if (new_it == new_groups.end() || less(old_it->first, new_it->first)) {
      lines.push_back(old_it->first + " " + Joined(old_it->second) + " uninstalled");
      ++old_it;
      continue;
    }
    const std::vector<std::string>& old_texts = old_it->second;
    const std::vector<std::string>& new_texts = new_it->second;
    // Sorted copies make a mere reordering count as no change, while repeats still matter: "1.0"
    // against "1.0, 1.0" is an update. The line itself shows the texts in list order.
    std::vector<std::string> old_sorted = old_texts;
    std::vector<std::string> new_sorted = new_texts;
    std::sort(old_sorted.begin(), old_sorted.end());
    std::sort(new_sorted.begin(), new_sorted.end());
    if (old_sorted != new_sorted) {
      lines.push_back(old_it->first + " " + Joined(old_texts) + " updated to " + Joined(new_texts));
    }
    ++old_it;
    ++new_it;
  }
  return lines;
}

// Decodes strictly and throws std::range_error at the first malformed sequence, so no partial
// result comes back.
std::wstring Utf8ToWide(const std::string& text) {
  std::wstring result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t value;
    std::size_t length;
    // The smallest code point that needs this length; it exposes overlong forms, such as the bytes
    // C0 80, which decode to 0 where at least 0x80 is required.
    std::uint32_t minimum;
    if (lead < 0x80) {
      value = lead;
      length = 1;
      minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      value = lead & 0x1F;
      length = 2;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      value = lead & 0x0F;
      length = 3;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      value = lead & 0x07;
      length = 4;
      minimum = 0x10000;
    } else {
      throw std::range_error("invalid UTF-8 lead byte");
    }
    // Has to precede the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) {
      throw std::range_error("truncated UTF-8 sequence");
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        throw std::range_error("invalid UTF-8 continuation byte");
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      throw std::range_error("invalid UTF-8 code point");
    }
    // One element per code point, which relies on a wchar_t that can hold 0x10FFFF, as on Linux.
    result.push_back(static_cast<wchar_t>(value));
    i += length;
  }
  return result;
}

// Both texts are decoded and lowered at each comparison. A text that is not valid UTF-8 throws
// from here, which ends the grouping or capture that asked.
bool WideCaseInsensitiveLess(const std::string& a, const std::string& b) {
  return Lowered(a) < Lowered(b);
}

}  // namespace qxagent
