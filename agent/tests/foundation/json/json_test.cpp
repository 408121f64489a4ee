#include "foundation/json/json.h"

#include "foundation/json/json_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace qxagent {
namespace {

// ---- Python's json module as an independent oracle ----

// Runs `script` with python3 on `input` (given to the script as its first argument, a file) and returns
// the lines it prints. Every line the scripts below print is one JSON text, which holds no raw line end.
std::vector<std::string> RunPython(const std::string& script, const std::string& input) {
  const qxtest::TempDir dir;
  const auto script_path = dir.Write("oracle.py", script);
  const auto input_path = dir.Write("input.txt", input);
  const std::string command = "python3 '" + script_path.string() + "' '" + input_path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start python3";
    return {};
  }
  std::string output;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, count);
  }
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "python3 failed on its input";
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Python prints U+2028 and U+2029 as they are; our printer escapes them, as json11 did.
constexpr const char* kPythonEscapeLineSeparators =
    "def escape_separators(text):\n"
    "    return text.replace('\\u2028', '\\\\u2028').replace('\\u2029', '\\\\u2029')\n";

// One JSON document per input line; prints each as json11 would (sorted keys, ", " and ": ").
const std::string kPythonDumpDocuments =
    std::string("import json, sys\n") + kPythonEscapeLineSeparators +
    "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
    "for line in text.split('\\n'):\n"
    "    if not line: continue\n"
    "    value = json.loads(line)\n"
    "    out = json.dumps(value, sort_keys=True, separators=(', ', ': '),\n"
    "                     ensure_ascii=False)\n"
    "    sys.stdout.buffer.write((escape_separators(out) + '\\n').encode())\n";

// One hex-encoded byte string per input line; prints it as a JSON string after Python's own decoding
// with U+FFFD for every maximal ill-formed part.
const std::string kPythonDumpBytes =
    std::string("import json, sys\n") + kPythonEscapeLineSeparators +
    "for line in open(sys.argv[1]).read().split('\\n'):\n"
    "    if line == '.': line = ''\n"
    "    elif not line: continue\n"
    "    text = bytes.fromhex(line).decode('utf-8', errors='replace')\n"
    "    out = json.dumps(text, ensure_ascii=False)\n"
    "    sys.stdout.buffer.write((escape_separators(out) + '\\n').encode())\n";

std::string ToHex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return hex.empty() ? "." : hex;
}

Json ParseOrFail(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, error);
  EXPECT_EQ(error, "") << "text: " << text;
  return value;
}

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

// ---- Printing ----

TEST(JsonPrintTest, PrintsIntegerAndStringDocumentsAsPythonDoesWithJson11Layout) {
  const std::vector<std::string> documents = {
      R"(null)",
      R"(true)",
      R"([false, null, true])",
      R"({})",
      R"([])",
      R"({"a":{},"b":[],"c":[{}],"d":[[]]})",
      R"({"b":[1,2],"a":1})",
      R"([0, -0, 1, -1, 2147483647, 2147483648, -2147483649])",
      R"([9223372036854775807, -9223372036854775808])",
      R"({"z":1,"a":{"y":[1,{"c":3,"b":2}],"x":"s"},"m":[[[]]]})",
      R"({"é":1,"z":2,"A":3,"ä":4,"😀":5,"":6,"a\u0000":7,"a":8})",
      R"(["tab\there","nl\nx","cr\rx","bs\bx","ff\fx","quote\"x","back\\x","slash\/x"])",
      R"(["\u0001\u0002\u001f","\u007f","\u0000 nul"])",
      R"(["\u00e9\u4e2d\ud83d\ude00","é中😀","ascii"])",
      R"(["line\u2028sep","para\u2029sep","raw  and  "])",
      R"({"dup":1,"dup":2})",
      R"(  {  "spaced"  :  [ 1 ,  2 ]  }  )",
      R"("just a string")",
      R"(-42)",
      R"([[[[[[[[[[["deep"]]]]]]]]]]])",
  };
  std::string input;
  for (const auto& document : documents) {
    input += document + "\n";
  }
  const std::vector<std::string> expected = RunPython(kPythonDumpDocuments, input);
  ASSERT_EQ(expected.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    EXPECT_EQ(ParseOrFail(documents[i]).dump(), expected[i]);
  }
}

