/*
 * Checks four helper functions of the transport against tables of inputs and expected results,
 * without a socket or a thread. They cut a text into writes, move the deadline for the rest of a
 * line, choose the pause before a reconnect and join the errors of several ports into one text.
 * The current time, the random draw and the write itself are passed in as arguments, so every
 * result is exact and repeatable. Each table row carries a name that SCOPED_TRACE prints when its
 * check fails.
 */
#include "transport/tcp_transport_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxagent::internal {
namespace {

struct PieceCase {
  const char* name;
  std::size_t size;
  // The piece (from 1) that fails; 0 for none.
  std::size_t failing_piece;
  // The size of each piece offered to the writer, the failing one included, while the result
  // counts only the pieces that were written.
  std::vector<std::size_t> piece_sizes;
  PieceWriteResult result;
};

// A failure stops the loop: with a text of 3 * p and a failing second piece, two pieces are
// offered, one counts as written and the third is never tried. An empty text is reported as not
// written although no write failed.
TEST(WriteInPiecesTest, WritesPiecesOfAtMostThePieceSizeAndStopsAtTheFirstFailure) {
  const std::size_t p = kWritePieceSize;
  const std::vector<PieceCase> cases = {
      {"an empty text writes nothing and fails", 0, 0, {}, {false, 0}},
      {"one byte", 1, 0, {1}, {true, 1}},
      {"exactly one piece", p, 0, {p}, {true, 1}},
      {"one byte more than a piece", p + 1, 0, {p, 1}, {true, 2}},
      {"more than two pieces", 2 * p + 7232, 0, {p, p, 7232}, {true, 3}},
      {"a failed first piece", 2 * p, 1, {p}, {false, 0}},
      {"a failed middle piece stops the rest", 3 * p, 2, {p, p}, {false, 1}},
      {"a failed last piece", 2 * p + 1, 3, {p, p, 1}, {false, 2}},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.size, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Letters by position, so a skipped or repeated byte shows when the joined pieces are
      // compared with the text.
      text[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<std::size_t> sizes;
    std::string joined;
    const PieceWriteResult result = WriteInPieces(text, p, [&](std::string_view piece) {
      sizes.push_back(piece.size());
      // The size was pushed just before, so sizes.size() is the number of this piece counted from
      // 1. It is never 0, which is why a failing_piece of 0 means that no piece fails.
      if (sizes.size() == c.failing_piece) {
        return false;
      }
      // Reached only by accepted pieces, so after a failure the joined text is the part written
      // before it.
      joined += piece;
      return true;
    });
    EXPECT_EQ(result.written, c.result.written);
    EXPECT_EQ(result.pieces_written, c.result.pieces_written);
    EXPECT_EQ(sizes, c.piece_sizes);
    // The pieces are the text's bytes in order, each once.
    EXPECT_EQ(joined, text.substr(0, joined.size()));
  }
}

TEST(NextLineDeadlineTest, MovesOnWithEveryByteAndGoesWhenNoLineIsUnfinished) {
  using namespace std::chrono_literals;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A fixed point instead of a clock reading; only the distances from it matter.
  const TimePoint start;
  // Five seconds later than start, so that a kept deadline (start + 120 s) and a renewed one
  // (start + 125 s) can be told apart.
  const TimePoint now = start + 5s;
  constexpr std::chrono::milliseconds kLimit = 120s;
  struct Case {
    const char* name;
    std::optional<TimePoint> current;
    bool line_unfinished;
    bool bytes_came;
    std::optional<TimePoint> next;
  };
  // The deadline limits the silence within a line, not the line's whole duration: any new byte
  // moves it to now + 120 s. Without new bytes an existing deadline must stay, or a stalled line
  // would never run out of time. No unfinished line means no deadline, whatever came.
  const std::vector<Case> cases = {
      {"a line begins", std::nullopt, true, true, now + kLimit},
      {"more of the line came: the clock starts again", start + kLimit, true, true, now + kLimit},
      {"a line ended and the next began in the same read", start + kLimit, true, true, now + kLimit},
      {"nothing came: the deadline stays", start + kLimit, true, false, start + kLimit},
      {"nothing came and none was set", std::nullopt, true, false, now + kLimit},
      {"the line ended", start + kLimit, false, true, std::nullopt},
      {"nothing unfinished and nothing came", std::nullopt, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextLineDeadline(c.current, c.line_unfinished, c.bytes_came, now, kLimit), c.next);
  }
}

}  // namespace
}  // namespace qxagent::internal

