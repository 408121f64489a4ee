/*
 * Drives a heartbeat engine on a clock that the test moves by hand, so deadlines and periods are
 * met to the nanosecond. SetParams has to store a usable timeout before Check can succeed. Check
 * then hands out a heartbeat, or leaves its output null when nothing is due, or returns false when
 * an answer is overdue. OnAck marks the outstanding heartbeat as answered, and OnConnectionStarted
 * drops both the heartbeat and the stored values. Many cases also compare the captured log, which
 * shows the times the engine worked with.
 */
#include "transport/heartbeat_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "foundation/time/clocks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// In nanoseconds this is 5000000000000, the number that appears in the expected texts.
constexpr TimePoint kStart{5000s};
constexpr char kAgentId[] = "agent-42";

std::string Ns(TimePoint time) {
  return std::to_string(time.time_since_epoch().count());
}

// An engine on a clock that only the test moves, with a known agent id.
class HeartbeatEngineTest : public qxtest::TempDirTest {
 protected:
  // Runs before the test body, so the file is there before a holder is made for it.
  HeartbeatEngineTest() { dir_.Write("agent_id.txt", kAgentId); }

  // Each call makes a separate holder for the same file, so engines do not share one.
  std::shared_ptr<IdHolder> Holder() const {
    return std::make_shared<IdHolder>(dir_.path() / "agent_id.txt", false);
  }
  // The callback keeps a pointer to the fixture, so an engine must not outlive it. Engines local
  // to a test body meet this.
  SteadyClock Clock() {
    return [this] { return TimePoint(std::chrono::nanoseconds(now_.load())); };
  }
  void SetNow(TimePoint time) { now_ = time.time_since_epoch().count(); }

  // Makes the engine send its first heartbeat at `time` and checks that it did.
  void SendFirstHeartbeat(HeartbeatEngine& engine, TimePoint time) {
    SetNow(time);
    Json out;
    // A usable timeout must have been set before this. A failed ASSERT leaves only this helper,
    // and the calling test runs on.
    ASSERT_TRUE(engine.Check(out));
    ASSERT_EQ(out["message_type"].string_value(), "HEARTBEAT");
    // JSON numbers are doubles, so the expected count is converted too. 5000000000000 is held
    // exactly, and counts above 2^53 are rounded alike on both sides.
    ASSERT_EQ(out["timestamp"].number_value(), static_cast<double>(time.time_since_epoch().count()));
  }

  // Nanoseconds since the clock's epoch, returned by the callback from Clock() at its next call.
  std::atomic<std::int64_t> now_{kStart.time_since_epoch().count()};
};

TEST_F(HeartbeatEngineTest, SetParamsStoresTheServerValuesAsUnsigned32BitNumbers) {
  struct Case {
    int timeout;
    int period;
    std::string stored;
  };
  // The limits apply after the conversion to unsigned, so -1 counts as 4294967295 and not as too
  // small. A timeout below 10 clears both values, and a period below 60 becomes 0. A larger period
  // that does not exceed the timeout is replaced by twice the timeout: 100 and 90 give 200, 60 and
  // 60 give 120.
  const std::vector<Case> cases = {
      {30, 300, "timeout=30, period=300"},
      {100, 90, "timeout=100, period=200"},
      {60, 60, "timeout=60, period=120"},
      {30, 20, "timeout=30, period=0"},
      {5, 300, "timeout=0, period=0"},
      {10, 60, "timeout=10, period=60"},
      {9, 60, "timeout=0, period=0"},
      {10, 59, "timeout=10, period=0"},
      {0, 0, "timeout=0, period=0"},
      {30, -1, "timeout=30, period=4294967295"},
      // Twice 4294967295 wraps in 32 bits.
      {-1, 300, "timeout=4294967295, period=4294967294"},
      {-1, -1, "timeout=4294967295, period=4294967294"},
      {-5, 0, "timeout=4294967291, period=0"},
      // Twice 2^31 wraps to 0: no period.
      {INT_MIN, 100, "timeout=2147483648, period=0"},
  };
  // One engine serves all cases, so each call must replace both values and leave nothing of the
  // case before.
  HeartbeatEngine engine(Holder(), Clock());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout) + ", " + std::to_string(c.period));
    qxtest::LogCapture log;
    engine.SetParams(c.timeout, c.period);
    const std::vector<qxtest::LogRecord> records = log->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Heartbeat params: " + c.stored);
    EXPECT_EQ(records[0].level, qxlogger::TL::Info);
  }
}