TEST(JsonPrintTest, PrintsBuiltValuesInTheWireLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"object of members", Json::object{{"b", Json::array{1, 2}}, {"a", 1}}, R"({"a": 1, "b": [1, 2]})"},
      {"empty object", Json::object{}, "{}"},
      {"empty array", Json::array{}, "[]"},
      {"null", Json(), "null"},
      {"nullptr", Json(nullptr), "null"},
      {"booleans", Json::array{true, false}, "[true, false]"},
      {"int64 limits",
       Json::array{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
       "[9223372036854775807, -9223372036854775808]"},
      {"unsigned above int64 becomes a double", Json(std::numeric_limits<unsigned long long>::max()),
       "1.8446744073709552e+19"},
      {"unsigned within int64 stays an integer", Json(4000000000u), "4000000000"},
      {"whole double", Json(1.0), "1"},
      {"fraction with 17 digits", Json(0.1), "0.10000000000000001"},
      {"large double", Json(1e300), "1.0000000000000001e+300"},
      {"negative zero", Json(-0.0), "-0"},
      {"non-finite numbers", Json::array{nan, inf, -inf}, "[null, null, null]"},
      {"string from char pointer", Json("x\"y"), R"("x\"y")"},
      {"null char pointer is empty", Json(static_cast<const char*>(nullptr)), R"("")"},
      {"control characters", Json(std::string("\x01\x1f\x7f\b\f\n\r\t\\", 9)),
       "\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\\\\\""},
      {"nul byte", Json(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"line and paragraph separators", Json("\u2028|\u2029"), R"("\u2028|\u2029")"},
      {"valid multibyte text unchanged", Json("é中😀"), "\"é中😀\""},
      {"escaped key", Json::object{{"k\n", "v"}}, R"({"k\n": "v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.dump(), c.expected);
    std::string appended = "prefix:";
    c.value.dump(appended);
    EXPECT_EQ(appended, "prefix:" + c.expected);
  }
}

std::string Printf17g(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.17g", value);
  return buffer;
}

TEST(JsonPrintTest, PrintsDoublesAsPrintf17gAndReadsThemBackExactly) {
  std::vector<double> values = {0.5,
                                -2.5,
                                1e-7,
                                5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                1e21,
                                1e-300,
                                3.0,
                                1e15,
                                123456789012345678.0,
                                9007199254740993.0,
                                0.3,
                                -1e-5,
                                1.5e300,
                                2e-310,
                                100.0};
  std::mt19937_64 random(20240611);
  while (values.size() < 2000) {
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    if (std::isfinite(value)) {
      values.push_back(value);
    }
  }
  for (const double value : values) {
    SCOPED_TRACE(Printf17g(value));
    const std::string text = Json(value).dump();
    EXPECT_EQ(text, Printf17g(value));
    const Json back = ParseOrFail(text);
    EXPECT_EQ(back, Json(value));
    EXPECT_EQ(back.number_value(), value);
  }
}

TEST(JsonPrintTest, PrintsEachIllFormedUtf8PartAsOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected_text;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + fffd + fffd + "b"},
      {"overlong two-byte form of NUL", "\xC0\x80", fffd + fffd},
      {"overlong two-byte form of 'A'", "\xC1\x81", fffd + fffd},
      {"overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"UTF-8 encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated three-byte sequence before ASCII", "\xE2\x82z", fffd + "z"},
      {"truncated four-byte sequence at the end", "x\xF0\x9F\x98", "x" + fffd},
      {"lead byte followed by a lead byte", "\xC3\xC3\xA9", fffd + "é"},
      {"bytes F5 to FF", "\xF5\xF8\xFE\xFF", fffd + fffd + fffd + fffd},
      {"valid neighbours kept", "\xE2\x82\xAC\x80\xF0\x9F\x98\x80", "€" + fffd + "😀"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone lead byte in a key", "\xE4", fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printed = Json(c.bytes).dump();
    EXPECT_EQ(printed, "\"" + c.expected_text + "\"");
    EXPECT_EQ(ParseOrFail(printed).string_value(), c.expected_text);
    EXPECT_EQ(Json(Json::object{{c.bytes, 1}}).dump(), "{\"" + c.expected_text + "\": 1}");
  }
}

