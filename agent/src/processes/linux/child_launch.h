// Starting the program of a child process (the launch part of linux/child_process.cpp): its pipes, its
// argv and environment, and the child itself, in a process group of its own. Without a user session the
// child is made by posix_spawn; with one by fork, since posix_spawn cannot switch the group and user id
// (see processes/child_process.h for both roads).
//
// Threads:   no state of its own; any thread, one launch per call.
// Ownership: the caller owns what StartChild returns: the child's process id, to stop and reap, and the
//            agent's ends of its pipes. On an error nothing is left behind: no descriptor stays open and
//            a child that failed to start has been reaped.
// Errors:    quorvex_error kFailedToCreatePipes (no pipe or eventfd), kLaunchPreparationFailed (the program
//            was not found or is not executable, the session user has no password entry, or the user switch
//            failed), kForkFailed (no child could be made), kProcessLaunchFailed (the child could not start
//            the program: the system's text for the failed step's errno, after a log line naming the step).
// Blocking:  returns once the program has been exec'd; on the fork road it waits for the exec report at
//            most `exec_report_cap` (logging a warning and going on when the cap passes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processes/child_process.h"
#include "processes/launch_preparation.h"
#include "processes/linux/owned_descriptor.h"

namespace process_tools::unix_like {

// The agent's side of a child that has started. The pipe ends are close-on-exec and non-blocking, so
// that one poll loop can serve them all; `wake` is an eventfd that wakes whoever polls them.
struct LaunchedChild {
  pid_t pid = -1;
  OwnedDescriptor wake;
  OwnedDescriptor stdin_write;
  OwnedDescriptor stdout_read;
  OwnedDescriptor stderr_read;
};

// Starts `path` (a bare name is looked up along PATH) in `working_folder` (the agent's own when empty). An
// empty session runs it as the agent's own user; inherit_environment starts its environment from the
// agent's own. A child that dies with the agent takes the fork road too, since its death signal is armed
// between the fork and the exec.
LaunchedChild StartChild(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                         const EnvironmentMap& environment, bool inherit_environment,
                         const std::shared_ptr<IUserSession>& session,
                         const std::filesystem::path& working_folder,
                         std::chrono::milliseconds exec_report_cap,
                         ChildLifetime lifetime = ChildLifetime::kMayOutliveAgent);

}  // namespace process_tools::unix_like
