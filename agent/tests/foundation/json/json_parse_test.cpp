#include "foundation/json/json.h"

#include "foundation/json/json_parse.h"

#include "foundation/json/json_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json_test_support.h"

namespace qxagent {
namespace {

std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += open;
  }
  text += inner;
  for (int i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

TEST(JsonParseTest, ReadsValidTextIntoTheMatchingValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string printed;
    Json::Type type;
    bool is_integer;
  };
  const std::vector<Case> cases = {
      {"white space around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", R"({"a": [1, 2]})", Json::Type::Object,
       false},
      {"integer", "42", "42", Json::Type::Number, true},
      {"negative zero integer", "-0", "0", Json::Type::Number, true},
      {"exponent is a double", "1e2", "100", Json::Type::Number, false},
      {"fraction", "2.5", "2.5", Json::Type::Number, false},
      {"int64 max", "9223372036854775807", "9223372036854775807", Json::Type::Number, true},
      {"int64 min", "-9223372036854775808", "-9223372036854775808", Json::Type::Number, true},
      {"uint64 above int64 becomes a double", "18446744073709551615", "1.8446744073709552e+19",
       Json::Type::Number, false},
      {"integer beyond 64 bits becomes a double", "123456789012345678901234567890", "1.2345678901234568e+29",
       Json::Type::Number, false},
      {"escaped BMP character", R"("\u00e9")", "\"é\"", Json::Type::String, false},
      {"escaped surrogate pair", R"("\ud83d\ude00")", "\"😀\"", Json::Type::String, false},
      {"escaped NUL", R"("a\u0000b")", R"("a\u0000b")", Json::Type::String, false},
      {"repeated key keeps the last value", R"({"a":1,"b":0,"a":2})", R"({"a": 2, "b": 0})",
       Json::Type::Object, false},
      {"null", "null", "null", Json::Type::Null, false},
      {"false", "false", "false", Json::Type::Bool, false},
      {"array of mixed values", R"([1,"x",null,true,{"k":[]}])", R"([1, "x", null, true, {"k": []}])",
       Json::Type::Array, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "left from an earlier call";
    const Json value = Json::parse(c.text, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(value.type(), c.type);
    EXPECT_EQ(value.is_integer(), c.is_integer);
    EXPECT_EQ(value.dump(), c.printed);
  }
}

// An object whose keys come in ascending byte order, as printed documents list them, is kept as one
// block of members in that order; any other falls back to a map from its first key out of order. Either
// reads, compares and prints as the same object, and a repeated key keeps the value given last.
TEST(JsonParseTest, KeepsAnObjectWhoseKeysAscendInOrderAndAnyOtherAsAMap) {
  struct Case {
    const char* name;
    std::string text;
    bool in_order;
    Json::object members;
  };
  const std::vector<Case> cases = {
      {"keys ascend",
       R"({"a": 1, "b": [2], "c": {"x": null}})",
       true,
       {{"a", 1}, {"b", Json::array{2}}, {"c", Json::object{{"x", nullptr}}}}},
      {"empty", "{}", true, {}},
      {"one key", R"({"k": "v"})", true, {{"k", "v"}}},
      {"bytes above ASCII order after it", R"({"a": 1, "é": 2})", true, {{"a", 1}, {"é", 2}}},
      {"a prefix orders first", R"({"ab": 1, "abc": 2})", true, {{"ab", 1}, {"abc", 2}}},
      {"first two swapped", R"({"b": 1, "a": 2, "c": 3})", false, {{"a", 2}, {"b", 1}, {"c", 3}}},
      {"last key out of order",
       R"({"a": 1, "b": 2, "c": 3, "bb": 4})",
       false,
       {{"a", 1}, {"b", 2}, {"bb", 4}, {"c", 3}}},
      {"byte order, not a signed char's", R"({"é": 1, "a": 2})", false, {{"a", 2}, {"é", 1}}},
      {"repeated key keeps the last value", R"({"a": 1, "b": 0, "a": 2})", false, {{"a", 2}, {"b", 0}}},
      {"repeated key at once", R"({"a": 1, "a": 2})", false, {{"a", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = ParseOrFail(c.text);
    const Json expected(c.members);
    EXPECT_EQ(KeepsMembersInKeyOrder(value), c.in_order);
    EXPECT_TRUE(value == expected);
    EXPECT_FALSE(value < expected || expected < value);
    EXPECT_EQ(value.dump(), expected.dump());
    EXPECT_EQ(value.object_items(), c.members);
    for (const auto& [key, member] : c.members) {
      EXPECT_EQ(value[key], member) << key;
    }
    EXPECT_TRUE(value["absent"].is_null());
  }

  // Nested objects are kept each by its own keys: here the outer one falls back and the inner ones stay
  // in order, also inside an array and after a long literal read apart.
  const std::string long_text(std::size_t{1} << 20, 'x');
  const Json nested = ParseOrFail(R"({"z": {"a": 1, "b": 2}, "a": [{"k": ")" + long_text + R"(", "l": 0}]})");
  EXPECT_FALSE(KeepsMembersInKeyOrder(nested));
  EXPECT_TRUE(KeepsMembersInKeyOrder(nested["z"]));
  EXPECT_TRUE(KeepsMembersInKeyOrder(nested["a"][0]));
  EXPECT_EQ(nested["a"][0]["k"].string_value(), long_text);
  EXPECT_EQ(nested["z"]["b"], Json(2));
}

TEST(JsonParseTest, GivesNullAndAnErrorTextForTextThatIsNotStrictJson) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty text", ""},
      {"only white space", "  \n"},
      {"trailing value", "1 2"},
      {"trailing garbage after an object", "{\"a\": 1} x"},
      {"trailing comma in an array", "[1,]"},
      {"trailing comma in an object", "{\"a\":1,}"},
      {"line comment", "// note\n1"},
      {"block comment", "/* note */ 1"},
      {"comment after the value", "[1] // note"},
      {"truncated array", "[1, 2"},
      {"truncated object", "{\"a\""},
      {"truncated string", "\"abc"},
      {"truncated literal", "tru"},
      {"invalid escape", R"("\x41")"},
      {"short unicode escape", R"("\u12")"},
      {"unpaired high surrogate escape", R"("\ud800")"},
      {"unpaired low surrogate escape", R"("\udc00")"},
      {"raw control character in a string", "\"a\tb\""},
      {"invalid UTF-8 in a string", "\"\xFF\""},
      {"single quotes", "'a'"},
      {"leading zero", "01"},
      {"bare fraction point", "1."},
      {"number beyond the double range", "1e400"},
      {"NaN literal", "NaN"},
      {"Infinity literal", "Infinity"},
      {"unquoted key", "{a: 1}"},
      {"nesting deeper than the limit", Nested(Json::kMaxDepth + 1, "[", "", "]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const Json value = Json::parse(c.text, error);
    EXPECT_TRUE(value.is_null());
    EXPECT_NE(error, "");
    // nlohmann's exception id is no use to the reader of a log line.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    EXPECT_TRUE(Json::parse(c.text).is_null());
  }
}

TEST(JsonParseTest, RefusesTextHoldingARawNulWhereverItStands) {
  // A NUL must not end the text early: what precedes it would otherwise be taken as the whole value.
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"only a NUL", "\0"s},
      {"NUL before the value", "\0{\"a\":1}"s},
      {"NUL between two objects", "{\"a\":1}\0{\"b\":2}"s},
      {"NUL before garbage", "[1]\0garbage"s},
      {"NUL at the end", "true\0"s},
      {"NUL after trailing white space", "[1] \n\0"s},
      {"NUL after leading white space", " \t\0 1"s},
      {"NUL between tokens", "{\"a\":\0 1}"s},
      {"raw NUL inside a string", "\"a\0b\""s},
      {"raw NUL inside a key", "{\"a\0\":1}"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_TRUE(Json::parse(c.text, error).is_null());
    EXPECT_NE(error, "");
    EXPECT_TRUE(Json::parse(c.text).is_null());
  }
  // Escaped, a NUL is an ordinary character of a string, also in a key.
  const Json escaped = ParseOrFail(R"({"a\u0000":"x\u0000y"})");
  ASSERT_EQ(escaped.object_items().size(), 1u);
  EXPECT_EQ(escaped.object_items().begin()->first, "a\0"s);
  EXPECT_EQ(escaped.object_items().begin()->second.string_value(), "x\0y"s);
}

TEST(JsonParseTest, NamesTheSyntaxFaultInTheErrorText) {
  std::string error;
  Json::parse("[1, 2", error);
  EXPECT_NE(error.find("unexpected end of input"), std::string::npos) << error;
  Json::parse("1 2", error);
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
}

TEST(JsonParseTest, LiteralsReadApartInPiecesGiveTheValueAndTheErrorOfTheWholeText) {
  // Every literal counts as long and is cut into pieces of a few bytes, so that the cuts fall next to
  // escapes, inside UTF-8 sequences and between the halves of surrogate pairs.
  const std::vector<std::string> texts = {
      R"({"a": "hello world", "b": ["x", "yy", ""], "c": {"k\"ey": "v\\al\n\/"}})",
      R"(["\ud83d\ude00 and \uD83D\uDE00", "\u00e9\u0041", "\\\\\"\""])",
      "[\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac\", 1, true, null, {\"\xc3\xa9\": \"\\u20ac\"}]",
      R"({"a": "1", "a": "2", "b": {"a": "3"}})",
      R"("a lone string")",
      R"({"n": 1.5, "s": "x", "e": [], "o": {}})",
      // Not JSON: each must give the error text of the whole text.
      R"("\ud83d")",
      R"("\ud83d x")",
      R"("\ude00")",
      R"("bad \x escape")",
      "\"raw\ttab\"",
      "\"bad \xff byte\"",
      "\"cut \xc3\"",
      "\"cut \xf0\x9f\x98\"",
      R"("unterminated)",
      R"("ends in a backslash\)",
      R"("short \u12" )",
      R"({"a": "b" "c"})",
      R"({"a": "b"} x)",
      R"(["a", "b",])",
      R"({"key without value"})",
  };
  const std::vector<std::pair<std::size_t, std::size_t>> bounds = {{0, 1}, {0, 2}, {0, 3},
                                                                   {1, 5}, {4, 1}, {6, 7}};
  for (const std::string& text : texts) {
    std::string expected_error;
    const Json expected = Json::parse(text, expected_error);
    for (const auto& [long_string, piece] : bounds) {
      SCOPED_TRACE(text + " read apart from " + std::to_string(long_string) + " bytes in pieces of " +
                   std::to_string(piece));
      std::string error = "stale";
      const Json value = internal::ParseJson(text, error, long_string, piece);
      EXPECT_EQ(value, expected);
      EXPECT_EQ(value.type(), expected.type());
      EXPECT_EQ(error, expected_error);
    }
  }
}