TEST_F(HeartbeatEngineTest, EveryCheckFailsWithoutAUsableTimeout) {
  HeartbeatEngine engine(Holder(), Clock());
  EXPECT_EQ(engine.ReadWait, 120s);
  // The third constructor argument sets ReadWait; without it the value is 120 s.
  EXPECT_EQ(HeartbeatEngine(Holder(), Clock(), 3s).ReadWait, 3s);
  // Filled in beforehand so that a null afterwards shows that Check cleared it.
  Json out = Json("left over");
  EXPECT_FALSE(engine.Check(out));
  EXPECT_TRUE(out.is_null());
  // A timeout below 10 turns heartbeats off again.
  engine.SetParams(30, 300);
  engine.SetParams(5, 300);
  qxtest::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    // Steps of 0, 1000 and 2000 s go past both the timeout and the period of the first SetParams,
    // so anything left of them would show.
    SetNow(kStart + i * 1000s);
    out = Json("left over");
    EXPECT_FALSE(engine.Check(out));
    EXPECT_TRUE(out.is_null());
  }
  EXPECT_TRUE(log->Texts().empty()) << ::testing::PrintToString(log->Texts());
}

TEST_F(HeartbeatEngineTest, FirstCheckSendsTheHeartbeatText) {
  HeartbeatEngine engine(Holder(), Clock());
  engine.SetParams(30, 300);
  qxtest::LogCapture log;
  Json out;
  // Nothing has been sent yet, so the heartbeat is due at once and does not wait for the period.
  ASSERT_TRUE(engine.Check(out));
  // The timestamp is a double inside, but must be printed as whole nanoseconds, without an
  // exponent or a decimal point.
  EXPECT_EQ(out.dump(),
            R"({"agent_id": "agent-42", "message_type": "HEARTBEAT", "timestamp": 5000000000000})");
  EXPECT_TRUE(out["timestamp"].is_number());
  const std::vector<qxtest::LogRecord> records = log->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Sending heartbeat: 5000000000000");
  EXPECT_EQ(records[0].level, qxlogger::TL::Debug);
}

TEST_F(HeartbeatEngineTest, AcknowledgedHeartbeatIsFollowedByTheNextOnlyAfterThePeriod) {
  HeartbeatEngine engine(Holder(), Clock());
  engine.SetParams(30, 300);
  SendFirstHeartbeat(engine, kStart);
  EXPECT_TRUE(engine.OnAck(
      Json(Json::object{{"message_type", "HEARTBEAT_ACK"},
                        {"timestamp", static_cast<double>(kStart.time_since_epoch().count())}})));

  qxtest::LogCapture log;
  // Long past the timeout, but acknowledged; exactly at the period is not past it.
  for (const TimePoint time : {kStart + 31s, kStart + 120s, kStart + 300s}) {
    SCOPED_TRACE(Ns(time));
    SetNow(time);
    Json out = Json("left over");
    EXPECT_TRUE(engine.Check(out));
    EXPECT_TRUE(out.is_null());
  }
  EXPECT_TRUE(log->Texts().empty()) << ::testing::PrintToString(log->Texts());

  // The smallest step past the period: kStart + 300 s was still quiet, one nanosecond more sends.
  const TimePoint next = kStart + 300s + 1ns;
  SetNow(next);
  Json out;
  EXPECT_TRUE(engine.Check(out));
  EXPECT_EQ(out["timestamp"].number_value(), static_cast<double>(next.time_since_epoch().count()));
  EXPECT_EQ(out["agent_id"].string_value(), kAgentId);
  const std::vector<qxtest::LogRecord> records = log->Records();
  // The first record gives the reason and the second the sending. The due time in the first stays
  // kStart + 300 s although the clock is already one nanosecond further.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "Time to send a new heartbeat: now is " + Ns(next) + ", new heartbeat time is " +
                                 Ns(kStart + 300s) + " (period: 300 sec)");
  EXPECT_EQ(records[0].level, qxlogger::TL::Info);
  EXPECT_EQ(records[1].text, "Sending heartbeat: " + Ns(next));

  // The new heartbeat is outstanding: its own deadline counts, not the old acknowledgement.
  SetNow(next + 30s + 1ns);
  // The deadline is now next + 30 s. If the earlier acknowledgement still counted, this check
  // would succeed.
  EXPECT_FALSE(engine.Check(out));
}

