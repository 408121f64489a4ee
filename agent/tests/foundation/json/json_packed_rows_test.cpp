#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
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

// The same value with every array and object made of values of its own, as Json(array) and
// Json(object) hold them, read through the public readers only.
Json PlainCopy(const Json& value) {
  if (value.is_array()) {
    Json::array items;
    value.for_each_item([&items](const Json& item) { items.push_back(PlainCopy(item)); });
    return Json(std::move(items));
  }
  if (value.is_object()) {
    Json::object members;
    value.for_each_member(
        [&members](const std::string& key, const Json& member) { members.emplace(key, PlainCopy(member)); });
    return Json(std::move(members));
  }
  return value;
}

using RowsCase = PackedArrayCase;

// Items apart by a comma and a blank, as a document laid out for people has them.
constexpr std::string_view kItemSeparator = ", ";

std::string Record(std::size_t i) {
  return R"({"id": )" + std::to_string(i) + R"(, "name": "n)" + std::to_string(i % 7) + R"(", "ok": )" +
         (i % 2 == 0 ? "true" : "false") + "}";
}

std::string Scalar(std::size_t i) {
  static const char* const kScalars[] = {
      "null",
      "true",
      "false",
      "0",
      "127",
      "128",
      "-1",
      "-128",
      "-129",
      "32768",
      "-2147483649",
      "9223372036854775807",
      "-9223372036854775808",
      "18446744073709551615",
      "-0.0",
      "1e308",
      "5e-324",
      "0.1",
      "1.0",
      R"("")",
      R"("\"q\\\n\t")",
      R"("\u0000x\u001f")",
      "\"\xc3\xa9t\xc3\xa9\"",
      R"("\u2028\ud83d\ude00")",
      R"("0123456789012345678901234567890123456789012345678901234567890123")",
      R"("012345678901234567890123456789012345678901234567890123456789012")"};
  return kScalars[i % (sizeof(kScalars) / sizeof(kScalars[0]))];
}

std::vector<RowsCase> RecordCases() {
  return {
      {"records of one set of keys", 1000, Record, true},
      {"records of every kind of scalar", 300,
       [](std::size_t i) {
         return R"({"a": )" + Scalar(i) + R"(, "b": )" + Scalar(i * 7 + 3) + R"(, "\u00e9\n": )" +
                Scalar(i + 11) + "}";
       },
       true},
      {"empty objects", 10, [](std::size_t /*i*/) { return std::string("{}"); }, true},
      {"records of one key", 4, [](std::size_t i) { return R"({"k": )" + Scalar(i) + "}"; }, true},
      {"three records", 3, Record, false},
      {"records whose keys differ at the end", 600,
       [](std::size_t i) {
         return i == 599 ? std::string(R"({"id": 1, "name": "x", "oк": true})") : Record(i);
       },
       false},
      {"records with one key more", 600,
       [](std::size_t i) {
         return i == 300 ? std::string(R"({"id": 1, "name": "x", "ok": true, "z": 0})") : Record(i);
       },
       false},
      {"records with one key fewer", 600,
       [](std::size_t i) { return i == 300 ? std::string(R"({"id": 1, "name": "x"})") : Record(i); }, false},
      {"records with a nested value", 600,
       [](std::size_t i) {
         return i == 450 ? std::string(R"({"id": [1, 2], "name": "x", "ok": true})") : Record(i);
       },
       false},
      {"records with an empty object inside", 600,
       [](std::size_t i) {
         return i == 2 ? std::string(R"({"id": {}, "name": "x", "ok": true})") : Record(i);
       },
       false},
      // An object keeps its keys in order whatever order they came in, so a record does too.
      {"records with keys out of order", 600,
       [](std::size_t i) {
         return i == 5 ? std::string(R"({"name": "x", "id": 1, "ok": true})") : Record(i);
       },
       true},
      {"records of one set of keys, each in an order of its own", 600,
       [](std::size_t i) {
         static const char* const kOrders[] = {R"({"ok": %s, "name": "n", "id": %d})",
                                               R"({"name": "n", "ok": %s, "id": %d})",
                                               R"({"ok": %s, "id": %d, "name": "n"})"};
         std::string text = kOrders[i % 3];
         text.replace(text.find("%s"), 2, i % 2 == 0 ? "true" : "false");
         text.replace(text.find("%d"), 2, std::to_string(i));
         return text;
       },
       true},
      {"records with a key repeated out of order", 600,
       [](std::size_t i) {
         return i == 100 ? std::string(R"({"name": "x", "id": 1, "name": "y", "ok": true})") : Record(i);
       },
       false},
      {"records with keys out of order and one key more", 600,
       [](std::size_t i) {
         return i == 300 ? std::string(R"({"ok": true, "z": 0, "id": 1, "name": "x"})") : Record(i);
       },
       false},
      {"records with a repeated key", 600,
       [](std::size_t i) {
         return i == 100 ? std::string(R"({"id": 1, "id": 2, "name": "x", "ok": true})") : Record(i);
       },
       false},
      {"records with a long text", 600,
       [](std::size_t i) {
         return i == 200 ? R"({"id": 1, "name": ")" + std::string(5000, 'l') + R"(", "ok": true})"
                         : Record(i);
       },
       false},
      {"records, then a scalar", 600, [](std::size_t i) { return i == 599 ? std::string("7") : Record(i); },
       false},
      {"records, then a tuple", 600, [](std::size_t i) { return i == 10 ? std::string("[7]") : Record(i); },
       false},
  };
}

