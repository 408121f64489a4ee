// Detached starts: programs that the agent starts and never waits for, such as the package manager that
// replaces or removes the agent itself.
//
// On a computer run by systemd (the marker folder "/run/systemd/system" exists) the program runs in a
// transient scope started through "/usr/bin/systemd-run", so that stopping the agent's service does not
// take the program with it; each start gets a scope of its own ("quorvex-agent-process-<pid>-<n>"). The
// caller's environment entries reach the program through systemd-run's own environment and bare
// "--setenv=NAME" arguments: their values (proxy credentials among them) never appear on a command line,
// which every local user can read. Elsewhere the program is started directly by a double fork into a new
// session with "/dev/null" as standard streams.
//
// Threads:  no state but a counter of scope names; any thread may start programs.
// Errors:   SpawnDetachedProcess never raises: every failure is the log line "Spawn process failed. {}"
//           (level Error) and the result false. SpawnInSystemdScope raises: kPathIsDirectory to
//           kExecutableNotFoundInPath when the program cannot be resolved on the systemd road,
//           kLaunchPreparationFailed to kProcessLaunchFailed and kFailedToCreatePipes from the spawn,
//           std::filesystem::filesystem_error when the marker's status cannot be read.
// Blocking: only for the start itself (about 50 ms for the exec report), never for the program.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace process_tools {

// Where a detached start finds systemd, and whom it runs as. Tests put their own stand-ins here.
struct DetachedStartPlatform {
  // Exists only on a computer run by systemd.
  std::filesystem::path systemd_marker = "/run/systemd/system";
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  // The agent's effective user id; empty reads the real one. A non-root agent asks systemd-run for the
  // user's own service manager ("--user").
  std::function<unsigned int()> effective_user_id;
};

// Starts `program` (a path, or a name looked up along PATH) with `arguments`, given `environment` over
// the agent's own environment when `inherit_environment`. True when the program, or systemd-run, was
// started; the program's own outcome is never known.
bool SpawnDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::unordered_map<std::string, std::string>& environment,
                          bool inherit_environment, const DetachedStartPlatform& platform = {});

// The start itself; raises on failure (see above).
void SpawnInSystemdScope(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::unordered_map<std::string, std::string>& environment,
                         bool inherit_environment, const DetachedStartPlatform& platform = {});

// The path of the running executable; empty when "/proc/self/exe" cannot be read.
std::filesystem::path GetSelfExePath();

}  // namespace process_tools
