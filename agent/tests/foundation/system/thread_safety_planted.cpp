// Compiled (syntax only) by the ctest checks thread_safety_* of the clang trees, never linked: without a
// define it keeps every lock rule and must compile; each define plants one broken rule that clang's
// -Wthread-safety must refuse as an error.
#include "foundation/system/mutex.h"

namespace qxagent {

class Counter {
 public:
  void Add() {
    MutexLock lock(mutex_);
    ++count_;
  }

  int Wait() {
    UniqueLock lock(mutex_);
    changed_.Wait(lock, [this]() QX_REQUIRES(mutex_) { return count_ > 0; });
    return count_;
  }

#if defined(QX_PLANT_UNGUARDED_READ)
  // Reads the count without its mutex.
  int Peek() {
    return count_;
  }
#endif

#if defined(QX_PLANT_LOCK_ORDER)
  // Takes the two mutexes against their declared order.
  void Log() {
    MutexLock log(log_mutex_);
    MutexLock lock(mutex_);
    ++count_;
  }
#else
  void Log() {
    MutexLock lock(mutex_);
    MutexLock log(log_mutex_);
    ++count_;
  }
#endif

 private:
  Mutex mutex_ QX_ACQUIRED_BEFORE(log_mutex_);
  Mutex log_mutex_;
  CondVar changed_;
  int count_ QX_GUARDED_BY(mutex_) = 0;
};

}  // namespace qxagent
