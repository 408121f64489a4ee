/*
 * Checks thread names against the kernel's own record, both for names set directly and for those
 * the async workers give their threads. A name is read on the thread it belongs to, through that
 * thread's comm file in /proc. Results from other threads reach the test thread by join() or
 * through a promise, so they are compared only once they have been written.
 */
#include "foundation/system/thread_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/async_processor.h"

namespace qxagent {
namespace {

// What the kernel shows for the calling thread (as top -H and a core file do), without its line end.
std::string KernelNameOfThisThread() {
  // The thread id selects the entry under /proc/self/task; /proc/self/comm would give the name of
  // the main thread, whichever thread asks.
  std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToFifteenCharacters) {
  struct Case {
    std::string name;
    std::string given;
    std::string expected;
  };
  // Linux keeps 16 bytes for a thread name, closing NUL included, so 15 characters fit:
  // "qx-batch-reports" has 16 and loses its last "s".
  const std::vector<Case> cases = {
      {"short", "qx-reader", "qx-reader"},
      {"fifteen", "qx-batch-report", "qx-batch-report"},
      {"sixteen", "qx-batch-reports", "qx-batch-report"},
      {"long", "qx-a-name-far-longer-than-the-kernel-keeps", "qx-a-name-far-l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_by_kernel;
    std::string seen_by_helper;
    // A thread of its own for each case leaves the test runner's name alone, and join() ends the
    // writes to both strings before they are compared.
    std::thread([&] {
      SetCurrentThreadName(c.given);
      seen_by_kernel = KernelNameOfThisThread();
      seen_by_helper = GetCurrentThreadName();
    }).join();
    EXPECT_EQ(seen_by_kernel, c.expected);
    EXPECT_EQ(seen_by_helper, c.expected);
  }
}

TEST(ThreadNameTest, NamingOneThreadLeavesTheOthersAlone) {
  const std::string before = KernelNameOfThisThread();
  std::thread([] { SetCurrentThreadName("qx-other"); }).join();
  EXPECT_EQ(KernelNameOfThisThread(), before);
}

// Each kind of worker names its thread before its task first runs: the owner's name, the default for an
// owner that names none, and the period for a shared thread.
TEST(ThreadNameTest, WorkersRunTheirTasksOnThreadsNamedForTheirWork) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<IListener>(AsyncTask)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"named, no period",
       [](AsyncTask task) {
         return MakeAsyncProcessor(std::move(task), StopPolicy::Interrupt, kDefaultErrorBackoff,
                                   "qx-test-worker");
       },
       "qx-test-worker"},
      {"named, with a period",
       [](AsyncTask task) {
         return MakeAsyncProcessor(std::move(task), 3600000, StopPolicy::Drain, kDefaultErrorBackoff,
                                   "qx-periodic");
       },
       "qx-periodic"},
      {"unnamed", [](AsyncTask task) { return MakeAsyncProcessor(std::move(task), StopPolicy::Interrupt); },
       std::string(kDefaultWorkerName)},
      {"shared period", [](AsyncTask task) { return MakeSharedPeriodAsyncProcessor(std::move(task), 98765); },
       "qx-tick-98765ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> first_run;
    bool ran = false;
    // The task holds first_run and ran by reference. Both are declared before worker and so
    // outlive it; keep that order.
    const std::shared_ptr<IListener> worker = c.make([&](bool& done) {
      // A promise takes one value and a second set_value would throw, so the flag lets only the
      // first run report.
      if (!ran) {
        ran = true;
        first_run.set_value(KernelNameOfThisThread());
      }
      done = true;
    });
    std::future<std::string> name = first_run.get_future();
    // Must be an ASSERT: if the task never ran, get() below would block without limit instead of
    // failing after 30 seconds.
    ASSERT_EQ(name.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(name.get(), c.expected);
  }
}

}  // namespace
}  // namespace qxagent