std::vector<RowsCase> TupleCases() {
  return {
      {"pairs", 2000,
       [](std::size_t i) { return "[" + std::to_string(i % 10) + ", " + std::to_string(i) + "]"; }, true},
      {"tuples of every kind and length", 500,
       [](std::size_t i) {
         std::string text = "[";
         for (std::size_t k = 0; k < i % 9; ++k) {
           text += (k == 0 ? "" : ", ") + Scalar(i + k * 5);
         }
         return text + "]";
       },
       true},
      {"empty arrays", 8, [](std::size_t /*i*/) { return std::string("[]"); }, true},
      {"tuples of 64 scalars", 20,
       [](std::size_t i) {
         std::string text = "[";
         for (std::size_t k = 0; k < 64; ++k) {
           text += (k == 0 ? "" : ",") + std::to_string(i + k);
         }
         return text + "]";
       },
       true},
      {"a tuple of 65 scalars", 20,
       [](std::size_t i) {
         std::string text = "[";
         for (std::size_t k = 0; k < (i == 19 ? 65U : 2U); ++k) {
           text += (k == 0 ? "" : ",") + std::to_string(k);
         }
         return text + "]";
       },
       false},
      {"tuples with a nested array", 700,
       [](std::size_t i) { return i == 699 ? std::string("[1, [2]]") : "[" + std::to_string(i) + ", 1]"; },
       false},
      {"tuples, then a record", 700,
       [](std::size_t i) { return i == 350 ? std::string(R"({"a": 1})") : "[" + std::to_string(i) + "]"; },
       false},
  };
}

// The records first, then the tuples: the tests below take the first of each by its place.
std::vector<RowsCase> RowsCases() {
  std::vector<RowsCase> cases = RecordCases();
  for (RowsCase& test : TupleCases()) {
    cases.push_back(std::move(test));
  }
  return cases;
}

void ExpectReadsAlike(const Json& ours, const Json& plain) {
  ASSERT_EQ(ours.type(), plain.type());
  ASSERT_EQ(ours.size(), plain.size());
  std::vector<Json> visited;
  ours.for_each_item([&visited](const Json& item) { visited.push_back(item); });
  ASSERT_EQ(visited.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& expected = plain[i];
    for (const Json& item : {visited[i], ours[i], ours.array_items()[i]}) {
      ASSERT_EQ(item.type(), expected.type());
      ASSERT_EQ(item.size(), expected.size());
      ASSERT_EQ(item, expected);
      ASSERT_FALSE(item < expected);
      ASSERT_FALSE(expected < item);
      ASSERT_EQ(item.dump(), expected.dump());
      ASSERT_EQ(item.object_items(), expected.object_items());
      ASSERT_EQ(item.array_items(), expected.array_items());
      for (std::size_t k = 0; k <= expected.size(); ++k) {
        ASSERT_EQ(item[k], expected[k]);
        ASSERT_EQ(item[k].is_integer(), expected[k].is_integer());
      }
      expected.for_each_member([&item](const std::string& key, const Json& value) {
        ASSERT_EQ(item[key], value);
        ASSERT_EQ(item[key].is_integer(), value.is_integer());
        ASSERT_EQ(item[key].string_value(), value.string_value());
      });
      ASSERT_TRUE(item["missing"].is_null());
    }
  }
  EXPECT_TRUE(ours[plain.size()].is_null());
}

