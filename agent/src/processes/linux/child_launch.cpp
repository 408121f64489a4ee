#include "processes/linux/child_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "processes/linux/fork_exec.h"
#include "processes/session_user_id.h"

extern char** environ;

namespace process_tools::unix_like {

namespace {

using std::chrono::milliseconds;

std::string ErrnoText(int error) {
  return std::system_category().message(error);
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

// The session user's primary group. A user that the password database does not know has no group to
// choose, and the number of its user id would name an unrelated one: the launch is refused.
unsigned int SessionGroupId(unsigned int user_id) {
  const std::optional<unsigned int> group = FindUserGroupId(user_id);
  if (!group) {
    QXLOG(qxlogger::TL::Error, "No password database entry for the session user {}", user_id);
    throw qxerrors::quorvex_error(qxerrors::kLaunchPreparationFailed,
                                  "session user id " + std::to_string(user_id) + " has no password entry");
  }
  return *group;
}

// The road of a user-session launch and of a child that dies with the agent: fork, since posix_spawn can
// neither switch the ids nor arm the death signal.
pid_t ForkChild(ChildPlan plan, const std::string& program, milliseconds exec_report_cap) {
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
  const ExecOutcome outcome = ReadExecReport(report_read.Get(), exec_report_cap, report);
  if (outcome == ExecOutcome::Failed) {
    RaiseLaunchFailure(pid, program, plan.user_id, report);
  }
  if (outcome == ExecOutcome::Undecided) {
    QXLOG(qxlogger::TL::Warning, "Child {} of {} has not reached its exec after {} ms", pid, program,
          exec_report_cap.count());
  }
  return pid;
}

}  // namespace

LaunchedChild StartChild(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                         const EnvironmentMap& environment, bool inherit_environment,
                         const std::shared_ptr<IUserSession>& session,
                         const std::filesystem::path& working_folder, milliseconds exec_report_cap,
                         ChildLifetime lifetime) {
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
    PrepareArgAndEnvForLaunch(path, resolved, arguments, argv, environment, inherit_environment, envp);
  } else {
    PrepareArgAndEnvForLaunchAsUser(path, resolved, session_info, arguments, argv, environment,
                                    inherit_environment, envp);
  }
  const std::string resolved_text = resolved.string();
  QXLOG(qxlogger::TL::Debug, "LaunchChild {}", resolved_text);

  ChildPlan plan;
  plan.stdin_fd = stdin_read.Get();
  plan.stdout_fd = stdout_write.Get();
  plan.stderr_fd = stderr_write.Get();
  plan.own_process_group = true;
  plan.switch_user = !session_info.is_null();
  if (plan.switch_user) {
    plan.user_id = SessionUserId(session_info);
    plan.group_id = SessionGroupId(plan.user_id);
  }
  plan.path = argv.front();
  plan.argv = argv.data();
  plan.envp = envp.size() > 1 ? envp.data() : nullptr;
  plan.working_folder = working_folder.empty() ? nullptr : working_folder.c_str();

  plan.dies_with_agent = lifetime == ChildLifetime::kDiesWithAgent;
  plan.agent_pid = ::getpid();
  const pid_t pid = plan.switch_user || plan.dies_with_agent ? ForkChild(plan, resolved_text, exec_report_cap)
                                                             : Spawn(plan, resolved_text);
  stdin_read.Reset();
  stdout_write.Reset();
  stderr_write.Reset();
  return LaunchedChild{pid, std::move(wake), std::move(stdin_write), std::move(stdout_read),
                       std::move(stderr_read)};
}

}  // namespace process_tools::unix_like
