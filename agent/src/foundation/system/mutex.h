// Mutex, MutexLock, UniqueLock, RecursiveMutex and CondVar: std::mutex, std::lock_guard, std::unique_lock,
// std::recursive_mutex and std::condition_variable with the annotations of thread_annotations.h, so that
// clang checks which mutex guards which member (QX_GUARDED_BY) and which functions run with it held
// (QX_REQUIRES).
//
//   Mutex mutex_;
//   std::deque<Entry> pending_ QX_GUARDED_BY(mutex_);
//   CondVar changed_;
//   ...
//   UniqueLock lock(mutex_);
//   changed_.Wait(lock, [this]() QX_REQUIRES(mutex_) { return !pending_.empty(); });
//
// A predicate handed to CondVar runs with the mutex held, which the analysis sees only when the lambda says
// so with QX_REQUIRES, as above.
//
// Threads:  as the std types they wrap: a Mutex is shared by threads, a lock object belongs to the thread
// that
//           made it, CondVar's Notify* may be called from any thread, with or without the mutex held.
// Ownership: a lock object refers to its Mutex, which must outlive it; none of these types copies or moves.
// Errors:   as the std types: std::system_error when the system refuses a lock or wait (which does not happen
//           with a valid, unlocked Mutex); taking a Mutex the thread already holds is undefined, as for
//           std::mutex, and clang refuses it where it can see both takes.
// Blocking: Lock and the lock objects' constructors wait for the mutex; Wait* wait for a notification (or the
//           deadline), with the mutex let go meanwhile and held again on return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/system/thread_annotations.h"

namespace qxagent {

class QX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QX_ACQUIRE() { mutex_.lock(); }
  void Unlock() QX_RELEASE() { mutex_.unlock(); }
  bool TryLock() QX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The wrapped mutex, for the lock types below; locking it directly escapes the analysis.
  std::mutex& Native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// A mutex the thread that holds it may take again (each take let go once): for state whose functions call one
// another with the lock held. The analysis does not follow a second take across functions, so it checks a
// RecursiveMutex as it checks a Mutex.
class QX_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() QX_ACQUIRE() { mutex_.lock(); }
  void Unlock() QX_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Tells MutexLock to take over a Mutex that the thread holds already (after a TryLock, say).
struct AdoptLock {};

// Holds a Mutex (or RecursiveMutex) from construction to the end of its scope.
class QX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QX_ACQUIRE(mutex) : mutex_(&mutex), recursive_(nullptr) { mutex.Lock(); }
  MutexLock(Mutex& mutex, AdoptLock /*held*/) QX_REQUIRES(mutex) : mutex_(&mutex), recursive_(nullptr) {}
  explicit MutexLock(RecursiveMutex& mutex) QX_ACQUIRE(mutex) : mutex_(nullptr), recursive_(&mutex) {
    mutex.Lock();
  }
  ~MutexLock() QX_RELEASE() {
    if (mutex_ != nullptr) {
      mutex_->Unlock();
    } else {
      recursive_->Unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
  RecursiveMutex* const recursive_;
};

// Holds a Mutex from construction to the end of its scope, and may let it go and take it again in between
// (Unlock, Lock); the lock CondVar waits with. The destructor lets the mutex go only if held.
class QX_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) QX_ACQUIRE(mutex) : lock_(mutex.Native()) {}
  ~UniqueLock() QX_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() QX_RELEASE() { lock_.unlock(); }
  void Lock() QX_ACQUIRE() { lock_.lock(); }

  // The wrapped std::unique_lock, for CondVar; unlocking it directly escapes the analysis.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a UniqueLock held. As with std::condition_variable, a wait may end
// without a notification, so every wait either takes a predicate or sits in a loop that checks one.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(UniqueLock& lock) { changed_.wait(lock.Native()); }
  template <typename Predicate>
  void Wait(UniqueLock& lock, Predicate done) {
    changed_.wait(lock.Native(), done);
  }
  // WaitUntil returns std::cv_status::timeout when the deadline passed first; the forms with a predicate
  // return its last value (false: the deadline passed with done() still false).
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed_.wait_until(lock.Native(), deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    return changed_.wait_until(lock.Native(), deadline, done);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return changed_.wait_for(lock.Native(), timeout, done);
  }

  void NotifyOne() { changed_.notify_one(); }
  void NotifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace qxagent
