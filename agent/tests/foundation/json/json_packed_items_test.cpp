/*
 * Checks that an array the parser stores in packed form behaves like the same array held as
 * separate values. A shared table gives, for each case, an item count, the JSON text of the item
 * at an index and whether the parse should pack the result. Two tests walk that table, one parsing
 * the joined text normally and one with literals read in small pieces. Both take their expected
 * side from the item texts parsed one at a time into an ordinary array, so it does not depend on
 * packing. The remaining tests cover packed arrays nested in other values and several threads
 * reading one packed array.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"
#include "foundation/json/json_parse.h"
#include "foundation/json/json_test_support.h"

namespace qxagent {
namespace {

using PackedCase = PackedArrayCase;

// The same array with every item a value of its own, as Json(array) holds it.
Json PlainArray(const PackedCase& test) {
  Json::array items;
  for (std::size_t i = 0; i < test.count; ++i) {
    items.push_back(ParseOrFail(test.item_text(i)));
  }
  return Json(std::move(items));
}

// Adds the quotes and escapes nothing, so the text must already be valid inside a JSON string.
std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Most of the mixed cases put the odd item hundreds of places in, so the parse meets it after a
// long run of items that would have packed. The counts of three and four integers mark the edge
// between staying as values and packing.
std::vector<PackedCase> Cases() {
  return {
      {"small integers", 3000, [](std::size_t i) { return std::to_string(i % 10); }, true},
      {"integers widening from one byte to eight", 1200,
       [](std::size_t i) {
         // The width needed grows along the array: -50 to 49 fits one signed byte, -300000 and
         // beyond needs four, and from index 900 the shift by 40 bits needs eight. Items read
         // early must keep their values when wider ones follow.
         const auto n = static_cast<long long>(i);
         if (i < 300) {
           return std::to_string(n % 100 - 50);
         }
         if (i < 600) {
           return std::to_string(-1000 * n);
         }
         return std::to_string(i < 900 ? 100000 * n : -(n << 40));
       },
       true},
      {"the limits of int64", 400,
       [](std::size_t i) {
         // Beside both ends of int64 stand values at the edges of narrower widths: 127 and -128
         // just fit one signed byte, 32768 is one too many for two, and -2147483649 is one below
         // what four can hold.
         static const char* const kLimits[] = {
             "-9223372036854775808", "9223372036854775807", "0", "-1", "127", "-128", "32768", "-2147483649"};
         return std::string(kLimits[i % 8]);
       },
       true},
      {"other numbers", 600,
       [](std::size_t i) {
         // Each text has a point or an exponent, so none is written as an integer. 1E3 belongs
         // here although its value is whole.
         static const char* const kReals[] = {"-0.0", "1e308", "5e-324", "-1.5e-10", "0.1", "2.5", "1E3"};
         return i % 2 == 0 ? std::string(kReals[i / 2 % 7]) : std::to_string(i) + ".25";
       },
       true},
      {"texts", 700,
       [](std::size_t i) {
         // These are JSON source texts: the doubled backslashes leave escapes for the parser to
         // decode, while the \xc3\xa9 bytes reach it as raw UTF-8.
         static const char* const kTexts[] = {"",
                                              "ab",
                                              "\\\"q\\\\\\n",
                                              "\\u0000x\\u001f",
                                              "\xc3\xa9t\xc3\xa9",
                                              "\\u2028",
                                              "\\ud83d\\ude00",
                                              "0123456789abcdef0123456789"};
         // Each ninth text is a run as long as its index, from 8 characters at index 8 to 692 at
         // index 692, so short and long strings alternate in one array.
         return Quoted(i % 9 == 8 ? std::string(i, 'l') : std::string(kTexts[i % 9 == 8 ? 0 : i % 8]));
       },
       true},
      // A packed array's header and block cost more than a few items as values.
      {"one integer", 1, [](std::size_t /*i*/) { return std::string("-7"); }, false},
      {"two texts", 2, [](std::size_t i) { return Quoted(i == 0 ? "a" : ""); }, false},
      {"three integers", 3, [](std::size_t i) { return std::to_string(i * 1000); }, false},
      {"four integers", 4, [](std::size_t i) { return std::to_string(i * 1000); }, true},
      {"a text, then an integer", 2, [](std::size_t i) { return i == 0 ? Quoted("a") : std::string("1"); },
       false},
      {"integers, then a text", 700, [](std::size_t i) { return i == 400 ? Quoted("x") : std::to_string(i); },
       false},
      {"integers, then a real", 700,
       [](std::size_t i) { return i == 300 ? std::string("1.5") : std::to_string(i); }, false},
      {"integers, then one above int64", 700,
       [](std::size_t i) { return i == 699 ? std::string("18446744073709551615") : std::to_string(i); },
       false},
      {"reals, then an integer", 700,
       [](std::size_t i) { return i == 500 ? std::string("5") : std::to_string(i) + ".5"; }, false},
      {"texts, then a null", 700, [](std::size_t i) { return i == 257 ? std::string("null") : Quoted("t"); },
       false},
      {"integers, with a null among the first", 700,
       [](std::size_t i) { return i == 3 ? std::string("null") : std::to_string(i); }, false},
      {"booleans", 700, [](std::size_t i) { return i % 3 == 0 ? std::string("true") : std::string("false"); },
       false},
  };
}

