#include "processes/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "processes/linux/fork_exec.h"
#include "processes/linux/owned_descriptor.h"
#include "processes/linux/pipe_reader.h"
#include "processes/linux/process_group.h"
#include "processes/linux/wait_status.h"

extern char** environ;

namespace process_tools::unix_like {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a stop looks whether the rest of a group has ended; no event announces it.
constexpr milliseconds kGroupCheckPeriod{10};
// How often the pump looks at the child when the kernel gives no pidfd to wait on.
constexpr int kChildCheckPeriodMs = 10;
constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGKILL};
constexpr std::size_t kStopSteps = std::size(kStopSignals);

std::string ErrnoText(int error) {
  return std::system_category().message(error);
}

// `start` + `span`, held at the largest time point instead of overflowing.
Clock::time_point SaturatingAdd(Clock::time_point start, milliseconds span) {
  if (start == Clock::time_point::max() || span.count() < 0) {
    return span.count() < 0 ? start : Clock::time_point::max();
  }
  const auto room = Clock::time_point::max() - start;
  if (std::chrono::duration_cast<milliseconds>(room) <= span) {
    return Clock::time_point::max();
  }
  return start + span;
}

// A descriptor that becomes readable when process `pid` ends (close-on-exec, as the kernel makes every
// pidfd); -1 when the kernel has none to give. Called directly: glibc 2.36's <sys/pidfd.h> lacks the C
// linkage that C++ needs.
int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether the child could have entered `folder`: after a failed spawn, this tells a working folder that
// cannot be entered from a program that cannot be executed (posix_spawn reports only the errno).
bool CanEnterFolder(const std::string& folder) {
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         ::access(folder.c_str(), X_OK) == 0;
}

// posix_spawn's attributes and file actions, destroyed with the object.
class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // A process group of its own, an empty signal mask and every signal at its default disposition.
  // Returns an errno value, 0 on success.
  int SetOwnGroupAndDefaultSignals() {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    int error = ::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0) {
      error = ::posix_spawnattr_setpgroup(&attributes_, 0);
    }
    if (error == 0) {
      error = ::posix_spawnattr_setsigmask(&attributes_, &none);
    }
    if (error == 0) {
      error = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    }
    return error;
  }

  // The pipe ends onto 0-2 (each is close-on-exec; the duplicate is not), then the working folder.
  int SetStreamsAndFolder(const ChildPlan& plan) {
    int error = ::posix_spawn_file_actions_adddup2(&actions_, plan.stdin_fd, 0);
    if (error == 0) {
      error = ::posix_spawn_file_actions_adddup2(&actions_, plan.stdout_fd, 1);
    }
    if (error == 0) {
      error = ::posix_spawn_file_actions_adddup2(&actions_, plan.stderr_fd, 2);
    }
    if (error == 0 && plan.working_folder != nullptr) {
      error = ::posix_spawn_file_actions_addchdir_np(&actions_, plan.working_folder);
    }
    return error;
  }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// The standard input of one launch, from the launch until it is closed.
enum class InputPhase {
  Held,     // the object holds the write end; nothing was handed over
  Feeding,  // handed to the pump, which writes it
  Done,     // written whole, given up or failed; the write end is closed
};

class ChildProcess final : public IChildProcess {
 public:
  ChildProcess(const ChildProcessTimings& timings, std::filesystem::path workingFolder)
      : timings_(timings), working_folder_(std::move(workingFolder)) {}

  ~ChildProcess() override {
    try {
      CleanupChild();
    } catch (...) {
      QXLOG(qxlogger::TL::Error, "Something wring while cleanup child process");
    }
  }

  bool Launch(const std::filesystem::path& path, const std::vector<std::string>& arguments,
              const EnvironmentMap& environment, const std::shared_ptr<IUserSession>& session,
              bool inheritEnvironment) override {
    std::lock_guard api(api_mutex_);
    if (child_id_ != -1 && !finished_) {
      return false;
    }
    SetLaunching(true);
    struct LaunchingGuard {
      ChildProcess* self;
      ~LaunchingGuard() { self->SetLaunching(false); }
    } launching{this};
    CleanupChild();
    LaunchChild(path, arguments, environment, inheritEnvironment, session);
    return true;
  }

