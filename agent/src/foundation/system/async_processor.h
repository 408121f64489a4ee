// AsyncProcessor: the periodic worker behind every background loop of the agent. One thread runs a task
// once at creation, again after every Notify and, when a period is given, after each pause of one period
// without a Notify (counted from the end of the last run). The workers of the periodic passes that run
// even while the agent is idle share one thread per period instead (MakeSharedPeriodAsyncProcessor, below).
//
// Threads:   Notify from any thread, any number of times; the task runs on the worker's own thread only,
//            never twice at once, and may call Notify on its own worker.
// Ownership: MakeAsyncProcessor returns the only owner. Releasing the last pointer stops the worker and
//            joins its thread; that is the only way to stop it. When the last pointer is released on the
//            worker's own thread (from inside the task), the worker cannot join itself: it detaches, logs,
//            and its thread ends on its own once it sees the stop.
// Errors:    anything the task throws is logged at Debug as "Async operation failed. {}" and followed by a
//            back-off (1 s by default) before the task runs again; the worker never ends on an error. The
//            same failure again at the next runs is not logged again until the task ran well or failed
//            otherwise.
// Blocking:  Notify holds a mutex for one increment. The destructor waits for the thread: at once when the
//            worker waits; after the current run when it runs; for Drain, until a run that began after the
//            stop reports done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace qxagent {

class IListener {
 public:
  // Wakes the worker: it runs its task once more as soon as it is free. Several calls made before the
  // worker takes them produce one run.
  virtual void Notify() = 0;
  virtual ~IListener() = default;
};

// What a worker does once its owner releases it.
enum class StopPolicy : int {
  // No new run starts; a run in progress finishes; a back-off is cut short.
  Interrupt = 0,
  // The task keeps running until a run begun after the stop reports that it is done, so that work notified
  // just before the stop is never left behind (an error after the stop counts as done, so that a task
  // failing for ever cannot hang its owner's destruction); a back-off runs in full.
  Drain = 1,
};

// The clock of every period, pause and back-off of a worker: the agent sets the system clock itself, so
// the wall clock could stretch or skip them.
using WorkerClock = std::chrono::steady_clock;

// The task sets its flag to true when it has no more work for now; left false, it runs again at once.
using AsyncTask = std::function<void(bool& done)>;

// Period value that means "no period": the task runs only when notified.
inline constexpr unsigned int kNoPeriod = 0xFFFFFFFFu;
// The pause after a failed run before the task is retried (ten pauses of 100 ms).
inline constexpr std::chrono::milliseconds kDefaultErrorBackoff{1000};

// The name of a worker's thread whose owner names none; an owner names it for its work (thread_name.h).
inline constexpr std::string_view kDefaultWorkerName = "qx-worker";

// A worker without a period: runs the task at once, then once after each Notify.
std::shared_ptr<IListener> MakeAsyncProcessor(AsyncTask task, StopPolicy policy,
                                              std::chrono::milliseconds error_backoff = kDefaultErrorBackoff,
                                              std::string_view thread_name = kDefaultWorkerName);

// A worker with a period in milliseconds (kNoPeriod for none): runs the task at once, then after each
// Notify and after each period that passes without one.
std::shared_ptr<IListener> MakeAsyncProcessor(AsyncTask task, unsigned int period_ms, StopPolicy policy,
                                              std::chrono::milliseconds error_backoff = kDefaultErrorBackoff,
                                              std::string_view thread_name = kDefaultWorkerName);

// A periodic worker that shares its thread with every other worker of this period made so: each period
// one wake-up runs all their tasks, one after another, so that an idle agent wakes once a period for all of
// them instead of once for each. Like a periodic worker with the Interrupt policy, it runs its task at once,
// after each Notify (a run of its own, which leaves the others alone) and at each period's wake-up, which
// comes one period after the end of the last wake-up's runs; a task that leaves `done` false runs again
// after the others that are due; a failed run is logged and followed by the back-off, while the others
// go on. Its tasks must be short: while one runs, the others wait. Releasing the worker waits for its run
// in progress unless the release happens on the shared thread itself (from any of its tasks); the thread
// ends with the last worker of its period. The thread is named for its period ("qx-tick-1000ms").
std::shared_ptr<IListener> MakeSharedPeriodAsyncProcessor(
    AsyncTask task, unsigned int period_ms, std::chrono::milliseconds error_backoff = kDefaultErrorBackoff);

}  // namespace qxagent
