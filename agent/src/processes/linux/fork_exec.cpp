#include "processes/linux/fork_exec.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace process_tools::unix_like {

namespace {

using Clock = std::chrono::steady_clock;

// dup2 onto the standard descriptor; when `fd` already is that descriptor, dup2 would do nothing and
// leave close-on-exec set, so the flag is cleared instead.
bool MoveOnto(int fd, int target) {
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool SetUpStandardStreams(const ChildPlan& plan) {
  if (plan.stdin_fd < 0) {
    // Close-on-exec: once duplicated onto 0-2 this descriptor must not stay open in the program.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      return false;
    }
    return MoveOnto(null_fd, 0) && MoveOnto(null_fd, 1) && MoveOnto(null_fd, 2);
  }
  // The pipes were made while 0-2 were open, so none of them is 0-2 and no dup2 overwrites another.
  return MoveOnto(plan.stdin_fd, 0) && MoveOnto(plan.stdout_fd, 1) && MoveOnto(plan.stderr_fd, 2);
}

}  // namespace

void ResetSignalsForExec() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) {
      continue;
    }
    // The C library refuses its own internal signals; nothing to do for those.
    ::sigaction(signal_number, &action, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void ReportChildError(int report_fd, LaunchStep step, int error, int exit_code) noexcept {
  const ExecReport report{step, error};
  const char* bytes = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof(report);
  while (left > 0) {
    const ssize_t written = ::write(report_fd, bytes, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;  // nothing else can be done here; the exit status still carries the error
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(exit_code < 0 ? error : exit_code);
}

void RunForkedChild(const ChildPlan& plan) noexcept {
  // Armed first, then the parent asked for: an agent killed before the prctl sends no signal, and the
  // child, by then another process's, must not go on to run its program.
  if (plan.dies_with_agent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      ReportChildError(plan.report_fd, LaunchStep::DieWithAgent, errno, plan.failure_exit_code);
    }
    if (::getppid() != plan.agent_pid) {
      ReportChildError(plan.report_fd, LaunchStep::DieWithAgent, ESRCH, plan.failure_exit_code);
    }
  }
  if (plan.own_process_group && ::setpgid(0, 0) != 0) {
    ReportChildError(plan.report_fd, LaunchStep::ProcessGroup, errno, plan.failure_exit_code);
  }
  ResetSignalsForExec();
  // The agent's supplementary groups (root's among them) go first: the session's user must not keep them.
  if (plan.switch_user &&
      (::setgroups(0, nullptr) != 0 || ::setgid(plan.group_id) != 0 || ::setuid(plan.user_id) != 0)) {
    ReportChildError(plan.report_fd, LaunchStep::SwitchUser, errno, plan.failure_exit_code);
  }
  if (!SetUpStandardStreams(plan)) {
    ReportChildError(plan.report_fd, LaunchStep::DuplicateStreams, errno, plan.failure_exit_code);
  }
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
    ReportChildError(plan.report_fd, LaunchStep::ChangeFolder, errno, plan.failure_exit_code);
  }
  if (plan.envp == nullptr) {
    ::execv(plan.path, plan.argv);
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  ReportChildError(plan.report_fd, LaunchStep::Exec, errno, plan.failure_exit_code);
}

ExecOutcome ReadExecReport(int report_read_fd, std::chrono::milliseconds cap, ExecReport& report) {
  const auto deadline = Clock::now() + cap;
  char* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof(report)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return ExecOutcome::Undecided;
    }
    struct pollfd entry {
      report_read_fd, POLLIN, 0
    };
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      continue;  // the deadline test above ends the loop
    }
    const ssize_t count = ::read(report_read_fd, bytes + got, sizeof(report) - got);
    if (count == 0) {
      // A partial report cannot happen (one write below PIPE_BUF); end of file means the exec happened.
      return got == 0 ? ExecOutcome::Started : ExecOutcome::Failed;
    }
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return ExecOutcome::Started;  // the pipe is unreadable; the watch reports how the child ends
    }
    got += static_cast<std::size_t>(count);
  }
  return ExecOutcome::Failed;
}

const char* LaunchStepName(LaunchStep step) {
  switch (step) {
    case LaunchStep::None:
      return "none";
    case LaunchStep::ProcessGroup:
      return "setpgid";
    case LaunchStep::NewSession:
      return "setsid";
    case LaunchStep::SecondFork:
      return "fork";
    case LaunchStep::SwitchUser:
      return "setgid/setuid";
    case LaunchStep::DuplicateStreams:
      return "dup2";
    case LaunchStep::Exec:
      return "exec";
    case LaunchStep::ChangeFolder:
      return "chdir";
    case LaunchStep::DieWithAgent:
      return "prctl";
  }
  return "unknown";
}

}  // namespace process_tools::unix_like
