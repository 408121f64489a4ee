#include "foundation/json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json/json_test_support.h"
#include "support/process_memory.h"
#include "support/shell_command.h"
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
  const std::string command =
      std::string(qxtest::kPython3) + " '" + script_path.string() + "' '" + input_path.string() + "'";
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

// Keys that read back as one text once their parts that are not UTF-8 are replaced: each object kind
// prints them as distinct names, and a JSON reader keeps every member.
TEST(JsonPrintTest, KeysThatReadBackAlikeAfterReplacementPrintAsDistinctNames) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> keys;     // in key order; member i has the value i
    std::vector<std::string> printed;  // each key's text between the quotes, in the same order
  };
  const std::vector<Case> cases = {
      {"two keys differing in a stray byte", {"a\xFE", "a\xFF"}, {"a" + fffd, "a" + fffd + " (2)"}},
      {"three keys, ill-formed parts of different lengths",
       {"\xE2\x82", "\xF0\x9F\x98", "\xFF"},
       {fffd, fffd + " (2)", fffd + " (3)"}},
      {"a valid key keeps its name also when a replaced key comes first",
       {"a\xC0", "a" + fffd},
       {"a" + fffd + " (2)", "a" + fffd}},
      {"a valid key holding the first suffix",
       {"a" + fffd + " (2)", "a\xFE", "a\xFF"},
       {"a" + fffd + " (2)", "a" + fffd, "a" + fffd + " (3)"}},
      {"a replaced key reading as another's suffixed name",
       {"a\x80", "a\x81", "a\xFF (2)"},
       {"a" + fffd, "a" + fffd + " (2)", "a" + fffd + " (2) (2)"}},
      {"escapes before the suffix", {"\n\xFE", "\n\xFF"}, {"\\n" + fffd, "\\n" + fffd + " (2)"}},
      {"a replaced key that meets no other", {"a\xFF", "b"}, {"a" + fffd, "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::object map;
    Json::member_list sorted;
    std::vector<Json> cells;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      map.emplace(c.keys[i], Json(static_cast<int>(i)));
      sorted.emplace_back(c.keys[i], Json(static_cast<int>(i)));
      cells.emplace_back(static_cast<int>(i));
    }
    ASSERT_EQ(map.size(), c.keys.size());
    ASSERT_TRUE(std::equal(map.begin(), map.end(), c.keys.begin(),
                           [](const auto& member, const std::string& key) { return member.first == key; }));
    std::string expected = "{";
    for (std::size_t i = 0; i < c.printed.size(); ++i) {
      expected += (i == 0 ? "\"" : ", \"") + c.printed[i] + "\": " + std::to_string(i);
    }
    expected += "}";
    JsonTableBuilder builder;
    const std::vector<std::pair<const char*, Json>> kinds = {
        {"map", Json(map)},
        {"from_sorted", Json::from_sorted(std::move(sorted))},
        {"table row", builder.Object(builder.Keys(c.keys), cells)},
    };
    for (const auto& [kind, value] : kinds) {
      SCOPED_TRACE(kind);
      const std::string printed = value.dump();
      EXPECT_EQ(printed, expected);
      EXPECT_EQ(nlohmann::json::parse(printed).size(), c.keys.size());
      std::string joined;
      value.dump([&joined](std::string_view piece) { joined += piece; });
      EXPECT_EQ(joined, expected);
      std::string prefix;
      EXPECT_EQ(value.dump_prefix(prefix, expected.size()), expected.size());
      EXPECT_EQ(prefix, expected);
    }
  }
}

// Many keys built from a few pieces, so that replaced keys meet each other, valid keys and each other's
// suffixed names in every way: a reader keeps every member, the valid keys under their own names, and
// the names hold within nested objects and arrays alike.
TEST(JsonPrintTest, ObjectsOfRandomKeysKeepEveryMemberThroughAReader) {
  const std::vector<std::string> pieces = {"a",    "\xFF", "\xFE", "\x80", "\xC3", "\xEF\xBF\xBD",
                                           " (2)", " (3)", "\n"};
  std::mt19937 random(44);
  Json::object map;
  while (map.size() < 3000) {
    std::string key;
    const int length = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < length; ++i) {
      key += pieces[random() % pieces.size()];
    }
    map.emplace(key, Json(static_cast<int>(map.size())));
  }
  const Json value(
      Json::array{Json(map), Json(Json::object{{"inner", Json(map)}, {"\xFF", 1}, {"\xFE", 2}})});
  const std::string printed = value.dump();
  const nlohmann::json read = nlohmann::json::parse(printed);
  ASSERT_EQ(read.size(), 2U);
  const nlohmann::json& outer = read.front();
  const auto inner_at = read.back().find("inner");
  ASSERT_NE(inner_at, read.back().end());
  EXPECT_EQ(read.back().size(), 3U);
  EXPECT_EQ(outer.size(), map.size());
  EXPECT_EQ(*inner_at, outer);
  for (const auto& [key, item] : map) {
    const auto found = outer.find(key);
    // A key that is not UTF-8 reads back under another name; a valid one under its own.
    if (ParseOrFail(Json(key).dump()).string_value() == key) {
      ASSERT_NE(found, outer.end()) << ToHex(key);
      EXPECT_EQ(found->get<int>(), item.int_value()) << ToHex(key);
    }
  }
  // The agent's own reader keeps every member too.
  const Json own = ParseOrFail(printed);
  EXPECT_EQ(own[0].size(), map.size());
  EXPECT_EQ(own[1]["inner"], own[0]);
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
  Json::object column_names;
  Json::array column_list;
  Json::object object_rows;
  Json::array array_rows;
  for (int c = 0; c < kColumns; ++c) {
    column_names["Column " + std::to_string(c)] = std::to_string(c);
    column_list.emplace_back("Column " + std::to_string(c));
  }
  for (int r = 0; r < kRows; ++r) {
    Json::object row;
    Json::array list;
    for (int c = 0; c < kColumns; ++c) {
      const Json& cell = cells[static_cast<std::size_t>(r * 3 + c) % cells.size()];
      row[std::to_string(c)] = cell;
      list.push_back(cell);
    }
    object_rows["row-" + std::to_string(r)] = Json(std::move(row));
    array_rows.emplace_back(std::move(list));
  }
  const auto message = [](const Json& names, const Json& rows) {
    return Json(Json::object{{"message_type", "COMMAND_OUTPUT"},
                             {"column_names", names},
                             {"command_output", rows},
                             {"packet_index", "0"},
                             {"total_packet_count", 1}});
  };
  const std::vector<Json> tables = {message(Json(std::move(column_names)), Json(std::move(object_rows))),
                                    message(Json(std::move(column_list)), Json(std::move(array_rows)))};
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

