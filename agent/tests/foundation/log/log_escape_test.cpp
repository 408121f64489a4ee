#include "foundation/log/log_escape.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "support/log_capture.h"

namespace qxlogger {
namespace {

// What a log call writes of one text argument.
std::string Logged(std::string_view text) {
  return FormatLogRecord("<{}>", std::string(text));
}

TEST(LogEscapeTest, EveryControlByteOfAnArgumentIsAnEscape) {
  for (int byte = 0; byte < 0x20; ++byte) {
    std::string expected;
    switch (byte) {
      case '\n':
        expected = "\\n";
        break;
      case '\r':
        expected = "\\r";
        break;
      case '\t':
        expected = "\\t";
        break;
      default:
        expected = fmt::format("\\x{:02x}", byte);
    }
    SCOPED_TRACE(byte);
    EXPECT_EQ(Logged(std::string(1, static_cast<char>(byte))), "<" + expected + ">");
    // The same byte in the middle of a text, and as a single character argument.
    EXPECT_EQ(FormatLogRecord("{}", "a" + std::string(1, static_cast<char>(byte)) + "b"),
              "a" + expected + "b");
    EXPECT_EQ(FormatLogRecord("{}", static_cast<char>(byte)), expected);
  }
  EXPECT_EQ(Logged("\x7f"), "<\\x7f>");
}

TEST(LogEscapeTest, EscapeSequencesForgedLinesAndBrokenUtf8AreEscapedAndUtf8Stays) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "abc 1/2 {} \\ \"q\"", "abc 1/2 {} \\ \"q\""},
      {"colour sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"window title sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"C1 control sequence introducer",
       "a\xc2\x9b"
       "31mb",
       "a\\xc2\\x9b31mb"},
      {"forged line", "ok\n2026/12/14 09:00:00.000+0000[1-1-1] FORGED",
       "ok\\n2026/12/14 09:00:00.000+0000[1-1-1] FORGED"},
      {"carriage return over the line", "ok\r2026/12/14 FORGED", "ok\\r2026/12/14 FORGED"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "2026 b\xe2\x80\xa9"
       "2026",
       "a\\xe2\\x80\\xa82026 b\\xe2\\x80\\xa92026"},
      {"next line",
       "a\xc2\x85"
       "2026",
       "a\\xc2\\x852026"},
      {"the character before the separators stays", "a\xe2\x80\xa7", "a\xe2\x80\xa7"},
      {"NUL does not end the text", std::string("a\0b", 3), "a\\x00b"},
      {"two, three and four byte characters", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"stray continuation byte", "a\x80z", "a\\x80z"},
      {"lead byte without continuation", "a\xc3z", "a\\xc3z"},
      {"cut short at the end", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bytes that never occur", "\xfe\xff", "\\xfe\\xff"},
      // An escaped text escaped again is unchanged: a backslash stands for itself.
      {"already escaped", "a\\nb\\x1b[0m", "a\\nb\\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Logged(c.text), "<" + c.shown + ">");
    EXPECT_EQ(LogEscaped(c.shown), c.shown);
    EXPECT_EQ(IsPlainLogText(c.text), c.text == c.shown);
  }
}

TEST(LogEscapeTest, OnlyTheAgentsOwnTextKeepsItsLayout) {
  // The format text is the agent's own: its line break stays, the argument's does not.
  EXPECT_EQ(FormatLogRecord("Datasource {} errors:\n{}", std::string("q\n1"), std::string("e1\ne2\tx")),
            "Datasource q\\n1 errors:\ne1\\ne2\\tx");
  // A text marked as lines keeps line breaks and tabs; every other control character is still escaped.
  EXPECT_EQ(FormatLogRecord("Run script:\n{}", LogLines{"echo a\n\techo b\x1b[2J\r\n"}),
            "Run script:\necho a\n\techo b\\x1b[2J\\r\n");
  // A LogExcerpt passes the log call unchanged: nothing is escaped twice.
  const std::string excerpt = LogExcerpt("a\nb\x1b\x80");
  EXPECT_EQ(excerpt, "a\\nb\\x1b\\x80");
  EXPECT_EQ(FormatLogRecord("{}", excerpt), excerpt);
}

// A text that starts a line of its own under a heading, or a script shown with its own lines, never starts
// a line that reads as a record: a record's first line starts with its time, every other line that the
// sinks get starts with a tab. A line break that ends a record starts no line.
TEST(LogEscapeTest, NoOutsideTextStartsALineOfTheLog) {
  qxtest::LogCapture capture;
  const std::string forged = "2026/12/14 09:00:00.000+0000[4-1-1] FORGED";
  QXLOG(TL::Info, "Datasource {} errors:\n{}", "lead", forged);
  QXLOG(TL::Info, "Run script:\n{}", LogLines{"echo a\n" + forged + "\n\n\t" + forged + "\n"});
  QXLOG(TL::Info, "{} script execution failed ({}).\n{}\n{}", "x", 1, forged, forged);
  QXLOG(TL::Info, "Compress output:\n{} {}", LogLines{forged});
  QXLOG(TL::Info, "one line: {}", forged);
  const std::vector<std::string> expected = {
      "Datasource lead errors:\n\t" + forged,
      "Run script:\n\techo a\n\t" + forged + "\n\t\n\t\t" + forged + "\n",
      "x script execution failed (1).\n\t" + forged + "\n\t" + forged,
      "one line: " + forged,
  };
  const std::vector<std::string> texts = capture->Texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], expected[0]);
  EXPECT_EQ(texts[1], expected[1]);
  EXPECT_EQ(texts[2], expected[2]);
  // A format error names the format text, whose line break is marked too.
  EXPECT_NE(texts[3].find("Compress output:\n\t{} {}"), std::string::npos) << texts[3];
  EXPECT_EQ(texts[4], expected[3]);
}

