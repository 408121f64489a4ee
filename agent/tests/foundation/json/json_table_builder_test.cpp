/*
 * Builds values with a JsonTableBuilder and holds them against ordinary Json values of the same
 * content, which must read, print, compare and order alike. The shared pieces come first: a maker
 * that builds cells either way, a generator of script-like tables in both forms, and a checker
 * that calls the readers on a pair. The tests then go from single texts to rows, to copies
 * detached from a table, to the lifetime of a table's memory, to threads sharing one table, and to
 * a table placed inside an ordinary document. Many lifetime checks depend on the order in which
 * scopes end, so moving a declaration can change what is tested.
 */
#include "foundation/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json/json_internal.h"
#include "foundation/json/json_test_support.h"

namespace qxagent {
namespace {

// Ordinary values when `builder` is null, the builder's own otherwise: the same table of cells can be
// made both ways and the two compared.
class CellMaker {
 public:
  // The builder is borrowed, not owned, so it has to outlive the maker.
  explicit CellMaker(JsonTableBuilder* builder) : builder_(builder) {}

  // Both branches take the text by const reference, so a caller can go on using its string.
  Json Text(const std::string& text) const { return builder_ != nullptr ? builder_->Text(text) : Json(text); }

  // Takes the values by value because the ordinary branch moves them out. The builder branch makes
  // a new list of keys on each call, so rows made here do not share one; tests that need sharing
  // call Keys themselves.
  Json Row(const std::vector<std::string>& keys, std::vector<Json> values) const {
    if (builder_ != nullptr) {
      return builder_->Object(builder_->Keys(keys), values);
    }
    Json::object map;
    // Stops at the shorter list, so three keys with two values give two members and surplus values
    // are dropped.
    for (std::size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
      // A repeated key keeps its last value: keys a, b, a with values 1, 2, 3 end as a = 3, b = 2.
      // A plain insert would keep 1 and no longer match what the tests expect of the builder.
      map.insert_or_assign(keys[i], std::move(values[i]));
    }
    return Json(std::move(map));
  }