TEST_F(HeartbeatEngineTest, UnacknowledgedHeartbeatPastItsDeadlineEndsTheConnectionAndResets) {
  HeartbeatEngine engine(Holder(), Clock());
  engine.SetParams(30, 300);
  // An acknowledgement before the heartbeat answers nothing.
  engine.OnAck(Json(Json::object{{"message_type", "HEARTBEAT_ACK"}}));
  // Sent after the early acknowledgement. Had that one been remembered, this heartbeat would pass
  // for answered and the late check below would not fail.
  SendFirstHeartbeat(engine, kStart);

  qxtest::LogCapture log;
  SetNow(kStart + 30s);
  Json out = Json("left over");
  EXPECT_TRUE(engine.Check(out)) << "exactly at the deadline is not past it";
  EXPECT_TRUE(out.is_null());
  EXPECT_TRUE(log->Texts().empty()) << ::testing::PrintToString(log->Texts());

  // One nanosecond past the timeout and far short of the 300 s period, so only the missing answer
  // can matter here.
  const TimePoint late = kStart + 30s + 1ns;
  SetNow(late);
  out = Json("left over");
  EXPECT_FALSE(engine.Check(out));
  EXPECT_TRUE(out.is_null());
  const std::vector<qxtest::LogRecord> records = log->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "No heartbeat ACK: now is " + Ns(late) + ", the deadline was " +
                                 Ns(kStart + 30s) + " (timeout: 30 sec)");
  EXPECT_EQ(records[0].level, qxlogger::TL::Info);

  // Reset: the next check, on the next connection, sends at once.
  EXPECT_TRUE(engine.Check(out));
  // The clock has not moved since the failed check, so the reset alone makes this one send. The
  // timeout and period survive it, unlike at a new connection.
  EXPECT_EQ(out["timestamp"].number_value(), static_cast<double>(late.time_since_epoch().count()));
}

