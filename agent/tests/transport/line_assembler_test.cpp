/*
 * Checks how inbound text is cut at carriage return plus line feed, trimmed, and handed line by
 * line to a consumer that can refuse one and so stop the rest. ProcessInbound does this for a
 * single text, while the assembler keeps an unfinished tail between calls of Add and limits the
 * length of a line. The lines found by the former serve as the reference for the latter, with the
 * text broken at every pair of positions. Tables of cases then cover refusals, the limit, zero
 * bytes and what counts as an unfinished line.
 */
#include "transport/line_assembler.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

namespace qxagent::internal {
namespace {

struct InboundCase {
  const char* name;
  std::string text;
  // The line the consumer refuses; none when empty.
  std::string refused;
  // What the consumer is given, including the line it refuses.
  std::vector<std::string> lines;
  bool result;
};

TEST(ProcessInboundTest, CutsAtLineEndsTrimsAndStopsAtTheFirstRefusedLine) {
  // The cut comes first and the trim second: "a\n\r\n" is cut to "a\n" and trimmed to "a", while
  // the line feed inside "a\nb" stays.
  const std::vector<InboundCase> cases = {
      {"two lines reach the consumer in order",
       "{\"a\": 1}\r\n{\"b\": 2}\r\n",
       "",
       {"{\"a\": 1}", "{\"b\": 2}"},
       true},
      {"blanks at both ends are not part of a line", "  {\"a\": 1}\t\r\n", "", {"{\"a\": 1}"}, true},
      {"an empty line is skipped", "a\r\n\r\nb\r\n", "", {"a", "b"}, true},
      {"a line of blanks alone is skipped", " \t \r\n", "", {}, true},
      {"a line feed inside a line stays", "a\nb\r\n", "", {"a\nb"}, true},
      {"a lone line feed at the end is trimmed", "a\n\r\n", "", {"a"}, true},
      {"text after the last line end is not looked at", "a\r\nrest", "", {"a"}, true},
      {"text without a line end gives nothing", "no end\n", "", {}, true},
      {"an empty text gives nothing", "", "", {}, true},
      {"a line end split by another byte is no line end", "a\r \nb\r\n", "", {"a\r \nb"}, true},
      {"the first of three refused drops the rest", "one\r\ntwo\r\nthree\r\n", "one", {"one"}, false},
      {"the last refused still ends with false", "one\r\ntwo\r\n", "two", {"one", "two"}, false},
  };
  for (const InboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    const bool result = ProcessInbound(c.text, [&](const std::string& line) {
      // Recorded before the answer, so a refused line is seen too. Empty lines do not get this
      // far, which is why an empty refused text refuses nothing.
      seen.push_back(line);
      return line != c.refused;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen, c.lines);
  }
}

TEST(ProcessInboundTest, LogsEachCutWithItsPositions) {
  qxtest::LogCapture log;

  // Nine bytes: the first line takes 0 and 1 with its end at 2 and 3, the second takes 4 to 6 with
  // its end at 7 and 8. The final size is counted after trimming, so the three bytes of " x " give
  // 1.
  ProcessInbound("ab\r\n x \r\n", [](const std::string&) { return true; });

  EXPECT_TRUE(log->Contains("Process inbound"));
  EXPECT_TRUE(log->Contains("Spliting from 0 to 2, final size: 2, total length: 9"));
  EXPECT_TRUE(log->Contains("Spliting from 4 to 7, final size: 1, total length: 9"));
  EXPECT_FALSE(log->Contains("Stop processing inbound"));
}

// The lines `assembler` hands on for `reads`, and the result of the last read.
struct Assembled {
  std::vector<std::string> lines;
  LineAssembler::Result result = LineAssembler::Result::kMore;
};

// Stops at the first result other than kMore, so reads that follow a refusal or an overlong line
// are not passed on.
Assembled AssembleReads(LineAssembler& assembler, const std::vector<std::string>& reads,
                        const std::string& refused = "") {
  Assembled out;
  for (const std::string& read : reads) {
    out.result = assembler.Add(read, [&](const std::string& line) {
      out.lines.push_back(line);
      return line != refused;
    });
    if (out.result != LineAssembler::Result::kMore) {
      break;
    }
  }
  return out;
}

TEST(LineAssemblerTest, ReadsCutAnywhereGiveTheLinesOfTheWholeText) {
  // Holds a line of its own, blanks to trim, an empty line, a lone line feed and a doubled
  // carriage return. The tail has no line end, so it is still pending whichever way the text is
  // cut.
  const std::string text = "{\"a\": 1}\r\n  b \t\r\n\r\nc\nd\r\r\n e\r\nunended";
  std::vector<std::string> whole;
  ProcessInbound(text, [&](const std::string& line) {
    whole.push_back(line);
    return true;
  });
  // Pins the reference first, so the loop cannot merely agree with a wrong list.
  ASSERT_EQ(whole, (std::vector<std::string>{"{\"a\": 1}", "b", "c\nd", "e"}));
  for (std::size_t first = 0; first <= text.size(); ++first) {
    // Starting at first includes an empty middle read; the outer bounds add empty first and last
    // reads.
    for (std::size_t second = first; second <= text.size(); ++second) {
      SCOPED_TRACE("cut at " + std::to_string(first) + " and " + std::to_string(second));
      // The limit is far above the length of the text and plays no part here.
      LineAssembler assembler(1000);
      const Assembled out = AssembleReads(
          assembler, {text.substr(0, first), text.substr(first, second - first), text.substr(second)});
      EXPECT_EQ(out.lines, whole);
      EXPECT_EQ(out.result, LineAssembler::Result::kMore);
      EXPECT_TRUE(assembler.HasPartialLine());
    }
  }
}

TEST(LineAssemblerTest, BoundsRefusalsAndZeroBytes) {
  struct Case {
    const char* name;
    std::size_t max_line;
    std::vector<std::string> reads;
    std::string refused;
    std::vector<std::string> lines;
    LineAssembler::Result result;
    bool partial_after;
  };
  using R = LineAssembler::Result;
  // The limit includes the two bytes of the line end: with 10, eight characters pass and nine are
  // refused. Text without an end may wait at 10 bytes but not at 11. After a refusal or an
  // overlong line nothing is left pending. In the zero byte case the first read contributes just
  // "on", and the next read completes it to "one"; the explicit length is needed because a plain
  // literal would end at the zero.
  const std::vector<Case> cases = {
      {"a line of the limit with its line end passes",
       10,
       {"12345678\r\n"},
       "",
       {"12345678"},
       R::kMore,
       false},
      {"one byte more is refused", 10, {"123456789\r\n"}, "", {}, R::kTooLong, false},
      {"one byte more across reads is refused", 10, {"12345", "6789\r", "\n"}, "", {}, R::kTooLong, false},
      {"unended text past the limit is refused before its end comes",
       10,
       {"12345678901"},
       "",
       {},
       R::kTooLong,
       false},
      {"unended text at the limit waits", 10, {"1234567890"}, "", {}, R::kMore, true},
      {"lines before the long one are handed on",
       10,
       {"ok\r\n123456789012\r\n"},
       "",
       {"ok"},
       R::kTooLong,
       false},
      {"the limit counts one line, not the read",
       10,
       {"1234\r\n1234\r\n1234\r\n"},
       "",
       {"1234", "1234", "1234"},
       R::kMore,
       false},
      {"a refused line drops the rest of its read",
       100,
       {"one\r\ntwo\r\nthr"},
       "one",
       {"one"},
       R::kRefused,
       false},
      {"a zero byte ends its read only",
       100,
       {std::string("on\0dropped\r\n", 13), "e\r\n"},
       "",
       {"one"},
       R::kMore,
       false},
      {"blanks alone hold no line", 100, {" \t\r\n"}, "", {}, R::kMore, false},
      {"a carriage return alone ends no line", 100, {"a\rb\r\n"}, "", {"a\rb"}, R::kMore, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assembler for each case, so no tail carries over.
    LineAssembler assembler(c.max_line);
    const Assembled out = AssembleReads(assembler, c.reads, c.refused);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(assembler.HasPartialLine(), c.partial_after);
  }
}

TEST(LineAssemblerTest, OnlyBytesThatTrimmingKeepsMakeAnUnfinishedLine) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    bool partial_after;
  };
  // Blanks between lines are not the start of a line, so they leave nothing pending, and neither
  // does a lone carriage return. In "{}\r" the braces count, so the line is unfinished until its
  // line feed comes. Blanks held from earlier reads are trimmed once the line is whole, as in the
  // last case.
  const std::vector<Case> cases = {
      {"a blank line after a line end (a keep-alive)", {"{}\r\n\n"}, {"{}"}, false},
      {"a keep-alive in a read of its own", {"{}\r\n", "\n"}, {"{}"}, false},
      {"keep-alives one after another", {"\r\n\n", "\r\n\n", "\r\n\n"}, {}, false},
      {"spaces and tabs after a line end", {"{}\r\n \t"}, {"{}"}, false},
      {"a carriage return whose line feed has not come", {"{}\r\n\r"}, {"{}"}, false},
      {"blanks before anything", {"\n \t"}, {}, false},
      {"text after blanks", {"{}\r\n\n", "{"}, {"{}"}, true},
      {"text after blanks in one read", {"\n{"}, {}, true},
      {"a line waiting for its line feed", {"{}\r"}, {}, true},
      {"a line that comes after the blanks is whole",
       {"{}\r\n\n", " {\"a\"", ": 1}\r\n"},
       {"{}", "{\"a\": 1}"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineAssembler assembler(100);
    const Assembled out = AssembleReads(assembler, c.reads);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.result, LineAssembler::Result::kMore);
    EXPECT_EQ(assembler.HasPartialLine(), c.partial_after);
  }
}

}  // namespace
}  // namespace qxagent::internal