// The literals of a text found by a byte-by-byte state machine: what FindLongStrings must find, however
// it gets there.
std::vector<internal::LongString> LongLiteralsOneByOne(const std::string& text, std::size_t minimum) {
  std::vector<internal::LongString> found;
  bool inside = false;
  bool escaped = false;
  std::size_t begin = 0;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inside) {
      inside = c == '"';
      begin = i + 1;
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      if (i - begin >= minimum) {
        found.push_back({ordinal, begin, i});
      }
      ++ordinal;
      inside = false;
    }
  }
  return found;
}

TEST(JsonParseTest, FindsEveryLongLiteralWhateverItsEscapedQuotesAndBackslashes) {
  // Long literals made of escaped quotes and backslash runs (a quote after an even run ends its literal,
  // after an odd run it does not), short ones packed close, and texts that end inside a literal.
  std::vector<std::string> texts = {
      R"(["a", "bb", "ccc"])",
      R"(["""""""""""", "x"])",
      R"(["\\\\\\", "\"\"\"\"", "y"])",
      R"(["\"abcdefghijkl"])",
      R"(["abcdefghijk\"lmnop"])",
      R"({"key": "value", ""quoted key"": ["", "", ""]})",
      R"(["unterminated """""")",
      R"("ends in a backslash\)",
      "no literal at all",
      "",
  };
  std::mt19937 random(20261213);
  const std::string bytes = "\"\\\\ab";
  for (int i = 0; i < 2000; ++i) {
    std::string text(random() % 80, ' ');
    for (char& c : text) {
      c = bytes[random() % bytes.size()];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    for (const std::size_t minimum : {0, 1, 2, 3, 5, 8, 12, 20, 40}) {
      SCOPED_TRACE(text + " from " + std::to_string(minimum) + " bytes");
      const std::vector<internal::LongString> expected = LongLiteralsOneByOne(text, minimum);
      const std::vector<internal::LongString> found = internal::FindLongStrings(text, minimum);
      ASSERT_EQ(found.size(), expected.size());
      for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].ordinal, expected[k].ordinal);
        EXPECT_EQ(found[k].begin, expected[k].begin);
        EXPECT_EQ(found[k].end, expected[k].end);
      }
    }
  }
}

TEST(JsonParseTest, VisitsAnObjectMemberByMemberAndRefusesWhatParseRefusesOrIsNoObject) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, Json>> members;
    bool read;
  };
  const std::vector<Case> cases = {
      {R"({"b": [1, {"x": null}], "a": "v", "b": 2.5})",
       {{"b", Json(Json::array{1, Json(Json::object{{"x", Json()}})})}, {"a", "v"}, {"b", 2.5}},
       true},
      {"{}", {}, true},
      {R"({"k\u00e9": true})", {{"k\xc3\xa9", true}}, true},
      {R"([{"a": 1}])", {}, false},
      {R"("text")", {}, false},
      {"7", {}, false},
      {R"({"a": 1, "b": })", {{"a", 1}}, false},
      {R"({"a": 1} x)", {{"a", 1}}, false},
      {std::string("{\"a\": 1,\0 \"b\": 2}", 18), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, Json>> members;
    std::string error = "stale";
    const bool read = VisitJsonObjectMembers(
        c.text, [&members](const std::string& key, const Json& value) { members.emplace_back(key, value); },
        error);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(members, c.members);
    std::string parse_error;
    const Json parsed = Json::parse(c.text, parse_error);
    if (read) {
      EXPECT_EQ(error, "");
    } else if (parsed.is_null() && !parse_error.empty()) {
      EXPECT_EQ(error, parse_error);
    } else {
      EXPECT_EQ(error, "the value is not an object");
    }
  }

  // What the visitor raises comes out as it is, after the members before it.
  std::vector<std::string> keys;
  std::string error;
  EXPECT_THROW(VisitJsonObjectMembers(R"({"a": 1, "b": 2, "c": 3})",
                                      [&keys](const std::string& key, const Json&) {
                                        keys.push_back(key);
                                        if (key == "b") {
                                          throw std::runtime_error("visitor");
                                        }
                                      },
                                      error),
               std::runtime_error);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonParseTest, ReadsALongLiteralOfEscapesAndCharactersWhole) {
  // Well past the length from which literals are read apart, with escapes and multi-byte characters
  // on both sides of every piece's end.
  std::string literal;
  std::string decoded;
  while (literal.size() < 5 * internal::kLongStringPieceBytes) {
    literal += R"(ab\"\\\n\u00e9\ud83d\ude00)"
               "\xc3\xa9";
    decoded += "ab\"\\\n\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9";
  }
  std::string error;
  const Json value = Json::parse("{\"" + literal + "\": [\"" + literal + "\", \"short\"]}", error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(value.object_items().size(), 1U);
  EXPECT_EQ(value.object_items().begin()->first, decoded);
  EXPECT_EQ(value[decoded][0].string_value(), decoded);
  EXPECT_EQ(value[decoded][1], Json("short"));
}

TEST(JsonParseTest, AcceptsNestingUpToTheLimitAndRefusesOneLevelMore) {
  struct Case {
    const char* name;
    std::function<std::string(int depth)> nest;
  };
  const std::vector<Case> cases = {
      {"arrays", [](int depth) { return Nested(depth, "[", "1", "]"); }},
      {"objects", [](int depth) { return Nested(depth, "{\"k\":", "1", "}"); }},
      {"arrays and objects",
       [](int depth) {
         std::string open;
         std::string close;
         for (int i = 0; i < depth; ++i) {
           open += i % 2 == 0 ? "[" : "{\"k\":";
           close.insert(0, i % 2 == 0 ? "]" : "}");
         }
         return open + "null" + close;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const Json at_limit = Json::parse(c.nest(Json::kMaxDepth), error);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(at_limit.is_null());
    // What we print at the limit, we read back.
    EXPECT_EQ(ParseOrFail(at_limit.dump()), at_limit);

    EXPECT_TRUE(Json::parse(c.nest(Json::kMaxDepth + 1), error).is_null());
    EXPECT_NE(error.find("depth"), std::string::npos) << error;
  }
}

// Past its first thousand values a parse shares the short texts and integers that repeat. Values of every
// kind near one another in the slots (texts that differ in one byte or in length, integers one apart,
// 0 and "0", 1 and true, integers beside doubles and at the edges of their range), many more than the
// slots, each repeated and interleaved, read back as written, item by item.
TEST(JsonParseTest, RepeatedShortTextsAndIntegersReadBackAsWritten) {
  std::mt19937 random(20261214);
  const std::vector<Json> pool = {Json(""),
                                  Json("0"),
                                  Json("a"),
                                  Json("ab"),
                                  Json("ba"),
                                  Json("abc"),
                                  Json(0),
                                  Json(1),
                                  Json(-1),
                                  Json(1024),
                                  Json(1023),
                                  Json(true),
                                  Json(1.5),
                                  Json(false),
                                  Json(nullptr),
                                  Json(9223372036854775807LL),
                                  Json(-9223372036854775807LL - 1),
                                  Json(18446744073709551615ULL),
                                  Json(std::string(15, 'x')),
                                  Json(std::string(16, 'x')),
                                  Json(std::string("n\0l", 3))};
  Json::array expected;
  for (int i = 0; i < 30000; ++i) {
    switch (random() % 4) {
      case 0:
        expected.push_back(pool[random() % pool.size()]);
        break;
      case 1:
        expected.emplace_back("t" + std::to_string(random() % 9000));
        break;
      case 2:
        expected.emplace_back(static_cast<long long>(random() % 20000) - 10000);
        break;
      default:
        expected.emplace_back(static_cast<long long>(random()) << 20);
        break;
    }
  }
  const Json parsed = ParseOrFail(Json(expected).dump());
  ASSERT_EQ(parsed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(parsed[i].type(), expected[i].type());
    ASSERT_EQ(parsed[i].is_integer(), expected[i].is_integer());
    ASSERT_EQ(parsed[i], expected[i]);
    ASSERT_EQ(parsed[i].dump(), expected[i].dump());
  }
}

// A long run of texts that never repeat makes the parse stop sharing texts for a while; texts that
// repeat afterwards are shared again, and every text reads back as written whichever way it was made.
TEST(JsonParseTest, TextsRepeatedAfterALongRunOfDistinctOnesAreSharedAgain) {
  constexpr std::size_t kDistinct = 6000;
  constexpr std::size_t kRepeated = 76000;
  // A null first, so that the texts are values of their own and not packed.
  Json::array expected = {Json()};
  for (std::size_t i = 0; i < kDistinct; ++i) {
    expected.emplace_back("d" + std::to_string(i));
  }
  for (std::size_t i = 0; i < kRepeated; ++i) {
    expected.emplace_back(i % 3 == 0 ? "on" : (i % 3 == 1 ? "off" : "d" + std::to_string(i % 7)));
  }
  const Json parsed = ParseOrFail(Json(expected).dump());
  EXPECT_EQ(parsed, Json(expected));
  // The last "on" and "off" and the ones three before them.
  const std::size_t on = 1 + kDistinct + kRepeated - 4;
  ASSERT_EQ(parsed[on].string_value(), "on");
  ASSERT_EQ(parsed[on + 1].string_value(), "off");
  EXPECT_EQ(&parsed[on].string_value(), &parsed[on - 3].string_value());
  EXPECT_EQ(&parsed[on + 1].string_value(), &parsed[on - 2].string_value());
}

}  // namespace
}  // namespace qxagent