TEST_F(HeartbeatEngineTest, NewConnectionForgetsTheHeartbeatAndTheValuesOfTheConnectionBefore) {
  struct Case {
    std::string name;
    // Whether connection 1's heartbeat was answered before it closed.
    bool answered_before_close;
    // Whether connection 2's HANDSHAKE is answered (with the same values).
    bool handshake_answered;
    // The outcome of connection 2's first idle check, 120 s after connection 1's heartbeat.
    bool alive;
    bool heartbeat_sent;
  };
  // In the first row the old heartbeat would be 90 s overdue at the check, having been sent at
  // kStart with a timeout of 30 s and checked at kStart + 120 s. A new connection must not pay for
  // that.
  const std::vector<Case> cases = {
      {"unanswered heartbeat of connection 1, connection 2 answered", false, true, true, true},
      {"control: answered heartbeat of connection 1", true, true, true, true},
      {"connection 2's HANDSHAKE never answered", true, false, false, false},
      {"connection 2's HANDSHAKE never answered, heartbeat left unanswered", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatEngine engine(Holder(), Clock());
    engine.OnConnectionStarted();
    engine.SetParams(30, 300);
    SendFirstHeartbeat(engine, kStart);
    if (c.answered_before_close) {
      engine.OnAck(Json(Json::object{{"message_type", "HEARTBEAT_ACK"}}));
    }
    SetNow(kStart + 10s);
    // This also clears the timeout. Rows without a second SetParams therefore fail for want of a
    // timeout and not for a late answer, and the log count at the end tells the two apart.
    engine.OnConnectionStarted();
    if (c.handshake_answered) {
      engine.SetParams(30, 300);
    }
    SetNow(kStart + 120s);
    qxtest::LogCapture log;
    Json out;
    EXPECT_EQ(engine.Check(out), c.alive);
    EXPECT_EQ(out["message_type"].string_value() == "HEARTBEAT", c.heartbeat_sent);
    EXPECT_EQ(log->Count("No heartbeat ACK"), 0);
  }
}

TEST_F(HeartbeatEngineTest, WithoutAPeriodEveryCheckSendsAndRestartsTheDeadline) {
  HeartbeatEngine engine(Holder(), Clock());
  // A period of 20 is below 60 and is stored as 0, so a new heartbeat is due as soon as the clock
  // has moved past the last one.
  engine.SetParams(30, 20);
  SendFirstHeartbeat(engine, kStart);
  Json out;
  // Not acknowledged, but each new heartbeat starts its own deadline.
  for (const TimePoint time : {kStart + 20s, kStart + 45s, kStart + 70s}) {
    SCOPED_TRACE(Ns(time));
    // At kStart + 45 s the first heartbeat's deadline has passed, but the one sent at 20 s has
    // until 50 s. Likewise 70 s lies before the 75 s of the third.
    SetNow(time);
    qxtest::LogCapture log;
    EXPECT_TRUE(engine.Check(out));
    EXPECT_EQ(out["timestamp"].number_value(), static_cast<double>(time.time_since_epoch().count()));
    EXPECT_EQ(log->Count(" (period: 0 sec)"), 1);
  }
  // Acknowledged: still a new heartbeat at every later check.
  engine.OnAck(Json(Json::object{{"message_type", "HEARTBEAT_ACK"}}));
  SetNow(kStart + 1000s);
  EXPECT_TRUE(engine.Check(out));
  EXPECT_FALSE(out.is_null());
}

TEST_F(HeartbeatEngineTest, DeadlineAtTheEndOfTheClockDoesNotWrap) {
  HeartbeatEngine engine(Holder(), Clock());
  // Timeout 4294967295 s, period 4294967294 s: both sums pass the largest nanosecond count.
  engine.SetParams(-1, -1);
  // One second below the largest nanosecond count that the clock can hold.
  const TimePoint late{std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() - 1'000'000'000)};
  SendFirstHeartbeat(engine, late);
  // One nanosecond short of the largest time. A sum that wrapped to a negative number would put
  // the deadline or the next sending in the past, and the check would fail or send.
  SetNow(late + 999'999'999ns);
  qxtest::LogCapture log;
  Json out;
  EXPECT_TRUE(engine.Check(out));
  EXPECT_TRUE(out.is_null());
  EXPECT_TRUE(log->Texts().empty()) << ::testing::PrintToString(log->Texts());
}

TEST_F(HeartbeatEngineTest, AnyAcknowledgementCountsWhateverItsTimestamp) {
  struct Case {
    const char* name;
    Json timestamp;
    std::string log;
  };
  // seconds_elapsed is the clock minus the acknowledged timestamp, cut to whole seconds, so a
  // timestamp of 0 gives 5001. Numbers beyond 64 bits are limited to the nearest end of the range.
  // For the negative end the difference is 9223377037854775808 ns, which itself no longer fits in
  // 64 signed bits, yet 9223377037 s must come out.
  const std::string last = Ns(kStart);
  // OnAck runs one second after the heartbeat, at 5001 s.
  const std::vector<Case> cases = {
      {"matching", Json(5000000000000.0),
       "timestamp=5000000000000, seconds_elapsed=1, m_LastHeartbeatTime=" + last +
           ", ack_ts=5000000000000, equal=true"},
      {"missing", Json(),
       "timestamp=0, seconds_elapsed=5001, m_LastHeartbeatTime=" + last + ", ack_ts=0, equal=false"},
      {"text", Json("x"),
       "timestamp=0, seconds_elapsed=5001, m_LastHeartbeatTime=" + last + ", ack_ts=0, equal=false"},
      {"fraction cut toward zero", Json(-2.7),
       "timestamp=-2, seconds_elapsed=5001, m_LastHeartbeatTime=" + last + ", ack_ts=-2, equal=false"},
      {"huge", Json(1e300),
       "timestamp=9223372036854775807, seconds_elapsed=-9223367035, m_LastHeartbeatTime=" + last +
           ", ack_ts=9223372036854775807, equal=false"},
      {"huge negative", Json(-1e300),
       "timestamp=-9223372036854775808, seconds_elapsed=9223377037, m_LastHeartbeatTime=" + last +
           ", ack_ts=-9223372036854775808, equal=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatEngine engine(Holder(), Clock());
    engine.SetParams(30, 300);
    SendFirstHeartbeat(engine, kStart);
    SetNow(kStart + 1s);
    // Starts after the heartbeat was sent, so the sending is not among the records counted below.
    qxtest::LogCapture log;
    Json::object ack{{"message_type", "HEARTBEAT_ACK"}};
    // The "missing" case leaves the field out instead of sending a null.
    if (!c.timestamp.is_null()) {
      ack["timestamp"] = c.timestamp;
    }
    EXPECT_TRUE(engine.OnAck(Json(ack)));
    const std::vector<qxtest::LogRecord> records = log->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Heartbeat ACK " + c.log);
    EXPECT_EQ(records[0].level, qxlogger::TL::Debug);

    // Past the 30 s deadline, so a successful check proves that the answer was accepted even where
    // the log says equal=false.
    SetNow(kStart + 31s);
    Json out;
    EXPECT_TRUE(engine.Check(out));
    EXPECT_TRUE(out.is_null());
  }
}

TEST_F(HeartbeatEngineTest, AcknowledgementsFromAnotherThreadDoNotRaceWithChecks) {
  // The real clock: each check sends a new heartbeat once a nanosecond has passed (no period).
  HeartbeatEngine engine(Holder());
  // An hour keeps the deadline out of reach, so each check must succeed however the two threads
  // interleave.
  engine.SetParams(3600, 0);
  // The future is declared after the engine and so destroyed first. As it comes from std::async,
  // its destructor waits for the thread, which therefore cannot outlive the engine it refers to.
  auto acks = std::async(std::launch::async, [&engine] {
    for (int i = 0; i < 500; ++i) {
      engine.OnAck(Json(Json::object{{"message_type", "HEARTBEAT_ACK"}}));
    }
  });
  int alive = 0;
  for (int i = 0; i < 500; ++i) {
    Json out;
    // Check returns true whether it sends or stays quiet, so the total does not depend on timing.
    alive += engine.Check(out) ? 1 : 0;
  }
  ASSERT_EQ(acks.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(alive, 500);
}

}  // namespace
}  // namespace qxagent
