#include "foundation/system/async_processor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "foundation/system/thread_name.h"

namespace qxagent {

namespace {

// Runs the task once; false when it raised, which is logged when it is news for the task: a task that
// fails the same way at every retry (a file it cannot write, once a second) is named once for that
// cause, and again after a run that went well or a failure of another kind. The memory belongs to the
// thread that runs the tasks (one worker's, or a shared period's), keyed by the task.
bool RunLoggingFailure(const AsyncTask& task, bool& done) {
  constexpr std::size_t kMaxRemembered = 64;
  thread_local std::map<const AsyncTask*, std::string> last_failures;
  std::string error;
  try {
    task(done);
    last_failures.erase(&task);
    return true;
  } catch (const std::exception& e) {
    // A write refused by its folder was named by the folder's own line: at each retry too.
    if (IsNamedWriteRefusal(e)) {
      return false;
    }
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  const auto known = last_failures.find(&task);
  if (known == last_failures.end() || known->second != error) {
    QXLOG(qxlogger::TL::Debug, "Async operation failed. {}", error);
    if (last_failures.size() >= kMaxRemembered) {
      last_failures.clear();
    }
    last_failures[&task] = error;
  }
  return false;
}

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

  // The stop flag is written under it too, for the same reason as the count.
  Mutex mutex;
  CondVar wake;
  // Incremented, tested and reset under the mutex, so no Notify is lost between a test and a wait.
  int wake_count QX_GUARDED_BY(mutex) = 0;
  std::atomic<bool> stop{false};

  bool IsStopping() const { return stop.load() && policy != StopPolicy::Drain; }

  void Notify() {
    {
      MutexLock lock(mutex);
      ++wake_count;
    }
    wake.NotifyAll();
  }

  void RequestStop() {
    {
      MutexLock lock(mutex);
      stop = true;
      ++wake_count;
    }
    wake.NotifyAll();
  }

  // Waits for a Notify, or for one period without one; the wake-ups gathered so far are all taken.
  void WaitForWork() {
    UniqueLock lock(mutex);
    if (period == kNoPeriod) {
      wake.Wait(lock, [this]() QX_REQUIRES(mutex) { return wake_count != 0; });
    } else {
      const WorkerClock::time_point deadline = WorkerClock::now() + std::chrono::milliseconds(period);
      wake.WaitUntil(lock, deadline, [this]() QX_REQUIRES(mutex) { return wake_count != 0; });
    }
    wake_count = 0;
  }

  // Runs the task; returns whether it reported done.
  bool RunTaskSafely() {
    bool done = false;
    if (RunLoggingFailure(task, done)) {
      return done;
    }
    if (stop.load()) {
      // Only a Drain worker runs after the stop; a task that keeps failing must not hang its owner.
      return true;
    }
    BackOff();
    return false;
  }

  void BackOff() {
    UniqueLock lock(mutex);
    wake.WaitFor(lock, backoff, [this] { return IsStopping(); });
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
                 std::chrono::milliseconds backoff, std::string_view thread_name)
      : state_(std::make_shared<WorkerState>(std::move(task), policy, period_ms, backoff)) {
    worker_ = std::make_shared<std::thread>([state = state_, wait_first, name = std::string(thread_name)] {
      SetCurrentThreadName(name);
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

// One worker of a shared period. Its flags are guarded by the mutex of the thread it belongs to.
struct SharedMember {
  SharedMember(AsyncTask work, std::chrono::milliseconds error_backoff)
      : task(std::move(work)), backoff(error_backoff) {}

  // Constant after construction.
  const AsyncTask task;
  const std::chrono::milliseconds backoff;

  // The task is to run once more (at creation, after a Notify, at a period's wake-up, or when a run left
  // work behind).
  bool pending = true;
  // Released by its owner: never runs again.
  bool removed = false;
  // After a failed run, the end of the back-off: until then the member does not run.
  WorkerClock::time_point not_before{};
};

// What the shared thread needs; the thread holds its own reference, as a WorkerState's does.
struct SharedPeriodState {
  explicit SharedPeriodState(unsigned int period_ms) : period(period_ms) {}

  // Constant after construction.
  const std::chrono::milliseconds period;

  // Also guards the flags of every member.
  Mutex mutex;
  // Wakes the thread: a member added or notified, or the stop.
  CondVar wake;
  // Wakes owners waiting for their member's run to end.
  CondVar run_ended;
  std::vector<std::shared_ptr<SharedMember>> members QX_GUARDED_BY(mutex);
  std::shared_ptr<SharedMember> running QX_GUARDED_BY(mutex);
  std::thread::id thread_id QX_GUARDED_BY(mutex);
  bool signalled QX_GUARDED_BY(mutex) = false;
  bool stop QX_GUARDED_BY(mutex) = false;

  void Add(const std::shared_ptr<SharedMember>& member) {
    {
      MutexLock lock(mutex);
      members.push_back(member);
      signalled = true;
    }
    wake.NotifyAll();
  }

  void Notify(const std::shared_ptr<SharedMember>& member) {
    {
      MutexLock lock(mutex);
      if (member->removed) {
        return;
      }
      member->pending = true;
      signalled = true;
    }
    wake.NotifyAll();
  }

  // Takes the member out; waits for its run in progress unless called on this thread (from a task), where
  // the run in progress, if it is this member's, is the caller's own.
  void Remove(const std::shared_ptr<SharedMember>& member) {
    std::shared_ptr<SharedMember> taken;
    {
      UniqueLock lock(mutex);
      member->removed = true;
      const auto found = std::find(members.begin(), members.end(), member);
      if (found != members.end()) {
        taken = std::move(*found);
        members.erase(found);
      }
      if (std::this_thread::get_id() != thread_id) {
        run_ended.Wait(lock, [&]() QX_REQUIRES(mutex) { return running != member; });
      }
    }
    // `taken` may hold the last reference to the task, whose captures must not go under the mutex.
  }

  void RequestStop() {
    {
      MutexLock lock(mutex);
      stop = true;
    }
    wake.NotifyAll();
  }

  void Run() {
    UniqueLock lock(mutex);
    thread_id = std::this_thread::get_id();
    WorkerClock::time_point next_wake_up = WorkerClock::now() + period;
    bool in_wake_up = false;
    std::vector<std::shared_ptr<SharedMember>> due;
    while (!stop) {
      const WorkerClock::time_point now = WorkerClock::now();
      if (!in_wake_up && now >= next_wake_up) {
        for (const auto& member : members) {
          member->pending = true;
        }
        in_wake_up = true;
      }
      for (const auto& member : members) {
        if (member->pending && member->not_before <= now) {
          due.push_back(member);
        }
      }
      if (due.empty()) {
        // The next period counts from the end of this wake-up's runs, as a worker's own period does.
        if (in_wake_up) {
          in_wake_up = false;
          next_wake_up = now + period;
        }
        WorkerClock::time_point deadline = next_wake_up;
        for (const auto& member : members) {
          if (member->pending) {
            deadline = std::min(deadline, member->not_before);
          }
        }
        wake.WaitUntil(lock, deadline, [this]() QX_REQUIRES(mutex) { return signalled || stop; });
        signalled = false;
        continue;
      }
      for (const auto& member : due) {
        if (stop) {
          break;
        }
        if (member->removed || !member->pending) {
          continue;
        }
        member->pending = false;
        running = member;
        lock.Unlock();
        bool done = false;
        const bool failed = !RunLoggingFailure(member->task, done);
        lock.Lock();
        running.reset();
        if (failed) {
          member->pending = true;
          member->not_before = WorkerClock::now() + member->backoff;
        } else if (!done) {
          member->pending = true;
        }
        run_ended.NotifyAll();
      }
      // A member released meanwhile may be kept alive only by this list: let its task go unlocked.
      lock.Unlock();
      due.clear();
      lock.Lock();
    }
  }
};

// The thread of one period; its workers hold it, and the last one to go ends it.
class SharedPeriodThread {
 public:
  explicit SharedPeriodThread(unsigned int period_ms)
      : state_(std::make_shared<SharedPeriodState>(period_ms)), thread_([state = state_, period_ms] {
          SetCurrentThreadName("qx-tick-" + std::to_string(period_ms) + "ms");
          state->Run();
        }) {}
  SharedPeriodThread(const SharedPeriodThread&) = delete;
  SharedPeriodThread& operator=(const SharedPeriodThread&) = delete;

  ~SharedPeriodThread() {
    state_->RequestStop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The last worker was released from a task on this thread, which cannot join itself.
      thread_.detach();
      return;
    }
    thread_.join();
  }

  SharedPeriodState& state() { return *state_; }

 private:
  // Constant after construction.
  const std::shared_ptr<SharedPeriodState> state_;
  std::thread thread_;
};

// The live thread of each period. Never destroyed: a worker may be made while other statics go away.
std::shared_ptr<SharedPeriodThread> SharedThreadOf(unsigned int period_ms) {
  struct Registry {
    Mutex mutex;
    std::map<unsigned int, std::weak_ptr<SharedPeriodThread>> threads QX_GUARDED_BY(mutex);
  };
  static Registry& registry = *new Registry;
  MutexLock lock(registry.mutex);
  std::weak_ptr<SharedPeriodThread>& known = registry.threads[period_ms];
  std::shared_ptr<SharedPeriodThread> thread = known.lock();
  if (!thread) {
    thread = std::make_shared<SharedPeriodThread>(period_ms);
    known = thread;
  }
  return thread;
}

class SharedPeriodProcessor : public IListener {
 public:
  SharedPeriodProcessor(AsyncTask task, unsigned int period_ms, std::chrono::milliseconds backoff)
      : thread_(SharedThreadOf(period_ms)),
        member_(std::make_shared<SharedMember>(std::move(task), backoff)) {
    thread_->state().Add(member_);
  }
  SharedPeriodProcessor(const SharedPeriodProcessor&) = delete;
  SharedPeriodProcessor& operator=(const SharedPeriodProcessor&) = delete;

  ~SharedPeriodProcessor() override { thread_->state().Remove(member_); }

  void Notify() override { thread_->state().Notify(member_); }

 private:
  // Constant after construction; the thread goes last, after the member's removal.
  const std::shared_ptr<SharedPeriodThread> thread_;
  const std::shared_ptr<SharedMember> member_;
};

}  // namespace

std::shared_ptr<IListener> MakeAsyncProcessor(AsyncTask task, StopPolicy policy,
                                              std::chrono::milliseconds error_backoff,
                                              std::string_view thread_name) {
  return std::make_shared<AsyncProcessor>(std::move(task), policy, kNoPeriod, false, error_backoff,
                                          thread_name);
}

std::shared_ptr<IListener> MakeAsyncProcessor(AsyncTask task, unsigned int period_ms, StopPolicy policy,
                                              std::chrono::milliseconds error_backoff,
                                              std::string_view thread_name) {
  return std::make_shared<AsyncProcessor>(std::move(task), policy, period_ms, false, error_backoff,
                                          thread_name);
}

std::shared_ptr<IListener> MakeSharedPeriodAsyncProcessor(AsyncTask task, unsigned int period_ms,
                                                          std::chrono::milliseconds error_backoff) {
  return std::make_shared<SharedPeriodProcessor>(std::move(task), period_ms, error_backoff);
}

}  // namespace qxagent