TEST(JsonPrintTest, PrintsArbitraryBytesAsPythonDecodesThemWithReplacement) {
  // Random byte strings biased towards the bytes that make UTF-8 go wrong, plus the named cases.
  const std::vector<unsigned char> interesting = {0x00, 0x01, 0x1F, 0x22, 0x5C, 0x41, 0x7F, 0x80, 0x8F,
                                                  0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2,
                                                  0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(7);
  std::vector<std::string> strings = {"", "plain", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80"};
  while (strings.size() < 1500) {
    std::string bytes;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      const bool pick_interesting = random() % 4 != 0;
      bytes +=
          static_cast<char>(pick_interesting ? interesting[random() % interesting.size()] : random() % 256);
    }
    strings.push_back(bytes);
  }
  std::string input;
  for (const auto& bytes : strings) {
    input += ToHex(bytes) + "\n";
  }
  const std::vector<std::string> expected = RunPython(kPythonDumpBytes, input);
  ASSERT_EQ(expected.size(), strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE("bytes " + ToHex(strings[i]));
    const std::string printed = Json(strings[i]).dump();
    EXPECT_EQ(printed, expected[i]);
    // What we print, we read back, and it prints the same again.
    EXPECT_EQ(ParseOrFail(printed).dump(), printed);
  }
}

// ---- Parsing ----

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

// ---- Lenient reading ----

TEST(JsonReadTest, ReadsMissingAndMistypedValuesAsNeutralValues) {
  const Json document =
      ParseOrFail(R"({"n": 7, "d": 2.75, "s": "12", "b": true, "a": [1, "x"], "o": {"k": "v"}, "z": null})");
  struct Case {
    const char* name;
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
    EXPECT_EQ(c.value.int64_value(), c.int_value);
    EXPECT_EQ(c.value.number_value(), c.number_value);
    EXPECT_EQ(c.value.bool_value(), c.bool_value);
    EXPECT_EQ(c.value.array_items().size(), c.array_size);
    EXPECT_EQ(c.value.object_items().size(), c.object_size);
  }
  // Reading never inserted anything.
  EXPECT_EQ(document.object_items().size(), 7u);
  EXPECT_EQ(document["a"].array_items().size(), 2u);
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
    EXPECT_EQ(c.value.int_value(), c.int_value);
    EXPECT_EQ(c.value.int64_value(), c.int64_value);
  }
}

TEST(JsonReadTest, KeepsConstructedTypesApart) {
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
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    if (c.equal) {
      EXPECT_FALSE(c.a < c.b);
      EXPECT_FALSE(c.b < c.a);
    }
  }
  const Json shared_nan(nan);
  const Json copy = shared_nan;
  EXPECT_NE(copy, shared_nan);
}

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
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE(ordered[i].dump() + " vs " + ordered[j].dump());
      EXPECT_EQ(ordered[i] < ordered[j], i < j);
    }
  }
  const std::set<Json> set = {Json(1), Json(1.0), Json("1"), Json(2)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(JsonCopyTest, CopiesShareTheirContents) {
  const Json original = Json::object{{"list", Json::array{"a long enough text to live on the heap"}}};
  const Json copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.object_items(), &original.object_items());
  const Json item = copy["list"][0];
  EXPECT_EQ(&item.string_value(), &original["list"][0].string_value());

  // The shared neutral values are the same objects for every reader.
  EXPECT_EQ(&Json()["x"], &Json(1)[5]);
  EXPECT_EQ(&Json().string_value(), &Json(2).string_value());
  EXPECT_EQ(&Json().array_items(), &Json("s").array_items());
  EXPECT_EQ(&Json().object_items(), &Json(Json::array{}).object_items());

  // A moved-from source does not change what its copies hold.
  Json source = Json::array{1, 2, 3};
  const Json kept = source;
  const Json moved = std::move(source);
  EXPECT_EQ(kept.dump(), "[1, 2, 3]");
  EXPECT_EQ(moved, kept);
}

