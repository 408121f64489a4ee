#include "processes/linux/child_io_pump.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "processes/linux/steady_deadline.h"
#include "processes/linux/wait_status.h"

namespace process_tools::unix_like {

namespace {

using Clock = ChildIoPump::Clock;
using std::chrono::milliseconds;

// How often the pump looks at the child when the kernel gives no pidfd to wait on.
constexpr int kChildCheckPeriodMs = 10;

std::string ErrnoText(int error) {
  return std::system_category().message(error);
}

// A descriptor that becomes readable when process `pid` ends (close-on-exec, as the kernel makes every
// pidfd); -1 when the kernel has none to give. Called directly: glibc 2.36's <sys/pidfd.h> lacks the C
// linkage that C++ needs.
int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Milliseconds until `deadline` for poll (-1: none), at most a short period when the child has to be
// looked at without a pidfd.
int PollTimeout(Clock::time_point deadline, bool look_at_child) {
  int timeout = -1;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }
  if (look_at_child && (timeout < 0 || timeout > kChildCheckPeriodMs)) {
    timeout = kChildCheckPeriodMs;
  }
  return timeout;
}

// Whether the child has ended, without reaping it (for a pump without a pidfd, and before a signal).
bool ChildHasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: nothing left to wait for; Reap tells
  }
  return info.si_pid == pid;
}

// Writes what the pipe takes now. Returns the errno of a failed write, 0 otherwise.
int WriteWhatFits(int fd, const std::string& text, std::size_t& written) {
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EAGAIN) {
      return 0;
    } else if (count == 0 || errno != EINTR) {
      return count < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

ChildIoPump::ChildIoPump(std::size_t output_cap, milliseconds output_grace)
    : output_cap_(output_cap), output_grace_(output_grace) {}

void ChildIoPump::Start(LaunchedChild child) {
  // No thread pumps now: the last clean-up left the pump idle, and only an active pump is taken.
  pump_.pid = child.pid;
  // Without a pidfd (an old kernel) the pump looks at the child every few milliseconds instead.
  pump_.pidfd.Reset(OpenPidfd(child.pid));
  pump_.outputs[0] = std::move(child.stdout_read);
  pump_.outputs[1] = std::move(child.stderr_read);
  pump_.reaped = false;
  for (CappedOutput& collected : pump_.collected) {
    collected.cap = output_cap_;
  }
  cap_passed_ = false;
  {
    qxagent::MutexLock state(state_mutex_);
    child_id_ = child.pid;
    wake_ = std::move(child.wake);
    input_phase_ = InputPhase::Held;
    stdin_write_ = std::move(child.stdin_write);
    input_error_ = 0;
    child_reaped_ = false;
    output_pending_ = true;
    output_ended_ = false;
    cancel_output_ = false;
    quit_ = false;
    pump_active_ = true;
  }
}

// Waits until `done()` holds or `deadline` passes, and meanwhile pumps the child's
// descriptors whenever no other thread does. Returns done().
template <typename Done>
bool ChildIoPump::PumpUntil(qxagent::UniqueLock& state, Clock::time_point deadline, Done done) {
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    if (pump_active_ && !pumping_) {
      pumping_ = true;
      // The mutex itself, which `state` holds: the analysis follows a lock object of this function only.
      // It is held again before `state` is used or returns.
      state_mutex_.Unlock();
      PumpOnce(deadline);
      state_mutex_.Lock();
      pumping_ = false;
      // Another waiter may take the pump over, with a condition or a deadline of its own.
      state_changed_.NotifyAll();
    } else {
      state_changed_.WaitUntil(state, deadline);
    }
  }
  return true;
}

bool ChildIoPump::WaitForReap(Clock::time_point deadline) {
  qxagent::UniqueLock state(state_mutex_);
  return PumpUntil(state, deadline, [this]() QX_REQUIRES(state_mutex_) { return child_reaped_; });
}

void ChildIoPump::PumpWithoutWaiting() {
  qxagent::UniqueLock state(state_mutex_);
  if (pump_active_ && !pumping_) {
    pumping_ = true;
    state.Unlock();
    PumpOnce(Clock::now());
    state.Lock();
    pumping_ = false;
    state_changed_.NotifyAll();
  }
}

