/*
 * Checks when a busy window counts as busy, how a waiter sits such a window out, and how the
 * length of a window is read from text. States are asked with explicit times, so the window cases
 * need no real clock. The waiter cases pass in a clock and a stop callback that share one probe,
 * which counts the questions and signals each clock reading to the test thread. Waits run on
 * detached threads and are watched through futures with a time bound. The parsing cases compare
 * both the returned seconds and the captured log.
 */
#include "transport/busy_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/transport/blocking_state.h"
#include "support/log_capture.h"

namespace busy_mode {
namespace {

using namespace std::chrono_literals;

// Milliseconds. The tests use only distances from this time, so its exact value does not matter.
constexpr long long kStart = 1'700'000'000'000;
// Milliseconds, used as a window length and as a polling interval. As an interval it far exceeds
// the 30 second bound, so a waiter that sleeps even once fails the test.
constexpr int kOneHour = 3'600'000;

TEST(BusyStateTest, WindowIsBusyFromItsStartUntilJustBeforeItsEnd) {
  struct Case {
    const char* name;
    long long start;
    long long duration;
    long long now;
    bool busy;
  };
  // The window includes its start and excludes its end: 5000 ms from kStart is busy at kStart +
  // 4999 and free at kStart + 5000. LLONG_MAX - 10 plus 100 does not fit in a long long, and such
  // a window must stay busy up to the largest time. LLONG_MIN plus LLONG_MAX is -1, so that window
  // is free from -1 on, even at LLONG_MAX, where the time since its start no longer fits either.
  const std::vector<Case> cases = {
      {"at the start", kStart, 5000, kStart, true},
      {"last millisecond", kStart, 5000, kStart + 4999, true},
      {"just before", kStart, 5000, kStart - 1, false},
      {"at the end", kStart, 5000, kStart + 5000, false},
      {"no duration", kStart, 0, kStart, false},
      {"negative duration", kStart, -5000, kStart - 1, false},
      {"end past the largest time", LLONG_MAX - 10, 100, LLONG_MAX, true},
      {"before a start near the largest time", LLONG_MAX - 10, 100, LLONG_MAX - 11, false},
      {"from the earliest time", LLONG_MIN, LLONG_MAX, -2, true},
      {"end of a window from the earliest time", LLONG_MIN, LLONG_MAX, -1, false},
      {"long after a window from the earliest time", LLONG_MIN, LLONG_MAX, LLONG_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeGenericBusyState(c.start, c.duration)->IsBusy(c.now), c.busy);
  }
  for (const long long now : {LLONG_MIN, 0LL, kStart, LLONG_MAX}) {
    EXPECT_FALSE(MakeBusyStateBypass()->IsBusy(now));
  }
}

TEST(BusyStateTest, MutableStateFollowsTheLastStateSet) {
  const std::shared_ptr<IMutableBusyState> state = MakeMutableBusyState();
  // Before any Set there is no window, and asking is already allowed.
  EXPECT_FALSE(state->IsBusy(kStart));

  // The HANDSHAKE handler sees the state only as a setter.
  IBusyStateSetter& setter = *state;
  setter.Set(MakeGenericBusyState(kStart, 1000));
  EXPECT_TRUE(state->IsBusy(kStart));
  EXPECT_FALSE(state->IsBusy(kStart + 1000));

  // Null is a valid argument and clears the window: the time that was busy above is free now.
  setter.Set(nullptr);
  EXPECT_FALSE(state->IsBusy(kStart));

  // A window is set again first so that the bypass state has something to replace; straight after
  // the null the answer would be false anyway.
  setter.Set(MakeGenericBusyState(kStart, 1000));
  setter.Set(MakeBusyStateBypass());
  EXPECT_FALSE(state->IsBusy(kStart));
}

// One thread is held inside IsBusy while another calls Set. If the mutable state kept a lock
// during the inner question, Set could not return before the answer was let go.
TEST(BusyStateTest, SetDoesNotWaitForTheCurrentStatesAnswer) {
  const std::shared_ptr<IMutableBusyState> state = MakeMutableBusyState();
  auto blocking = std::make_shared<qxtest::BlockingState>();
  state->Set(blocking);
  auto answer = std::async(std::launch::async, [&state] { return state->IsBusy(kStart); });
  // Waits until the question has reached the inner state; a Set before that would not overlap with
  // it.
  ASSERT_TRUE(blocking->asked.try_acquire_for(30s));

  auto set = std::async(std::launch::async, [&state] { state->Set(nullptr); });
  // Sampled before the release below, because after it even a Set that had been blocked could
  // finish and the difference would be lost.
  const bool set_returned = set.wait_for(30s) == std::future_status::ready;
  blocking->let_go.release();
  EXPECT_TRUE(set_returned);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // The question already asked gets the old state's answer.
  EXPECT_TRUE(answer.get());
  EXPECT_FALSE(state->IsBusy(kStart));
}

// The waiter's collaborators, counting how often it asks them. Shared with the waiter, which may
// outlive a failing test.
struct WaiterProbe {
  // Atomic, because the waiting thread uses these while the test thread reads or sets them.
  std::atomic<int> clock_reads{0};
  std::atomic<int> stop_asks{0};
  std::atomic<bool> stop{false};
  // Released once per clock reading, so a test can block until a given number of polls has taken
  // place.
  std::counting_semaphore<> polled{0};
};

// A clock reading start, start + step, start + 2 * step, ... at successive calls.
std::function<long long()> ProbeClock(const std::shared_ptr<WaiterProbe>& probe, long long start,
                                      long long step) {
  // The probe is captured by value, so it lives as long as the waiter keeps this callback.
  return [probe, start, step] {
    // The old count is used, so the first call gives start itself. Counting before the release
    // means that whoever acquires polled also sees this reading counted.
    const int reads = probe->clock_reads++;
    probe->polled.release();
    return start + reads * step;
  };
}

std::function<bool()> ProbeStop(const std::shared_ptr<WaiterProbe>& probe) {
  return [probe] {
    ++probe->stop_asks;
    // Read afresh at each call, so a test can set the flag while the waiter is running.
    return probe->stop.load();
  };
}

// Runs Wait on a thread of its own that a failing test leaves behind, so that a waiter that never
// returns fails the test instead of hanging it.
std::future<void> StartWait(std::shared_ptr<IBusyStateWaiter> waiter) {
  auto done = std::make_shared<std::promise<void>>();
  // A future taken from a promise does not block in its destructor, unlike one returned by
  // std::async. That lets a test end while the thread is still waiting.
  std::future<void> future = done->get_future();
  std::thread([waiter, done] {
    waiter->Wait();
    done->set_value();
  }).detach();
  return future;
}

bool ReturnsWithin(std::shared_ptr<IBusyStateWaiter> waiter, std::chrono::seconds bound) {
  return StartWait(std::move(waiter)).wait_for(bound) == std::future_status::ready;
}

TEST(PollingBusyStateWaiterTest, ReturnsAtOnceWhenNotBusyOrStopped) {
  {
    SCOPED_TRACE("never busy, polling once an hour");
    auto probe = std::make_shared<WaiterProbe>();
    // A step of 0 stops the clock, so passing time cannot be what ends the wait.
    EXPECT_TRUE(ReturnsWithin(MakePollingBusyStateWaiter(MakeMutableBusyState(), ProbeClock(probe, kStart, 0),
                                                         ProbeStop(probe), kOneHour),
                              30s));
    EXPECT_EQ(probe->clock_reads, 1);
    EXPECT_EQ(probe->stop_asks, 0) << "stop is asked only while busy";
  }
  {
    SCOPED_TRACE("stopped inside a window, polling once an hour");
    auto probe = std::make_shared<WaiterProbe>();
    // Set before the wait begins: the single reading is busy, stop is asked once, and the wait
    // ends without the hour-long sleep.
    probe->stop = true;
    EXPECT_TRUE(
        ReturnsWithin(MakePollingBusyStateWaiter(MakeGenericBusyState(kStart, kOneHour),
                                                 ProbeClock(probe, kStart, 0), ProbeStop(probe), kOneHour),
                      30s));
    EXPECT_EQ(probe->clock_reads, 1);
    EXPECT_EQ(probe->stop_asks, 1);
  }
}

TEST(PollingBusyStateWaiterTest, ReturnsOnceTheClockPassesTheWindowEnd) {
  auto probe = std::make_shared<WaiterProbe>();
  // Readings kStart, kStart + 1000, ... kStart + 5000: busy five times, free at the sixth.
  EXPECT_TRUE(ReturnsWithin(MakePollingBusyStateWaiter(MakeGenericBusyState(kStart, 5000),
                                                       ProbeClock(probe, kStart, 1000), ProbeStop(probe), 1),
                            30s));
  EXPECT_EQ(probe->clock_reads, 6);
  // One question follows each busy reading; the sixth reading is free and ends the wait without
  // asking.
  EXPECT_EQ(probe->stop_asks, 5);
}

TEST(PollingBusyStateWaiterTest, WaitsUntilTheWindowIsClearedOrStopIsSet) {
  for (const bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "window cleared" : "stop set");
    auto probe = std::make_shared<WaiterProbe>();
    const std::shared_ptr<IMutableBusyState> state = MakeMutableBusyState();
    // The clock stands still at kStart, so this window does not run out by itself. Only the change
    // made below can end the wait.
    state->Set(MakeGenericBusyState(kStart, kOneHour));
    std::future<void> done =
        StartWait(MakePollingBusyStateWaiter(state, ProbeClock(probe, kStart, 0), ProbeStop(probe), 1));
    // Polled twice inside the window: still waiting.
    ASSERT_TRUE(probe->polled.try_acquire_for(30s));
    // A second reading shows that the first busy answer led to another round.
    ASSERT_TRUE(probe->polled.try_acquire_for(30s));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    if (clear) {
      state->Set(nullptr);
    } else {
      probe->stop = true;
    }
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  }
}

TEST(BusyModeClockTest, NowMillisecondsIsTheSystemClockInWholeMilliseconds) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Both bounds are cut to whole milliseconds like the tested value, so the order holds even when
  // all three fall into the same millisecond.
  const long long before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const long long now = NowMilliseconds();
  const long long after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ParseBusyModeTimeoutTest, ReadsDigitsAndLimitsTheWindow) {
  // Marks a case whose result is drawn at random and is checked against a range. It is negative so
  // that it cannot equal a real expected value.
  constexpr int kRandom = -1;
  struct Case {
    std::string text;
    int seconds;
    std::string log;
  };
  const auto invalid = [](const std::string& text) {
    return "The specified busy mode timeout \"" + text +
           "\" is invalid, using random interval up to 840 seconds";
  };
  // The value is the parsed number, so "000002701" is logged as 2701, whereas too_long quotes the
  // text as it was given.
  const auto exceeds = [](const std::string& value) {
    return "The specified busy mode timeout is " + value +
           " seconds, which exceeds connection refresh interval";
  };
  const auto too_long = [](const std::string& text) {
    return "The specified busy mode timeout of " + text + " seconds is too long";
  };
  // Signs, blanks and bytes outside ASCII make the text invalid. Up to nine digits are read as a
  // number and limited to 2700; ten digits or more are too long whatever their value, so
  // "0000000001" gives 2700 and not 1. The "{}" text must reach the log unchanged.
  const std::vector<Case> cases = {
      {"", kRandom, invalid("")},
      {"12a", kRandom, invalid("12a")},
      {"-5", kRandom, invalid("-5")},
      {"+5", kRandom, invalid("+5")},
      {" 5", kRandom, invalid(" 5")},
      {"5 ", kRandom, invalid("5 ")},
      {"{}", kRandom, invalid("{}")},
      {"\xd9\xa3", kRandom, invalid("\xd9\xa3")},
      {"0", 0, ""},
      {"000000000", 0, ""},
      {"1", 1, ""},
      {"2700", 2700, ""},
      {"2701", 2700, exceeds("2701")},
      {"000002701", 2700, exceeds("2701")},
      {"999999999", 2700, exceeds("999999999")},
      {"0000000001", 2700, too_long("0000000001")},
      {"2147483648", 2700, too_long("2147483648")},
      {"99999999999999999999", 2700, too_long("99999999999999999999")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    qxtest::LogCapture log;
    const int seconds = ParseBusyModeTimeout(c.text);
    if (c.seconds == kRandom) {
      EXPECT_GE(seconds, 1);
      EXPECT_LE(seconds, 840);
    } else {
      EXPECT_EQ(seconds, c.seconds);
    }
    const std::vector<qxtest::LogRecord> records = log->Records();
    if (c.log.empty()) {
      EXPECT_TRUE(records.empty()) << ::testing::PrintToString(log->Texts());
      continue;
    }
    // Stops the test here on a wrong count, since the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.log);
    EXPECT_EQ(records[0].level, qxlogger::TL::Info);
  }
}

TEST(ParseBusyModeTimeoutTest, RandomWindowStaysWithinItsRange) {
  // 2000 draws give each of the 840 values more than two chances on average, so a range that is
  // off by one is likely to show.
  for (int i = 0; i < 2000; ++i) {
    const int seconds = ParseBusyModeTimeout("soon");
    ASSERT_GE(seconds, 1);
    ASSERT_LE(seconds, 840);
  }
}

TEST(ParseBusyModeTimeoutTest, RandomWindowDoesNotFollowTheCLibrarysSeed) {
  // Agents that seed the C library's generator alike (with the same second, say) must still draw
  // different windows.
  const auto windows = [] {
    // The same seed before both lists would make draws from std::rand repeat exactly.
    std::srand(1);
    std::vector<int> drawn;
    // With eight draws from 840 equally likely values, two lists match by chance about once in 840
    // to the eighth power.
    for (int i = 0; i < 8; ++i) {
      drawn.push_back(ParseBusyModeTimeout(""));
    }
    return drawn;
  };
  EXPECT_NE(windows(), windows());
}

}  // namespace
}  // namespace busy_mode
