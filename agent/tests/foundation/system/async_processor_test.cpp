#include "foundation/system/async_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// Bounds a failing test only; a passing test never waits this long.
constexpr auto kEventTimeout = 30s;
constexpr unsigned int kHourMs = 3600000;

// Captured by a task: `gone` is set when the task, and so everything its thread kept alive, is destroyed.
struct Sentinel {
  std::promise<void> gone;
  ~Sentinel() { gone.set_value(); }
};

// The Interrupt contract that every kind of worker keeps: its own wake-up-only thread, its own periodic
// thread, and a thread shared with the other workers of its period. The periodic ones get an hour's
// period, so no run in these tests comes from the period.
struct WorkerKind {
  const char* name;
  std::function<std::shared_ptr<IListener>(AsyncTask task, std::chrono::milliseconds backoff)> make;
};

class InterruptWorkerTest : public testing::TestWithParam<WorkerKind> {
 protected:
  static std::shared_ptr<IListener> Make(AsyncTask task,
                                         std::chrono::milliseconds backoff = kDefaultErrorBackoff) {
    return GetParam().make(std::move(task), backoff);
  }
};

INSTANTIATE_TEST_SUITE_P(
    Kinds, InterruptWorkerTest,
    testing::Values(WorkerKind{"WakeUpOnly",
                               [](AsyncTask task, std::chrono::milliseconds backoff) {
                                 return MakeAsyncProcessor(std::move(task), StopPolicy::Interrupt, backoff);
                               }},
                    WorkerKind{"OwnPeriod",
                               [](AsyncTask task, std::chrono::milliseconds backoff) {
                                 return MakeAsyncProcessor(std::move(task), kHourMs, StopPolicy::Interrupt,
                                                           backoff);
                               }},
                    WorkerKind{"SharedPeriod",
                               [](AsyncTask task, std::chrono::milliseconds backoff) {
                                 return MakeSharedPeriodAsyncProcessor(std::move(task), kHourMs, backoff);
                               }}),
    [](const testing::TestParamInfo<WorkerKind>& kind) { return std::string(kind.param.name); });

TEST_P(InterruptWorkerTest, RunsAtCreationAndThenOncePerNotifyWithoutWaitingForThePeriod) {
  std::counting_semaphore<> ran(0);
  std::atomic<int> runs{0};
  auto worker = Make([&](bool& done) {
    ++runs;
    done = true;
    ran.release();
  });
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker->Notify();
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST_P(InterruptWorkerTest, NotifiesDuringARunGiveExactlyOneMoreRun) {
  std::latch first_started(1);
  std::latch release_first(1);
  std::counting_semaphore<> second_done(0);
  std::atomic<int> runs{0};
  auto worker = Make([&](bool& done) {
    const int run = ++runs;
    if (run == 1) {
      first_started.count_down();
      release_first.wait();
    }
    done = true;
    if (run == 2) {
      second_done.release();
    }
  });
  first_started.wait();
  for (int i = 0; i < 5; ++i) {
    worker->Notify();
  }
  release_first.count_down();
  ASSERT_TRUE(second_done.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST_P(InterruptWorkerTest, TaskThatLeavesDoneFalseRunsAgainAtOnce) {
  std::promise<void> finished;
  int runs = 0;  // only the worker thread touches it
  auto worker = Make([&](bool& done) {
    done = ++runs == 5;
    if (done) {
      finished.set_value();
    }
  });
  // Five runs only happen if no run waited for a Notify or the hour's period.
  EXPECT_EQ(finished.get_future().wait_for(kEventTimeout), std::future_status::ready);
}

TEST_P(InterruptWorkerTest, TaskMayNotifyItsOwnWorker) {
  std::counting_semaphore<> ran(0);
  std::shared_ptr<IListener> worker;
  std::atomic<int> runs{0};
  std::latch made(1);
  worker = Make([&](bool& done) {
    made.wait();
    if (++runs == 1) {
      worker->Notify();
    }
    done = true;
    ran.release();
  });
  made.count_down();
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  EXPECT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST_P(InterruptWorkerTest, FailingTaskIsLoggedAndRetriedAfterTheBackoff) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"standard error", [] { throw std::runtime_error("disk gone"); }, "Async operation failed. disk gone"},
      {"coded error",
       [] { throw qxerrors::quorvex_error(qxerrors::kGenericError, std::string("coded"), true); },
       "Async operation failed. coded"},
      {"not a standard error", [] { throw 42; }, "Async operation failed. unknown error"},
  };
  constexpr auto kBackoff = 100ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    std::mutex mutex;
    std::vector<WorkerClock::time_point> starts;
    std::counting_semaphore<> retried(0);
    auto worker = Make(
        [&](bool& done) {
          std::size_t run = 0;
          {
            std::lock_guard lock(mutex);
            starts.push_back(WorkerClock::now());
            run = starts.size();
          }
          if (run == 1) {
            c.raise();
          }
          done = true;
          if (run == 2) {
            retried.release();
          }
        },
        kBackoff);
    ASSERT_TRUE(retried.try_acquire_for(kEventTimeout));
    worker.reset();
    std::lock_guard lock(mutex);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - starts[0], kBackoff);
    ASSERT_EQ(log->Count("Async operation failed."), 1);
    EXPECT_TRUE(log->Contains(c.logged));
    EXPECT_EQ(log->Records().front().level, qxlogger::TL::Debug);
  }
}