// One round: takes the requests made under state_mutex_, then polls every open descriptor once, until
// something happens or `deadline` passes. Feeds standard input, drains both outputs (to their end,
// or, when asked to stop reading, what they hold), reaps the child. When nothing is left to do, marks
// the pump idle.
void ChildIoPump::PumpOnce(Clock::time_point deadline) {
  Pump& pump = pump_;
  bool cancel = false;
  bool quit = false;
  int wake_fd = -1;
  {
    qxagent::MutexLock state(state_mutex_);
    if (input_phase_ == InputPhase::Feeding && stdin_write_.IsOpen()) {
      pump.input.fd = std::move(stdin_write_);
      pump.input.text = std::move(input_text_);
    }
    cancel = cancel_output_ || quit_;
    quit = quit_;
    wake_fd = wake_.Get();
  }
  if (quit && pump.input.fd.IsOpen()) {
    FinishInput(pump.input, 0);
  }
  if (cancel && (pump.outputs[0].IsOpen() || pump.outputs[1].IsOpen())) {
    for (int i = 0; i < 2; ++i) {
      if (pump.outputs[i].IsOpen()) {
        ReadWhatIsThere(pump.outputs[i].Get(), pump.collected[i]);
        pump.outputs[i].Reset();
      }
    }
    PublishOutput(pump.collected);
  }
  if (pump.reaped && pump.input.fd.IsOpen()) {
    WriteAfterEnd(pump.pid, pump.input);
  }
  if (pump.Active()) {
    PollOnce(pump, wake_fd, deadline);
  }
  if (!pump.Active()) {
    // A text handed over from now on is closed by HandInput itself, since the child has been reaped.
    qxagent::MutexLock state(state_mutex_);
    pump_active_ = false;
  }
}

void ChildIoPump::PollOnce(Pump& pump, int wake_fd, Clock::time_point deadline) {
  struct pollfd entries[5];
  int count = 0;
  const auto add = [&entries, &count](int fd, short events) {
    entries[count] = {fd, events, 0};
    return count++;
  };
  const int wake_entry = add(wake_fd, POLLIN);
  const int child_entry = !pump.reaped && pump.pidfd.IsOpen() ? add(pump.pidfd.Get(), POLLIN) : -1;
  const int input_entry = pump.input.fd.IsOpen() ? add(pump.input.fd.Get(), POLLOUT) : -1;
  int output_entries[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    if (pump.outputs[i].IsOpen()) {
      output_entries[i] = add(pump.outputs[i].Get(), POLLIN);
    }
  }
  const bool look_at_child = !pump.reaped && !pump.pidfd.IsOpen();
  if (::poll(entries, static_cast<nfds_t>(count), PollTimeout(deadline, look_at_child)) < 0) {
    if (errno != EINTR) {
      QXLOG(qxlogger::TL::Error, "Poll of child {} failed. {}", pump.pid, ErrnoText(errno));
      std::this_thread::sleep_for(milliseconds(kChildCheckPeriodMs));
    }
    return;
  }
  if (entries[wake_entry].revents != 0) {
    std::uint64_t ignored = 0;
    while (::read(wake_fd, &ignored, sizeof(ignored)) < 0 && errno == EINTR) {
    }
  }
  // The input goes first: a child that ended closed its end, and the write's error must be seen.
  if (input_entry >= 0 && entries[input_entry].revents != 0) {
    WriteSome(pump.input);
  }
  for (int i = 0; i < 2; ++i) {
    if (output_entries[i] >= 0 && entries[output_entries[i]].revents != 0) {
      const ReadOutcome outcome = ReadOnce(pump.outputs[i].Get(), pump.collected[i]);
      if (pump.collected[i].cut) {
        cap_passed_ = true;
      }
      if (outcome == ReadOutcome::End || outcome == ReadOutcome::Failed) {
        pump.outputs[i].Reset();
        if (!pump.outputs[0].IsOpen() && !pump.outputs[1].IsOpen()) {
          PublishOutput(pump.collected);
        }
      }
    }
  }
  const bool ended =
      child_entry >= 0 ? entries[child_entry].revents != 0 : look_at_child && ChildHasEnded(pump.pid);
  if (ended) {
    pump.reaped = Reap(pump.pid);
  }
}