struct Named {
  std::string name;
};

}  // namespace
}  // namespace qxlogger

template <>
struct fmt::formatter<qxlogger::Named> : fmt::formatter<std::string_view> {
  auto format(const qxlogger::Named& value, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(value.name, context);
  }
};

namespace qxlogger {
namespace {

TEST(LogEscapeTest, EveryKindOfArgumentIsEscapedAndNumbersAndSpecsStay) {
  const std::string text = "a\nb";
  const std::string_view view = text;
  const char* c_string = text.c_str();
  char buffer[] = "c\x1b";
  EXPECT_EQ(FormatLogRecord("{} {} {} {} {}", text, view, c_string, buffer, Named{"n\r"}),
            "a\\nb a\\nb a\\nb c\\x1b n\\r");
  EXPECT_EQ(FormatLogRecord("{} {} {} {}", 10, -1.5, true, static_cast<const char*>(nullptr)),
            "10 -1.5 true (null)");
  // A format spec applies to what is shown.
  EXPECT_EQ(FormatLogRecord("[{:>6}] [{:04}]", std::string("a\n"), 7), "[   a\\n] [0007]");
  // A format error still shows its arguments escaped.
  EXPECT_NE(FormatLogRecord("{} {}", std::string("x\ny")).find("'x\\ny'"), std::string::npos);
}

TEST(LogEscapeTest, ALogCallHandsTheSinksOneLine) {
  qxtest::LogCapture capture;
  const std::string reply = "HTTP/1.1 200 OK\r\n\n2026/12/14 09:00:00.000+0000[1-1-1] FORGED \x1b[2J";
  QXLOG(TL::Info, "Proxy response: {}", reply);
  ASSERT_TRUE(capture->Contains("Proxy response: "));
  for (const std::string& line : capture->Texts()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
  EXPECT_TRUE(capture->Contains(
      "Proxy response: HTTP/1.1 200 OK\\r\\n\\n2026/12/14 09:00:00.000+0000[1-1-1] FORGED \\x1b[2J"));
}

}  // namespace
}  // namespace qxlogger