TEST(JsonPrintTest, EscapesThatOutgrowThePrintersRoomArePrintedWhole) {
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

// The printer fills blocks of its own, 2 KiB first and then each twice the last up to 1 MiB, and joins
// them after what `out` held. Texts that end just before, at and just after a block's end, pieces
// larger than a block, and many small values across many blocks print whole, and the printed text
// holds no more room than it needs (growing it by doubling would leave up to twice its size).
TEST(JsonPrintTest, TextsAtEveryBlockEdgePrintWholeInTheRoomTheyNeed) {
  constexpr std::size_t kFirst = 2048;
  std::vector<std::size_t> sizes;
  for (const std::size_t edge : {kFirst, kFirst + 2 * kFirst, kFirst + 6 * kFirst, std::size_t{3} << 20}) {
    for (std::size_t printed = edge - 1; printed <= edge + 1; ++printed) {
      sizes.push_back(printed - 2);  // the quotes are printed too
    }
  }
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    for (const std::string held : {"", "held: "}) {
      std::string out = held;
      Json(text).dump(out);
      EXPECT_EQ(out.size(), held.size() + size + 2);
      EXPECT_TRUE(out == held + "\"" + text + "\"");
      // A line to send, its end printed in the same room: no copy of the line is made to append it.
      std::string line = held;
      Json(text).dump(line, "\r\n");
      EXPECT_TRUE(line == out + "\r\n");
      EXPECT_LE(line.capacity(), std::max<std::size_t>(line.size(), 15));
    }
  }

  Json::array rows;
  std::string expected = "[";
  for (int i = 0; i < 100000; ++i) {
    rows.emplace_back(Json::object{{"k", i}, {"v", "value " + std::to_string(i)}});
    expected += (i == 0 ? "" : ", ") + std::string(R"({"k": )") + std::to_string(i) + R"(, "v": "value )" +
                std::to_string(i) + "\"}";
  }
  expected += "]";
  const std::string printed = Json(rows).dump();
  EXPECT_TRUE(printed == expected);
  EXPECT_LE(printed.capacity(), printed.size() + printed.size() / 100);
}

// A large text is joined from its blocks, each given back as it is copied: printing 64 MiB raises the
// resident peak by about the text (and its sanitizer shadow), where keeping every block to the end would
// take twice that. Measured once in a child (the death test's process); the control, a copy of the text
// made beside it, must be seen by the same measure.
TEST(JsonPrintTest, PrintingALargeValueCostsAboutItsTextOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched would be counted too";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr long kTextKiB = 64 * 1024;
  EXPECT_EXIT(
      {
        Json::array pieces;
        for (int i = 0; i < 64; ++i) {
          pieces.emplace_back(std::string(std::size_t{1} << 20, static_cast<char>('a' + i % 26)));
        }
        const Json value(std::move(pieces));
        const long base = qxtest::ResetPeakKiB();
        const std::string printed = value.dump();
        const long rise = qxtest::StatusKiB("VmHWM") - base;
        std::fprintf(stderr, "printed %zu bytes, peak rise %ld KiB\n", printed.size(), rise);
        const long controlBase = qxtest::ResetPeakKiB();
        std::string copy = printed;
        copy += printed;
        const long controlRise = qxtest::StatusKiB("VmHWM") - controlBase;
        std::fprintf(stderr, "control: peak rise %ld KiB\n", controlRise);
        if (controlRise < 2 * kTextKiB) {
          std::_Exit(2);
        }
        std::_Exit(rise >= kTextKiB && rise < kTextKiB + kTextKiB / 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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

}  // namespace
}  // namespace qxagent