// Reaps the ended child; false when it turns out not to have ended yet.
bool ChildIoPump::Reap(pid_t pid) {
  {
    qxagent::MutexLock reap(reap_mutex_);
    int status = 0;
    pid_t reaped = -1;
    do {
      reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) {
      return false;
    }
    if (reaped == pid) {
      int code = -1;
      const DecodedWaitStatus decoded = DecodeWaitStatus(status, code);
      exit_code_ = code;
      exited_normally_ = decoded.exited_normally;
    } else {
      QXLOG(qxlogger::TL::Error, "waitpid failed. {}", ErrnoText(errno));
      exit_code_ = -1;
      exited_normally_ = false;
    }
    finished_ = true;
  }
  {
    qxagent::MutexLock state(state_mutex_);
    child_reaped_ = true;
  }
  state_changed_.NotifyAll();
  return true;
}

bool ChildIoPump::SignalUnlessEnded(pid_t pid, const std::function<bool()>& signal) {
  qxagent::MutexLock reap(reap_mutex_);
  // A child that has ended is not signalled, reaped or not: its group may hold what it meant to leave.
  if (finished_ || ChildHasEnded(pid)) {
    return false;
  }
  return signal();
}

// Writes what the pipe takes now; closes the input when all is written or a write failed.
void ChildIoPump::WriteSome(Input& input) {
  const int error = WriteWhatFits(input.fd.Get(), input.text, input.written);
  if (error != 0 || input.written == input.text.size()) {
    FinishInput(input, error);
  }
}

// The child has ended with input left. Once it has gone a write fails with EPIPE, unless another
// process still holds the input open; what that process takes without waiting is written, then the
// rest is given up.
void ChildIoPump::WriteAfterEnd(pid_t pid, Input& input) {
  WriteSome(input);
  if (input.fd.IsOpen()) {
    QXLOG(qxlogger::TL::Warning, "Child {} ended before it read all of its input; {} bytes not written", pid,
          input.text.size() - input.written);
    FinishInput(input, 0);
  }
}

void ChildIoPump::FinishInput(Input& input, int error) {
  input.fd.Reset();
  // A script of many MiB is freed once written: swapped, as a string assigned an empty one keeps its buffer.
  std::string().swap(input.text);
  input.written = 0;
  {
    qxagent::MutexLock state(state_mutex_);
    input_phase_ = InputPhase::Done;
    input_error_ = error;
  }
  state_changed_.NotifyAll();
}

void ChildIoPump::PublishOutput(CappedOutput (&collected)[2]) {
  if (collected[0].cut || collected[1].cut) {
    QXLOG(qxlogger::TL::Warning, "Output of process {} passed {} bytes on {}; the rest was read and dropped",
          pump_.pid, output_cap_,
          collected[0].cut && collected[1].cut ? "standard output and standard error"
          : collected[0].cut                   ? "standard output"
                                               : "standard error");
  }
  {
    qxagent::MutexLock state(state_mutex_);
    out_text_ = std::move(collected[0].text);
    err_text_ = std::move(collected[1].text);
    output_cut_ = collected[0].cut || collected[1].cut;
    output_ended_ = true;
  }
  state_changed_.NotifyAll();
}

// Wakes a thread that pumps, to look at what changed.
void ChildIoPump::WakePump() {
  if (wake_.IsOpen()) {
    SignalCancel(wake_.Get());
  }
}

bool ChildIoPump::HandInput(std::string text, unsigned int& launch) {
  bool handed = false;
  {
    qxagent::MutexLock state(state_mutex_);
    launch = launch_number_;
    if (input_phase_ != InputPhase::Held) {
      return false;
    }
    if (text.empty() || child_reaped_ || !stdin_write_.IsOpen()) {
      stdin_write_.Reset();
      input_phase_ = InputPhase::Done;
    } else {
      handed = true;
      // What the pipe takes at once (a whole script, mostly) is written here and now.
      std::size_t written = 0;
      const int error = WriteWhatFits(stdin_write_.Get(), text, written);
      if (error != 0 || written == text.size()) {
        stdin_write_.Reset();
        input_phase_ = InputPhase::Done;
        input_error_ = error;
      } else {
        input_text_ = text.substr(written);
        input_phase_ = InputPhase::Feeding;
        WakePump();
      }
    }
  }
  state_changed_.NotifyAll();
  return handed;
}

