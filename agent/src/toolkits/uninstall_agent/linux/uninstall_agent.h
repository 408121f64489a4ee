// Removal of the agent: the UNINSTALL_ACK message that tells the server, and the package manager's
// removal of "quorvex-agent" in a detached process ("/bin/bash -c -- <command>", inside a systemd scope
// where systemd runs), whose output goes to "agent_deb_uninstall.log" or "agent_rpm_uninstall.log" in the
// logs folder (made first when it is missing, since the shell could not open the log and the package
// manager would never run).
//
// StartUninstall returns once the removal has started and never learns its outcome. RunUninstall, the
// server's road, starts it detached too (the removal stops the agent that started it), but has the shell
// write its process id and then the removal's exit code to "agent_uninstall.status" in the data folder,
// where ReportServerRemoval, run by the restarted or surviving agent, finds and reports it.
// UninstallAndWait, the operator's road, has the detached shell write its process id and then the
// removal's exit code to a status file beside the log ("agent_deb_uninstall.status",
// "agent_rpm_uninstall.status") and polls that file until the exit code is there, the shell has ended
// without writing one, or the shell never reported its start.
//
// Threads:  no state; any thread.
// Errors:   both raise what reading the system description and GetPackageManagerTool
//           (kUnsupportedPackageManager) raise; every other failure is in the result (SpawnDetachedProcess
//           logs a failed start).
// Blocking: StartUninstall only for the start of the detached process; UninstallAndWait until the
//           removal ends or `stop` asks, polling every `status_poll`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "processes/detached_process.h"
#include "processes/launch_result.h"
#include "processes/package_type.h"

// {"agent_id": agent_id, "message_type": "UNINSTALL_ACK"}; logs "Get uninstall ACK.".
qxagent::Json MakeUninstallAck(const std::string& agent_id);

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
  // UninstallAndWait: how often the status file is read, and how long the detached shell may take to
  // write its process id there before the removal counts as never started.
  std::chrono::milliseconds status_poll{100};
  std::chrono::milliseconds start_report_limit{60000};
};

// What a removal came to: whether the removal process started, its log file once one was chosen, its exit
// code when the caller waited and the removal reported it, and, when it did not start or did not succeed,
// the reason, in the words of the line that was logged for it.
struct UninstallResult {
  bool started = false;
  std::string failure;
  std::filesystem::path log;
  std::optional<int> exit_code;
};

// Starts the removal. Package kinds other than DEB and RPM log "Uninstall is not supported for package
// type {}" and start nothing, as does an RPM manager other than dnf, yum and zypper ("No remove command
// for the package manager {}"); a logs folder that cannot be made is "Cannot create the logs folder {}.
// {}."; a start that fails is "The removal process could not be started".
UninstallResult StartUninstall(const qxagent::AgentSettingsManager::Ptr& settings,
                               const UninstallPlatform& platform = {});

// Starts the removal as StartUninstall does and waits for its end. Succeeded when `exit_code` is 0; any
// other exit code, a shell that ended without reporting one or never reported its start, and `stop`
// (polled between reads) are failures whose text names the log file.
UninstallResult UninstallAndWait(const qxagent::AgentSettingsManager::Ptr& settings,
                                 process_tools::StopPendingFunc stop, const UninstallPlatform& platform = {});

// Start the removal through apt-get, or through the RPM package manager (dnf, yum or zypper), writing its
// output to a log file in `logs_folder`, as StartUninstall does for that kind. True when it was started.
bool UninstallDebPackage(const qxagent::AgentSettingsManager::Ptr& settings,
                         const std::filesystem::path& logs_folder, const UninstallPlatform& platform = {});
bool UninstallRpmPackage(const qxagent::AgentSettingsManager::Ptr& settings,
                         const std::filesystem::path& logs_folder, const UninstallPlatform& platform = {});

// True when the removal process was started (StartUninstall, its outcome recorded in
// ServerRemovalStatusFile). `stop` is not used: the start never waits.
bool RunUninstall(const qxagent::AgentSettingsManager::Ptr& settings, process_tools::StopPendingFunc stop,
                  const UninstallPlatform& platform = {});

// "agent_uninstall.status" in the data folder.
std::filesystem::path ServerRemovalStatusFile(const qxagent::AgentSettingsManager::Ptr& settings);

// What RunUninstall's removal has come to, once: when its status file holds an exit code, or names a
// shell that has ended without writing one, the outcome is logged and the file is removed: "The removal
// requested by the server ended with exit code {}; see its log in {logs folder}" (at error level unless
// the code is 0) or "The removal requested by the server ended without reporting its exit code; see its
// log in {logs folder}" (error level). A removal still running, or no file, logs nothing and returns none.
// Never raises.
std::optional<int> ReportServerRemoval(const qxagent::AgentSettingsManager::Ptr& settings);

}  // namespace UninstallAgent