 private:
  JsonTableBuilder* const builder_;
};

// The columns of a script's output table, in key order; the longer names do not fit a string in place.
const std::vector<std::string> kScriptTableColumns = {"arch", "installed_package_name", "path", "size"};

// The texts of one row of that table; nullopt for a field the script left out.
std::vector<std::optional<std::string>> ScriptTableRowTexts(int row) {
  // The columns differ in how they repeat. Rows 0 to 6 of every ten say amd64 and rows 7 to 9
  // arm64, which gives runs of equal cells; names and paths differ from row to row; the size is
  // left out in every fifth row. The path is long and carries quotes, a tab and U+2028, so
  // printing it needs escapes.
  return {
      row % 10 < 7 ? "amd64" : "arm64",
      "pkg-" + std::to_string(row),
      "/usr/lib/quorvex/packages/" + std::to_string(row * 7919) + "/a \"quoted\"\tname\xe2\x80\xa8",
      row % 5 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(row * 1000)),
  };
}

// Pads the number to four digits so that byte order equals row order up to row 9999: row-0009
// sorts before row-0010, while row-9 would sort after row-10.
std::string ScriptTableRowKey(int row) {
  // Sixteen bytes hold the prefix, the longest 32-bit int with its sign (11 characters) and the
  // closing NUL.
  char key[16];
  std::snprintf(key, sizeof(key), "row-%04d", row);
  return key;
}

// The table as the script output parser builds it: one builder, one list of keys for all rows, a cell
// equal to the one above it shared with that row, the rows in a sorted object.
Json BuildScriptTable(JsonTableBuilder& builder, int rows) {
  const JsonTableBuilder::RowKeys keys = builder.Keys(kScriptTableColumns);
  Json::member_list output;
  // One vector serves all rows. Each of its cells is assigned again for each row, so whatever the
  // row before left there does not matter.
  std::vector<Json> cells(kScriptTableColumns.size());
  // Starts with no text in any column. The first row therefore never matches it, and the branch
  // that reads output.back() is not reached while output is empty.
  std::vector<std::optional<std::string>> previous(kScriptTableColumns.size());
  for (int row = 0; row < rows; ++row) {
    const std::vector<std::optional<std::string>> texts = ScriptTableRowTexts(row);
    for (std::size_t cell = 0; cell < texts.size(); ++cell) {
      // Tested before the comparison because two absent texts compare equal, and a missing field
      // should become a plain null instead of a lookup in the row above.
      if (!texts[cell]) {
        cells[cell] = Json();
      } else if (previous[cell] == texts[cell]) {
        // Takes the value out of the finished row above, so the two rows hold copies of one
        // builder value. With the arch column, row 0 makes the text amd64 and rows 1 to 6 take it
        // over; row 7 makes arm64 anew.
        cells[cell] = output.back().second[kScriptTableColumns[cell]];
      } else {
        cells[cell] = builder.Text(*texts[cell]);
      }
      // Updated for absent texts too: the size is missing in row 5, so row 6 compares with nothing
      // and makes its own text.
      previous[cell] = texts[cell];
    }
    output.emplace_back(ScriptTableRowKey(row), builder.Object(keys, cells));
  }
  // Rows are appended by rising number and their padded keys rise with them, so the list is
  // already in key order.
  return Json::from_sorted(std::move(output));
}

// The same table of ordinary values in map objects.
Json OrdinaryScriptTable(int rows) {
  Json::object table;
  for (int row = 0; row < rows; ++row) {
    const std::vector<std::optional<std::string>> texts = ScriptTableRowTexts(row);
    Json::object members;
    for (std::size_t cell = 0; cell < texts.size(); ++cell) {
      // A field the script left out is still a member, with a null value, so each row has four
      // members in both forms of the table.
      members[kScriptTableColumns[cell]] = texts[cell] ? Json(*texts[cell]) : Json();
    }
    table[ScriptTableRowKey(row)] = Json(std::move(members));
  }
  return Json(std::move(table));
}

// -1, 0 or 1 as `a` is below, equal to or above `b`.
template <typename T>

int ThreeWay(const T& a, const T& b) {
  // Needs only operator<, so one helper gives the expected order for strings and for Json values
  // alike.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Every reader of `made` against `expected`, which is `made` built the ordinary way.
void ExpectReadsAsOrdinaryValue(const Json& made, const Json& expected) {
  EXPECT_EQ(made.type(), expected.type());
  EXPECT_EQ(made.is_string(), expected.is_string());
  EXPECT_EQ(made.is_object(), expected.is_object());
  EXPECT_EQ(made.string_value(), expected.string_value());
  EXPECT_EQ(made.size(), expected.size());
  // Holds for what the tests pass in, which is texts and rows, never arrays. Indexing by position
  // gives null for the same reason.
  EXPECT_TRUE(made.array_items().empty());
  EXPECT_TRUE(made[0].is_null());
  EXPECT_EQ(made.dump(), expected.dump());
  // The string starts with content of its own to show that this form of dump appends and does not
  // overwrite.
  std::string appended = "held: ";
  made.dump(appended);
  EXPECT_EQ(appended, "held: " + expected.dump());
  // Each comparison runs with the operands both ways round, since a builder value may stand on
  // either side of an ordinary one.
  EXPECT_TRUE(made == expected);
  EXPECT_TRUE(expected == made);
  EXPECT_FALSE(made != expected);
  EXPECT_FALSE(expected != made);
  EXPECT_FALSE(made < expected);
  EXPECT_FALSE(expected < made);
  EXPECT_TRUE(made.object_items() == expected.object_items());
  // Two calls must give the same object, so a caller may hold on to the reference while the value
  // lives.
  EXPECT_EQ(&made.object_items(), &made.object_items());
  // Inside containers of either kind.
  EXPECT_EQ(Json(Json::array{made, 1}).dump(), Json(Json::array{expected, 1}).dump());
  EXPECT_EQ(Json(Json::array{made}), Json(Json::array{expected}));
  EXPECT_EQ(Json::from_sorted({{"k", made}}), Json(Json::object{{"k", expected}}));
}

// Checks each text alone first, against its ordinary twin, and then all of them against each
// other.
TEST(JsonTableBuilderTest, TextsReadAsStringsBuiltTheOrdinaryWay) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The texts must stay distinct, because the set at the end counts them. Those with NUL bytes are
  // given an explicit length; a bare literal would end at its first NUL, and the second one would
  // become empty.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "a"},
      {"15 bytes, the most a string holds in place", "abcdefghijklmno"},
      {"16 bytes, the fewest kept in the blocks", "abcdefghijklmnop"},
      {"long", std::string(1000, 'L') + "end"},
      {"larger than a block of the builder", std::string(300 * 1024, 'B') + "end"},
      {"NUL bytes, short", std::string("a\0b\0", 4)},
      {"NUL bytes, long", std::string("\0abcdefghijklmnopqrstu\0", 23)},
      {"escapes, short", "\"\\\n\t\x01\x1f"},
      {"escapes, long", "quote \" backslash \\ controls \b\f\n\r\t\x01\x1f del \x7f"},
      {"invalid UTF-8, short", "\xff\xc3"},
      {"invalid UTF-8, long", "text \xc3\x28 cut \xe2\x82 lone \x80 overlong \xc0\xaf end"},
      {"U+2028 and U+2029, short", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"U+2028 and U+2029, long", "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph"},
      {"bytes from 0x80, short", "\xc3\xa9t\xc3\xa9"},
      {"bytes from 0x80, long", "\xe4\xb8\xad\xe6\x96\x87 and more than fifteen bytes"},
      {"ASCII, long", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"long text with one more byte", "ABCDEFGHIJKLMNOPQRSTUVWXYZ!"},
  };
  // One builder makes all the texts, so short, long and very large ones follow each other in the
  // same memory.
  JsonTableBuilder builder;
  std::vector<Json> made;
  std::vector<Json> ordinary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder copies the text: what it was made from may change at once.
    std::string source = c.text;
    made.push_back(builder.Text(source));
    // Overwrites the source in place, at the same length. A text that still pointed into it would
    // now read as a run of # signs.
    source.assign(source.size(), '#');
    ordinary.emplace_back(c.text);
    const Json& text = made.back();