unsigned int ChildIoPump::LaunchNumber() {
  qxagent::MutexLock state(state_mutex_);
  return launch_number_;
}

void ChildIoPump::WaitForInput(unsigned int launch) {
  int error = 0;
  {
    qxagent::UniqueLock state(state_mutex_);
    PumpUntil(state, Clock::time_point::max(), [&]() QX_REQUIRES(state_mutex_) {
      return launch_number_ != launch || input_phase_ != InputPhase::Feeding;
    });
    if (launch_number_ == launch) {
      error = input_error_;
    }
  }
  if (error != 0) {
    throw qxerrors::quorvex_error(qxerrors::kProcessStdinWriteFailed, ErrnoText(error));
  }
}

void ChildIoPump::SetRunDeadline(Clock::time_point deadline) {
  qxagent::MutexLock state(state_mutex_);
  run_deadline_ = deadline;
}

bool ChildIoPump::IsOutputCut() {
  qxagent::MutexLock state(state_mutex_);
  return output_cut_ || cap_passed_;
}

bool ChildIoPump::TakeOutput(std::string& out, std::string& err) {
  qxagent::UniqueLock state(state_mutex_);
  if (!output_pending_) {
    return false;
  }
  WaitForOutputEnd(state);
  output_pending_ = false;
  out = std::move(out_text_);
  err = std::move(err_text_);
  return true;
}

// Waits until both outputs have ended, at most the grace period once the child has
// ended (see TakeOutput).
void ChildIoPump::WaitForOutputEnd(qxagent::UniqueLock& state) {
  PumpUntil(state, Clock::time_point::max(),
            [this]() QX_REQUIRES(state_mutex_) { return output_ended_ || child_reaped_; });
  if (output_ended_) {
    return;
  }
  const Clock::time_point bound = std::min(run_deadline_, SaturatingAdd(Clock::now(), output_grace_));
  if (PumpUntil(state, bound, [this]() QX_REQUIRES(state_mutex_) { return output_ended_; })) {
    return;
  }
  // The child led its own group, whose id is its process id; what holds the output was left in that
  // group or has moved away from it.
  const int pid = child_id_;
  QXLOG(
      qxlogger::TL::Warning,
      "Output of process {} is still held open after it ended, by a process of its group {} or one that left it; reading stops with what has arrived",
      pid, pid);
  cancel_output_ = true;
  WakePump();
  PumpUntil(state, Clock::time_point::max(), [this]() QX_REQUIRES(state_mutex_) { return output_ended_; });
}

void ChildIoPump::Quit() {
  {
    qxagent::UniqueLock state(state_mutex_);
    quit_ = true;
    WakePump();
    PumpUntil(state, Clock::time_point::max(),
              [this]() QX_REQUIRES(state_mutex_) { return !pump_active_ && !pumping_; });
  }
  // Idle now, and no thread takes an idle pump: its descriptors are closed here.
  pump_ = Pump();
}

void ChildIoPump::Forget() {
  {
    qxagent::MutexLock state(state_mutex_);
    child_id_ = -1;
    wake_.Reset();
    ++launch_number_;
    stdin_write_.Reset();
    std::string().swap(input_text_);
    input_phase_ = InputPhase::Done;
    input_error_ = 0;
    output_pending_ = false;
    output_ended_ = false;
    std::string().swap(out_text_);
    std::string().swap(err_text_);
    output_cut_ = false;
    run_deadline_ = Clock::time_point::max();
  }
  state_changed_.NotifyAll();
  exit_code_ = -1;
  finished_ = false;
  exited_normally_ = false;
  cap_passed_ = false;
}

}  // namespace process_tools::unix_like