  bool Wait(milliseconds timeout, const std::function<bool()>& stop, milliseconds poll) override {
    std::lock_guard api(api_mutex_);
    if (child_id_ == -1) {
      return false;
    }
    const Clock::time_point deadline = SaturatingAdd(launch_time_.load(), timeout);
    {
      std::lock_guard state(state_mutex_);
      run_deadline_ = deadline;
    }
    const milliseconds step = poll.count() > 0 ? poll : milliseconds(1);
    const auto stop_requested = [&stop] { return stop && stop(); };
    bool stopping = stop_requested();
    UpdateTimedOut(deadline);
    while (!finished_ && !stopping && !timed_out_) {
      {
        std::unique_lock state(state_mutex_);
        const Clock::time_point next = std::min(SaturatingAdd(Clock::now(), step), deadline);
        PumpUntil(state, next, [this] { return child_reaped_; });
      }
      stopping = stop_requested();
      UpdateTimedOut(deadline);
    }
    if (finished_) {
      // Ended by itself, even if the limit passed a moment before this look.
      timed_out_ = false;
      return exited_normally_;
    }
    if (!StopChild()) {
      // The child ended by itself while the limit or the stop came: it was not stopped.
      timed_out_ = false;
      return exited_normally_;
    }
    return false;
  }

  void SendStdin(const std::string& text, Encoding encoding) override {
    unsigned int launch = 0;
    if (HandInput(text, encoding, launch)) {
      WaitForInput(launch);
    }
  }

  void FeedStdin(std::string text, Encoding encoding) override {
    unsigned int launch = 0;
    HandInput(std::move(text), encoding, launch);
  }

  void WaitForStdin() override {
    unsigned int launch = 0;
    {
      std::lock_guard state(state_mutex_);
      launch = launch_number_;
    }
    WaitForInput(launch);
  }

  bool IsRunning() override {
    std::lock_guard api(api_mutex_);
    PumpWithoutWaiting();
    return child_id_ != -1 && !finished_;
  }

  int GetExitCode() override {
    PumpWithoutWaiting();
    return exit_code_;
  }
  bool IsTimedOut() override { return timed_out_; }

  bool IsOutputCut() override {
    std::lock_guard state(state_mutex_);
    return output_cut_;
  }

  bool ReadOutput(const std::function<void(bool, const std::string&)>& callback,
                  Encoding /*encoding*/) override {
    std::lock_guard output(output_mutex_);
    std::string out;
    std::string err;
    {
      std::unique_lock state(state_mutex_);
      if (!output_pending_) {
        return false;
      }
      WaitForOutputEnd(state);
      output_pending_ = false;
      out = std::move(out_text_);
      err = std::move(err_text_);
    }
    callback(false, out);
    callback(true, err);
    return true;
  }

  void Stop() override {
    {
      std::unique_lock state(state_mutex_);
      state_changed_.wait(state, [this] { return !launching_; });
    }
    StopChild();
  }

 private:
  void SetLaunching(bool launching) {
    {
      std::lock_guard state(state_mutex_);
      launching_ = launching;
    }
    state_changed_.notify_all();
  }

