// LaunchProcess: runs a program to completion, as the agent's own user with the agent's environment plus
// the caller's entries (and the forced locale), and returns its LaunchResult.
//
// Threads:  no shared state; any number of threads may run programs at once. Each call blocks its
//           thread for up to the time limit, plus the stop escalation and the output read.
// Errors:   LaunchProcess never lets a std::exception out: a start failure (program not found, not
//           executable, pipe, fork or exec failure) is logged as "Failed to launch process {}. {}" and
//           returned as exit code -1 with the error's text as standard error.
//           WaitProcessAndGetLaunchResult lets the child's errors through.
//
// The program starts in `working_folder` when one is given (a folder it cannot enter is a start failure,
// reported as above), otherwise in the agent's own working folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processes/child_process.h"
#include "processes/launch_result.h"

namespace process_tools {

LaunchResult LaunchProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const EnvironmentMap& environment, std::chrono::milliseconds timeout,
                           StopPendingFunc stop, Encoding encoding, std::chrono::milliseconds poll,
                           const std::filesystem::path& working_folder = {},
                           ChildLifetime lifetime = ChildLifetime::kMayOutliveAgent);

// Waits for a launched child (stopping it at its time limit or on `stop`), then collects both output
// streams whatever the outcome, so a run that was stopped keeps what it printed.
LaunchResult WaitProcessAndGetLaunchResult(const std::unique_ptr<IChildProcess>& child,
                                           std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                                           const std::function<bool()>& stop, Encoding encoding);

}  // namespace process_tools
