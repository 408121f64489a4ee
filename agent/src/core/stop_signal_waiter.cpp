#include "core/stop_signal_waiter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "foundation/log/logger.h"

namespace qxagent {

namespace {

// The write end of the pipe the handler tells the waiter through (-1 while no wait runs): the handler
// runs only on a thread that left the stop signals unblocked, which the agent's threads never do. The
// pipe lives as long as the process, so that a handler still running when a wait ends never writes to a
// descriptor that was closed and reused.
std::atomic<int> g_handler_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);
int g_pipe[2] = {-1, -1};
int g_pipe_error = 0;
std::once_flag g_pipe_once;

extern "C" void OnStopSignalArrived(int signal_number) {
  const int saved_errno = errno;
  const int pipe = g_handler_pipe.load();
  if (pipe >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = ::write(pipe, &number, 1);
  }
  errno = saved_errno;
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : kStopSignals) {
    sigaddset(&signals, signal_number);
  }
  return signals;
}

[[noreturn]] void ThrowSetUpError(int error, const char* what) {
  throw boost::system::system_error(error, boost::system::system_category(), what);
}

// The descriptor of one wait's pending stop signals, closed when the wait ends.
struct SignalDescriptor {
  int fd = -1;
  ~SignalDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Waits until a stop signal is taken from the pending set (every thread blocks it) or the handler
// reports one it ran for; returns its number.
int WaitForStopSignal(int signals, int handler_pipe) {
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {handler_pipe, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;  // EINTR: some other signal's handler ran on this thread.
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
    if (fds[1].revents & POLLIN) {
      unsigned char number = 0;
      if (::read(handler_pipe, &number, 1) == 1) {
        return number;
      }
    }
  }
}

}  // namespace

void RunStopHandler(bool /*serviceMode*/) {
  QXLOG(qxlogger::TL::Info, "Run stop handler");
  const sigset_t signals = StopSignals();
  // The signals stay blocked in this thread too: a pending one is read from the descriptor, so no signal
  // handler has to interrupt a blocking call (which a sanitizer's deferred delivery can miss).
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::call_once(g_pipe_once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_pipe_error = errno;
      g_pipe[0] = g_pipe[1] = -1;
    }
  });
  if (g_pipe[0] < 0) {
    ThrowSetUpError(g_pipe_error, "Stop signal pipe");
  }
  // A byte left by a handler that ran as the previous wait ended belongs to that wait.
  unsigned char stale = 0;
  while (::read(g_pipe[0], &stale, 1) == 1) {
  }
  SignalDescriptor descriptor;
  descriptor.fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (descriptor.fd < 0) {
    ThrowSetUpError(errno, "Stop signal descriptor");
  }
  g_handler_pipe.store(g_pipe[1]);
  // The handler keeps the default action (which would end the agent without its ordered stop) from any
  // thread that has the signals unblocked, and reports the signal to this wait.
  struct sigaction action {};
  action.sa_handler = OnStopSignalArrived;
  sigemptyset(&action.sa_mask);
  struct sigaction previous[std::size(kStopSignals)]{};
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &previous[i]);
  }
  QXLOG(qxlogger::TL::Debug, "Run stop handler. after async_wait");
  const int signal_number = WaitForStopSignal(descriptor.fd, g_pipe[0]);
  OnStopSignal(boost::system::error_code(), signal_number);
  // The default action comes back only while the signals stay blocked here: a second signal during the
  // stop that follows waits unseen instead of ending the agent half-way.
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &previous[i], nullptr);
  }
  g_handler_pipe.store(-1);
  QXLOG(qxlogger::TL::Info, "Run stop handler. after io.run");
}

void OnStopSignal(const boost::system::error_code& error, int signal_number) {
  QXLOG(qxlogger::TL::Info, "Signal {} handled, err: {}", signal_number, error.value());
}

}  // namespace qxagent