  void LaunchChild(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                   const EnvironmentMap& environment, bool inheritEnvironment,
                   const std::shared_ptr<IUserSession>& session) {
    OwnedDescriptor stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
    MakePipe(stdin_read, stdin_write);
    MakePipe(stdout_read, stdout_write);
    MakePipe(stderr_read, stderr_write);
    // Made before the child, so that a failure here leaves no child to clean up.
    OwnedDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.IsOpen()) {
      throw qxerrors::quorvex_error(qxerrors::kFailedToCreatePipes, ErrnoText(errno));
    }
    // The pump never blocks on a pipe: it polls them all.
    ::fcntl(stdin_write.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(stdout_read.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(stderr_read.Get(), F_SETFL, O_NONBLOCK);

    const qxagent::Json session_info = session ? session->GetSessionInfo() : qxagent::Json();
    std::filesystem::path resolved = path;
    std::vector<char*> argv;
    std::vector<char*> envp;
    CStringsGuard strings(argv, envp);
    if (session_info.is_null()) {
      PrepareArgAndEnvForLaunch(path, resolved, arguments, argv, environment, inheritEnvironment, envp);
    } else {
      PrepareArgAndEnvForLaunchAsUser(path, resolved, session_info, arguments, argv, environment,
                                      inheritEnvironment, envp);
    }
    const std::string resolved_text = resolved.string();
    QXLOG(qxlogger::TL::Debug, "LaunchChild {}", resolved_text);

    ChildPlan plan;
    plan.stdin_fd = stdin_read.Get();
    plan.stdout_fd = stdout_write.Get();
    plan.stderr_fd = stderr_write.Get();
    plan.own_process_group = true;
    plan.switch_user = !session_info.is_null();
    plan.user_id = plan.switch_user ? SessionUserId(session_info) : 0;
    plan.path = argv.front();
    plan.argv = argv.data();
    plan.envp = envp.size() > 1 ? envp.data() : nullptr;
    plan.working_folder = working_folder_.empty() ? nullptr : working_folder_.c_str();

    const pid_t pid = plan.switch_user ? ForkAsUser(plan, resolved_text) : Spawn(plan, resolved_text);
    stdin_read.Reset();
    stdout_write.Reset();
    stderr_write.Reset();
    StartWatching(pid, std::move(wake), std::move(stdin_write), std::move(stdout_read),
                  std::move(stderr_read));
  }

  // The road of every launch without a user session (see the header).
  pid_t Spawn(const ChildPlan& plan, const std::string& program) {
    SpawnSettings settings;
    int error = settings.SetOwnGroupAndDefaultSignals();
    if (error == 0) {
      error = settings.SetStreamsAndFolder(plan);
    }
    if (error != 0) {
      throw qxerrors::quorvex_error(qxerrors::kForkFailed, ErrnoText(error));
    }
    pid_t pid = -1;
    error = ::posix_spawn(&pid, plan.path, settings.actions(), settings.attributes(), plan.argv,
                          plan.envp != nullptr ? plan.envp : environ);
    if (error == 0) {
      return pid;
    }
    // The C library has reaped the child already. A failure to make one at all has no step to name.
    if (error == EAGAIN || error == ENOMEM || error == ENOSYS) {
      throw qxerrors::quorvex_error(qxerrors::kForkFailed, ErrnoText(error));
    }
    const bool folder_failed = plan.working_folder != nullptr && !CanEnterFolder(plan.working_folder);
    QXLOG(qxlogger::TL::Error, "Child of {} failed at {}: {}", program,
          LaunchStepName(folder_failed ? LaunchStep::ChangeFolder : LaunchStep::Exec), ErrnoText(error));
    throw qxerrors::quorvex_error(qxerrors::kProcessLaunchFailed, ErrnoText(error));
  }

  // The road of a user-session launch: fork, since posix_spawn cannot switch the ids.
  pid_t ForkAsUser(ChildPlan plan, const std::string& program) {
    OwnedDescriptor report_read, report_write;
    MakePipe(report_read, report_write);
    plan.report_fd = report_write.Get();
    const pid_t pid = ::fork();
    if (pid < 0) {
      throw qxerrors::quorvex_error(qxerrors::kForkFailed, ErrnoText(errno));
    }
    if (pid == 0) {
      RunForkedChild(plan);
    }
    // Both sides set the group, so that whichever runs first, the child never shares the agent's group
    // once Launch returns. EACCES: the child has already exec'd, after its own setpgid.
    ::setpgid(pid, pid);
    report_write.Reset();
    ExecReport report;
    const ExecOutcome outcome = ReadExecReport(report_read.Get(), timings_.exec_report_cap, report);
    if (outcome == ExecOutcome::Failed) {
      RaiseLaunchFailure(pid, program, plan.user_id, report);
    }
    if (outcome == ExecOutcome::Undecided) {
      QXLOG(qxlogger::TL::Warning, "Child {} of {} has not reached its exec after {} ms", pid, program,
            timings_.exec_report_cap.count());
    }
    return pid;
  }

  // The child has already ended (it exits right after its report): reap it, send nothing, stay idle.
  [[noreturn]] void RaiseLaunchFailure(pid_t pid, const std::string& program, unsigned int user_id,
                                       const ExecReport& report) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const std::string reason = ErrnoText(report.error);
    switch (report.step) {
      case LaunchStep::DuplicateStreams:
        QXLOG(qxlogger::TL::Critical, "Failed to duplicate streams");
        break;
      case LaunchStep::SwitchUser:
        QXLOG(qxlogger::TL::Info, "setgid/setuid failed for {}", user_id);
        throw qxerrors::quorvex_error(qxerrors::kLaunchPreparationFailed, reason);
      default:
        QXLOG(qxlogger::TL::Error, "Child of {} failed at {}: {}", program, LaunchStepName(report.step),
              reason);
        break;
    }
    throw qxerrors::quorvex_error(qxerrors::kProcessLaunchFailed, reason);
  }

