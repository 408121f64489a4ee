// The pure steps of a detached start through systemd-run.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace process_tools {

// "quorvex-agent-process-<agent_pid>-<sequence>": unique among the scopes of one agent process, so a start
// never collides with the scope of an earlier start that still runs.
std::string MakeScopeUnitName(long agent_pid, unsigned long sequence);

// "--scope", "-q", "--unit=<unit_name>", "--user" when `user_manager`, one "--setenv=NAME" per environment
// entry (names in ascending order; values are left to systemd-run's own environment), the resolved
// program, then the program's arguments.
std::vector<std::string> BuildSystemdRunArguments(
    const std::string& unit_name, bool user_manager,
    const std::unordered_map<std::string, std::string>& environment,
    const std::filesystem::path& resolved_program, const std::vector<std::string>& arguments);

}  // namespace process_tools