// A parse packs an array of records of one set of keys or of tuples, and the packed array reads, prints,
// compares and copies as the same array of values on every reader; an array whose items stop fitting is
// held as values from there, read alike.
TEST(JsonPackedRowsTest, ReadsPrintsAndComparesAsThePlainArray) {
  for (const RowsCase& test : RowsCases()) {
    SCOPED_TRACE(test.name);
    const std::string text = ArrayText(test, kItemSeparator);
    const Json parsed = ParseOrFail(text);
    const Json plain = PlainCopy(ParseOrFail(text));
    ASSERT_EQ(HoldsItemsPacked(parsed), test.packed);
    ASSERT_FALSE(HoldsItemsPacked(plain));

    ExpectPrintsAlike(parsed, plain, "\n", 40);
    const std::string printed = plain.dump();

    EXPECT_TRUE(parsed == plain);
    EXPECT_TRUE(plain == parsed);
    EXPECT_FALSE(parsed < plain);
    EXPECT_FALSE(plain < parsed);
    EXPECT_EQ(parsed, ParseOrFail(text));

    // A shorter array comes first; one whose last item is greater (an array of a greater first item, or
    // after an object) after.
    Json::array shorter_items(plain.array_items().begin(), plain.array_items().end() - 1);
    Json::array greater_items = plain.array_items();
    greater_items.back() = Json(Json::array{Json(Json::array{})});
    for (const Json& before : {Json(shorter_items), ParseOrFail(Json(shorter_items).dump())}) {
      EXPECT_TRUE(before < parsed);
      EXPECT_FALSE(parsed < before);
      EXPECT_NE(parsed, before);
    }
    const Json greater(greater_items);
    EXPECT_EQ(parsed < greater, plain < greater);
    EXPECT_EQ(greater < parsed, greater < plain);
    EXPECT_NE(parsed, greater);

    ExpectReadsAlike(ParseOrFail(text), plain);
    ExpectReadsAlike(parsed.owning_copy(), plain);
    const Json copy = parsed;
    EXPECT_EQ(copy.dump(), printed);
    EXPECT_EQ(Json(Json::object{{"k", parsed}}).dump(), Json(Json::object{{"k", plain}}).dump());
  }
}

// Every literal read apart in pieces of a few bytes, as the long ones are, gives the same array.
TEST(JsonPackedRowsTest, LiteralsReadApartPackAsTheWholeText) {
  for (const RowsCase& test : RowsCases()) {
    SCOPED_TRACE(test.name);
    const std::string text = ArrayText(test, kItemSeparator);
    std::string error;
    const Json apart = internal::ParseJson(text, error, 0, 3);
    ASSERT_EQ(error, "");
    EXPECT_EQ(HoldsItemsPacked(apart), test.packed);
    EXPECT_EQ(apart.dump(), ParseOrFail(text).dump());
  }
}

// Records and tuples pack at any depth, beside the values that do not, and a repeated key of an object
// around them keeps the value given last, as it does anywhere.
TEST(JsonPackedRowsTest, PacksAtAnyDepthAndKeepsWhatTheParserKeeps) {
  const std::string records = ArrayText(RowsCases()[0], kItemSeparator);
  const std::string text =
      R"({"a": [)" + records + ", " + records + R"(], "b": {"c": )" + records +
      R"(}, "d": [[1, 2], [3, 4], [5, 6], [7, 8]], "d": [[9], [9], [9], [9]], "e": [[]]})";
  const Json parsed = ParseOrFail(text);
  EXPECT_TRUE(HoldsItemsPacked(parsed["a"][0]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["a"][1]));
  EXPECT_FALSE(HoldsItemsPacked(parsed["a"]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["b"]["c"]));
  EXPECT_TRUE(HoldsItemsPacked(parsed["d"]));
  EXPECT_FALSE(HoldsItemsPacked(parsed["e"]));
  EXPECT_EQ(parsed["d"].dump(), "[[9], [9], [9], [9]]");
  EXPECT_EQ(parsed["e"].dump(), "[[]]");
  EXPECT_EQ(parsed["b"]["c"][999]["id"].int_value(), 999);
  EXPECT_EQ(parsed["b"]["c"][998]["name"].string_value(), "n4");
  EXPECT_TRUE(parsed["b"]["c"][997]["ok"].is_bool());
  EXPECT_EQ(parsed.dump(), PlainCopy(parsed).dump());

  // A text that is not JSON inside a record fails the parse as it does anywhere.
  for (const std::string bad : {"[{\"a\": \"\xff\"}, {\"a\": 1}]", "[{\"a\": 1}, {\"a\": \"\\ud800\"}]",
                                "[[1, 2], [3, 4], [5, 6], [7, 8,]]", "[{\"a\": 1}, {\"a\" 1}]"}) {
    std::string error;
    EXPECT_TRUE(Json::parse(bad, error).is_null());
    EXPECT_NE(error, "") << bad;
  }
}