  void StartWatching(pid_t pid, OwnedDescriptor wake, OwnedDescriptor stdin_write,
                     OwnedDescriptor stdout_read, OwnedDescriptor stderr_read) {
    launch_time_ = Clock::now();
    child_id_ = pid;
    // No thread pumps now: the last clean-up left the pump idle, and only an active pump is taken.
    pump_.pid = pid;
    // Without a pidfd (an old kernel) the pump looks at the child every few milliseconds instead.
    pump_.pidfd.Reset(OpenPidfd(pid));
    pump_.outputs[0] = std::move(stdout_read);
    pump_.outputs[1] = std::move(stderr_read);
    pump_.reaped = false;
    for (CappedOutput& collected : pump_.collected) {
      collected.cap = timings_.output_cap;
    }
    {
      std::lock_guard state(state_mutex_);
      wake_ = std::move(wake);
      input_phase_ = InputPhase::Held;
      stdin_write_ = std::move(stdin_write);
      input_error_ = 0;
      child_reaped_ = false;
      output_pending_ = true;
      output_ended_ = false;
      cancel_output_ = false;
      quit_ = false;
      pump_active_ = true;
    }
  }

  // ---- The pump: the child's descriptors, moved on by the threads that wait ----

  // The standard input that the pump writes.
  struct Input {
    OwnedDescriptor fd;
    std::string text;
    std::size_t written = 0;
  };

  // What the pump works on. Only the thread that holds the pump (pumping_) touches it, and a launch or a
  // clean-up only while the pump is idle.
  struct Pump {
    pid_t pid = -1;
    OwnedDescriptor pidfd;
    // Standard output and standard error, read ends; closed at their end.
    OwnedDescriptor outputs[2];
    CappedOutput collected[2];
    Input input;
    bool reaped = false;

    // Whether anything is left to do: a child to reap, an output to read or an input to write.
    bool Active() const { return !reaped || outputs[0].IsOpen() || outputs[1].IsOpen() || input.fd.IsOpen(); }
  };

  // Under `state`: waits until `done()` holds or `deadline` passes, and meanwhile pumps the child's
  // descriptors whenever no other thread does. Returns done().
  template <typename Done>
  bool PumpUntil(std::unique_lock<std::mutex>& state, Clock::time_point deadline, Done done) {
    while (!done()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      if (pump_active_ && !pumping_) {
        pumping_ = true;
        state.unlock();
        PumpOnce(deadline);
        state.lock();
        pumping_ = false;
        // Another waiter may take the pump over, with a condition or a deadline of its own.
        state_changed_.notify_all();
      } else {
        state_changed_.wait_until(state, deadline);
      }
    }
    return true;
  }