// A task that fails the same way at every retry (a state file it cannot write) is named once for that
// cause; another cause is named, and the first again after a run that went well.
TEST_P(InterruptWorkerTest, AFailureRepeatedAtEveryRetryIsLoggedOncePerCause) {
  qxtest::LogCapture log;
  // The failure of each run, in order; "" is a run that goes well.
  const std::vector<std::string> runs = {"disk gone", "disk gone", "disk gone", "disk full", "disk full",
                                         "",          "disk gone", "disk gone", ""};
  std::atomic<std::size_t> run{0};
  std::counting_semaphore<> finished(0);
  auto worker = Make(
      [&](bool& done) {
        const std::size_t index = run++;
        done = index + 1 >= runs.size();
        if (done) {
          finished.release();
        }
        if (index < runs.size() && !runs[index].empty()) {
          throw std::runtime_error(runs[index]);
        }
      },
      1ms);
  ASSERT_TRUE(finished.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(log->Count("Async operation failed. disk gone"), 2);
  EXPECT_EQ(log->Count("Async operation failed. disk full"), 1);
}

TEST_P(InterruptWorkerTest, DestroyingWaitingWorkerRunsNothingMore) {
  std::atomic<int> runs{0};
  std::counting_semaphore<> ran(0);
  auto worker = Make([&](bool& done) {
    ++runs;
    done = true;
    ran.release();
  });
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 1);
}

TEST_P(InterruptWorkerTest, DestroyingWorkerCutsItsBackoffShort) {
  qxtest::LogCapture log;
  std::atomic<int> runs{0};
  auto worker = Make(
      [&](bool&) {
        ++runs;
        throw std::runtime_error("always");
      },
      std::chrono::hours(1));
  ASSERT_TRUE(log->WaitFor("Async operation failed. always", kEventTimeout));
  // Without the cut, this would wait an hour (and the test time out).
  worker.reset();
  EXPECT_EQ(runs.load(), 1);
}

TEST(AsyncProcessorTest, PeriodicWorkerPausesOnePeriodAfterTheEndOfEachRun) {
  constexpr auto kPeriod = 50ms;
  std::mutex mutex;
  std::vector<std::pair<WorkerClock::time_point, WorkerClock::time_point>> spans;
  std::counting_semaphore<> ran(0);
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        const auto start = WorkerClock::now();
        std::this_thread::sleep_for(5ms);  // a run that takes time: the pause counts from its end
        {
          std::lock_guard lock(mutex);
          spans.emplace_back(start, WorkerClock::now());
        }
        done = true;
        ran.release();
      },
      static_cast<unsigned int>(kPeriod.count()), StopPolicy::Interrupt);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  }
  worker.reset();
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_GE(spans[i].first - spans[i - 1].second, kPeriod) << "run " << i;
  }
}

TEST(AsyncProcessorTest, DestroyingWaitingDrainWorkerRunsTheTaskUntilItIsDone) {
  std::atomic<int> runs{0};
  std::counting_semaphore<> ran(0);
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        const int run = ++runs;
        // The first run is done; after the stop, the task reports work left twice more.
        done = run == 1 || run >= 4;
        if (run == 1) {
          ran.release();
        }
      },
      StopPolicy::Drain);
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 4);
}

