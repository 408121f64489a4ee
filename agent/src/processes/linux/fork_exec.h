// The two halves of starting a program: what the forked child does before exec, and how the agent learns
// whether the exec happened.
//
// The forked child of a multi-threaded agent may only make async-signal-safe calls: any lock another
// thread held at the fork (the allocator's, the logger's) stays held in the child for ever. So the child
// allocates nothing, logs nothing and takes no lock; it reports the step that failed and its errno through
// the exec-report pipe, and the agent does the logging.
//
// The report pipe is close-on-exec: a successful exec closes the child's write end, so the agent sees end
// of file; a failed step writes one ExecReport first. The agent reads until one of the two (with a safety
// cap), so a failed exec is always caught, however long the child took to get there.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace process_tools::unix_like {

// The step of the child that failed; 0 while none did.
enum class LaunchStep : int {
  None = 0,
  ProcessGroup = 1,      // setpgid
  NewSession = 2,        // setsid (detached start)
  SecondFork = 3,        // fork of the detached start
  SwitchUser = 4,        // setgroups, setgid or setuid for a user session
  DuplicateStreams = 5,  // dup2 onto 0-2, or opening /dev/null
  Exec = 6,
  ChangeFolder = 7,  // chdir into the working folder
  DieWithAgent = 8,  // prctl(PR_SET_PDEATHSIG), or the agent already gone
};

// Written by the child, in the machine's byte order, when a step fails.
struct ExecReport {
  LaunchStep step = LaunchStep::None;
  int error = 0;
};

// Everything the child needs, prepared before the fork so that the child only reads it.
struct ChildPlan {
  // The pipe ends that become the child's 0, 1 and 2; -1 opens "/dev/null" for all three instead.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // write end of the exec-report pipe (close-on-exec)
  bool own_process_group = false;
  bool switch_user = false;
  unsigned int user_id = 0;   // user id to switch to
  unsigned int group_id = 0;  // group id to switch to: the user's primary group
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;           // null: exec keeps the agent's own environment
  const char* working_folder = nullptr;  // null: the program starts in the agent's working folder
  int failure_exit_code = -1;            // exit status after a failure; -1 exits with the errno value
  // SIGKILL when the thread that forked the child ends, the agent killed included; `agent_pid` tells the
  // child whether the agent ended before the signal was armed.
  bool dies_with_agent = false;
  pid_t agent_pid = 0;
};

// Runs in the forked child: the death signal (when asked), own process group (when asked), every signal
// disposition back to its default
// and an empty signal mask (an ignored SIGPIPE must not reach scripts), the user switch, the standard
// streams, the working folder (when one is given), then exec. Never returns.
[[noreturn]] void RunForkedChild(const ChildPlan& plan) noexcept;

// Reports a failed step through `report_fd` and ends the child at once with `exit_code`, running none of
// the agent's exit handlers.
[[noreturn]] void ReportChildError(int report_fd, LaunchStep step, int error, int exit_code) noexcept;

// Resets every signal disposition to its default and clears the signal mask. Async-signal-safe.
void ResetSignalsForExec() noexcept;

enum class ExecOutcome {
  Started,    // end of file: the exec happened (or every holder closed the pipe without a report)
  Failed,     // a report arrived
  Undecided,  // neither within the cap: the child is alive but has not reached its exec
};

// Reads the agent's end of the report pipe until end of file, a whole report, or `cap`.
ExecOutcome ReadExecReport(int report_read_fd, std::chrono::milliseconds cap, ExecReport& report);

// "setpgid", "dup2" and the like: the system call behind a step, for log lines.
const char* LaunchStepName(LaunchStep step);

}  // namespace process_tools::unix_like