namespace qxagent::internal {
namespace {

TEST(ReconnectPauseTest, StaysAtTheBasePauseForThreeFailuresThenDoublesUpToTheCap) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    int failures;
    // Where in the random spread the pause falls: 0 gives the plain pause, 1 gives one and a half
    // times as much. Values outside 0 to 1 are clamped.
    double draw;
    milliseconds base;
    milliseconds cap;
    milliseconds expected;
  };
  // Doubling starts with the fourth failure: the seventh gives 10 s * 16 = 160 s, and the greatest
  // draw makes that 240 s. The doubled pause stops at two thirds of the cap, 200 s, so that the
  // greatest draw lands on the cap of 300 s and not above it. The rows with huge counts check that
  // the doubling neither overflows nor runs past that limit.
  const std::vector<Case> cases = {
      {"good session, least draw", 0, 0.0, seconds(10), minutes(5), seconds(10)},
      {"good session, greatest draw", 0, 1.0, seconds(10), minutes(5), seconds(15)},
      {"first failure", 1, 0.0, seconds(10), minutes(5), seconds(10)},
      {"third failure, greatest draw", 3, 1.0, seconds(10), minutes(5), seconds(15)},
      {"fourth failure doubles", 4, 0.0, seconds(10), minutes(5), seconds(20)},
      {"fourth failure, half draw", 4, 0.5, seconds(10), minutes(5), seconds(25)},
      {"fourth failure, greatest draw", 4, 1.0, seconds(10), minutes(5), seconds(30)},
      {"fifth failure", 5, 0.0, seconds(10), minutes(5), seconds(40)},
      {"seventh failure", 7, 1.0, seconds(10), minutes(5), seconds(240)},
      {"eighth failure reaches the cap's two thirds", 8, 0.0, seconds(10), minutes(5), seconds(200)},
      {"at the cap, greatest draw", 8, 1.0, seconds(10), minutes(5), seconds(300)},
      {"a thousand failures", 1000, 1.0, seconds(10), minutes(5), seconds(300)},
      {"failures beyond any doubling count", std::numeric_limits<int>::max(), 0.0, seconds(10), minutes(5),
       seconds(200)},
      {"a negative count is a good session", -5, 0.0, seconds(10), minutes(5), seconds(10)},
      {"a draw below 0 counts as 0", 4, -3.0, seconds(10), minutes(5), seconds(20)},
      {"a draw above 1 counts as 1", 4, 7.0, seconds(10), minutes(5), seconds(30)},
      {"a base above the cap is kept, and not doubled", 9, 1.0, minutes(10), minutes(5), minutes(15)},
      {"short injected timers", 6, 0.0, milliseconds(20), milliseconds(300), milliseconds(160)},
      {"a zero base stays zero", 9, 1.0, milliseconds(0), minutes(5), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReconnectPause(c.failures, c.draw, c.base, c.cap).count(), c.expected.count());
  }
}

TEST(CycleErrorTextTest, KeepsEveryPortsReasonAndBoundsTheLine) {
  struct Case {
    const char* name;
    std::vector<PortError> failures;
    std::size_t max_length;
    std::string expected;
  };
  // Ends in a blank on purpose: a reason that stands alone is kept byte for byte, while among
  // several the blank is trimmed before the port is added.
  const std::string refused = "Connection error. 10.0.0.1: Connection refused ";
  // Ports without a reason are dropped before the form is chosen, so one reason among two ports
  // gets no port suffix. The cut mark counts towards the limit: 14 letters and the 6 bytes of "
  // [cut]" make 20.
  const std::vector<Case> cases = {
      {"no port failed with a reason", {}, 100, ""},
      {"a port without a reason is left out", {{443, ""}}, 100, ""},
      {"one port's reason as it is", {{443, refused}, {22543, ""}}, 100, refused},
      {"each port's reason, named by its port",
       {{443, refused}, {22543, "Name resolution error: Name or service not known(-2)"}},
       200,
       "Connection error. 10.0.0.1: Connection refused (port 443); Name resolution error: Name or service not known(-2) (port 22543)"},
      {"a line too long is cut and says so",
       {{443, std::string(50, 'a')}},
       20,
       std::string(14, 'a') + " [cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CycleErrorText(c.failures, c.max_length), c.expected);
  }
  // Many addresses on many ports still give a bounded line.
  std::vector<PortError> many(100, PortError{443, std::string(1000, 'x')});
  // 100 reasons of 1000 bytes are cut to exactly the default limit, the cut mark included.
  EXPECT_EQ(CycleErrorText(many).size(), kMaxCycleErrorLength);
}

}  // namespace
}  // namespace qxagent::internal
