// Removal of the agent: the UNINSTALL_ACK message that tells the server, and the start of the package
// manager's removal of "quorvex-agent" in a detached process ("/bin/bash -c -- <command>", inside a
// systemd scope where systemd runs), whose output goes to "agent_deb_uninstall.log" or
// "agent_rpm_uninstall.log" in the logs folder. The agent never waits for the removal or learns its
// outcome.
//
// Threads:  no state; any thread.
// Errors:   RunUninstall raises what reading the system description and GetPackageManagerTool (0x403)
//           raise; a failed start is false (SpawnDetachedProcess logs it).
// Blocking: only for the start of the detached process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "processes/detached_process.h"
#include "processes/launch_result.h"
#include "processes/package_type.h"

// {"agent_id": agentId, "message_type": "UNINSTALL_ACK"}; logs "Get uninstall ACK.".
qxagent::Json MakeUninstallAck(const std::string& agentId);

namespace UninstallAgent {

// What the removal runs, with the real system's values as defaults; tests put stand-ins here.
struct UninstallPlatform {
  // Empty reads the primary package kind of this computer.
  std::function<qxagent::PackageType()> package_type;
  std::filesystem::path bash = "/bin/bash";
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  // The RPM package manager; empty reads GetPackageManagerTool().
  std::function<std::filesystem::path()> package_manager_tool;
  process_tools::DetachedStartPlatform detached;
};

// What the start of a removal came to: whether the removal process started and, when it did not, the
// reason, in the words of the line that was logged for it.
struct UninstallResult {
  bool started = false;
  std::string failure;
};

// Starts the removal. Package kinds other than DEB and RPM log "Uninstall is not supported for package
// type {}" and start nothing, as does an RPM manager other than dnf, yum and zypper ("No remove command
// for the package manager {}"); a start that fails is "The removal process could not be started".
UninstallResult StartUninstall(const qxagent::AgentSettingsManager::Ptr& settings,
                               const UninstallPlatform& platform = {});

// True when the removal process was started (StartUninstall). `stop` is not used: the start never waits.
bool RunUninstall(const qxagent::AgentSettingsManager::Ptr& settings, process_tools::StopPendingFunc stop,
                  const UninstallPlatform& platform = {});

}  // namespace UninstallAgent
