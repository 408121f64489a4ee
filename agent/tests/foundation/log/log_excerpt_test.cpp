#include "foundation/log/log_excerpt.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qxlogger {
namespace {

TEST(LogExcerptTest, ShowsShortTextsWholeAndCutsLongOnesBeforeAWholeCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"empty", "", 4, ""},
      {"shorter than the limit", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte more", "abcde", 4, "abcd... (5 bytes)"},
      // "é" is two bytes; a cut between them backs off to before it.
      {"cut inside a two-byte character", "abc\xc3\xa9xyz", 4, "abc... (8 bytes)"},
      {"cut right after a character", "ab\xc3\xa9xyz", 4, "ab\xc3\xa9... (7 bytes)"},
      {"cut inside a four-byte character", "a\xf0\x9f\x98\x80yz", 3, "a... (7 bytes)"},
      // Stray continuation bytes are not UTF-8: each is shown as an escape.
      {"continuation bytes only back off three at most", std::string(8, '\x80'), 5,
       "\\x80\\x80... (8 bytes)"},
      // A line end in a server's text would start a line of the log that passes for the agent's own.
      {"control characters as escapes",
       std::string("COMMAND\n1999/01/01 00:00:00.000+0000 forged\r\t\x01\x7f\0end", 51), 64,
       "COMMAND\\n1999/01/01 00:00:00.000+0000 forged\\r\\t\\x01\\x7f\\x00end"},
      {"escapes in a cut text", "a\nbcdef", 3, "a\\nb... (7 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogExcerpt(c.text, c.limit), c.shown);
  }
  const std::string large(std::size_t{32} * 1024 * 1024, 'x');
  EXPECT_EQ(LogExcerpt(large), std::string(kLogExcerptBytes, 'x') + "... (33554432 bytes)");
}

TEST(LogExcerptTest, ShowsAMessageAsItsTypeSizeAndTheStartOfItsText) {
  using qxagent::Json;
  const Json small = Json::parse(R"({"message_type": "HEARTBEAT_ACK", "timestamp": 5})");
  const std::string small_text = small.dump();
  const std::string small_shown = "[HEARTBEAT_ACK, " + std::to_string(small_text.size()) + " bytes] ";
  // "é" is two bytes; a cut after its first goes back to before it.
  const Json cut = Json::parse(R"({"message_type": "COMMAND", "text": "abcdefghijklmnopq\u00e9xyz"})");
  const std::string cut_text = cut.dump();
  const std::size_t e_acute = cut_text.find("\xc3\xa9");
  struct Case {
    const char* name;
    Json message;
    std::size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"short, whole", small, 1024, small_shown + small_text},
      {"exactly the limit", small, small_text.size(), small_shown + small_text},
      {"cut", small, 20, small_shown + "{\"message_type\": \"HE..."},
      {"cut inside a two-byte character", cut, e_acute + 1,
       "[COMMAND, " + std::to_string(cut_text.size()) + " bytes] " + cut_text.substr(0, e_acute) + "..."},
      {"no type", Json(Json::array{1, 2}), 1024, "[untyped, 6 bytes] [1, 2]"},
      {"a type that is not a string", Json::parse(R"({"message_type": 7})"), 1024,
       "[untyped, 19 bytes] {\"message_type\": 7}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageLogExcerpt(c.message, c.limit), c.shown);
    // The same from the text, as a writer that has printed it shows it.
    const std::string text = c.message.dump();
    EXPECT_EQ(MessageLogExcerpt(c.message["message_type"].string_value(), text, c.limit), c.shown);
  }

  // A large message and a large type: each shown in part, the size that of the whole text.
  const std::string long_type(3000, 'T');
  const Json large(
      Json::object{{"data", std::string(std::size_t{32} << 20, 'x')}, {"message_type", long_type}});
  const std::string large_text = large.dump();
  const std::string shown = MessageLogExcerpt(large);
  EXPECT_EQ(shown, "[" + LogExcerpt(long_type) + ", " + std::to_string(large_text.size()) + " bytes] " +
                       large_text.substr(0, kLogExcerptBytes) + "...");
  EXPECT_LT(shown.size(), 3 * kLogExcerptBytes);
}

TEST(LogExcerptTest, ShowsAJsonValueAsTheExcerptOfItsText) {
  using qxagent::Json;
  const Json table =
      Json::parse(R"({"column_names": {"Name": "0"}, "command_output": {"r": {"0": "\u00e9t\u00e9"}}})");
  const std::string text = table.dump();
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{3}, std::size_t{60}, text.size() - 1, text.size(), std::size_t{1024}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(JsonLogExcerpt(table, limit), LogExcerpt(text, limit));
  }
}

}  // namespace
}  // namespace qxlogger