// The two shapes of a query table that the agent sends, large enough that the printer grows its text
// many times, with cells of every kind: each printed byte for byte as Python prints the same document.
TEST(JsonPrintTest, PrintsLargeTablesOfBothShapesInTheWireLayout) {
  const std::vector<Json> cells = {Json("plain"),
                                   Json("tab\there \"quoted\" back\\slash"),
                                   Json("é中😀"),
                                   Json("line\u2028sep"),
                                   Json(std::string("nul\0byte", 9)),
                                   Json(),
                                   Json(true),
                                   Json(-1234567890123LL),
                                   Json(""),
                                   Json(std::string(300, 'x'))};
  constexpr int kRows = 2000;
  constexpr int kColumns = 8;
  Json::object columnNames;
  Json::array columnList;
  Json::object objectRows;
  Json::array arrayRows;
  for (int c = 0; c < kColumns; ++c) {
    columnNames["Column " + std::to_string(c)] = std::to_string(c);
    columnList.emplace_back("Column " + std::to_string(c));
  }
  for (int r = 0; r < kRows; ++r) {
    Json::object row;
    Json::array list;
    for (int c = 0; c < kColumns; ++c) {
      const Json& cell = cells[static_cast<std::size_t>(r * 3 + c) % cells.size()];
      row[std::to_string(c)] = cell;
      list.push_back(cell);
    }
    objectRows["row-" + std::to_string(r)] = Json(std::move(row));
    arrayRows.emplace_back(std::move(list));
  }
  const auto message = [](const Json& names, const Json& rows) {
    return Json(Json::object{{"message_type", "COMMAND_OUTPUT"},
                             {"column_names", names},
                             {"command_output", rows},
                             {"packet_index", "0"},
                             {"total_packet_count", 1}});
  };
  const std::vector<Json> tables = {message(Json(std::move(columnNames)), Json(std::move(objectRows))),
                                    message(Json(std::move(columnList)), Json(std::move(arrayRows)))};
  std::string input;
  for (const Json& table : tables) {
    input += table.dump() + "\n";
  }
  const std::vector<std::string> expected = RunPython(kPythonDumpDocuments, input);
  ASSERT_EQ(expected.size(), tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "object shape" : "array shape");
    const std::string printed = tables[i].dump();
    EXPECT_EQ(printed.size(), expected[i].size());
    EXPECT_TRUE(printed == expected[i]);
    std::string appended = "held before: ";
    tables[i].dump(appended);
    EXPECT_TRUE(appended == "held before: " + expected[i]);
    EXPECT_EQ(ParseOrFail(printed), tables[i]);
  }
}

TEST(JsonPrintTest, EscapesThatOutgrowThePrintersEstimateArePrintedWhole) {
  // A text of control characters prints six times as long as it is, around runs of plain text, after
  // what `out` already held: the printer must grow its room by what each piece needs, not by the text's
  // own length.
  std::string controls(100000, '\x01');
  controls[50000] = 'm';
  const Json value(Json::array{Json("plain"), Json(controls), Json(Json::object{{"k\n", "v\x7f"}})});
  std::string out = "held: ";
  value.dump(out);
  std::string expected = "held: [\"plain\", \"";
  for (std::size_t i = 0; i < controls.size(); ++i) {
    expected += i == 50000 ? std::string("m") : std::string("\\u0001");
  }
  expected += "\", {\"k\\n\": \"v\x7f\"}]";
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
  EXPECT_EQ(ParseOrFail(out.substr(6)), value);
}

// ---- Objects built from members in key order ----

// The object Json(object) makes from `members` inserted in order: the reference from_sorted must match.
Json::object MapOfMembers(const Json::member_list& members) {
  Json::object map;
  for (const auto& [key, value] : members) {
    map.insert_or_assign(key, value);
  }
  return map;
}

// Every key of `members`, and keys just below, just above and between them, before the first and after
// the last: the places where a search over members in key order goes wrong.
std::vector<std::string> KeysAroundMembers(const Json::member_list& members) {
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

TEST(JsonPrintTest, PrefixIsTheStartOfThePrintedTextAndItsSizeThatOfTheWholeText) {
  JsonTableBuilder builder;
  const std::string keys[] = {"a", "b"};
  std::vector<Json> cells = {builder.Text("table text \"quoted\" \xc3\xa9"), Json(7)};
  const Json table_row = builder.Object(builder.Keys(keys), cells);
  const std::vector<std::pair<const char*, Json>> values = {
      {"null", Json()},
      {"number", Json(-12.5)},
      {"escapes, replacements and separators",
       Json(std::string("tab\t \"q\" \\ \x01 bad \xc3\x28 sep \xe2\x80\xa8 \xe4\xb8\xad end"))},
      {"nested", Json::parse(R"({"message_type": "X", "list": [1, true, null, {"k": "v"}], "n": 1e300})")},
      {"sorted object", Json::from_sorted({{"a", Json("one")}, {"b", Json(Json::array{1, 2})}})},
      {"table row", Json(Json::array{table_row, Json("after")})},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    const std::string whole = value.dump();
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, whole.size() - 1, whole.size(), whole.size() + 5}) {
      SCOPED_TRACE(limit);
      std::string out = "held before: ";
      EXPECT_EQ(value.dump_prefix(out, limit), whole.size());
      EXPECT_EQ(out, "held before: " + whole.substr(0, limit));
    }
  }

  // A large value is counted to its end while only the asked bytes are kept.
  const Json large(Json::object{{"data", std::string(std::size_t{8} << 20, '\n')}});
  std::string out;
  EXPECT_EQ(large.dump_prefix(out, 12), large.dump().size());
  EXPECT_EQ(out, R"({"data": "\n)");
}

