#include "processes/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/errors.h"
#include "foundation/logger.h"
#include "processes/linux/fork_exec.h"
#include "processes/linux/owned_descriptor.h"
#include "processes/linux/pipe_reader.h"
#include "processes/linux/process_group.h"
#include "processes/linux/wait_status.h"

namespace process_tools::unix_like {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a blocked standard-input write looks whether the child has ended.
constexpr milliseconds kWriteCheckPeriod{100};
// How often a stop looks whether the rest of a group has ended; no event announces it.
constexpr milliseconds kGroupCheckPeriod{10};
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
        state_changed_.wait_until(state, next, [this] { return finished_.load(); });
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

  void SendStdin(const std::string& text, Encoding /*encoding*/) override {
    OwnedDescriptor input;
    unsigned int generation = 0;
    {
      std::lock_guard fds(fd_mutex_);
      input = std::move(stdin_write_);
      generation = generation_;
    }
    if (!input.IsOpen() || child_id_ == -1 || finished_) {
      return;
    }
    WriteAll(input.Get(), text, generation);
  }

  bool IsRunning() override {
    std::lock_guard api(api_mutex_);
    return child_id_ != -1 && !finished_;
  }

  int GetExitCode() override { return exit_code_; }
  bool IsTimedOut() override { return timed_out_; }

