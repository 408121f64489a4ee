/*
 * Checks how Json values read, compare, order, print, count and share their contents. Most tests
 * run a table of named cases through one loop, where SCOPED_TRACE puts the case name into a
 * failure message. Objects come in two forms, built from a map or by Json::from_sorted, and the
 * sorted tests make both from the same members and require them to agree in lookups, iteration,
 * comparison and printed text. Comparisons of addresses rather than values check that copies and
 * repeated calls hand out the same stored object.
 */
#include "foundation/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json/json_internal.h"
#include "foundation/json/json_test_support.h"

namespace qxagent {
namespace {

// ---- Lenient reading ----

TEST(JsonReadTest, ReadsMissingAndMistypedValuesAsNeutralValues) {
  // Has to outlive the table below, whose rows refer to values inside this document instead of
  // copying them.
  const Json document =
      ParseOrFail(R"({"n": 7, "d": 2.75, "s": "12", "b": true, "a": [1, "x"], "o": {"k": "v"}, "z": null})");
  struct Case {
    const char* name;
    // A reference, so each row reads the very value that operator[] returned. Rows for missing
    // keys refer to the shared neutral value.
    const Json& value;
    std::string string_value;
    int int_value;
    double number_value;
    bool bool_value;
    std::size_t array_size;
    std::size_t object_size;
  };
  const std::vector<Case> cases = {
      {"missing key", document["missing"], "", 0, 0, false, 0, 0},
      {"key of a number", document["n"]["k"], "", 0, 0, false, 0, 0},
      {"key of an array", document["a"]["k"], "", 0, 0, false, 0, 0},
      {"key of a string", document["s"]["k"], "", 0, 0, false, 0, 0},
      {"key of null", document["z"]["k"], "", 0, 0, false, 0, 0},
      {"index of an object", document[0], "", 0, 0, false, 0, 0},
      {"index out of range", document["a"][2], "", 0, 0, false, 0, 0},
      {"index of a string", document["s"][0], "", 0, 0, false, 0, 0},
      {"integer", document["n"], "", 7, 7, false, 0, 0},
      {"double cut towards zero", document["d"], "", 2, 2.75, false, 0, 0},
      {"numeric text is no number", document["s"], "12", 0, 0, false, 0, 0},
      {"true is no number", document["b"], "", 0, 0, true, 0, 0},
      {"array", document["a"], "", 0, 0, false, 2, 0},
      {"object", document["o"], "", 0, 0, false, 0, 1},
      {"array item", document["a"][1], "x", 0, 0, false, 0, 0},
      {"nested member", document["o"]["k"], "v", 0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.string_value(), c.string_value);
    EXPECT_EQ(c.value.int_value(), c.int_value);
    // The same column serves both integer getters because the numbers in this table are small; the
    // two differ only beyond the range of int, which the saturation test covers.
    EXPECT_EQ(c.value.int64_value(), c.int_value);
    EXPECT_EQ(c.value.number_value(), c.number_value);
    EXPECT_EQ(c.value.bool_value(), c.bool_value);
    EXPECT_EQ(c.value.array_items().size(), c.array_size);
    EXPECT_EQ(c.value.object_items().size(), c.object_size);
    // Counts the callback's calls, so a value that is not an object must give none, and the
    // one-member object "o" exactly one.
    std::size_t visited = 0;
    c.value.for_each_member([&visited](const std::string& /*key*/, const Json& /*value*/) { ++visited; });
    EXPECT_EQ(visited, c.object_size);
  }
  // Reading never inserted anything.
  EXPECT_EQ(document.object_items().size(), 7u);
  // The table read index 2 and key "k" of this array; neither may have grown it beyond its two
  // items.
  EXPECT_EQ(document["a"].array_items().size(), 2u);
  // Reading "k" from the number 7 must not have turned it into an object.
  EXPECT_EQ(document["n"].object_items().size(), 0u);
}

TEST(JsonReadTest, SaturatesIntegerReadsAtTheLimitsOfTheirType) {
  constexpr int kIntMax = std::numeric_limits<int>::max();
  constexpr int kIntMin = std::numeric_limits<int>::min();
  constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Json value;
    int int_value;
    std::int64_t int64_value;
  };
  // The double 2^63 is one above the int64 maximum, so casting it directly would be undefined
  // behaviour; a read has to clamp before it converts. -2^63 is exactly the minimum and fits. A
  // fraction is dropped, not rounded down, so -2.9 gives -2 and not -3. NaN lies on neither side
  // of the range and reads as 0.
  const std::vector<Case> cases = {
      {"int max", Json(kIntMax), kIntMax, kIntMax},
      {"one above int max", Json(2147483648LL), kIntMax, 2147483648LL},
      {"one below int min", Json(-2147483649LL), kIntMin, -2147483649LL},
      {"int64 max", Json(kInt64Max), kIntMax, kInt64Max},
      {"int64 min", Json(kInt64Min), kIntMin, kInt64Min},
      {"huge double", Json(1e30), kIntMax, kInt64Max},
      {"huge negative double", Json(-1e30), kIntMin, kInt64Min},
      {"double 2^63", Json(9223372036854775808.0), kIntMax, kInt64Max},
      {"double -2^63", Json(-9223372036854775808.0), kIntMin, kInt64Min},
      {"negative fraction cut towards zero", Json(-2.9), -2, -2},
      {"parsed uint64 max", ParseOrFail("18446744073709551615"), kIntMax, kInt64Max},
      {"infinity", Json(std::numeric_limits<double>::infinity()), kIntMax, kInt64Max},
      {"negative infinity", Json(-std::numeric_limits<double>::infinity()), kIntMin, kInt64Min},
      {"NaN", Json(std::numeric_limits<double>::quiet_NaN()), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each getter clamps to its own type: 2147483648 gives the int maximum here, yet comes back
    // exact from int64_value().
    EXPECT_EQ(c.value.int_value(), c.int_value);
    EXPECT_EQ(c.value.int64_value(), c.int64_value);
  }
}

TEST(JsonReadTest, KeepsConstructedTypesApart) {
  // The argument's C++ type decides the Json type, and overloads can easily pick the wrong one. A
  // string literal converts to bool by a built-in conversion, which beats the one to std::string,
  // and a literal 0 is also a null pointer constant. So "text" has to end up as a string and 0 as
  // an integer. 3.0 stays a double although its value is whole.
  EXPECT_TRUE(Json(true).is_bool());
  EXPECT_FALSE(Json(true).is_number());
  EXPECT_TRUE(Json("text").is_string());
  EXPECT_TRUE(Json(std::string("text")).is_string());
  EXPECT_TRUE(Json(0).is_integer());
  EXPECT_TRUE(Json(std::size_t{3}).is_integer());
  EXPECT_FALSE(Json(3.0).is_integer());
  EXPECT_FALSE(Json("3").is_integer());
  EXPECT_TRUE(Json(Json::array{}).is_array());
  EXPECT_TRUE(Json(Json::object{}).is_object());
  EXPECT_TRUE(Json().is_null());
}

// ---- Equality, order and sharing ----

TEST(JsonCompareTest, ComparesNumbersByExactValueAndOtherValuesByTypeAndContents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool equal;
  };
  // Mixed numbers may not be compared by converting the integer to double. 2^53 + 1 has no double
  // of its own and would round to 2^53, and the int64 maximum would round up to 2^63, making both
  // pairs look equal. -2^63 is exact in both types, so that pair really is equal.
  const std::vector<Case> cases = {
      {"integer and equal double", Json(1), Json(1.0), true},
      {"parsed integer and parsed double", ParseOrFail("1"), ParseOrFail("1.0"), true},
      {"integer and double with a fraction", Json(1), Json(1.5), false},
      {"2^53 + 1 and the double 2^53", Json(9007199254740993LL), Json(9007199254740992.0), false},
      {"int64 max and the double 2^63", Json(std::numeric_limits<std::int64_t>::max()),
       Json(9223372036854775808.0), false},
      {"int64 min and the double -2^63", Json(std::numeric_limits<std::int64_t>::min()),
       Json(-9223372036854775808.0), true},
      {"zero and negative zero", Json(0), Json(-0.0), true},
      {"NaN and NaN", Json(nan), Json(nan), false},
      {"zero and false", Json(0), Json(false), false},
      {"null and false", Json(), Json(false), false},
      {"empty string and null", Json(""), Json(), false},
      {"null and null", Json(), Json(nullptr), true},
      {"arrays with equal numbers", Json::array{1, "a"}, Json::array{1.0, "a"}, true},
      {"arrays of different length", Json::array{1}, Json::array{1, 1}, false},
      {"objects built and parsed", Json::object{{"a", 1}, {"b", Json::array{}}},
       ParseOrFail(R"({"b":[],"a":1})"), true},
      {"objects with different keys", Json::object{{"a", 1}}, Json::object{{"b", 1}}, false},
      {"empty array and empty object", Json::array{}, Json::object{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Swapping the sides matters because the integer and the double then change places in the
    // comparison.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    // Equality and order have to agree: if two values are equal, neither may be below the other,
    // or a std::set would hold both.
    if (c.equal) {
      EXPECT_FALSE(c.a < c.b);
      EXPECT_FALSE(c.b < c.a);
    }
  }
  // NaN differs from itself, and a copy is no exception. An equality check that returned true as
  // soon as both sides hold the same contents would fail here.
  const Json shared_nan(nan);
  const Json copy = shared_nan;
  EXPECT_NE(copy, shared_nan);
}

// Types rank as null, number, boolean, string, array, object. Integers and doubles share one rank
// and mix by value, so -1.5 falls between the int64 minimum and 2^53. Arrays compare item by item
// with a prefix first: [1] is below [1, 2], which is below [2].
TEST(JsonCompareTest, OrdersByTypeThenByContents) {
  // In ascending order; each value is below all that follow it.
  const std::vector<Json> ordered = {
      Json(),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(-1.5),
      Json(9007199254740992.0),
      Json(9007199254740993LL),
      Json(1e300),
      Json(false),
      Json(true),
      Json(""),
      Json("a"),
      Json("b"),
      Json::array{},
      Json::array{1},
      Json::array{1, 2},
      Json::array{2},
      Json::object{},
      Json::object{{"a", 1}},
      Json::object{{"a", 2}},
      Json::object{{"b", 0}},
  };
  // Runs over the full square of pairs, not just i < j. The diagonal shows that no value is below
  // itself, and the lower half that the order never holds both ways.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE(ordered[i].dump() + " vs " + ordered[j].dump());
      EXPECT_EQ(ordered[i] < ordered[j], i < j);
    }
  }
  // 1 and 1.0 are equivalent under operator< and collapse into one entry, while the string "1"
  // stays apart, so three of the four remain.
  const std::set<Json> set = {Json(1), Json(1.0), Json("1"), Json(2)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(JsonCopyTest, CopiesShareTheirContents) {
  const Json original = Json::object{{"list", Json::array{"a long enough text to live on the heap"}}};
  const Json copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equal addresses prove that the copy refers to the same map, which a comparison of values could
  // not show.
  EXPECT_EQ(&copy.object_items(), &original.object_items());
  // An item copied out of the array is a Json of its own, yet its text still sits at the
  // original's address.
  const Json item = copy["list"][0];
  EXPECT_EQ(&item.string_value(), &original["list"][0].string_value());

  // The shared neutral values are the same objects for every reader.
  EXPECT_EQ(&Json()["x"], &Json(1)[5]);
  // A getter asked of the wrong type returns one common empty value, whichever type was asked:
  // null and the number 2 give the same empty string object.
  EXPECT_EQ(&Json().string_value(), &Json(2).string_value());
  EXPECT_EQ(&Json().array_items(), &Json("s").array_items());
  EXPECT_EQ(&Json().object_items(), &Json(Json::array{}).object_items());

  // A moved-from source does not change what its copies hold.
  Json source = Json::array{1, 2, 3};
  // Must be copied before the move, since the source's own value is not relied on afterwards.
  const Json kept = source;
  const Json moved = std::move(source);
  EXPECT_EQ(kept.dump(), "[1, 2, 3]");
  EXPECT_EQ(moved, kept);
}

// ---- Objects built from members in key order ----

TEST(JsonSortedTest, ReadsAsTheObjectBuiltFromTheSameMembersInOrder) {
  // Builds 100 members, k000, k002 up to k198. Zero padding makes byte order match numeric order,
  // and the step of two leaves gaps for keys that are absent. The text grows with i, from empty to
  // 198 characters.
  Json::member_list many;
  for (int i = 0; i < 200; i += 2) {
    char key[8];
    std::snprintf(key, sizeof(key), "k%03d", i);
    many.emplace_back(key, Json::array{i, std::string(i, 'v')});
  }
  struct Case {
    const char* name;
    Json::member_list members;
  };
  // The cases cover ascending keys and the ways to break that order: repeats, next to each other
  // or apart, and keys that go down. For a repeated key the last value wins, so a=1, b=2, a=3
  // reads as a=3, b=2. The NUL key needs its explicit length, because a plain literal would end at
  // the NUL and become a second "a".
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one member", {{"k", 1}}},
      {"ascending keys of every kind of value",
       {{"a", Json()},
        {"b", "text"},
        {"c", Json::array{1, "x"}},
        {"d", Json::object{{"y", 2}, {"x", 1}}},
        {"e", Json::from_sorted({{"p", true}, {"q", 2.5}})}}},
      {"repeated key keeps the last value", {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}}},
      {"repeated first and last keys", {{"a", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"c", 5}}},
      {"repeated key apart", {{"a", 1}, {"b", 2}, {"a", 3}}},
      {"out of order", {{"c", 1}, {"a", 2}, {"b", 3}}},
      {"descending", {{"c", 1}, {"b", 2}, {"a", 3}}},
      {"last key out of order", {{"a", 1}, {"b", 2}, {"c", 3}, {"b0", 4}}},
      {"keys that are prefixes of each other", {{"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}}},
      {"prefixes out of order", {{"ab", 1}, {"a", 2}, {"b", 3}, {"abc", 4}}},
      {"key with a NUL byte after its prefix", {{"a", 1}, {std::string("a\0", 2), 2}, {"a\x01", 3}}},
      {"empty key and bytes from 0x80 in byte order",
       {{"", 0},
        {"A", 1},
        {"z", 2},
        {"\x7f", 3},
        {"\xc3\xa9", 4},
        {"\xe4\xb8\xad", 5},
        {"\xf0\x9f\x98\x80", 6}}},
      // Ascending as signed chars compare, out of order as bytes.
      {"bytes from 0x80 in signed char order", {{"", 1}, {"\xc3\xa9", 2}, {"A", 3}}},
      {"empty key last", {{"b", 1}, {"a", 2}, {"", 3}}},
      {"many ascending keys", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference result, a plain map of the same members, against which everything below is
    // measured.
    const Json::object map = MapOfMembers(c.members);
    const Json expected(map);
    // A copy is moved in because c.members is needed again below, for the order check and the list
    // of keys to look up.
    Json::member_list members = c.members;
    const Json sorted = Json::from_sorted(std::move(members));

    EXPECT_TRUE(sorted.is_object());
    // Members whose keys ascend are kept as given; any others fall back to a map, which reads the same.
    const bool keys_ascend =
        std::adjacent_find(c.members.begin(), c.members.end(), [](const auto& x, const auto& y) {
          // True for equal neighbours as well as descending ones, so a repeated key counts as not
          // ascending: b, b is found and keys_ascend becomes false. An empty list or a single
          // member has no neighbours and counts as ascending.
          return !(x.first < y.first);
        }) == c.members.end();
    EXPECT_EQ(KeepsMembersInKeyOrder(sorted), keys_ascend);
    std::vector<std::pair<std::string, Json>> walked;
    sorted.for_each_member(
        [&walked](const std::string& key, const Json& value) { walked.emplace_back(key, value); });
    // Compared as lists, so the members must be visited in the map's key order, with a repeated
    // key visited once.
    EXPECT_EQ(walked, (std::vector<std::pair<std::string, Json>>(map.begin(), map.end())));
    // Both forms stand on the left and on the right in turn, since a comparison may take a
    // different path depending on which side holds the sorted object.
    EXPECT_TRUE(sorted == expected);
    EXPECT_TRUE(expected == sorted);
    EXPECT_FALSE(sorted != expected);
    EXPECT_FALSE(expected != sorted);
    EXPECT_FALSE(sorted < expected);
    EXPECT_FALSE(expected < sorted);
    EXPECT_EQ(sorted.dump(), expected.dump());
    // The dump() overload that takes a string must append to it, keeping what the string already
    // holds.
    std::string appended = "held: ";
    sorted.dump(appended);
    EXPECT_EQ(appended, "held: " + expected.dump());
    EXPECT_EQ(ParseOrFail(sorted.dump()), sorted);
    EXPECT_EQ(sorted.size(), map.size());

    // Looks up keys that are present and keys that are not. The trace prints them in hex because
    // some hold NUL or bytes above 0x7f.
    for (const std::string& key : KeysAroundMembers(c.members)) {
      SCOPED_TRACE("key " + ToHex(key));
      EXPECT_EQ(sorted[key], expected[key]);
      EXPECT_EQ(sorted[key].dump(), expected[key].dump());
      if (!map.contains(key)) {
        // A key that is absent must yield the shared neutral value itself, not just some value
        // that equals null.
        EXPECT_EQ(&sorted[key], &Json()["missing"]);
      }
    }

    // Asks for a real map even where the members are kept as a list. The second call below has to
    // return the same address, so a reference obtained earlier still names the object's current
    // map.
    const Json::object& items = sorted.object_items();
    EXPECT_EQ(items.size(), map.size());
    EXPECT_TRUE(items == map);
    EXPECT_EQ(&sorted.object_items(), &items);
  }
}

TEST(JsonSortedTest, ComparesWithMapObjectsAsTwoMapObjectsCompare) {
  struct Case {
    const char* name;
    Json::member_list a;
    Json::member_list b;
    int order;  // -1, 0 or 1 as a is below, equal to or above b
  };
  // The first member that differs decides, by key and then by value. {a:2, b:0} is above {a:1,
  // b:9} because a settles it before b is looked at. Length counts only when one object is a
  // prefix of the other: {b:2} is above {a:1, b:2} although it is shorter, since "b" is above "a".
  const std::vector<Case> cases = {
      {"same members", {{"a", 1}, {"b", "x"}}, {{"a", 1}, {"b", "x"}}, 0},
      {"equal numbers of two kinds", {{"a", 1}, {"b", 2.0}}, {{"a", 1.0}, {"b", 2}}, 0},
      {"both empty", {}, {}, 0},
      {"one value differs", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}, -1},
      {"first value differs", {{"a", 2}, {"b", 0}}, {{"a", 1}, {"b", 9}}, 1},
      {"value of another type", {{"a", 1}}, {{"a", "1"}}, -1},
      {"one key differs", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"c", 2}}, -1},
      {"key and value differ the other way", {{"a", 9}, {"c", 0}}, {{"a", 9}, {"b", 5}}, 1},
      {"extra member at the end", {{"a", 1}}, {{"a", 1}, {"b", 2}}, -1},
      {"extra member at the start", {{"b", 2}}, {{"a", 1}, {"b", 2}}, 1},
      {"empty and one member", {}, {{"a", 1}}, -1},
      {"keys in byte order", {{"\xc3\xa9", 1}}, {{"z", 1}}, 1},
      {"key and its prefix", {{"ab", 1}}, {{"a", 1}, {"b", 1}}, 1},
      {"nested values differ", {{"a", Json::object{{"x", 1}}}}, {{"a", Json::object{{"x", 2}}}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::member_list a_members = c.a;
    Json::member_list b_members = c.b;
    // Holds a in both forms; with both forms of b this gives four pairings per case, and all must
    // show the same order. The map is built from c.a, so moving a_members away does not affect it.
    const std::vector<std::pair<const char*, Json>> as = {
        {"map", Json(MapOfMembers(c.a))}, {"sorted", Json::from_sorted(std::move(a_members))}};
    const std::vector<std::pair<const char*, Json>> bs = {
        {"map", Json(MapOfMembers(c.b))}, {"sorted", Json::from_sorted(std::move(b_members))}};
    for (const auto& [a_kind, a] : as) {
      for (const auto& [b_kind, b] : bs) {
        SCOPED_TRACE(std::string(a_kind) + " vs " + b_kind);
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(b == a, c.order == 0);
        EXPECT_EQ(a != b, c.order != 0);
        EXPECT_EQ(a < b, c.order < 0);
        // The two macro arguments are b < a and c.order > 0; the spacing makes them look like a
        // template argument list.
        EXPECT_EQ(b<a, c.order> 0);
      }
    }
  }

  // Between types, an object of either kind orders as an object.
  const Json empty_sorted = Json::from_sorted({});
  EXPECT_EQ(empty_sorted, Json(Json::object{}));
  EXPECT_NE(empty_sorted, Json(Json::array{}));
  EXPECT_NE(empty_sorted, Json());
  // The type decides before the contents, so even a filled array is below an empty object.
  EXPECT_TRUE(Json(Json::array{1}) < empty_sorted);
  EXPECT_FALSE(empty_sorted < Json(Json::array{1}));
  EXPECT_TRUE(Json() < empty_sorted);
}

TEST(JsonSortedTest, NestsInArraysAndObjectsAsTheMapBuiltObjectDoes) {
  // The same two members in both forms. The map version lists y first, but a map sorts its keys,
  // so both should print x before y.
  const Json inner_sorted = Json::from_sorted({{"x", 1}, {"y", Json::array{true, "s"}}});
  const Json inner_map = Json::object{{"y", Json::array{true, "s"}}, {"x", 1}};
  const std::string inner_text = R"({"x": 1, "y": [true, "s"]})";
  struct Case {
    const char* name;
    Json with_sorted;
    Json with_map;
    std::string printed;
  };
  // The expected text is spelled out instead of taken from one of the two forms, so a mistake
  // common to both would still show. In the last case three sorted objects lie inside each other,
  // each of which has to print and compare through the next.
  const std::vector<Case> cases = {
      {"in an array", Json::array{inner_sorted, 2}, Json::array{inner_map, 2}, "[" + inner_text + ", 2]"},
      {"in a map object", Json::object{{"in", inner_sorted}, {"a", 0}},
       Json::object{{"in", inner_map}, {"a", 0}}, R"({"a": 0, "in": )" + inner_text + "}"},
      {"in a sorted object", Json::from_sorted({{"a", 0}, {"in", inner_sorted}}),
       Json::object{{"in", inner_map}, {"a", 0}}, R"({"a": 0, "in": )" + inner_text + "}"},
      {"three sorted levels", Json::from_sorted({{"o", Json::from_sorted({{"p", inner_sorted}})}}),
       Json::object{{"o", Json::object{{"p", inner_map}}}}, R"({"o": {"p": )" + inner_text + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.with_sorted.dump(), c.printed);
    EXPECT_EQ(c.with_map.dump(), c.printed);
    EXPECT_TRUE(c.with_sorted == c.with_map);
    EXPECT_TRUE(c.with_map == c.with_sorted);
    EXPECT_FALSE(c.with_sorted < c.with_map);
    EXPECT_FALSE(c.with_map < c.with_sorted);
    EXPECT_EQ(ParseOrFail(c.printed), c.with_sorted);
    // Equivalence under operator< has to hold through the nesting too, so the second value finds
    // the first already in the set.
    const std::set<Json> set = {c.with_sorted, c.with_map};
    EXPECT_EQ(set.size(), 1u);
  }
  // Reads go through the sorted object inside a map object.
  const Json outer = Json::object{{"in", inner_sorted}};
  // Index 1 of y, which is [true, "s"], is the text "s".
  EXPECT_EQ(outer["in"]["y"][1], Json("s"));
  EXPECT_TRUE(outer["in"]["z"].is_null());
  // A sorted object whose inner value differs in one place is not equal.
  EXPECT_NE(Json(Json::array{inner_sorted}),
            Json(Json::array{Json::object{{"x", 1}, {"y", Json::array{true}}}}));
}

TEST(JsonSortedTest, HandsEveryThreadTheSameMapOfItsMembers) {
  // 500 members, row-0000 to row-0499, padded so that they are already in ascending byte order.
  Json::member_list members;
  for (int i = 0; i < 500; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "row-%04d", i);
    members.emplace_back(key, Json::array{i, "cell"});
  }
  // Has to be built before the members are moved into the shared object on the next line.
  const Json::object expected = MapOfMembers(members);
  const Json shared = Json::from_sorted(std::move(members));
  const std::string printed = Json(expected).dump();

  // Half the threads ask for the map at once while the others read the members in place.
  constexpr int kThreads = 8;
  // Holds every thread until all eight have arrived, so that the first calls on the shared object
  // overlap as far as possible.
  std::latch start(kThreads);
  // Sized up front: each thread writes only to its own index, and no vector reallocates while they
  // run.
  std::vector<const Json::object*> maps(kThreads, nullptr);
  // int, not bool: std::vector<bool> packs its items, so writing neighbours from two threads would race.
  std::vector<int> contents_match(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which is sound because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      if (t % 2 == 0) {
        const Json::object& items = shared.object_items();
        maps[t] = &items;
        contents_match[t] = items == expected && &shared.object_items() == &items;
      } else {
        // These threads read the members first and ask for the map only afterwards, so the reads
        // can run while the even threads are having it made. Row 123 holds [123, "cell"], hence
        // the number expected at index 0.
        contents_match[t] = shared.dump() == printed && shared["row-0123"][0] == Json(123) &&
                            shared.size() == expected.size() && shared == Json(expected);
        maps[t] = &shared.object_items();
      }
    });
  }
  // Joining makes the threads' writes visible here, so the results can then be read without a
  // lock.
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_TRUE(contents_match[t]);
    // Every thread must have been given the same map, even if several asked for it at the same
    // moment.
    EXPECT_EQ(maps[t], maps[0]);
  }
  EXPECT_EQ(&shared.object_items(), maps[0]);
  EXPECT_TRUE(shared.object_items() == expected);
}