// Reads each item by two routes, the walk and operator[], and compares both with the plain item.
// The walk comes first because indexing keeps the items it makes. A failed ASSERT leaves only this
// function, and the calling test goes on.
void ExpectItemsAlike(const Json& ours, const Json& plain) {
  ASSERT_EQ(ours.size(), plain.size());
  std::vector<Json> visited;
  ours.for_each_item([&visited](const Json& item) { visited.push_back(item); });
  ASSERT_EQ(visited.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i);
    for (const Json& item : {visited[i], ours[i]}) {
      ASSERT_EQ(item.type(), plain[i].type());
      // Equal type and value could still hide an integer that came back as a real, or the reverse.
      ASSERT_EQ(item.is_integer(), plain[i].is_integer());
      ASSERT_EQ(item, plain[i]);
      ASSERT_EQ(item.dump(), plain[i].dump());
      ASSERT_EQ(item.string_value(), plain[i].string_value());
      ASSERT_EQ(item.int64_value(), plain[i].int64_value());
    }
  }
  // The index one past the end gives null instead of failing.
  EXPECT_TRUE(ours[plain.size()].is_null());
  EXPECT_EQ(ours.array_items(), plain.array_items());
}

// A parse packs an array of integers, of other numbers or of strings, and the packed array reads,
// prints, compares, copies and moves as the same array with every item a value of its own; an array with
// an item of another form stays as values.
TEST(JsonPackedItemsTest, ReadsPrintsAndComparesAsThePlainArray) {
  for (const PackedCase& test : Cases()) {
    SCOPED_TRACE(test.name);
    const std::string text = ArrayText(test);
    const Json plain = PlainArray(test);
    const Json parsed = ParseOrFail(text);
    // Checked before the reads below: if the array were held in the wrong form, they would pass
    // without testing the intended one.
    ASSERT_EQ(HoldsItemsPacked(parsed), test.packed);
    EXPECT_FALSE(HoldsItemsPacked(plain));
    EXPECT_EQ(parsed.type(), Json::Type::Array);
    EXPECT_TRUE(parsed.is_array());

    EXPECT_TRUE(parsed == plain);
    EXPECT_TRUE(plain == parsed);
    EXPECT_FALSE(parsed != plain);
    EXPECT_FALSE(parsed < plain);
    EXPECT_FALSE(plain < parsed);
    EXPECT_EQ(parsed, ParseOrFail(text));

    ExpectPrintsAlike(parsed, plain, "\r\n", 9);
    const std::string printed = plain.dump();
    EXPECT_EQ(Json(Json::object{{"k", parsed}}).dump(), Json(Json::object{{"k", plain}}).dump());

    // A shorter array comes first; one whose last item is greater (an array, after every scalar) after.
    Json::array shorter_items(plain.array_items().begin(), plain.array_items().end() - 1);
    Json::array greater_items = plain.array_items();
    greater_items.back() = Json(Json::array{});
    const Json shorter(shorter_items);
    // Dropping the last item can change the form: four integers become three, too few to pack,
    // while the case ending above int64 is left with integers alone. The order must hold between
    // either form.
    const Json shorter_parsed = ParseOrFail(shorter.dump());
    const Json greater(greater_items);
    for (const Json& before : {shorter, shorter_parsed}) {
      EXPECT_TRUE(before < parsed);
      EXPECT_FALSE(parsed < before);
      EXPECT_NE(parsed, before);
      EXPECT_NE(before, parsed);
    }
    EXPECT_TRUE(parsed < greater);
    EXPECT_FALSE(greater < parsed);
    EXPECT_NE(parsed, greater);

    ExpectItemsAlike(parsed, plain);
    ExpectItemsAlike(parsed.owning_copy(), plain);
    // An owning copy keeps the form of its source, packed or not.
    EXPECT_EQ(HoldsItemsPacked(parsed.owning_copy()), test.packed);

    Json copy = parsed;
    EXPECT_EQ(copy, plain);
    EXPECT_EQ(copy.dump(), printed);
    Json moved = std::move(copy);
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null.
    EXPECT_EQ(moved, plain);
    // Replacing the moved value must leave the array it was first copied from intact, which the
    // next print checks.
    moved = Json(1);
    EXPECT_EQ(parsed.dump(), printed);
  }
}