  bool ReadOutput(const std::function<void(bool, const std::string&)>& callback,
                  Encoding /*encoding*/) override {
    std::lock_guard output(output_mutex_);
    if (!stdout_reader_.valid() && !stderr_reader_.valid()) {
      return false;
    }
    WaitForReaders();
    bool delivered = false;
    for (auto* reader : {&stdout_reader_, &stderr_reader_}) {
      if (reader->valid()) {
        const std::vector<unsigned char> bytes = reader->get();
        callback(reader == &stderr_reader_, std::string(bytes.begin(), bytes.end()));
        delivered = true;
      }
    }
    return delivered;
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
    OwnedDescriptor report_read, report_write;
    MakePipe(stdin_read, stdin_write);
    MakePipe(stdout_read, stdout_write);
    MakePipe(stderr_read, stderr_write);
    MakePipe(report_read, report_write);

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
    plan.report_fd = report_write.Get();
    plan.own_process_group = true;
    plan.switch_user = !session_info.is_null();
    plan.user_id = plan.switch_user ? SessionUserId(session_info) : 0;
    plan.path = argv.front();
    plan.argv = argv.data();
    plan.envp = envp.size() > 1 ? envp.data() : nullptr;
    plan.working_folder = working_folder_.empty() ? nullptr : working_folder_.c_str();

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
    stdin_read.Reset();
    stdout_write.Reset();
    stderr_write.Reset();
    report_write.Reset();

    ExecReport report;
    const ExecOutcome outcome = ReadExecReport(report_read.Get(), timings_.exec_report_cap, report);
    if (outcome == ExecOutcome::Failed) {
      RaiseLaunchFailure(pid, resolved_text, plan.user_id, report);
    }
    if (outcome == ExecOutcome::Undecided) {
      QXLOG(qxlogger::TL::Warning, "Child {} of {} has not reached its exec after {} ms", pid, resolved_text,
            timings_.exec_report_cap.count());
    }
    StartWatching(pid, std::move(stdin_write), std::move(stdout_read), std::move(stderr_read));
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

  void StartWatching(pid_t pid, OwnedDescriptor stdin_write, OwnedDescriptor stdout_read,
                     OwnedDescriptor stderr_read) {
    launch_time_ = Clock::now();
    child_id_ = pid;
    {
      std::lock_guard fds(fd_mutex_);
      stdin_write_ = std::move(stdin_write);
    }
    {
      std::lock_guard state(state_mutex_);
      watch_ended_ = false;
    }
    try {
      watch_thread_ = std::thread([this, pid] { WatchThread(pid); });
    } catch (...) {
      // Without a watch thread nobody would reap the child: end it here.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard state(state_mutex_);
        watch_ended_ = true;
      }
      child_id_ = -1;
      throw;
    }
    output_cancel_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!output_cancel_.IsOpen()) {
      throw qxerrors::quorvex_error(qxerrors::kFailedToCreatePipes, ErrnoText(errno));
    }
    {
      std::lock_guard state(state_mutex_);
      readers_running_ = 2;
    }
    std::lock_guard output(output_mutex_);
    const int cancel = output_cancel_.Get();
    stdout_reader_ = StartReader(std::move(stdout_read), cancel);
    stderr_reader_ = StartReader(std::move(stderr_read), cancel);
  }

  std::future<std::vector<unsigned char>> StartReader(OwnedDescriptor fd, int cancel_fd) {
    try {
      return std::async(std::launch::async, [this, pipe = std::move(fd), cancel_fd]() mutable {
        return ReadPipe(std::move(pipe), cancel_fd);
      });
    } catch (...) {
      ReaderEnded();
      throw;
    }
  }

  std::vector<unsigned char> ReadPipe(OwnedDescriptor pipe, int cancel_fd) {
    struct EndGuard {
      ChildProcess* self;
      ~EndGuard() { self->ReaderEnded(); }
    } end{this};
    return ReadPipeToEnd(pipe.Get(), cancel_fd);
  }

  void ReaderEnded() {
    {
      std::lock_guard state(state_mutex_);
      --readers_running_;
    }
    state_changed_.notify_all();
  }

  // Waits for both readers; once the child has ended, for at most the grace period (and never past the
  // run's time limit), then cancels them: a background process that inherited the output and keeps it
  // open (a service a script started, say) must not block the caller for the rest of a long limit.
  void WaitForReaders() {
    std::unique_lock state(state_mutex_);
    state_changed_.wait(state, [this] { return readers_running_ == 0 || finished_; });
    if (readers_running_ == 0) {
      return;
    }
    const Clock::time_point bound =
        std::min(run_deadline_, SaturatingAdd(Clock::now(), timings_.output_grace));
    if (state_changed_.wait_until(state, bound, [this] { return readers_running_ == 0; })) {
      return;
    }
    state.unlock();
    // The child led its own group, whose id is its process id; what holds the output was left in that
    // group or has moved away from it.
    const int pid = child_id_.load();
    QXLOG(qxlogger::TL::Warning,
          "Output of process {} is still held open after it ended, by a process of its group {} or one "
          "that left it; reading stops with what has arrived",
          pid, pid);
    SignalCancel(output_cancel_.Get());
  }

  void WatchThread(pid_t pid) {
    // Wait without reaping: while the child is unreaped its id (and its group's) cannot be reused, so a
    // stop that holds reap_mutex_ and finds finished_ false may safely signal it.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) {
        break;
      }
    }
    {
      std::lock_guard reap(reap_mutex_);
      int status = 0;
      pid_t reaped = -1;
      do {
        reaped = ::waitpid(pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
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
      watch_ended_ = true;
    }
    state_changed_.notify_all();
  }

  void UpdateTimedOut(Clock::time_point deadline) { timed_out_ = !finished_ && Clock::now() >= deadline; }

  // Sends `signal_number` to the child's group and sets `group_signalled` to it (left as it is when only
  // the child itself was signalled); false when nothing was sent (the child is reaped, gone, or the call
  // failed).
  bool SignalChild(pid_t pid, int signal_number, pid_t& group_signalled) {
    std::lock_guard reap(reap_mutex_);
    if (finished_) {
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
    return !state_changed_.wait_until(state, SaturatingAdd(Clock::now(), wait),
                                      [this] { return finished_.load(); });
  }

  // The stop escalation. Returns whether any signal was sent. Returns only when no watch thread runs.
  // A child that has ended by itself is not signalled, nor is what it left in its group (it may have
  // meant to leave it). When the child ends during the escalation while other members of its group go on
  // (bash starts background jobs with SIGINT ignored), the later steps go to the group alone.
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
    if (ended && finished_ && group != -1) {
      ended = StopRestOfGroup(group, steps_sent);
    }
    if (!ended) {
      QXLOG(qxlogger::TL::Error, "Stop child was not succeeded.");
    }
    std::unique_lock state(state_mutex_);
    state_changed_.wait(state, [this] { return watch_ended_; });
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

  // Writes all of `text`; retries after EINTR and short writes; waits while the pipe is full, giving up
  // quietly when the child has ended or the object was relaunched meanwhile.
  void WriteAll(int fd, const std::string& text, unsigned int generation) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    const char* data = text.data();
    std::size_t left = text.size();
    bool last_try = false;
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written > 0) {
        data += written;
        left -= static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written < 0 && errno != EAGAIN) {
        throw qxerrors::quorvex_error(qxerrors::kProcessStdinWriteFailed, ErrnoText(errno));
      }
      if (finished_ || generation != generation_) {
        if (last_try) {
          QXLOG(qxlogger::TL::Warning, "Child {} ended before it read all of its input; {} bytes not written",
                child_id_.load(), left);
          return;
        }
        // Once the child has gone, a write fails with EPIPE unless another process still holds the
        // input open; try once more so that the outcome does not depend on which came first.
        last_try = true;
        continue;
      }
      struct pollfd entry {
        fd, POLLOUT, 0
      };
      ::poll(&entry, 1, static_cast<int>(kWriteCheckPeriod.count()));
    }
  }

  void CleanupChild() {
    StopChild();
    if (watch_thread_.joinable()) {
      watch_thread_.join();
    }
    ++generation_;
    {
      std::lock_guard output(output_mutex_);
      if (output_cancel_.IsOpen()) {
        SignalCancel(output_cancel_.Get());
      }
      for (auto* reader : {&stdout_reader_, &stderr_reader_}) {
        if (reader->valid()) {
          reader->wait();
          *reader = {};
        }
      }
      output_cancel_.Reset();
    }
    {
      std::lock_guard fds(fd_mutex_);
      stdin_write_.Reset();
    }
    {
      std::lock_guard state(state_mutex_);
      run_deadline_ = Clock::time_point::max();
    }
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
  // Changes at every clean-up, so that a SendStdin of an earlier launch gives up.
  std::atomic<unsigned int> generation_{0};

  // Guarded by fd_mutex_.
  std::mutex fd_mutex_;
  OwnedDescriptor stdin_write_;

  // Taken for the whole of Launch, Wait and IsRunning.
  std::mutex api_mutex_;

  // Guarded by state_mutex_; state_changed_ is notified on every change, and also when finished_ is set.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool launching_ = false;
  bool watch_ended_ = true;
  int readers_running_ = 0;
  Clock::time_point run_deadline_ = Clock::time_point::max();

  // Joined by CleanupChild; touched only under api_mutex_ or in the destructor.
  std::thread watch_thread_;

  // Held while reaping and while signalling, so that no signal can reach a reaped child's id.
  std::mutex reap_mutex_;
  std::atomic<bool> exited_normally_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<int> exit_code_{-1};

  // Guarded by output_mutex_: the readers' results of the current launch and their cancel event.
  std::mutex output_mutex_;
  std::future<std::vector<unsigned char>> stdout_reader_;
  std::future<std::vector<unsigned char>> stderr_reader_;
  OwnedDescriptor output_cancel_;
};

}  // namespace

}  // namespace process_tools::unix_like

namespace process_tools {

std::unique_ptr<IChildProcess> MakeChildProcess(const ChildProcessTimings& timings,
                                                std::filesystem::path workingFolder) {
  return std::make_unique<unix_like::ChildProcess>(timings, std::move(workingFolder));
}

}  // namespace process_tools
