#include "foundation/system/async_processor.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

namespace {

// What the worker thread needs. The thread holds its own reference, so that a worker which had to detach
// (released from inside its own task) still finds everything alive until its thread ends.
struct WorkerState {
  WorkerState(AsyncTask work, StopPolicy stop_policy, unsigned int period_ms,
              std::chrono::milliseconds error_backoff)
      : task(std::move(work)), policy(stop_policy), period(period_ms), backoff(error_backoff) {}

  // Constant after construction.
  const AsyncTask task;
  const StopPolicy policy;
  const unsigned int period;
  const std::chrono::milliseconds backoff;

  // Guarded by mutex: incremented, tested and reset under it, so no Notify is lost between a test and a
  // wait. The stop flag is also written under it for the same reason.
  std::mutex mutex;
  std::condition_variable wake;
  int wake_count = 0;
  std::atomic<bool> stop{false};

  bool IsStopping() const { return stop.load() && policy != StopPolicy::Drain; }

  void Notify() {
    {
      std::lock_guard lock(mutex);
      ++wake_count;
    }
    wake.notify_all();
  }

  void RequestStop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      ++wake_count;
    }
    wake.notify_all();
  }

  // Waits for a Notify, or for one period without one; the wake-ups gathered so far are all taken.
  void WaitForWork() {
    std::unique_lock lock(mutex);
    if (period == kNoPeriod) {
      wake.wait(lock, [this] { return wake_count != 0; });
    } else {
      // The agent sets the system clock itself, so the pause is measured on the steady clock.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(period);
      wake.wait_until(lock, deadline, [this] { return wake_count != 0; });
    }
    wake_count = 0;
  }

  // Runs the task; returns whether it reported done.
  bool RunTaskSafely() {
    bool done = false;
    std::string error;
    try {
      task(done);
      return done;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    QXLOG(qxlogger::TL::Debug, "Async operation failed. {}", error);
    if (stop.load()) {
      // Only a Drain worker runs after the stop; a task that keeps failing must not hang its owner.
      return true;
    }
    BackOff();
    return false;
  }

  void BackOff() {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, backoff, [this] { return IsStopping(); });
  }

  void Run() {
    while (!IsStopping()) {
      // Only a run that began after the stop can end a drain: work notified while an earlier run was
      // finishing must not be left behind.
      const bool began_after_stop = stop.load();
      if (RunTaskSafely()) {
        if (began_after_stop) {
          return;
        }
        if (!stop.load()) {
          WaitForWork();
        }
      }
    }
  }
};

class AsyncProcessor : public IListener {
 public:
  AsyncProcessor(AsyncTask task, StopPolicy policy, unsigned int period_ms, bool wait_first,
                 std::chrono::milliseconds backoff)
      : state_(std::make_shared<WorkerState>(std::move(task), policy, period_ms, backoff)) {
    worker_ = std::make_shared<std::thread>([state = state_, wait_first] {
      if (wait_first) {
        state->WaitForWork();
      }
      state->Run();
    });
  }

  ~AsyncProcessor() override {
    state_->RequestStop();
    if (!worker_ || !worker_->joinable()) {
      return;
    }
    if (worker_->get_id() == std::this_thread::get_id()) {
      QXLOG(qxlogger::TL::Warning, "AsyncProcessor released from its own task; its thread ends detached");
      worker_->detach();
      return;
    }
    worker_->join();
  }

  void Notify() override { state_->Notify(); }

 private:
  // Constant after construction.
  const std::shared_ptr<WorkerState> state_;
  std::shared_ptr<std::thread> worker_;
};

}  // namespace

std::shared_ptr<IListener> MakeAsyncProcessor(AsyncTask task, StopPolicy policy,
                                              std::chrono::milliseconds errorBackoff) {
  return std::make_shared<AsyncProcessor>(std::move(task), policy, kNoPeriod, false, errorBackoff);
}

std::shared_ptr<IListener> MakeAsyncProcessor(AsyncTask task, unsigned int periodMs, StopPolicy policy,
                                              std::chrono::milliseconds errorBackoff) {
  return std::make_shared<AsyncProcessor>(std::move(task), policy, periodMs, false, errorBackoff);
}

}  // namespace qxagent
