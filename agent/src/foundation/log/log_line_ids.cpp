#include "foundation/log/log_line_ids.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qxlogger {

namespace {

// 0 while not read yet.
std::atomic<int> g_process_id{0};
thread_local int t_thread_id = 0;

// Runs in the child of a fork, whose only thread is the one that forked.
void ForgetIdsInChild() {
  g_process_id.store(0, std::memory_order_relaxed);
  t_thread_id = 0;
}

void RegisterForkHandlerOnce() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &ForgetIdsInChild) == 0;
  (void)registered;
}

}  // namespace

int LogLineProcessId() {
  RegisterForkHandlerOnce();
  int id = g_process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = ::getpid();
    g_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

int LogLineThreadId() {
  RegisterForkHandlerOnce();
  if (t_thread_id == 0) {
    t_thread_id = ::gettid();
  }
  return t_thread_id;
}

}  // namespace qxlogger