  // One round of the pump without waiting, unless another thread pumps already: what has happened
  // (the child's end above all) is taken into account.
  void PumpWithoutWaiting() {
    std::unique_lock state(state_mutex_);
    if (pump_active_ && !pumping_) {
      pumping_ = true;
      state.unlock();
      PumpOnce(Clock::now());
      state.lock();
      pumping_ = false;
      state_changed_.notify_all();
    }
  }

  // One round: takes the requests made under state_mutex_, then polls every open descriptor once, until
  // something happens or `deadline` passes. Feeds standard input, drains both outputs (to their end,
  // or, when asked to stop reading, what they hold), reaps the child. When nothing is left to do, marks
  // the pump idle.
  void PumpOnce(Clock::time_point deadline) {
    Pump& pump = pump_;
    bool cancel = false;
    bool quit = false;
    int wake_fd = -1;
    {
      std::lock_guard state(state_mutex_);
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
      std::lock_guard state(state_mutex_);
      pump_active_ = false;
    }
  }

  void PollOnce(Pump& pump, int wake_fd, Clock::time_point deadline) {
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
        if (outcome == ReadOutcome::End || outcome == ReadOutcome::Failed) {
          pump.outputs[i].Reset();
          if (!pump.outputs[0].IsOpen() && !pump.outputs[1].IsOpen()) {
            PublishOutput(pump.collected);
          }
        }
      }
    }
    const bool ended =
        child_entry >= 0 ? entries[child_entry].revents != 0 : look_at_child && HasEnded(pump.pid);
    if (ended) {
      pump.reaped = Reap(pump.pid);
    }
  }

  // Milliseconds until `deadline` for poll (-1: none), at most a short period when the child has to be
  // looked at without a pidfd.
  static int PollTimeout(Clock::time_point deadline, bool look_at_child) {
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
  static bool HasEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno != EINTR;  // ECHILD: nothing left to wait for; Reap tells
    }
    return info.si_pid == pid;
  }

  // Reaps the ended child; false when it turns out not to have ended yet.
  bool Reap(pid_t pid) {
    {
      std::lock_guard reap(reap_mutex_);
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
      std::lock_guard state(state_mutex_);
      child_reaped_ = true;
    }
    state_changed_.notify_all();
    return true;
  }

  // Writes what the pipe takes now. Returns the errno of a failed write, 0 otherwise.
  static int WriteWhatFits(Input& input) {
    while (input.written < input.text.size()) {
      const ssize_t count =
          ::write(input.fd.Get(), input.text.data() + input.written, input.text.size() - input.written);
      if (count > 0) {
        input.written += static_cast<std::size_t>(count);
      } else if (count < 0 && errno == EAGAIN) {
        return 0;
      } else if (count == 0 || errno != EINTR) {
        return count < 0 ? errno : EIO;
      }
    }
    return 0;
  }

  // Writes what the pipe takes now; closes the input when all is written or a write failed.
  void WriteSome(Input& input) {
    const int error = WriteWhatFits(input);
    if (error != 0 || input.written == input.text.size()) {
      FinishInput(input, error);
    }
  }

  // The child has ended with input left. Once it has gone a write fails with EPIPE, unless another
  // process still holds the input open; what that process takes without waiting is written, then the
  // rest is given up.
  void WriteAfterEnd(pid_t pid, Input& input) {
    WriteSome(input);
    if (input.fd.IsOpen()) {
      QXLOG(qxlogger::TL::Warning, "Child {} ended before it read all of its input; {} bytes not written",
            pid, input.text.size() - input.written);
      FinishInput(input, 0);
    }
  }

  void FinishInput(Input& input, int error) {
    input.fd.Reset();
    input.text = std::string();
    input.written = 0;
    {
      std::lock_guard state(state_mutex_);
      input_phase_ = InputPhase::Done;
      input_error_ = error;
    }
    state_changed_.notify_all();
  }

  void PublishOutput(CappedOutput (&collected)[2]) {
    if (collected[0].cut || collected[1].cut) {
      QXLOG(qxlogger::TL::Warning, "Output of process {} passed {} bytes on {}; the rest was read and dropped",
            pump_.pid, timings_.output_cap,
            collected[0].cut && collected[1].cut ? "standard output and standard error"
            : collected[0].cut                   ? "standard output"
                                                 : "standard error");
    }
    {
      std::lock_guard state(state_mutex_);
      out_text_ = std::move(collected[0].text);
      err_text_ = std::move(collected[1].text);
      output_cut_ = collected[0].cut || collected[1].cut;
      output_ended_ = true;
    }
    state_changed_.notify_all();
  }

  // Under state_mutex_: wakes a thread that pumps, to look at what changed.
  void WakePump() {
    if (wake_.IsOpen()) {
      SignalCancel(wake_.Get());
    }
  }

  // ---- Input and output on the callers' side ----

  // Hands `text` to the pump, or closes the input when there is nothing to write or nobody to read it.
  // True when the pump got a text to write; `launch` is the launch it belongs to.
  bool HandInput(std::string text, Encoding /*encoding*/, unsigned int& launch) {
    bool handed = false;
    {
      std::lock_guard state(state_mutex_);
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
        Input input{std::move(stdin_write_), std::move(text), 0};
        const int error = WriteWhatFits(input);
        if (error != 0 || input.written == input.text.size()) {
          input_phase_ = InputPhase::Done;
          input_error_ = error;
        } else {
          stdin_write_ = std::move(input.fd);
          input_text_ = input.text.substr(input.written);
          input_phase_ = InputPhase::Feeding;
          WakePump();
        }
      }
    }
    state_changed_.notify_all();
    return handed;
  }

  void WaitForInput(unsigned int launch) {
    int error = 0;
    {
      std::unique_lock state(state_mutex_);
      PumpUntil(state, Clock::time_point::max(),
                [&] { return launch_number_ != launch || input_phase_ != InputPhase::Feeding; });
      if (launch_number_ == launch) {
        error = input_error_;
      }
    }
    if (error != 0) {
      throw qxerrors::quorvex_error(qxerrors::kProcessStdinWriteFailed, ErrnoText(error));
    }
  }

  // Under state_mutex_: waits until both outputs have ended; once the child has ended, for at most the
  // grace period (and never past the run's time limit), then has the pump stop reading: a background
  // process that inherited the output and keeps it open (a service a script started, say) must not block
  // the caller for the rest of a long limit.
  void WaitForOutputEnd(std::unique_lock<std::mutex>& state) {
    PumpUntil(state, Clock::time_point::max(), [this] { return output_ended_ || child_reaped_; });
    if (output_ended_) {
      return;
    }
    const Clock::time_point bound =
        std::min(run_deadline_, SaturatingAdd(Clock::now(), timings_.output_grace));
    if (PumpUntil(state, bound, [this] { return output_ended_; })) {
      return;
    }
    // The child led its own group, whose id is its process id; what holds the output was left in that
    // group or has moved away from it.
    const int pid = child_id_.load();
    QXLOG(qxlogger::TL::Warning,
          "Output of process {} is still held open after it ended, by a process of its group {} or one "
          "that left it; reading stops with what has arrived",
          pid, pid);
    cancel_output_ = true;
    WakePump();
    PumpUntil(state, Clock::time_point::max(), [this] { return output_ended_; });
  }

  // ---- Stopping ----

  void UpdateTimedOut(Clock::time_point deadline) { timed_out_ = !finished_ && Clock::now() >= deadline; }

  // Sends `signal_number` to the child's group and sets `group_signalled` to it (left as it is when only
  // the child itself was signalled); false when nothing was sent (the child is reaped, gone, or the call
  // failed).
  bool SignalChild(pid_t pid, int signal_number, pid_t& group_signalled) {
    std::lock_guard reap(reap_mutex_);
    // A child that has ended is not signalled, reaped or not: its group may hold what it meant to leave.
    if (finished_ || HasEnded(pid)) {
      return false;
    }
    const pid_t group = ::getpgid(pid);
    if (group < 0) {
      if (errno != ESRCH) {
        QXLOG(qxlogger::TL::Error, "getpgid({}) failed. {}", pid, ErrnoText(errno));
      }
      return false;
    }
    // The child sets its own group before it runs anything; should it still share the agent's group,
    // only the child itself is signalled.
    const bool own_group = group == ::getpgrp();
    const pid_t target = own_group ? pid : -group;
    if (::kill(target, signal_number) != 0) {
      if (errno != ESRCH) {
        QXLOG(qxlogger::TL::Error, "kill({}) failed. {}", signal_number, ErrnoText(errno));
      }
      return false;
    }
    if (!own_group) {
      group_signalled = group;
    }
    return true;
  }

  // True when the child is still unreaped after `wait`.
  bool WaitForExit(milliseconds wait) {
    std::unique_lock state(state_mutex_);
    return !PumpUntil(state, SaturatingAdd(Clock::now(), wait), [this] { return child_reaped_; });
  }

  // Returns once the child has been reaped.
  void WaitForReap() {
    std::unique_lock state(state_mutex_);
    PumpUntil(state, Clock::time_point::max(), [this] { return child_reaped_; });
  }

  // The stop escalation. Returns whether any signal was sent. Returns only once the child has been
  // reaped. A child that has ended by itself is not signalled, nor is what it left in its group (it may
  // have meant to leave it). When the child ends during the escalation while other members of its group
  // go on (bash starts background jobs with SIGINT ignored), the later steps go to the group alone.
  bool StopChild() {
    const pid_t pid = child_id_;
    if (pid == -1) {
      return false;
    }
    pid_t group = -1;
    std::size_t steps_sent = 0;
    bool ended = false;
    while (steps_sent < kStopSteps && !ended) {
      if (!SignalChild(pid, kStopSignals[steps_sent], group)) {
        ended = true;
        break;
      }
      ended = !WaitForExit(timings_.stop_waits[steps_sent]);
      ++steps_sent;
    }
    if (ended && group != -1) {
      // The child has ended (perhaps just now, and not reaped yet) after its group was signalled.
      WaitForReap();
      ended = StopRestOfGroup(group, steps_sent);
    }
    if (!ended) {
      QXLOG(qxlogger::TL::Error, "Stop child was not succeeded.");
    }
    WaitForReap();
    return steps_sent > 0;
  }

  // Goes on with the escalation from step `next` on `group`, whose leader has been reaped; true once no
  // live member is left or a signal cannot be sent (logged), false when members outlive the last step.
  // The group's id cannot pass to another group while any member is left, and the group was found
  // populated just before each signal.
  bool StopRestOfGroup(pid_t group, std::size_t next) {
    if (next == kStopSteps) {
      // SIGKILL has reached every member already; they only have to finish ending.
      return WaitForGroupEnd(group, timings_.stop_waits[kStopSteps - 1]);
    }
    for (std::size_t step = next; step < kStopSteps; ++step) {
      if (!GroupHasLiveMembers(group)) {
        return true;
      }
      QXLOG(qxlogger::TL::Info, "Process group {} outlived its leader; sending it signal {}", group,
            kStopSignals[step]);
      if (::kill(-group, kStopSignals[step]) != 0) {
        if (errno != ESRCH) {
          QXLOG(qxlogger::TL::Error, "kill({}) failed. {}", kStopSignals[step], ErrnoText(errno));
        }
        return true;
      }
      if (WaitForGroupEnd(group, timings_.stop_waits[step])) {
        return true;
      }
    }
    return false;
  }

  // True once `group` holds no live process, false after `wait`.
  static bool WaitForGroupEnd(pid_t group, milliseconds wait) {
    const Clock::time_point deadline = SaturatingAdd(Clock::now(), wait);
    for (;;) {
      if (!GroupHasLiveMembers(group)) {
        return true;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kGroupCheckPeriod, deadline - now));
    }
  }

  // Stops the child, has the pump give up what is left (once the child is reaped) and forgets the launch.
  void CleanupChild() {
    StopChild();
    {
      std::unique_lock state(state_mutex_);
      quit_ = true;
      WakePump();
      PumpUntil(state, Clock::time_point::max(), [this] { return !pump_active_ && !pumping_; });
    }
    // Idle now, and no thread takes an idle pump: its descriptors are closed here.
    pump_ = Pump();
    {
      std::lock_guard output(output_mutex_);
      std::lock_guard state(state_mutex_);
      wake_.Reset();
      ++launch_number_;
      stdin_write_.Reset();
      input_text_ = std::string();
      input_phase_ = InputPhase::Done;
      input_error_ = 0;
      output_pending_ = false;
      output_ended_ = false;
      out_text_ = std::string();
      err_text_ = std::string();
      output_cut_ = false;
      run_deadline_ = Clock::time_point::max();
    }
    state_changed_.notify_all();
    exit_code_ = -1;
    timed_out_ = false;
    finished_ = false;
    exited_normally_ = false;
    launch_time_ = Clock::time_point::max();
    child_id_ = -1;
  }

  // Constant after construction.
  const ChildProcessTimings timings_;
  const std::filesystem::path working_folder_;

  std::atomic<Clock::time_point> launch_time_{Clock::time_point::max()};
  std::atomic<int> child_id_{-1};

  // Taken for the whole of Launch, Wait and IsRunning.
  std::mutex api_mutex_;

  // Guarded by state_mutex_; state_changed_ is notified on every change, and also when finished_ is set.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool launching_ = false;
  // Wakes a thread that waits in the pump's poll (an eventfd); open from the launch to the clean-up.
  OwnedDescriptor wake_;
  // A thread pumps (only one at a time); the pump has something left to do.
  bool pumping_ = false;
  bool pump_active_ = false;
  // Changes at every clean-up, so that a wait for the input of an earlier launch ends.
  unsigned int launch_number_ = 0;
  // The child has been reaped (finished_ is set).
  bool child_reaped_ = true;
  Clock::time_point run_deadline_ = Clock::time_point::max();
  // Standard input: the write end while the object holds it, the text while the pump has not taken it,
  // and the errno of a failed write.
  InputPhase input_phase_ = InputPhase::Done;
  OwnedDescriptor stdin_write_;
  std::string input_text_;
  int input_error_ = 0;
  // Output: ReadOutput has not delivered this launch's output yet; both streams have ended (or were
  // cancelled) and their texts are here; ReadOutput or a clean-up asked the pump to stop reading; a
  // clean-up asked the pump to give up the input and the outputs.
  bool output_pending_ = false;
  bool output_ended_ = false;
  std::string out_text_;
  std::string err_text_;
  // A stream of this launch passed the output cap.
  bool output_cut_ = false;
  bool cancel_output_ = false;
  bool quit_ = false;

  // Touched by the thread that set pumping_, and by a launch or a clean-up while the pump is idle.
  Pump pump_;

  // Held while reaping and while signalling, so that no signal can reach a reaped child's id.
  std::mutex reap_mutex_;
  std::atomic<bool> exited_normally_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<int> exit_code_{-1};

  // Serialises ReadOutput.
  std::mutex output_mutex_;
};

}  // namespace

}  // namespace process_tools::unix_like

namespace process_tools {

std::unique_ptr<IChildProcess> MakeChildProcess(const ChildProcessTimings& timings,
                                                std::filesystem::path workingFolder) {
  return std::make_unique<unix_like::ChildProcess>(timings, std::move(workingFolder));
}

}  // namespace process_tools
