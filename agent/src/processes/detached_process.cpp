/*
 * Starts a program that nobody waits for, either directly or wrapped in a systemd-run command
 * line, depending on whether the systemd marker exists. SpawnInSystemdScope chooses the road and
 * raises on failure; SpawnDetachedProcess wraps it and turns each exception into a log line and
 * false. The only shared state is the counter behind the scope names.
 */
#include "processes/detached_process.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "foundation/log/logger.h"
#include "processes/executable_lookup.h"
#include "processes/spawn_process.h"

namespace process_tools {

namespace {

constexpr const char* kScopeUnitPrefix = "quorvex-agent-process";

unsigned long NextScopeSequence() {
  // Atomic because several threads may start programs at once. The first start gets 1, and
  // together with the process id no two starts of one agent process share a unit name.
  static std::atomic<unsigned long> sequence{0};
  return ++sequence;
}

unsigned int EffectiveUserId(const DetachedStartPlatform& platform) {
  return platform.effective_user_id ? platform.effective_user_id() : static_cast<unsigned int>(::geteuid());
}

}  // namespace

std::string MakeScopeUnitName(long agent_pid, unsigned long sequence) {
  return std::string(kScopeUnitPrefix) + "-" + std::to_string(agent_pid) + "-" + std::to_string(sequence);
}

std::vector<std::string> BuildSystemdRunArguments(
    const std::string& unit_name, bool user_manager,
    const std::unordered_map<std::string, std::string>& environment,
    const std::filesystem::path& resolved_program, const std::vector<std::string>& arguments) {
  // The options must stand before the program: systemd-run takes the first word that is no option
  // as the command and leaves the words after it to that command.
  std::vector<std::string> list = {"--scope", "-q", "--unit=" + unit_name};
  if (user_manager) {
    list.push_back("--user");
  }
  std::vector<std::string> names;
  names.reserve(environment.size());
  for (const auto& entry : environment) {
    names.push_back(entry.first);
  }
  // An unordered_map has no fixed order; sorting gives the same command line for the same
  // environment.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Only the name is listed, so the caller must also give systemd-run the same environment map,
    // from which it takes the value.
    list.push_back("--setenv=" + name);
  }
  list.push_back(resolved_program.string());
  list.insert(list.end(), arguments.begin(), arguments.end());
  return list;
}

void SpawnInSystemdScope(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::unordered_map<std::string, std::string>& environment,
                         bool inherit_environment, const DetachedStartPlatform& platform) {
  // This overload of exists raises when the status cannot be read, rather than silently taking the
  // direct road.
  if (!std::filesystem::exists(platform.systemd_marker)) {
    SpawnProcess(program, arguments, environment, inherit_environment);
    return;
  }
  // The program is resolved here, before the spawn, so that a missing one raises in the agent;
  // afterwards only the start of systemd-run itself would be reported. An effective user id other
  // than 0 selects the user's own manager.
  const std::vector<std::string> systemd_run_arguments = BuildSystemdRunArguments(
      MakeScopeUnitName(static_cast<long>(::getpid()), NextScopeSequence()), EffectiveUserId(platform) != 0,
      environment, FindExecutable(program, true), arguments);
  // systemd-run hands its own values of the "--setenv=NAME" variables to the program.
  SpawnProcess(platform.systemd_run, systemd_run_arguments, environment, inherit_environment);
}

bool SpawnDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::unordered_map<std::string, std::string>& environment,
                          bool inherit_environment, const DetachedStartPlatform& platform) {
  try {
    SpawnInSystemdScope(program, arguments, environment, inherit_environment, platform);
    return true;
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "Spawn process failed. {}", error.what());
  } catch (...) {
    QXLOG(qxlogger::TL::Error, "Spawn process failed.");
  }
  return false;
}

std::filesystem::path GetSelfExePath() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return {};
    }
    // readlink cuts a long path without an error and adds no terminating zero, so a result that
    // fills the buffer may be incomplete. 4096 bytes in a buffer of 4096 therefore lead to another
    // try with 8192, and only a shorter result is trimmed to its length and returned.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace process_tools
