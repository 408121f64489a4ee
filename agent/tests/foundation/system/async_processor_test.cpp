#include "foundation/system/async_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds a failing test only; a passing test never waits this long.
constexpr auto kEventTimeout = 30s;
constexpr unsigned int kHourMs = 3600000;

TEST(AsyncProcessorTest, WakeUpOnlyWorkerRunsAtCreationAndThenOncePerNotify) {
  std::counting_semaphore<> ran(0);
  std::atomic<int> runs{0};
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        ++runs;
        done = true;
        ran.release();
      },
      StopPolicy::Interrupt);
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker->Notify();
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST(AsyncProcessorTest, PeriodicWorkerPausesOnePeriodAfterTheEndOfEachRun) {
  constexpr auto kPeriod = 50ms;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  std::counting_semaphore<> ran(0);
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        const auto start = Clock::now();
        std::this_thread::sleep_for(5ms);  // a run that takes time: the pause counts from its end
        {
          std::lock_guard lock(mutex);
          spans.emplace_back(start, Clock::now());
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

TEST(AsyncProcessorTest, NotifyRunsPeriodicWorkerWithoutWaitingForThePeriod) {
  std::counting_semaphore<> ran(0);
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        done = true;
        ran.release();
      },
      kHourMs, StopPolicy::Interrupt);
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker->Notify();
  EXPECT_TRUE(ran.try_acquire_for(kEventTimeout));
}

TEST(AsyncProcessorTest, NotifiesDuringARunGiveExactlyOneMoreRun) {
  std::latch first_started(1);
  std::latch release_first(1);
  std::counting_semaphore<> second_done(0);
  std::atomic<int> runs{0};
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        const int run = ++runs;
        if (run == 1) {
          first_started.count_down();
          release_first.wait();
        }
        done = true;
        if (run == 2) {
          second_done.release();
        }
      },
      StopPolicy::Interrupt);
  first_started.wait();
  for (int i = 0; i < 5; ++i) {
    worker->Notify();
  }
  release_first.count_down();
  ASSERT_TRUE(second_done.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST(AsyncProcessorTest, TaskThatLeavesDoneFalseRunsAgainAtOnce) {
  std::promise<void> finished;
  int runs = 0;  // only the worker thread touches it
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        done = ++runs == 5;
        if (done) {
          finished.set_value();
        }
      },
      kHourMs, StopPolicy::Interrupt);
  // With an hour's period, five runs only happen if no run waited for it.
  EXPECT_EQ(finished.get_future().wait_for(kEventTimeout), std::future_status::ready);
}

TEST(AsyncProcessorTest, TaskMayNotifyItsOwnWorker) {
  std::counting_semaphore<> ran(0);
  std::shared_ptr<IListener> worker;
  std::atomic<int> runs{0};
  std::latch made(1);
  worker = MakeAsyncProcessor(
      [&](bool& done) {
        made.wait();
        if (++runs == 1) {
          worker->Notify();
        }
        done = true;
        ran.release();
      },
      StopPolicy::Interrupt);
  made.count_down();
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  EXPECT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 2);
}

TEST(AsyncProcessorTest, FailingTaskIsLoggedAndRetriedAfterTheBackoff) {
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
    std::vector<Clock::time_point> starts;
    std::counting_semaphore<> retried(0);
    auto worker = MakeAsyncProcessor(
        [&](bool& done) {
          std::size_t run = 0;
          {
            std::lock_guard lock(mutex);
            starts.push_back(Clock::now());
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
        StopPolicy::Interrupt, kBackoff);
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

TEST(AsyncProcessorTest, DestroyingWaitingInterruptWorkerRunsNothingMore) {
  std::atomic<int> runs{0};
  std::counting_semaphore<> ran(0);
  auto worker = MakeAsyncProcessor(
      [&](bool& done) {
        ++runs;
        done = true;
        ran.release();
      },
      kHourMs, StopPolicy::Interrupt);
  ASSERT_TRUE(ran.try_acquire_for(kEventTimeout));
  worker.reset();
  EXPECT_EQ(runs.load(), 1);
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

TEST(AsyncProcessorTest, DestroyingInterruptWorkerCutsItsBackoffShort) {
  qxtest::LogCapture log;
  std::atomic<int> runs{0};
  auto worker = MakeAsyncProcessor(
      [&](bool&) {
        ++runs;
        throw std::runtime_error("always");
      },
      StopPolicy::Interrupt, std::chrono::hours(1));
  ASSERT_TRUE(log->WaitFor("Async operation failed. always", kEventTimeout));
  // Without the cut, this would wait an hour (and the test time out).
  worker.reset();
  EXPECT_EQ(runs.load(), 1);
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
  // Signals when the task (and so everything the thread kept alive) is destroyed.
  struct Sentinel {
    std::shared_ptr<std::promise<void>> gone;
    ~Sentinel() {
      if (gone) {
        gone->set_value();
      }
    }
  };
  auto gone = std::make_shared<std::promise<void>>();
  auto gone_future = gone->get_future();
  auto holder = std::make_shared<std::shared_ptr<IListener>>();
  std::latch made(1);
  auto sentinel = std::make_shared<Sentinel>();
  sentinel->gone = gone;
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

}  // namespace
}  // namespace qxagent
