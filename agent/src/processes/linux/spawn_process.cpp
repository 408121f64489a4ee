#include "processes/spawn_process.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "processes/linux/fork_exec.h"
#include "processes/linux/owned_descriptor.h"

namespace process_tools {

namespace {

using unix_like::ExecOutcome;
using unix_like::ExecReport;
using unix_like::LaunchStep;

// Upper bound of the wait for the exec report; reached only by a program stalled before its exec.
constexpr std::chrono::milliseconds kExecReportCap{5000};
// The spawned sides exit with this status after a failed step.
constexpr int kSpawnFailureExit = 1;

// The intermediate child: a new session, a second fork, and the end. It allocates and logs nothing.
[[noreturn]] void RunIntermediateChild(const unix_like::ChildPlan& plan) noexcept {
  if (::setsid() < 0) {
    unix_like::ReportChildError(plan.report_fd, LaunchStep::NewSession, errno, kSpawnFailureExit);
  }
  const pid_t grandchild = ::fork();
  if (grandchild < 0) {
    unix_like::ReportChildError(plan.report_fd, LaunchStep::SecondFork, errno, kSpawnFailureExit);
  }
  if (grandchild == 0) {
    unix_like::RunForkedChild(plan);
  }
  // Ends without the agent's exit handlers and static destructors, which belong to the agent alone.
  ::_exit(0);
}

void WaitSpawnResult(pid_t child, OwnedDescriptor& read_end, const std::string& program) {
  ExecReport report;
  const ExecOutcome outcome = unix_like::ReadExecReport(read_end.Get(), kExecReportCap, report);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (outcome == ExecOutcome::Failed) {
    const std::string reason = std::system_category().message(report.error);
    QXLOG(qxlogger::TL::Error, "Detached start of {} failed at {}: {}", program,
          unix_like::LaunchStepName(report.step), reason);
    throw qxerrors::quorvex_error(qxerrors::kProcessLaunchFailed, reason);
  }
}

}  // namespace

void SpawnProcess(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                  const EnvironmentMap& environment, bool inherit_environment) {
  OwnedDescriptor report_read;
  OwnedDescriptor report_write;
  MakePipe(report_read, report_write);

  std::filesystem::path resolved = path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  CStringsGuard strings(argv, envp);
  PrepareArgAndEnvForLaunch(path, resolved, arguments, argv, environment, inherit_environment, envp);
  const std::string resolved_text = resolved.string();
  QXLOG(qxlogger::TL::Warning, "SpawnProcess {}", resolved_text);

  unix_like::ChildPlan plan;
  plan.report_fd = report_write.Get();
  plan.path = argv.front();
  plan.argv = argv.data();
  plan.envp = envp.size() > 1 ? envp.data() : nullptr;
  plan.failure_exit_code = kSpawnFailureExit;

  const pid_t child = ::fork();
  if (child < 0) {
    throw qxerrors::quorvex_error(qxerrors::kForkFailed, std::system_category().message(errno));
  }
  if (child == 0) {
    RunIntermediateChild(plan);
  }
  report_write.Reset();
  WaitSpawnResult(child, report_read, resolved_text);
}

}  // namespace process_tools
