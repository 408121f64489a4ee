#include "batch/actions/json_list_utils.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <map>
#include <regex>
#include <stdexcept>

#include "package_versions/dotted_version.h"
#include "package_versions/version_pattern.h"

namespace qxagent {

namespace {

struct CaseInsensitiveKeyLess {
  bool operator()(const std::string& a, const std::string& b) const { return WideCaseInsensitiveLess(a, b); }
};

using Groups = std::map<std::string, std::vector<Json>, CaseInsensitiveKeyLess>;

std::wstring Lowered(const std::string& text) {
  std::wstring wide = Utf8ToWide(text);
  for (wchar_t& c : wide) {
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return wide;
}

bool FullyMatches(const std::string& text, const std::string& pattern, std::smatch* match = nullptr) {
  const std::regex expression(pattern, std::regex::ECMAScript | std::regex::icase);
  std::smatch local;
  return std::regex_match(text, match != nullptr ? *match : local, expression);
}

Groups GroupByKey(const Json& array, const std::string& key_field) {
  Groups groups;
  array.for_each_item(
      [&](const Json& record) { groups[record[key_field].string_value()].push_back(record); });
  return groups;
}

std::vector<std::string> TextsOf(const std::vector<Json>& records, const std::string& text_field,
                                 const std::string& extra_field) {
  std::vector<std::string> texts;
  for (const Json& record : records) {
    std::string text = record[text_field].string_value();
    if (!extra_field.empty()) {
      const std::string& extra = record[extra_field].string_value();
      if (!extra.empty()) {
        text += " (" + extra + ")";
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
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
  Json::array result;
  array.for_each_item([&](const Json& record) {
    if (FullyMatches(record[field].string_value(), pattern)) {
      result.push_back(record);
    }
  });
  return Json(std::move(result));
}

Json FilterJsonArrayByPattern(const Json& array, const std::string& field, const std::string& pattern) {
  if (pattern == "*") {
    return array;
  }
  Json::array result;
  if (IsLessThanPattern(pattern)) {
    const std::string limit = GetLessThanPatternVersion(pattern);
    if (!IsValidGenericVersion(limit)) {
      return Json();
    }
    array.for_each_item([&](const Json& record) {
      const std::string& version = record[field].string_value();
      if (IsValidGenericVersion(version) && IsGenericVersionLess(version, limit)) {
        result.push_back(record);
      }
    });
    return Json(std::move(result));
  }
  array.for_each_item([&](const Json& record) {
    if (record[field].string_value() == pattern) {
      result.push_back(record);
    }
  });
  return Json(std::move(result));
}

std::vector<std::string> CollectDistinctCaptures(const Json& array, const std::string& field,
                                                 const std::string& pattern) {
  std::vector<std::string> values;
  array.for_each_item([&](const Json& record) {
    const std::string& text = record[field].string_value();
    std::smatch match;
    if (!FullyMatches(text, pattern, &match)) {
      return;
    }
    std::string value = match.size() > 1 ? match[1].str() : text;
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
  const Groups old_groups = GroupByKey(old_array, key_field);
  const Groups new_groups = GroupByKey(new_array, key_field);
  std::list<std::string> lines;
  auto old_it = old_groups.begin();
  auto new_it = new_groups.begin();
  const CaseInsensitiveKeyLess less;
  while (old_it != old_groups.end() || new_it != new_groups.end()) {
    if (old_it == old_groups.end() || (new_it != new_groups.end() && less(new_it->first, old_it->first))) {
      lines.push_back(new_it->first + " " + Joined(TextsOf(new_it->second, text_field, extra_field)) +
                      " installed");
      ++new_it;
      continue;
    }
    if (new_it == new_groups.end() || less(old_it->first, new_it->first)) {
      lines.push_back(old_it->first + " " + Joined(TextsOf(old_it->second, text_field, extra_field)) +
                      " uninstalled");
      ++old_it;
      continue;
    }
    const std::vector<std::string> old_texts = TextsOf(old_it->second, text_field, extra_field);
    const std::vector<std::string> new_texts = TextsOf(new_it->second, text_field, extra_field);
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

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t value;
    std::size_t length;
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
    if (i + length > text.size()) {
      throw std::range_error("truncated UTF-8 sequence");
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        throw std::range_error("invalid UTF-8 continuation byte");
      }
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      throw std::range_error("invalid UTF-8 code point");
    }
    result.push_back(static_cast<wchar_t>(value));
    i += length;
  }
  return result;
}

bool WideCaseInsensitiveLess(const std::string& a, const std::string& b) {
  return Lowered(a) < Lowered(b);
}

}  // namespace qxagent
