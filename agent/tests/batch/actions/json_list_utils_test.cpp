/*
 * Checks the helpers that work on Json arrays of records: filtering by a version or text pattern,
 * filtering by regular expression, collecting distinct captures, and describing the difference
 * between two product lists. Small builders turn plain texts into records and back, so that
 * expectations read as lists of texts. The last test covers the strict UTF-8 conversion and the
 * case-insensitive order of wide strings, and shows that a bad name makes the whole diff fail.
 */
#include "batch/actions/json_list_utils.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <stdexcept>

namespace qxagent {
namespace {

Json Records(const std::string& field, const std::vector<std::string>& values) {
  Json::array array;
  for (const std::string& value : values) {
    array.push_back(Json(Json::object{{field, value}}));
  }
  return Json(std::move(array));
}

std::vector<std::string> Values(const Json& array, const std::string& field) {
  std::vector<std::string> values;
  for (const Json& record : array.array_items()) {
    values.push_back(record[field].string_value());
  }
  return values;
}

Json Product(const std::string& name, const std::string& version, const std::string& arch = "") {
  Json::object object{{"name", name}, {"version", version}};
  // With no arch the member is left out altogether, so the record is like one that never had the
  // field.
  if (!arch.empty()) {
    object["arch"] = arch;
  }
  return Json(std::move(object));
}

TEST(JsonListUtilsTest, FiltersByPatternAndRegex) {
  const Json versions = Records("v", {"1.9", "2.0", "2.0.1", "beta", "1.10"});
  EXPECT_EQ(FilterJsonArrayByPattern(versions, "v", "*"), versions);
  // A "<" followed by something that is no version gives null, not an array.
  EXPECT_TRUE(FilterJsonArrayByPattern(versions, "v", "<abc").is_null());
  // The bound is exclusive, so 2.0 itself is left out along with 2.0.1. "beta" is no version and
  // does not count as lower.
  EXPECT_EQ(Values(FilterJsonArrayByPattern(versions, "v", "<2.0"), "v"),
            (std::vector<std::string>{"1.9", "1.10"}));
  // ">" is not an operator here. The pattern is compared as plain text, so it matches only a
  // record that holds ">1.0" literally, as the next check shows.
  EXPECT_EQ(Values(FilterJsonArrayByPattern(versions, "v", ">1.0"), "v"), std::vector<std::string>{});
  EXPECT_EQ(Values(FilterJsonArrayByPattern(Records("v", {">1.0", "1.0"}), "v", ">1.0"), "v"),
            std::vector<std::string>{">1.0"});
  EXPECT_EQ(Values(FilterJsonArrayByPattern(versions, "v", "Beta"), "v"), std::vector<std::string>{});

  const Json names = Records("name", {"Microsoft Edge", "My Microsoft", "micro"});
  // Case is ignored, but the match must begin at the start of the text: "My Microsoft" is left
  // out.
  EXPECT_EQ(Values(FilterJsonArrayByRegex(names, "name", "micro.*"), "name"),
            (std::vector<std::string>{"Microsoft Edge", "micro"}));
  // A field of another type reads as the empty text.
  EXPECT_EQ(FilterJsonArrayByRegex(Json(Json::array{Json(Json::object{{"name", 5}})}), "name", "")
                .array_items()
                .size(),
            1u);
  EXPECT_THROW(FilterJsonArrayByRegex(names, "name", "(unclosed"), std::regex_error);
  // The pattern is made for a record to match: a list without one refuses no pattern.
  EXPECT_EQ(FilterJsonArrayByRegex(Json(Json::array{}), "name", "(unclosed"), Json(Json::array{}));
  EXPECT_TRUE(CollectDistinctCaptures(Json(Json::array{}), "name", "(unclosed").empty());
}

// Over a long list made one record at a time, as a script output's records are, every match is kept whole
// and in order, by both filters.
TEST(JsonListUtilsTest, FiltersKeepEveryMatchOfALongListWholeAndInOrder) {
  constexpr std::size_t kRecords = 100000;
  // Even indexes get "1.0" and odd ones "3.0", so exactly half of the records match. The index is
  // kept in n to make gaps and swaps visible.
  const Json list = Json::lazy_array(kRecords, [](std::size_t i) {
    return Json(Json::object{{"v", i % 2 == 0 ? "1.0" : "3.0"}, {"n", static_cast<int>(i)}, {"x", Json()}});
  });
  // The three filters reach the same records by different ways: version comparison, equal text and
  // regular expression.
  for (const Json& kept :
       {FilterJsonArrayByPattern(list, "v", "<2.0"), FilterJsonArrayByPattern(list, "v", "1.0"),
        FilterJsonArrayByRegex(list, "v", "1[.]0")}) {
    ASSERT_EQ(kept.size(), kRecords / 2);
    std::size_t index = 0;
    kept.for_each_item([&index](const Json& record) {
      EXPECT_EQ(record, Json(Json::object{{"v", "1.0"}, {"n", static_cast<int>(index)}, {"x", Json()}}));
      // The kept records carry n = 0, 2, 4 and so on up to 99998, so the index ends at 100000. The
      // check after the loop would also catch a callback that never ran.
      index += 2;
    });
    EXPECT_EQ(index, kRecords);
  }
}

TEST(JsonListUtilsTest, CollectsDistinctCapturesCaseInsensitively) {
  const Json names = Records("name", {"Foo 1", "foo 2", "Bar 3", "baz"});
  // With a group, the captured text is collected. "Foo 1" and "foo 2" capture "Foo" and "foo",
  // which count as one, and the first spelling is kept. "baz" does not match and adds nothing.
  EXPECT_EQ(CollectDistinctCaptures(names, "name", "(\\w+) \\d"), (std::vector<std::string>{"Foo", "Bar"}));
  // Without a group the whole match is collected.
  EXPECT_EQ(CollectDistinctCaptures(names, "name", "ba.*"), (std::vector<std::string>{"Bar 3", "baz"}));
  // towlower of the process's default ("C") locale folds ASCII letters only.
  EXPECT_EQ(CollectDistinctCaptures(Records("name", {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"}), "name", ".*")
                .size(),
            2u);
}

TEST(JsonListUtilsTest, DiffReportsInstalledUninstalledAndUpdatedProducts) {
  struct Case {
    const char* name;
    Json old_list;
    Json new_list;
    // Names a field whose text is shown in brackets after the version, or "" for none. With
    // "arch", the new records 1 (x86) and 2 of one name give "1 (x86), 2", while the old record
    // without the field stays a bare "1".
    std::string extra;
    std::list<std::string> lines;
  } cases[] = {
      {"equal lists",
       Json(Json::array{Product("Editor", "1.0")}),
       Json(Json::array{Product("Editor", "1.0")}),
       "",
       {}},
      {"installed into an empty list",
       Json(Json::array{}),
       Json(Json::array{Product("Editor", "1.0")}),
       "",
       {"Editor 1.0 installed"}},
      {"updated and uninstalled",
       Json(Json::array{Product("Editor", "1.0"), Product("Viewer", "2.3")}),
       Json(Json::array{Product("Editor", "1.1")}),
       "",
       {"Editor 1.0 updated to 1.1", "Viewer 2.3 uninstalled"}},
      {"keys ignore case",
       Json(Json::array{Product("Editor", "1.0")}),
       Json(Json::array{Product("EDITOR", "1.0")}),
       "",
       {}},
      {"order of one key's records does not count",
       Json(Json::array{Product("Lib", "1"), Product("Lib", "2")}),
       Json(Json::array{Product("Lib", "2"), Product("Lib", "1")}),
       "",
       {}},
      {"count of one key's records differs",
       Json(Json::array{Product("Lib", "1")}),
       Json(Json::array{Product("Lib", "1", "x86"), Product("Lib", "2")}),
       "arch",
       {"Lib 1 updated to 1 (x86), 2"}},
      {"keys in case-insensitive order",
       Json(Json::array{}),
       Json(Json::array{Product("beta", "1"), Product("Alpha", "2"), Product("gamma", "3")}),
       "",
       {"Alpha 2 installed", "beta 1 installed", "gamma 3 installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffJsonArrays(c.old_list, c.new_list, "name", "version", c.extra), c.lines);
  }
}

TEST(JsonListUtilsTest, InvalidUtf8IsARangeError) {
  // The four characters take one, two, three and four bytes in UTF-8, so each sequence length is
  // covered.
  EXPECT_EQ(Utf8ToWide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::wstring(L"a\u00E9\u20AC\U0001F600"));
  // In order: a cut-off sequence, a byte UTF-8 does not use, a lone continuation byte, an overlong
  // form, an encoded surrogate, a code point above U+10FFFF, and a sequence cut off after a valid
  // character.
  for (const char* bad :
       {"\xC3", "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    EXPECT_THROW(Utf8ToWide(bad), std::range_error);
  }
  EXPECT_THROW(DiffJsonArrays(Json(Json::array{}), Records("name", {"ok", "\xFF"}), "name", "version", ""),
               std::range_error);
  EXPECT_TRUE(WideCaseInsensitiveLess("apple", "Banana"));
  // Texts that differ only in case are equivalent, so neither may be less than the other; an
  // ordered container would otherwise keep both as separate keys.
  EXPECT_FALSE(WideCaseInsensitiveLess("APPLE", "apple"));
}

}  // namespace
}  // namespace qxagent