TEST(AsyncProcessorTest, DrainWorkerWhoseTaskFailsAfterTheStopStillEnds) {
  std::atomic<int> runs{0};
  std::counting_semaphore<> ran(0);
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        if (++runs == 1) {
          done = true;
          ran.release();
          return;
        }
        throw std::runtime_error("fails after stop");
      },
      StopPolicy::Drain, std::chrono::hours(1));
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST(AsyncProcessorTest, WorkerReleasedFromItsOwnTaskDetachesAndItsThreadEnds) {
  qxtest::LogCapture log;
  auto holder = std::make_shared<std::shared_ptr<IListener>>();
  std::latch made(1);
  auto sentinel = std::make_shared<Sentinel>();
  auto gone_future = sentinel->gone.get_future();
  *holder = MakeAsyncProcessor(
      [holder, sentinel, &made](bool& done) {
        made.wait();
        holder->reset();  // the last owner goes on the worker's own thread
        done = true;
      },
      StopPolicy::Interrupt);
  sentinel.reset();
  holder.reset();
  made.count_down();
  ASSERT_EQ(gone_future.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_TRUE(log->Contains("released from its own task"));
}

TEST(AsyncProcessorTest, DrainWorkerRunsAgainForWorkNotifiedDuringTheRunThatTheStopLandedIn) {
  qxtest::LogCapture log;
  // The run that sees no work yet is ended by the stop; the work notified meanwhile must still be done.
  // The owner lets go from inside the run, so the stop is certain to land before that run returns.
  struct Work {
    std::mutex mutex;
    int queued = 0;
    int handled = 0;
    std::shared_ptr<std::promise<int>> result = std::make_shared<std::promise<int>>();
    ~Work() { result->set_value(handled); }
  };
  auto work = std::make_shared<Work>();
  auto result = work->result->get_future();
  auto holder = std::make_shared<std::shared_ptr<IListener>>();
  std::latch made(1);
  int runs = 0;
  *holder = MakeAsyncProcessor(
      [holder, work, &made, runs](bool& done) mutable {
        made.wait();
        {
          const std::lock_guard lock(work->mutex);
          work->handled += std::exchange(work->queued, 0);
        }
        done = true;
        if (++runs == 1) {
          {
            const std::lock_guard lock(work->mutex);
            ++work->queued;
          }
          (*holder)->Notify();
          holder->reset();
        }
      },
      StopPolicy::Drain);
  work.reset();
  holder.reset();
  made.count_down();
  ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
}

TEST(SharedPeriodAsyncProcessorTest, WorkersOfOnePeriodRunOnOneThreadOneAfterTheOtherAtEachWakeUp) {
  constexpr unsigned int kPeriodMs = 30;
  struct Run {
    char worker;
    std::thread::id thread;
    WorkerClock::time_point start;
  };
  std::mutex mutex;
  std::vector<Run> runs;
  std::counting_semaphore<> b_ran(0);
  const auto task = [&](char worker) {
    return [&, worker](bool& done) {
      {
        std::lock_guard lock(mutex);
        runs.push_back(Run{worker, std::this_thread::get_id(), WorkerClock::now()});
      }
      done = true;
      if (worker == 'b') {
        b_ran.release();
      }
    };
  };
  auto a = MakeSharedPeriodAsyncProcessor(task('a'), kPeriodMs);
  auto b = MakeSharedPeriodAsyncProcessor(task('b'), kPeriodMs);
  // A worker of another period has a thread of its own.
  auto c = MakeSharedPeriodAsyncProcessor(task('c'), kHourMs);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(b_ran.try_acquire_for(kEventTimeout));
  }
  a.reset();
  b.reset();
  c.reset();

  std::lock_guard lock(mutex);
  std::vector<Run> ab;
  std::thread::id c_thread;
  for (const Run& run : runs) {
    if (run.worker == 'c') {
      c_thread = run.thread;
    } else {
      ab.push_back(run);
    }
  }
  ASSERT_GE(ab.size(), 6u);
  EXPECT_NE(c_thread, std::thread::id());
  EXPECT_NE(c_thread, ab.front().thread);
  EXPECT_NE(ab.front().thread, std::this_thread::get_id());
  // After b's first run (its creation's) every wake-up runs a, then b, on the thread they share; each
  // wake-up after the first comes a period after the end of the last one's runs (the first counts from
  // the thread's start, which the creations' runs do not move).
  const auto first_b =
      std::find_if(ab.begin(), ab.end(), [](const Run& run) { return run.worker == 'b'; }) - ab.begin();
  for (std::size_t i = 0; i < ab.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ab[i].thread, ab.front().thread);
    if (static_cast<std::ptrdiff_t>(i) > first_b) {
      const auto offset = static_cast<std::size_t>(first_b);
      EXPECT_EQ(ab[i].worker, (i - offset) % 2 == 1 ? 'a' : 'b');
      if (ab[i].worker == 'a' && i > offset + 1) {
        EXPECT_GE(ab[i].start - ab[i - 1].start, std::chrono::milliseconds(kPeriodMs));
      }
    }
  }
}