    ExpectReadsAsOrdinaryValue(text, ordinary.back());
    EXPECT_EQ(text.string_value(), c.text);
    EXPECT_EQ(&text.string_value(), &text.string_value());
    EXPECT_TRUE(text["k"].is_null());
    EXPECT_EQ(text.number_value(), 0.0);
    EXPECT_FALSE(text.bool_value());
    // Made twice, the same text is one value.
    EXPECT_EQ(builder.Text(c.text), text);
    // Between types a text orders as a string.
    EXPECT_TRUE(Json(true) < text);
    EXPECT_FALSE(text < Json(true));
    EXPECT_TRUE(text < Json(Json::array{}));
    EXPECT_NE(text, Json(Json::array{}));
  }

  // Any two texts, of either kind, compare as their bytes do.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t j = 0; j < cases.size(); ++j) {
      SCOPED_TRACE(std::string(cases[i].name) + " vs " + cases[j].name);
      // std::string compares bytes as unsigned, which sets the rule for the values: the text
      // starting with 0xff sorts above all the ASCII ones, and the alphabet sorts below the
      // alphabet with an exclamation mark.
      const int order = ThreeWay(cases[i].text, cases[j].text);
      // Covers builder with builder, builder with ordinary and ordinary with builder. Two ordinary
      // values are left out, as they say nothing about the builder.
      for (const auto& [a, b] :
           {std::pair{made[i], made[j]}, std::pair{made[i], ordinary[j]}, std::pair{ordinary[i], made[j]}}) {
        EXPECT_EQ(a == b, order == 0);
        EXPECT_EQ(a != b, order != 0);
        EXPECT_EQ(a < b, order < 0);
        EXPECT_EQ(b<a, order> 0);
      }
    }
  }
  // The set relies on operator< alone to find duplicates. The 18 builder texts go in as 18 items
  // and their 18 ordinary twins add none.
  std::set<Json> all(made.begin(), made.end());
  all.insert(ordinary.begin(), ordinary.end());
  EXPECT_EQ(all.size(), cases.size());
}