TEST(JsonPrintTest, PiecesHandedToASinkJoinToThePrintedTextAndStayWithinTheirBound) {
  constexpr std::size_t kPieceBound = std::size_t{64} * 1024;
  // Escapes of six bytes straddle the pieces' ends at every offset; a string longer than a piece is
  // split across several.
  std::string controls(3 * kPieceBound + 5, '\x01');
  controls[kPieceBound] = 'm';
  const std::vector<std::pair<const char*, Json>> values = {
      {"null", Json()},
      {"small object", Json::parse(R"({"message_type": "X", "list": [1, true, null, {"k": "v\n"}]})")},
      {"controls", Json(Json::array{Json("plain"), Json(controls)})},
      {"long plain string", Json(Json::object{{"data", std::string(std::size_t{1} << 20, 'x')}})},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    std::string joined;
    std::size_t pieces = 0;
    value.dump([&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), kPieceBound);
      joined += piece;
      ++pieces;
    });
    EXPECT_TRUE(joined == value.dump());
    EXPECT_EQ(pieces, (joined.size() + kPieceBound - 1) / kPieceBound);
  }
}

TEST(JsonSortedTest, ReadsAsTheObjectBuiltFromTheSameMembersInOrder) {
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
    const Json::object map = MapOfMembers(c.members);
    const Json expected(map);
    Json::member_list members = c.members;
    const Json sorted = Json::from_sorted(std::move(members));

    EXPECT_TRUE(sorted.is_object());
    EXPECT_TRUE(sorted == expected);
    EXPECT_TRUE(expected == sorted);
    EXPECT_FALSE(sorted != expected);
    EXPECT_FALSE(expected != sorted);
    EXPECT_FALSE(sorted < expected);
    EXPECT_FALSE(expected < sorted);
    EXPECT_EQ(sorted.dump(), expected.dump());
    std::string appended = "held: ";
    sorted.dump(appended);
    EXPECT_EQ(appended, "held: " + expected.dump());
    EXPECT_EQ(ParseOrFail(sorted.dump()), sorted);
    EXPECT_EQ(sorted.size(), map.size());

    for (const std::string& key : KeysAroundMembers(c.members)) {
      SCOPED_TRACE("key " + ToHex(key));
      EXPECT_EQ(sorted[key], expected[key]);
      EXPECT_EQ(sorted[key].dump(), expected[key].dump());
      if (!map.contains(key)) {
        EXPECT_EQ(&sorted[key], &Json()["missing"]);
      }
    }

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
        EXPECT_EQ(b<a, c.order> 0);
      }
    }
  }

  // Between types, an object of either kind orders as an object.
  const Json empty_sorted = Json::from_sorted({});
  EXPECT_EQ(empty_sorted, Json(Json::object{}));
  EXPECT_NE(empty_sorted, Json(Json::array{}));
  EXPECT_NE(empty_sorted, Json());
  EXPECT_TRUE(Json(Json::array{1}) < empty_sorted);
  EXPECT_FALSE(empty_sorted < Json(Json::array{1}));
  EXPECT_TRUE(Json() < empty_sorted);
}

TEST(JsonSortedTest, NestsInArraysAndObjectsAsTheMapBuiltObjectDoes) {
  const Json inner_sorted = Json::from_sorted({{"x", 1}, {"y", Json::array{true, "s"}}});
  const Json inner_map = Json::object{{"y", Json::array{true, "s"}}, {"x", 1}};
  const std::string inner_text = R"({"x": 1, "y": [true, "s"]})";
  struct Case {
    const char* name;
    Json with_sorted;
    Json with_map;
    std::string printed;
  };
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
    const std::set<Json> set = {c.with_sorted, c.with_map};
    EXPECT_EQ(set.size(), 1u);
  }
  // Reads go through the sorted object inside a map object.
  const Json outer = Json::object{{"in", inner_sorted}};
  EXPECT_EQ(outer["in"]["y"][1], Json("s"));
  EXPECT_TRUE(outer["in"]["z"].is_null());
  // A sorted object whose inner value differs in one place is not equal.
  EXPECT_NE(Json(Json::array{inner_sorted}),
            Json(Json::array{Json::object{{"x", 1}, {"y", Json::array{true}}}}));
}