TEST(SharedPeriodAsyncProcessorTest, ReleasingAWorkerWaitsForItsRunAndLeavesTheOthersRunning) {
  std::latch a_started(1);
  std::latch let_a_end(1);
  std::atomic<int> a_runs{0};
  std::atomic<bool> a_returned{false};
  auto a = MakeSharedPeriodAsyncProcessor(
      [&](bool& done) {
        done = true;
        if (++a_runs == 2) {
          a_started.count_down();
          let_a_end.wait();
          a_returned = true;
        }
      },
      kHourMs);
  std::counting_semaphore<> b_ran(0);
  auto b = MakeSharedPeriodAsyncProcessor(
      [&](bool& done) {
        done = true;
        b_ran.release();
      },
      kHourMs);
  ASSERT_TRUE(b_ran.try_acquire_for(kEventTimeout));
  a->Notify();
  a_started.wait();
  auto released = std::async(std::launch::async, [&] {
    a.reset();
    return a_returned.load();
  });
  // Time for the release to reach its wait; a release that did not wait would be over by then.
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout);
  let_a_end.count_down();
  EXPECT_TRUE(released.get());
  b->Notify();
  EXPECT_TRUE(b_ran.try_acquire_for(kEventTimeout));
  b.reset();
  EXPECT_EQ(a_runs.load(), 2);
}

TEST(SharedPeriodAsyncProcessorTest, AFailedWorkersBackoffHoldsUpNoOtherWorker) {
  qxtest::LogCapture log;
  constexpr unsigned int kPeriodMs = 20;
  auto failing = MakeSharedPeriodAsyncProcessor([](bool&) { throw std::runtime_error("always"); }, kPeriodMs,
                                                std::chrono::hours(1));
  std::counting_semaphore<> ran(0);
  auto other = MakeSharedPeriodAsyncProcessor(
      [&](bool& done) {
        done = true;
        ran.release();
      },
      kPeriodMs);
  // Its creation's run, then two wake-ups of the period while the other worker backs off for an hour.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  }
  other.reset();
  failing.reset();
  EXPECT_EQ(log->Count("Async operation failed. always"), 1);
}

TEST(SharedPeriodAsyncProcessorTest, WorkersReleasedFromTasksOnTheSharedThreadGoWithoutWaitingForThemselves) {
  auto x = std::make_shared<std::shared_ptr<IListener>>();
  auto y = std::make_shared<std::shared_ptr<IListener>>();
  std::atomic<int> y_runs{0};
  std::latch made(1);
  *y = MakeSharedPeriodAsyncProcessor(
      [&y_runs](bool& done) {
        ++y_runs;
        done = true;
      },
      kHourMs);
  auto sentinel = std::make_shared<Sentinel>();
  auto gone_future = sentinel->gone.get_future();
  // x releases y, then itself, the last worker of its period: the thread cannot join itself.
  *x = MakeSharedPeriodAsyncProcessor(
      [x, y, sentinel, &made](bool& done) {
        made.wait();
        y->reset();
        x->reset();
        done = true;
      },
      kHourMs);
  sentinel.reset();
  x.reset();
  y.reset();
  made.count_down();
  ASSERT_EQ(gone_future.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_EQ(y_runs.load(), 1);
}

}  // namespace
}  // namespace qxagent