// Crosses each list of keys with each way of making values, checks every resulting row against a
// map, and keeps the rows to compare them pairwise at the end.
TEST(JsonTableBuilderTest, RowsReadAsTheObjectBuiltFromTheSameKeysAndValues) {
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) {
    char key[8];
    // Padding keeps the 60 keys ascending, from k000 to k059, so this case stays one that is read
    // in place.
    std::snprintf(key, sizeof(key), "k%03d", i);
    many.push_back(key);
  }
  struct KeysCase {
    const char* name;
    std::vector<std::string> keys;
  };
  // The lists aim at the test for ascending keys: order broken at the start or only at the end,
  // repeats side by side and apart, prefixes, NUL bytes, and bytes from 0x80, which sort last as
  // unsigned but first as signed chars.
  const std::vector<KeysCase> key_cases = {
      {"no keys", {}},
      {"one key", {"k"}},
      {"ascending", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"out of order", {"c", "a", "b"}},
      {"descending", {"c", "b", "a"}},
      {"last key out of order", {"a", "b", "c", "b0"}},
      {"repeated key keeps the last value", {"a", "b", "b", "c"}},
      {"repeated key apart", {"a", "b", "a"}},
      {"repeated first key", {"a", "a", "b"}},
      {"keys that are prefixes of each other", {"a", "ab", "abc", "b"}},
      {"prefixes out of order", {"ab", "a", "b", "abc"}},
      {"key with a NUL byte after its prefix", {"a", std::string("a\0", 2), "a\x01"}},
      {"empty key and bytes from 0x80 in byte order",
       {"", "A", "z", "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"}},
      // Ascending as signed chars compare, out of order as bytes.
      {"bytes from 0x80 in signed char order", {"", "\xc3\xa9", "A"}},
      {"long keys sharing 16 bytes",
       {"column_name_abcd_a", "column_name_abcd_b", "column_name_abcd_\xc3\xa9"}},
      {"long keys in signed char order", {"column_name_abcd_\xc3\xa9", "column_name_abcd_b"}},
      {"keys of 16 and 17 bytes", {"abcdefghijklmnop", "abcdefghijklmnopq", "abcdefghijklmnoq"}},
      {"many ascending keys", many},
  };
  // The values of a row with `count` keys, made by `maker`.
  struct ValuesCase {
    const char* name;
    std::function<std::vector<Json>(const CellMaker& maker, std::size_t count)> make;
  };
  const std::vector<ValuesCase> value_cases = {
      {"short and long texts",
       [](const CellMaker& maker, std::size_t count) {
         std::vector<Json> values;
         for (std::size_t i = 0; i < count; ++i) {
           values.push_back(i % 2 == 0
                                ? maker.Text("v" + std::to_string(i))
                                : maker.Text("a text too long to be kept in place " + std::to_string(i)));
         }
         return values;
       }},
      {"ordinary values of every type",
       [](const CellMaker& /*maker*/, std::size_t count) {
         const std::vector<Json> kinds = {Json(),
                                          Json(7),
                                          Json(2.5),
                                          Json(true),
                                          Json("ordinary"),
                                          Json(std::string(40, 'o')),
                                          Json::array{1, "x"},
                                          Json::object{{"y", 2}, {"x", 1}},
                                          Json::from_sorted({{"p", true}, {"q", Json()}})};
         std::vector<Json> values;
         for (std::size_t i = 0; i < count; ++i) {
           // Cycles through the nine kinds, so the list of ten ascending keys gets each kind and
           // then a null again.
           values.push_back(kinds[i % kinds.size()]);
         }
         return values;
       }},
      {"nested rows and arrays of texts",
       [](const CellMaker& maker, std::size_t count) {
         std::vector<Json> values;
         for (std::size_t i = 0; i < count; ++i) {
           if (i % 2 == 0) {
             values.push_back(maker.Row({"x", "y"}, {maker.Text("inner " + std::to_string(i)),
                                                     Json::array{maker.Text(std::string(20, 'i'))}}));
           } else {
             values.push_back(Json::array{maker.Text(std::string(17, 'a')), maker.Text("s")});
           }
         }
         return values;
       }},
      {"fewer values than keys",
       [](const CellMaker& maker, std::size_t count) {
         std::vector<Json> values;
         // Written as i + 1 < count because count is unsigned: with no keys, count - 1 would wrap
         // round to a huge number and the loop would not end in any useful time.
         for (std::size_t i = 0; i + 1 < count; ++i) {
           values.push_back(maker.Text("value number " + std::to_string(i) + " of the row"));
         }
         return values;
       }},
      {"no values", [](const CellMaker& /*maker*/, std::size_t /*count*/) { return std::vector<Json>(); }},
      {"more values than keys",
       [](const CellMaker& maker, std::size_t count) {
         std::vector<Json> values;
         // Two values have no key, and the row must ignore them. With no keys at all the result is
         // an empty object.
         for (std::size_t i = 0; i < count + 2; ++i) {
           values.push_back(maker.Text(std::to_string(i)));
         }
         return values;
       }},
  };

  JsonTableBuilder builder;
  const CellMaker made_by_builder(&builder);
  const CellMaker made_ordinary(nullptr);
  std::vector<std::string> names;
  std::vector<Json> rows;
  std::vector<Json> expected_rows;
  for (const auto& keys_case : key_cases) {
    // One list of keys for all the rows made of it, as a table's rows share theirs.
    const JsonTableBuilder::RowKeys keys = builder.Keys(keys_case.keys);
    // The size counts keys as they were given, repeats included: a, b, a counts as three although
    // its row has two members.
    EXPECT_EQ(keys.size(), keys_case.keys.size());
    for (const auto& values_case : value_cases) {
      const std::string name = std::string(keys_case.name) + ", " + values_case.name;
      SCOPED_TRACE(name);
      std::vector<Json> values = values_case.make(made_by_builder, keys_case.keys.size());
      const Json row = builder.Object(keys, values);

      // Calls the same maker function with the ordinary CellMaker, so the two lists of values
      // differ only in how their texts and inner rows were made.
      const std::vector<Json> ordinary_values = values_case.make(made_ordinary, keys_case.keys.size());
      Json::member_list members;
      for (std::size_t i = 0; i < std::min(keys_case.keys.size(), ordinary_values.size()); ++i) {
        members.emplace_back(keys_case.keys[i], ordinary_values[i]);
      }
      const Json::object map = MapOfMembers(members);
      const Json expected(map);

      EXPECT_TRUE(row.is_object());
      // Keys that ascend make a row read in place; any others fall back to a map, which reads the same.
      const bool keys_ascend = std::adjacent_find(keys_case.keys.begin(), keys_case.keys.end(),
                                                  [](const std::string& x, const std::string& y) {
                                                    return !(x < y);
                                                  }) == keys_case.keys.end();
      EXPECT_EQ(KeepsMembersInKeyOrder(row), keys_ascend);
      std::vector<std::pair<std::string, Json>> walked;
      row.for_each_member(
          [&walked](const std::string& key, const Json& value) { walked.emplace_back(key, value); });
      // A walk must visit members in the map's order, each key once, even where the keys came
      // unordered or repeated.
      EXPECT_EQ(walked, (std::vector<std::pair<std::string, Json>>(map.begin(), map.end())));
      ExpectReadsAsOrdinaryValue(row, expected);
      // The members go in just as listed, unordered or repeated ones too, so from_sorted has to
      // arrive at the same object as well.
      EXPECT_EQ(row, Json::from_sorted(Json::member_list(members)));
      EXPECT_EQ(ParseOrFail(row.dump()), row);
      EXPECT_EQ(row.object_items().size(), map.size());
      for (const std::string& key : KeysAroundMembers(members)) {
        SCOPED_TRACE("key " + ToHex(key));
        EXPECT_EQ(row[key], expected[key]);
        EXPECT_EQ(row[key].dump(), expected[key].dump());
        if (!map.contains(key)) {
          // Compares addresses: a missing key must lead to the same null object that a lookup in a
          // null value returns, not to a fresh one.
          EXPECT_EQ(&row[key], &Json()["missing"]);
        }
      }
      names.push_back(name);
      rows.push_back(row);
      expected_rows.push_back(expected);
    }
  }

  // Any two rows, of either kind, compare as the map objects do.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const int order = ThreeWay(expected_rows[i], expected_rows[j]);
      for (const auto& [a, b] : {std::pair{rows[i], rows[j]}, std::pair{rows[i], expected_rows[j]},
                                 std::pair{expected_rows[i], rows[j]}}) {
        // Reports only on a mismatch. The 18 key lists and 6 value makers give 108 rows, so 11,664
        // pairs come by here, each in three forms, and a trace for each would cost far more than
        // the comparison.
        if ((a == b) != (order == 0) || (a < b) != (order < 0) || (b < a) != (order > 0)) {
          ADD_FAILURE() << names[i] << " vs " << names[j] << ": expected order " << order;
        }
      }
    }
  }
}