TEST(JsonReadTest, CountsItemsOfArraysAndMembersOfObjectsAndNothingElse) {
  const Json document = ParseOrFail(R"({"a": [1, [2, 3]], "o": {"k": 1, "k": 2}})");
  struct Case {
    const char* name;
    Json value;
    std::size_t size;
  };
  // Only direct items count: an array holding [1, 2, 3] has size 1. A string has size 0, not its
  // length. Repeated keys count once, so a, b, b gives 2, whereas keys merely out of order all
  // count.
  const std::vector<Case> cases = {
      {"null", Json(), 0},
      {"nullptr", Json(nullptr), 0},
      {"string", Json("abc"), 0},
      {"empty string", Json(""), 0},
      {"integer", Json(5), 0},
      {"double", Json(2.5), 0},
      {"true", Json(true), 0},
      {"empty array", Json::array{}, 0},
      {"array", Json::array{1, "x", Json()}, 3},
      // Json(...) around the inner array: braces around one array alone would copy it.
      {"array holding an array", Json::array{Json(Json::array{1, 2, 3})}, 1},
      {"parsed array", document["a"], 2},
      {"empty map object", Json::object{}, 0},
      {"map object", Json::object{{"a", 1}, {"b", Json::array{1, 2, 3}}}, 2},
      {"parsed object with a repeated key", document["o"], 1},
      {"empty sorted object", Json::from_sorted({}), 0},
      {"sorted object", Json::from_sorted({{"a", 1}, {"b", 2}, {"c", Json::array{1, 2, 3, 4}}}), 3},
      {"sorted object with a repeated key", Json::from_sorted({{"a", 1}, {"b", 2}, {"b", 3}}), 2},
      {"sorted object out of order", Json::from_sorted({{"c", 1}, {"a", 2}, {"b", 3}}), 3},
      {"missing member", document["missing"], 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.size(), c.size);
  }
}