TEST(JsonSortedTest, HandsEveryThreadTheSameMapOfItsMembers) {
  Json::member_list members;
  for (int i = 0; i < 500; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "row-%04d", i);
    members.emplace_back(key, Json::array{i, "cell"});
  }
  const Json::object expected = MapOfMembers(members);
  const Json shared = Json::from_sorted(std::move(members));
  const std::string printed = Json(expected).dump();

  // Half the threads ask for the map at once while the others read the members in place.
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const Json::object*> maps(kThreads, nullptr);
  // int, not bool: std::vector<bool> packs its items, so writing neighbours from two threads would race.
  std::vector<int> contents_match(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      if (t % 2 == 0) {
        const Json::object& items = shared.object_items();
        maps[t] = &items;
        contents_match[t] = items == expected && &shared.object_items() == &items;
      } else {
        contents_match[t] = shared.dump() == printed && shared["row-0123"][0] == Json(123) &&
                            shared.size() == expected.size() && shared == Json(expected);
        maps[t] = &shared.object_items();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_TRUE(contents_match[t]);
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
  EXPECT_EQ(&copy["list"], &original["list"]);
  EXPECT_EQ(&copy["list"][0].string_value(), &original["list"][0].string_value());
  EXPECT_EQ(&copy.object_items(), &original.object_items());
  // The map shares its values with the members it was made from.
  EXPECT_EQ(&original.object_items().at("list").array_items(), &original["list"].array_items());

  // A moved-from source does not change what its copies hold.
  Json source = Json::from_sorted({{"a", 1}, {"b", Json::array{2}}});
  const Json kept = source;
  const Json moved = std::move(source);
  EXPECT_EQ(kept.dump(), R"({"a": 1, "b": [2]})");
  EXPECT_EQ(moved, kept);
  EXPECT_EQ(&moved["b"], &kept["b"]);
}

// ---- Tables built in a JsonTableBuilder's blocks of memory ----

// Ordinary values when `builder` is null, the builder's own otherwise: the same table of cells can be
// made both ways and the two compared.
class CellMaker {
 public:
  explicit CellMaker(JsonTableBuilder* builder) : builder_(builder) {}

  Json Text(const std::string& text) const { return builder_ != nullptr ? builder_->Text(text) : Json(text); }

  Json Row(const std::vector<std::string>& keys, std::vector<Json> values) const {
    if (builder_ != nullptr) {
      return builder_->Object(builder_->Keys(keys), values);
    }
    Json::object map;
    for (std::size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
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
  return {
      row % 10 < 7 ? "amd64" : "arm64",
      "pkg-" + std::to_string(row),
      "/usr/lib/quorvex/packages/" + std::to_string(row * 7919) + "/a \"quoted\"\tname\xe2\x80\xa8",
      row % 5 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(row * 1000)),
  };
}

std::string ScriptTableRowKey(int row) {
  char key[16];
  std::snprintf(key, sizeof(key), "row-%04d", row);
  return key;
}

// The table as the script output parser builds it: one builder, one list of keys for all rows, a cell
// equal to the one above it shared with that row, the rows in a sorted object.
Json BuildScriptTable(JsonTableBuilder& builder, int rows) {
  const JsonTableBuilder::RowKeys keys = builder.Keys(kScriptTableColumns);
  Json::member_list output;
  std::vector<Json> cells(kScriptTableColumns.size());
  std::vector<std::optional<std::string>> previous(kScriptTableColumns.size());
  for (int row = 0; row < rows; ++row) {
    const std::vector<std::optional<std::string>> texts = ScriptTableRowTexts(row);
    for (std::size_t cell = 0; cell < texts.size(); ++cell) {
      if (!texts[cell]) {
        cells[cell] = Json();
      } else if (previous[cell] == texts[cell]) {
        cells[cell] = output.back().second[kScriptTableColumns[cell]];
      } else {
        cells[cell] = builder.Text(*texts[cell]);
      }
      previous[cell] = texts[cell];
    }
    output.emplace_back(ScriptTableRowKey(row), builder.Object(keys, cells));
  }
  return Json::from_sorted(std::move(output));
}

// The same table of ordinary values in map objects.
Json OrdinaryScriptTable(int rows) {
  Json::object table;
  for (int row = 0; row < rows; ++row) {
    const std::vector<std::optional<std::string>> texts = ScriptTableRowTexts(row);
    Json::object members;
    for (std::size_t cell = 0; cell < texts.size(); ++cell) {
      members[kScriptTableColumns[cell]] = texts[cell] ? Json(*texts[cell]) : Json();
    }
    table[ScriptTableRowKey(row)] = Json(std::move(members));
  }
  return Json(std::move(table));
}

// -1, 0 or 1 as `a` is below, equal to or above `b`.
template <typename T>
int ThreeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Every reader of `made` against `expected`, which is `made` built the ordinary way.
void ExpectReadsAsOrdinaryValue(const Json& made, const Json& expected) {
  EXPECT_EQ(made.type(), expected.type());
  EXPECT_EQ(made.is_string(), expected.is_string());
  EXPECT_EQ(made.is_object(), expected.is_object());
  EXPECT_EQ(made.string_value(), expected.string_value());
  EXPECT_EQ(made.size(), expected.size());
  EXPECT_TRUE(made.array_items().empty());
  EXPECT_TRUE(made[0].is_null());
  EXPECT_EQ(made.dump(), expected.dump());
  std::string appended = "held: ";
  made.dump(appended);
  EXPECT_EQ(appended, "held: " + expected.dump());
  EXPECT_TRUE(made == expected);
  EXPECT_TRUE(expected == made);
  EXPECT_FALSE(made != expected);
  EXPECT_FALSE(expected != made);
  EXPECT_FALSE(made < expected);
  EXPECT_FALSE(expected < made);
  EXPECT_TRUE(made.object_items() == expected.object_items());
  EXPECT_EQ(&made.object_items(), &made.object_items());
  // Inside containers of either kind.
  EXPECT_EQ(Json(Json::array{made, 1}).dump(), Json(Json::array{expected, 1}).dump());
  EXPECT_EQ(Json(Json::array{made}), Json(Json::array{expected}));
  EXPECT_EQ(Json::from_sorted({{"k", made}}), Json(Json::object{{"k", expected}}));
}

TEST(JsonTableBuilderTest, TextsReadAsStringsBuiltTheOrdinaryWay) {
  struct Case {
    const char* name;
    std::string text;
  };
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
  JsonTableBuilder builder;
  std::vector<Json> made;
  std::vector<Json> ordinary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder copies the text: what it was made from may change at once.
    std::string source = c.text;
    made.push_back(builder.Text(source));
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
      const int order = ThreeWay(cases[i].text, cases[j].text);
      for (const auto& [a, b] :
           {std::pair{made[i], made[j]}, std::pair{made[i], ordinary[j]}, std::pair{ordinary[i], made[j]}}) {
        EXPECT_EQ(a == b, order == 0);
        EXPECT_EQ(a != b, order != 0);
        EXPECT_EQ(a < b, order < 0);
        EXPECT_EQ(b<a, order> 0);
      }
    }
  }
  std::set<Json> all(made.begin(), made.end());
  all.insert(ordinary.begin(), ordinary.end());
  EXPECT_EQ(all.size(), cases.size());
}