TEST(JsonTableBuilderTest, OwningCopiesReadAsTheirValuesAfterTheTableIsGone) {
  const CellMaker ordinary(nullptr);
  // Each value made twice: by a builder, and the ordinary way to compare with.
  const auto make = [](const CellMaker& maker) {
    const std::string long_text = "a text too long to be kept in place";
    return std::vector<Json>{
        maker.Text("x86_64"),
        maker.Text(long_text),
        maker.Row({"a", "b", "c"}, {maker.Text("short"), maker.Text(long_text), Json(3)}),
        maker.Row({"b", "a"}, {maker.Text("out of order"), maker.Text(long_text)}),
        Json::array{maker.Text(long_text), maker.Row({"x"}, {maker.Text(long_text + " inner")})},
        Json::object{{"m", maker.Row({"y"}, {maker.Text("in a map")})}},
        Json(2.5),
        Json(),
    };
  };
  const std::vector<Json> expected = make(ordinary);
  std::vector<Json> copies;
  {
    JsonTableBuilder builder;
    const std::vector<Json> made = make(CellMaker(&builder));
    // The copies are taken while the builder lives. At the end of this scope the made values go
    // first and the builder after them, the reverse of their declaration.
    for (const Json& value : made) {
      copies.push_back(value.owning_copy());
    }
  }
  // The builder and every value it made are gone, so the table's memory is freed: a copy that still
  // read any of it would be reported by AddressSanitizer here.
  ASSERT_EQ(copies.size(), expected.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(i) + ": " + expected[i].dump());
    EXPECT_EQ(copies[i], expected[i]);
    EXPECT_EQ(copies[i].dump(), expected[i].dump());
    EXPECT_EQ(copies[i].string_value(), expected[i].string_value());
    for (const auto& [key, value] : expected[i].object_items()) {
      EXPECT_EQ(copies[i][key].dump(), value.dump());
    }
  }
}