TEST(JsonCopyTest, CopiesOfASortedObjectShareTheirContents) {
  const Json original =
      Json::from_sorted({{"list", Json::array{"a long enough text to live on the heap"}}, {"z", 1}});
  const Json copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // A lookup in the copy returns the same stored element as in the original, not an equal one.
  EXPECT_EQ(&copy["list"], &original["list"]);
  EXPECT_EQ(&copy["list"][0].string_value(), &original["list"][0].string_value());
  // The map is shared as well, although it is asked for through two different Json values.
  EXPECT_EQ(&copy.object_items(), &original.object_items());
  // The map shares its values with the members it was made from.
  EXPECT_EQ(&original.object_items().at("list").array_items(), &original["list"].array_items());

  // A moved-from source does not change what its copies hold.
  Json source = Json::from_sorted({{"a", 1}, {"b", Json::array{2}}});
  const Json kept = source;
  const Json moved = std::move(source);
  EXPECT_EQ(kept.dump(), R"({"a": 1, "b": [2]})");
  EXPECT_EQ(moved, kept);
  // The move must leave the contents where they were: the member "b" has the same address through
  // the moved-to value as through the earlier copy.
  EXPECT_EQ(&moved["b"], &kept["b"]);
}

}  // namespace
}  // namespace qxagent
