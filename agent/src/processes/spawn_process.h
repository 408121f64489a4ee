// SpawnProcess: a detached start. The program runs in a new session (double fork), with "/dev/null" as
// standard input, output and error, every signal at its default, and is never waited for or stopped by
// the agent: once the intermediate child has been reaped, the system's reaper owns the program.
//
// Threads: blocks its caller until the program has been exec'd (or failed) and the intermediate child has
//          ended; no state of its own.
// Errors:  quorvex_error kFailedToCreatePipes (no pipe), kLaunchPreparationFailed (preparation: program not
//          found, not executable), kForkFailed (the first fork failed), kProcessLaunchFailed (setsid, the
//          second fork or exec failed; the text carries the errno). After kProcessLaunchFailed the
//          intermediate child has been reaped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "processes/launch_preparation.h"

namespace process_tools {

void SpawnProcess(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                  const EnvironmentMap& environment, bool inherit_environment);

}  // namespace process_tools