// An item read by index is kept as long as the array, the same for every reader, and the same one that
// array_items() holds once that has made them all.
TEST(JsonPackedRowsTest, ItemsReadByIndexAreKeptOnce) {
  const Json parsed = ParseOrFail(ArrayText(RowsCases()[0], kItemSeparator));
  ASSERT_TRUE(HoldsItemsPacked(parsed));
  const Json* first = &parsed[700];
  EXPECT_EQ(&parsed[700], first);
  EXPECT_EQ((*first)["id"].int_value(), 700);
  const Json::array& all = parsed.array_items();
  EXPECT_EQ(&parsed.array_items(), &all);
  EXPECT_EQ(&parsed[3], &all[3]);
  EXPECT_EQ(*first, all[700]);
}

// for_each_item and any_item walk a packed array one item at a time and leave nothing made with it, where
// operator[] and array_items() keep what they made; any_item ends at the first item its visitor takes, on
// every kind of array, and never visits a value that is not one.
TEST(JsonPackedRowsTest, WalksInPlaceKeepNoItemMadeAndAnyItemEndsAtTheOneTaken) {
  const Json parsed = ParseOrFail(ArrayText(RowsCases()[0], kItemSeparator));
  ASSERT_TRUE(HoldsItemsPacked(parsed));
  std::size_t visited = 0;
  parsed.for_each_item([&visited](const Json& /*item*/) { ++visited; });
  EXPECT_EQ(visited, parsed.size());
  const auto count_to = [](const Json& array, int id) {
    std::size_t seen = 0;
    const bool taken = array.any_item([&seen, id](const Json& item) {
      ++seen;
      return item["id"].int_value() == id;
    });
    return std::make_pair(taken, seen);
  };
  EXPECT_EQ(count_to(parsed, 7), std::make_pair(true, std::size_t{8}));
  EXPECT_EQ(count_to(parsed, -1), std::make_pair(false, parsed.size()));
  EXPECT_FALSE(KeepsPackedItemsMade(parsed));
  // The control: a read by index keeps its items.
  EXPECT_EQ(parsed[3]["id"].int_value(), 3);
  EXPECT_TRUE(KeepsPackedItemsMade(parsed));

  Json::array plain;
  for (int id = 0; id < 5; ++id) {
    plain.emplace_back(Json::object{{"id", id}});
  }
  EXPECT_EQ(count_to(Json(plain), 1), std::make_pair(true, std::size_t{2}));
  EXPECT_EQ(count_to(Json::lazy_array(5,
                                      [](std::size_t i) {
                                        return Json(Json::object{{"id", static_cast<int>(i)}});
                                      }),
                     4),
            std::make_pair(true, std::size_t{5}));
  for (const Json& other : {Json(), Json(7), Json("x"), Json(Json::object{{"id", 1}})}) {
    EXPECT_EQ(count_to(other, 1), std::make_pair(false, std::size_t{0})) << other.dump();
  }
}

// Threads that read one packed array at once, by index, all at once, in place and by printing, all see
// the same items.
TEST(JsonPackedRowsTest, ThreadsReadingOneArrayAtOnceSeeTheSameItems) {
  // The first record case and the first tuple case.
  for (const std::size_t shape : {std::size_t{0}, RecordCases().size()}) {
    const std::string text = ArrayText(RowsCases()[shape], kItemSeparator);
    const Json parsed = ParseOrFail(text);
    ASSERT_TRUE(HoldsItemsPacked(parsed));
    const std::string printed = parsed.dump();
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < 4; ++r) {
      readers.emplace_back([&parsed, &printed, &faults, r] {
        for (std::size_t i = r; i < parsed.size(); i += 3) {
          if (parsed[i].dump() != parsed.array_items()[i].dump()) {
            ++faults;
          }
        }
        std::size_t seen = 0;
        parsed.for_each_item([&seen](const Json& /*item*/) { ++seen; });
        if (seen != parsed.size() || parsed.dump() != printed || !(parsed == PlainCopy(parsed))) {
          ++faults;
        }
      });
    }
    for (std::thread& reader : readers) {
      reader.join();
    }
    EXPECT_EQ(faults.load(), 0);
  }
}

}  // namespace
}  // namespace qxagent