// In a build with AddressSanitizer, a value read after it was freed is reported although other values
// of its table still hold the table's memory.
TEST(JsonTableBuilderDeathTest, ReadingAFreedValueOfALiveTableIsReported) {
  // Without poisoning, the reads below would touch freed memory with nothing to stop them, so the
  // test must not go on.
  if (!kArenaPoisonsFreedValues) {
    GTEST_SKIP() << "freed table values are poisoned only in a build with AddressSanitizer";
  }
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of carrying on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string long_text = "a text too long to be kept in place";
  JsonTableBuilder builder;
  const Json kept = builder.Text("kept");
  const JsonTableBuilder::RowKeys keys = builder.Keys(std::vector<std::string>{"a", "b"});

  // Raw pointers, because a Json copy would keep the value alive and there would be nothing to
  // report.
  const Json* cell = nullptr;
  const std::string* text = nullptr;
  {
    std::vector<Json> values = {builder.Text("cell"), builder.Text(long_text)};
    const Json row = builder.Object(keys, values);
    // Points at the member inside the row itself, which ends with the scope even though the
    // builder and the kept text live on.
    cell = &row["a"];
    const Json short_text = builder.Text("short");
    text = &short_text.string_value();
  }
  // The builder ended too: the kept value alone holds the table's memory.
  std::optional<JsonTableBuilder> ended_builder(std::in_place);
  const Json kept_after_end = ended_builder->Text("kept after the end");
  const Json* ended_cell = nullptr;
  {
    std::vector<Json> values = {ended_builder->Text("cell"), Json(1)};
    const Json row = ended_builder->Object(ended_builder->Keys(std::vector<std::string>{"a", "b"}), values);
    ended_cell = &row["a"];
    // Ends the builder while the row and its values still live. They are freed just after, at the
    // end of the scope, so this covers values given back once no builder is there.
    ended_builder.reset();
  }

  // Each read runs in a child process, so the test itself survives. AddressSanitizer names the
  // error use-after-poison when memory was marked unusable but not returned to the heap.
  EXPECT_DEATH(std::fprintf(stderr, "%s\n", cell->string_value().c_str()), "use-after-poison");
  EXPECT_DEATH(std::fprintf(stderr, "%s\n", std::string(*text).c_str()), "use-after-poison");
  EXPECT_DEATH(std::fprintf(stderr, "%s\n", ended_cell->dump().c_str()), "use-after-poison");
  // What lives reads as it did.
  EXPECT_EQ(kept.string_value(), "kept");
  EXPECT_EQ(kept_after_end.string_value(), "kept after the end");
}

TEST(JsonTableBuilderTest, ValuesKeepTheTablesMemoryUntilTheBuilderAndTheLastOfThemAreGone) {
  // Rows depend only on their number, so this table of 300 also serves as the reference for single
  // rows of shorter tables.
  const Json expected = OrdinaryScriptTable(300);
  const std::string printed = expected.dump();

  {
    SCOPED_TRACE("the table outlives its builder");
    Json table;
    {
      JsonTableBuilder builder;
      table = BuildScriptTable(builder, 300);
    }
    EXPECT_EQ(table, expected);
    EXPECT_EQ(table.dump(), printed);
    EXPECT_EQ(table["row-0123"]["path"].string_value(), expected["row-0123"]["path"].string_value());
  }

  {
    SCOPED_TRACE("one cell outlives its row, the table and the builder");
    // Row 8 suits this: its arch is shared with row 7, its name is short, its path is long and its
    // size is the text 8000, so no column is null.
    for (const std::string& column : kScriptTableColumns) {
      SCOPED_TRACE(column);
      Json cell;
      {
        JsonTableBuilder builder;
        const Json table = BuildScriptTable(builder, 50);
        const Json row = table["row-0008"];
        // Only this cell leaves the scope; the row, the table and the builder all end there.
        cell = row[column];
      }
      EXPECT_EQ(cell, expected["row-0008"][column]);
      EXPECT_EQ(cell.string_value(), expected["row-0008"][column].string_value());
      EXPECT_EQ(cell.dump(), expected["row-0008"][column].dump());
    }
  }

  {
    SCOPED_TRACE("a value of each kind alone outlives the builder");
    const std::string long_text = "a text of more than fifteen bytes";
    Json short_text;
    Json arena_text;
    Json row;
    Json unordered_row;
    {
      JsonTableBuilder builder;
      short_text = builder.Text("short");
      arena_text = builder.Text(long_text);
      // The rows hold ordinary values only: nothing but the row itself keeps the builder's memory.
      std::vector<Json> values = {Json(1), Json(long_text)};
      row = builder.Object(builder.Keys(std::vector<std::string>{"a", "b"}), values);
      values = {Json(2), Json(long_text)};
      // The keys descend, so this row takes the map form, and it too must outlive the builder. It
      // prints a before b although b was given first.
      unordered_row = builder.Object(builder.Keys(std::vector<std::string>{"b", "a"}), values);
    }
    EXPECT_EQ(short_text, Json("short"));
    EXPECT_EQ(arena_text.string_value(), long_text);
    EXPECT_EQ(row.dump(), R"({"a": 1, "b": "a text of more than fifteen bytes"})");
    EXPECT_EQ(row["b"].string_value(), long_text);
    EXPECT_EQ(unordered_row.dump(), R"({"a": "a text of more than fifteen bytes", "b": 2})");
  }

  {
    SCOPED_TRACE("the builder outlives its values and goes on building");
    // On the heap so that it can be ended last, after its values, the opposite of the blocks
    // above.
    auto builder = std::make_unique<JsonTableBuilder>();
    {
      const Json table = BuildScriptTable(*builder, 300);
      EXPECT_EQ(table.dump(), printed);
    }
    // Builds again after all earlier values were dropped; what the builder does with their memory
    // must not disturb the new table.
    Json again = BuildScriptTable(*builder, 20);
    EXPECT_EQ(again, OrdinaryScriptTable(20));
    again = Json();
    builder.reset();
  }

  {
    SCOPED_TRACE("a row made with another builder's keys outlives that builder");
    Json row;
    {
      auto keys_builder = std::make_unique<JsonTableBuilder>();
      const std::vector<std::string> names = {"a", "a key of more than fifteen bytes", "b"};
      const JsonTableBuilder::RowKeys keys = keys_builder->Keys(names);
      JsonTableBuilder builder;
      std::vector<Json> values = {Json(1), builder.Text("two"), Json(3)};
      row = builder.Object(keys, values);
      // The row's values belong to one builder and its keys to another that ends here. One key is
      // too long to be held in place, so the row has to keep that text readable by itself.
      keys_builder.reset();
    }
    EXPECT_EQ(row.dump(), R"({"a": 1, "a key of more than fifteen bytes": "two", "b": 3})");
    EXPECT_EQ(row["a key of more than fifteen bytes"].string_value(), "two");
  }

  {
    SCOPED_TRACE("a builder that made keys only, or nothing");
    // Neither builder makes a value, so only their destructors are left to run.
    JsonTableBuilder keys_only;
    EXPECT_EQ(keys_only.Keys(kScriptTableColumns).size(), kScriptTableColumns.size());
    const JsonTableBuilder unused;
  }

  {
    SCOPED_TRACE("many tables built and dropped, a few values kept from some");
    std::vector<std::pair<int, Json>> kept_tables;
    std::vector<std::pair<int, Json>> kept_cells;
    for (int i = 0; i < 200; ++i) {
      JsonTableBuilder builder;
      // Between 10 and 16 rows, so row 3, read below, is in every table.
      const int rows = 10 + i % 7;
      const Json table = BuildScriptTable(builder, rows);
      if (i % 25 == 0) {
        // Over the 200 rounds this keeps eight whole tables, and the next branch eight single
        // cells, each with its row count so that the reference can be made again later.
        kept_tables.emplace_back(rows, table);
      } else if (i % 25 == 1) {
        kept_cells.emplace_back(rows, table["row-0003"]["path"]);
      }
    }
    for (const auto& [rows, table] : kept_tables) {
      EXPECT_EQ(table, OrdinaryScriptTable(rows));
    }
    for (const auto& [rows, cell] : kept_cells) {
      EXPECT_EQ(cell, OrdinaryScriptTable(rows)["row-0003"]["path"]);
    }
  }

  {
    SCOPED_TRACE("built on another thread, read and dropped on this one");
    Json table;
    // The join comes before the first read here, so the table is handed over and never used by two
    // threads at once. The builder has already ended on the other thread.
    std::thread([&table] {
      JsonTableBuilder builder;
      table = BuildScriptTable(builder, 300);
    }).join();
    EXPECT_EQ(table.dump(), printed);
    table = Json();
  }
}