// Every literal read apart in pieces of a few bytes, as the long ones are, gives the same packed array.
TEST(JsonPackedItemsTest, LiteralsReadApartPackAsTheWholeText) {
  for (const PackedCase& test : Cases()) {
    SCOPED_TRACE(test.name);
    const std::string text = ArrayText(test);
    std::string error;
    const Json apart = internal::ParseJson(text, error, 0, 3);
    ASSERT_EQ(error, "");
    EXPECT_EQ(HoldsItemsPacked(apart), test.packed);
    // The expected array is built from separate item texts, so an error in joining the pieces
    // cannot appear on both sides.
    EXPECT_EQ(apart, PlainArray(test));
    EXPECT_EQ(apart.dump(), PlainArray(test).dump());
  }
}

// Arrays packed at several depths, beside objects and arrays that are not, and one whose items turn out
// mixed at its end.
TEST(JsonPackedItemsTest, PacksArraysAtAnyDepthAndKeepsTheRestAsValues) {
  Json::array numbers;
  Json::array texts;
  for (int i = 0; i < 1000; ++i) {
    numbers.emplace_back(i * 37 - 5000);
    texts.emplace_back("v" + std::to_string(i % 13));
  }
  // With 1000 integers before it, the string at index 1000 is the last item and alone keeps this
  // array from packing.
  Json::array mixed = numbers;
  mixed.emplace_back("end");
  // Json(numbers) makes the inner braces a list of one item that is itself an array, so the
  // numbers sit one level deeper than their neighbours.
  const Json plain(Json::object{{"rows", Json::array{numbers, texts, mixed, Json::array{Json(numbers)}}},
                                {"texts", texts},
                                {"zzz", Json::object{{"n", numbers}}}});
  const Json parsed = ParseOrFail(plain.dump());
  EXPECT_EQ(parsed, plain);
  EXPECT_EQ(parsed.dump(), plain.dump());
  EXPECT_FALSE(HoldsItemsPacked(parsed["rows"]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["rows"][0]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["rows"][1]));
  EXPECT_FALSE(HoldsItemsPacked(parsed["rows"][2]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["rows"][3][0]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["texts"]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["zzz"]["n"]));
  EXPECT_EQ(parsed["rows"][2][1000].string_value(), "end");
  // The last number is 999 * 37 - 5000 = 31963.
  EXPECT_EQ(parsed["zzz"]["n"][999].int_value(), 999 * 37 - 5000);
}

// Threads that read the items of one packed array as values at once all get the same items, made once.
TEST(JsonPackedItemsTest, ItemsMadeByThreadsReadingAtOnceAreMadeOnce) {
  Json::array texts;
  for (int i = 0; i < 5000; ++i) {
    texts.emplace_back("t" + std::to_string(i));
  }
  // The array goes through text because one built directly from values is not packed.
  const Json parsed = ParseOrFail(Json(texts).dump());
  ASSERT_TRUE(HoldsItemsPacked(parsed));
  // One slot for each thread, sized before they start, so no two threads write the same element
  // and the vector never reallocates under them.
  std::vector<const Json::array*> seen(4, nullptr);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < seen.size(); ++r) {
    readers.emplace_back([&parsed, &seen, r] {
      // Each thread starts at its own index, 0, 100, 200 or 300, so reads of single items can
      // overlap with another thread making the whole array.
      EXPECT_EQ(parsed[r * 100].string_value(), "t" + std::to_string(r * 100));
      EXPECT_EQ(parsed.dump().size(), Json(parsed.array_items()).dump().size());
      // The address is kept, not a copy, since equal contents would not show that the items were
      // made once. It stays usable because parsed outlives the threads.
      seen[r] = &parsed.array_items();
    });
  }
  // Joining first makes the slots safe to read here.
  for (std::thread& reader : readers) {
    reader.join();
  }
  for (const Json::array* items : seen) {
    EXPECT_EQ(items, seen.front());
  }
  EXPECT_EQ(parsed, Json(texts));
}

}  // namespace
}  // namespace qxagent
