// What the tests of Json share: a parse that must succeed, bytes shown in hex, and the reference map
// and probe keys for objects built from members in key order.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

inline std::string ToHex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return hex.empty() ? "." : hex;
}

// An array of `count` items written by `item_text`, and whether its parse holds the items packed.
struct PackedArrayCase {
  const char* name;
  std::size_t count;
  std::function<std::string(std::size_t)> item_text;
  bool packed;
};

// The text of the case's array, its items apart by `separator`.
inline std::string ArrayText(const PackedArrayCase& test, std::string_view separator = ",") {
  std::string text = "[";
  for (std::size_t i = 0; i < test.count; ++i) {
    if (i != 0) {
      text += separator;
    }
    text += test.item_text(i);
  }
  return text + "]";
}

// `parsed` prints as `plain` does on every printer: whole, with a line end, in pieces, as a prefix of
// `prefix` bytes.
inline void ExpectPrintsAlike(const Json& parsed, const Json& plain, std::string_view line_end,
                              std::size_t prefix) {
  const std::string printed = plain.dump();
  EXPECT_EQ(parsed.dump(), printed);
  std::string line = "x";
  parsed.dump(line, line_end);
  EXPECT_EQ(line, "x" + printed + std::string(line_end));
  std::string pieces;
  parsed.dump([&pieces](std::string_view piece) { pieces += piece; });
  EXPECT_EQ(pieces, printed);
  std::string start;
  EXPECT_EQ(parsed.dump_prefix(start, prefix), printed.size());
  EXPECT_EQ(start, printed.substr(0, prefix));
}

inline Json ParseOrFail(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, error);
  EXPECT_EQ(error, "") << "text: " << text;
  return value;
}

// The object Json(object) makes from `members` inserted in order: the reference from_sorted must match.
inline Json::object MapOfMembers(const Json::member_list& members) {
  Json::object map;
  for (const auto& [key, value] : members) {
    map.insert_or_assign(key, value);
  }
  return map;
}

// Every key of `members`, and keys just below, just above and between them, before the first and after
// the last: the places where a search over members in key order goes wrong.
inline std::vector<std::string> KeysAroundMembers(const Json::member_list& members) {
  std::vector<std::string> keys = {"", std::string(1, '\0'), "0", "\x7f", "\xff\xff"};
  for (const auto& member : members) {
    const std::string& key = member.first;
    keys.push_back(key);
    keys.push_back(key + '\0');
    keys.push_back(key + "\xff");
    if (!key.empty()) {
      keys.push_back(key.substr(0, key.size() - 1));
      std::string below = key;
      below.back() = static_cast<char>(below.back() - 1);
      keys.push_back(below);
    }
  }
  return keys;
}

}  // namespace qxagent