TEST(JsonTableBuilderTest, ThreadsShareOneTableAndDropItWhileTheBuilderEndsOnAnotherThread) {
  constexpr int kRows = 200;
  const Json expected = OrdinaryScriptTable(kRows);
  const std::string printed = expected.dump();
  const std::vector<std::string> text_columns = {"installed_package_name", "path"};

  // Held by pointer so that another thread can end it while the readers are at work.
  auto builder = std::make_unique<JsonTableBuilder>();
  std::optional<Json> table = BuildScriptTable(*builder, kRows);
  constexpr int kReaders = 6;
  // Each reader gets a copy of the shared table and a small table of its own, so that every reader
  // gives values back to the builder's memory; a third of them drop theirs before the builder is
  // surely gone, a third after it, a third read and drop them only once it is gone.
  std::vector<Json> copies(kReaders, *table);
  std::vector<Json> own_tables;
  std::vector<std::string> own_printed;
  for (int t = 0; t < kReaders; ++t) {
    own_tables.push_back(BuildScriptTable(*builder, 20 + t));
    // Printed here in advance, so the readers only compare.
    own_printed.push_back(OrdinaryScriptTable(20 + t).dump());
  }
  // Counts the six readers and the thread that ends the builder, so all seven set off together. A
  // thread that failed to arrive would leave the others waiting for good.
  std::latch start(kReaders + 1);
  std::latch builder_gone(1);
  std::vector<std::vector<const void*>> addresses(kReaders);
  // int, not bool: std::vector<bool> packs its items, so writing neighbours from two threads would race.
  std::vector<int> contents_match(kReaders, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      // Each reader moves out of its own slot and touches no other, so the vectors need no lock.
      Json mine = std::move(copies[t]);
      Json own = std::move(own_tables[t]);
      start.arrive_and_wait();
      if (t % 3 == 2) {
        builder_gone.wait();
      }
      bool match = true;
      for (const auto& [key, expected_row] : expected.object_items()) {
        const Json& row = mine[key];
        // The address is kept to tell later whether readers asking for the same row at the same
        // moment got one map or several.
        addresses[t].push_back(&row.object_items());
        match = match && row.object_items() == expected_row.object_items();
        for (const std::string& column : text_columns) {
          const std::string& text = row[column].string_value();
          addresses[t].push_back(&text);
          match = match && text == expected_row[column].string_value();
        }
      }
      match = match && mine.dump() == printed && mine == expected && own.dump() == own_printed[t];
      contents_match[t] = match;
      // Readers 0 and 3 drop at once, in a race with the end of the builder. Readers 1 and 4 wait
      // for that end and drop in the other order; 2 and 5 waited before reading and drop when the
      // function returns.
      if (t % 3 == 0) {
        mine = Json();
        own = Json();
      } else if (t % 3 == 1) {
        builder_gone.wait();
        own = Json();
        mine = Json();
      }
    });
  }
  std::thread ender([&] {
    start.arrive_and_wait();
    builder.reset();
    // Comes after the reset, so a reader released by it knows that the builder's destructor has
    // finished.
    builder_gone.count_down();
  });
  // The main thread drops its own copy without waiting, which adds one more release in the middle
  // of the race.
  table.reset();
  // The results may be read only after the joins, since the readers write to them without a lock.
  for (auto& thread : threads) {
    thread.join();
  }
  ender.join();
  for (int t = 0; t < kReaders; ++t) {
    SCOPED_TRACE("reader " + std::to_string(t));
    EXPECT_TRUE(contents_match[t]);
    // Each row adds the address of its map and of two texts: 200 rows give 600 addresses per
    // reader, in the same order for all.
    EXPECT_EQ(addresses[t].size(), kRows * (1 + text_columns.size()));
    EXPECT_TRUE(addresses[t] == addresses[0]);
  }
}