TEST(JsonTableBuilderTest, RowsReadAsTheObjectBuiltFromTheSameKeysAndValues) {
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) {
    char key[8];
    std::snprintf(key, sizeof(key), "k%03d", i);
    many.push_back(key);
  }
  struct KeysCase {
    const char* name;
    std::vector<std::string> keys;
  };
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
         for (std::size_t i = 0; i + 1 < count; ++i) {
           values.push_back(maker.Text("value number " + std::to_string(i) + " of the row"));
         }
         return values;
       }},
      {"no values", [](const CellMaker& /*maker*/, std::size_t /*count*/) { return std::vector<Json>(); }},
      {"more values than keys",
       [](const CellMaker& maker, std::size_t count) {
         std::vector<Json> values;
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
    EXPECT_EQ(keys.size(), keys_case.keys.size());
    for (const auto& values_case : value_cases) {
      const std::string name = std::string(keys_case.name) + ", " + values_case.name;
      SCOPED_TRACE(name);
      std::vector<Json> values = values_case.make(made_by_builder, keys_case.keys.size());
      const Json row = builder.Object(keys, values);

      const std::vector<Json> ordinary_values = values_case.make(made_ordinary, keys_case.keys.size());
      Json::member_list members;
      for (std::size_t i = 0; i < std::min(keys_case.keys.size(), ordinary_values.size()); ++i) {
        members.emplace_back(keys_case.keys[i], ordinary_values[i]);
      }
      const Json::object map = MapOfMembers(members);
      const Json expected(map);

      EXPECT_TRUE(row.is_object());
      ExpectReadsAsOrdinaryValue(row, expected);
      EXPECT_EQ(row, Json::from_sorted(Json::member_list(members)));
      EXPECT_EQ(ParseOrFail(row.dump()), row);
      EXPECT_EQ(row.object_items().size(), map.size());
      for (const std::string& key : KeysAroundMembers(members)) {
        SCOPED_TRACE("key " + ToHex(key));
        EXPECT_EQ(row[key], expected[key]);
        EXPECT_EQ(row[key].dump(), expected[key].dump());
        if (!map.contains(key)) {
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
        if ((a == b) != (order == 0) || (a < b) != (order < 0) || (b < a) != (order > 0)) {
          ADD_FAILURE() << names[i] << " vs " << names[j] << ": expected order " << order;
        }
      }
    }
  }
}

TEST(JsonTableBuilderTest, ValuesKeepTheTablesMemoryUntilTheBuilderAndTheLastOfThemAreGone) {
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
    for (const std::string& column : kScriptTableColumns) {
      SCOPED_TRACE(column);
      Json cell;
      {
        JsonTableBuilder builder;
        const Json table = BuildScriptTable(builder, 50);
        const Json row = table["row-0008"];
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
    auto builder = std::make_unique<JsonTableBuilder>();
    {
      const Json table = BuildScriptTable(*builder, 300);
      EXPECT_EQ(table.dump(), printed);
    }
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
      keys_builder.reset();
    }
    EXPECT_EQ(row.dump(), R"({"a": 1, "a key of more than fifteen bytes": "two", "b": 3})");
    EXPECT_EQ(row["a key of more than fifteen bytes"].string_value(), "two");
  }

  {
    SCOPED_TRACE("a builder that made keys only, or nothing");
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
      const int rows = 10 + i % 7;
      const Json table = BuildScriptTable(builder, rows);
      if (i % 25 == 0) {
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
    own_printed.push_back(OrdinaryScriptTable(20 + t).dump());
  }
  std::latch start(kReaders + 1);
  std::latch builder_gone(1);
  std::vector<std::vector<const void*>> addresses(kReaders);
  // int, not bool: std::vector<bool> packs its items, so writing neighbours from two threads would race.
  std::vector<int> contents_match(kReaders, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      Json mine = std::move(copies[t]);
      Json own = std::move(own_tables[t]);
      start.arrive_and_wait();
      if (t % 3 == 2) {
        builder_gone.wait();
      }
      bool match = true;
      for (const auto& [key, expected_row] : expected.object_items()) {
        const Json& row = mine[key];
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
    builder_gone.count_down();
  });
  table.reset();
  for (auto& thread : threads) {
    thread.join();
  }
  ender.join();
  for (int t = 0; t < kReaders; ++t) {
    SCOPED_TRACE("reader " + std::to_string(t));
    EXPECT_TRUE(contents_match[t]);
    EXPECT_EQ(addresses[t].size(), kRows * (1 + text_columns.size()));
    EXPECT_TRUE(addresses[t] == addresses[0]);
  }
}

TEST(JsonTableBuilderTest, ATableInsideAnOrdinaryDocumentPrintsAndComparesAsTheMapBuiltOne) {
  JsonTableBuilder builder;
  const Json small = BuildScriptTable(builder, 2);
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
  EXPECT_TRUE(document["rows"]["row-0045"]["size"].is_null());
  EXPECT_TRUE(document["rows"]["row-0042"]["missing"].is_null());
  EXPECT_TRUE(document["rows"]["row-9999"].is_null());
  EXPECT_TRUE(document["rows"].object_items() == expected["rows"].object_items());

  // One cell changed makes the documents differ and order as the map-built ones do.
  Json::object changed_rows = expected["rows"].object_items();
  Json::object changed_row = changed_rows["row-0077"].object_items();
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
