#include "core/stop_signal_waiter.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "foundation/log/logger.h"

namespace qxagent {

namespace {

// The signal that ended the wait (0 while none came) and the semaphore the handler posts; both are
// async-signal-safe to touch from the handler.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
sem_t g_stop_posted;
std::once_flag g_stop_posted_once;

extern "C" void OnStopSignalArrived(int signalNumber) {
  int expected = 0;
  g_stop_signal.compare_exchange_strong(expected, signalNumber);
  sem_post(&g_stop_posted);
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void RunStopHandler(bool /*serviceMode*/) {
  QXLOG(qxlogger::TL::Info, "Run stop handler");
  std::call_once(g_stop_posted_once, [] { sem_init(&g_stop_posted, 0, 0); });
  while (sem_trywait(&g_stop_posted) == 0) {
  }
  g_stop_signal.store(0);
  struct sigaction action {};
  action.sa_handler = OnStopSignalArrived;
  sigemptyset(&action.sa_mask);
  struct sigaction previousTerm {};
  struct sigaction previousInt {};
  sigaction(SIGTERM, &action, &previousTerm);
  sigaction(SIGINT, &action, &previousInt);
  // Only now, with the handler in place, may a stop signal reach this thread: one that came early waited,
  // blocked, and arrives at once; none ever meets the default action that would end the agent unstopped.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  QXLOG(qxlogger::TL::Debug, "Run stop handler. after async_wait");
  // sem_wait is a blocking call that a signal interrupts, so the handler runs at once on this thread.
  while (g_stop_signal.load() == 0) {
    while (sem_wait(&g_stop_posted) != 0 && errno == EINTR) {
    }
  }
  // Blocked before the handler goes: a second signal during the stop that follows waits unseen instead of
  // ending the agent half-way.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  OnStopSignal(boost::system::error_code(), g_stop_signal.load());
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  QXLOG(qxlogger::TL::Info, "Run stop handler. after io.run");
}

void OnStopSignal(const boost::system::error_code& error, int signalNumber) {
  QXLOG(qxlogger::TL::Info, "Signal {} handled, err: {}", signalNumber, error.value());
}

}  // namespace qxagent