// Pins the printed form literally once, then compares a larger table inside a document with its
// map-built twin.
TEST(JsonTableBuilderTest, ATableInsideAnOrdinaryDocumentPrintsAndComparesAsTheMapBuiltOne) {
  JsonTableBuilder builder;
  const Json small = BuildScriptTable(builder, 2);
  // Written out in full so that a mistake common to both ways of building would still show. Row 0
  // has a null size because 0 divides by five, and U+2028 is printed as an escape.
  EXPECT_EQ(small.dump(),
            R"({"row-0000": {"arch": "amd64", "installed_package_name": "pkg-0", )"
            R"("path": "/usr/lib/quorvex/packages/0/a \"quoted\"\tname\u2028", "size": null}, )"
            R"("row-0001": {"arch": "amd64", "installed_package_name": "pkg-1", )"
            R"("path": "/usr/lib/quorvex/packages/7919/a \"quoted\"\tname\u2028", "size": "1000"}})");

  const Json document = Json::object{{"exit_code", 0}, {"rows", BuildScriptTable(builder, 120)}};
  const Json expected = Json::object{{"exit_code", 0}, {"rows", OrdinaryScriptTable(120)}};
  EXPECT_EQ(document.dump(), expected.dump());
  EXPECT_TRUE(document == expected);
  EXPECT_TRUE(expected == document);
  EXPECT_FALSE(document < expected);
  EXPECT_FALSE(expected < document);
  EXPECT_EQ(ParseOrFail(document.dump()), document);
  EXPECT_EQ(document["rows"].size(), 120u);
  EXPECT_EQ(document["rows"]["row-0042"]["path"], expected["rows"]["row-0042"]["path"]);
  // Row 45 has the size member with a null value, while the next two lookups name a member and a
  // row that do not exist. All three read as null.
  EXPECT_TRUE(document["rows"]["row-0045"]["size"].is_null());
  EXPECT_TRUE(document["rows"]["row-0042"]["missing"].is_null());
  EXPECT_TRUE(document["rows"]["row-9999"].is_null());
  EXPECT_TRUE(document["rows"].object_items() == expected["rows"].object_items());

  // One cell changed makes the documents differ and order as the map-built ones do.
  Json::object changed_rows = expected["rows"].object_items();
  // Works on copies of the maps, so the expected document stays as it was.
  Json::object changed_row = changed_rows["row-0077"].object_items();
  // Row 77 says arm64, as 77 % 10 is 7. With arm65 instead, everything before that cell is equal
  // and the changed document must order after the first one.
  changed_row["arch"] = Json("arm65");
  changed_rows["row-0077"] = Json(changed_row);
  const Json changed = Json::object{{"exit_code", 0}, {"rows", Json(changed_rows)}};
  EXPECT_NE(document, changed);
  EXPECT_NE(changed, document);
  EXPECT_TRUE(document < changed);
  EXPECT_FALSE(changed < document);
}

}  // namespace
}  // namespace qxagent
