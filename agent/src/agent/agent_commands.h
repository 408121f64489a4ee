// The six commands of the agent's command line, registered in this order: "version", "daemon",
// "console", "compress", "uninstall", "notify-uninstall".
//
//   version           prints the built-in agent version (no configuration is read, nothing is logged).
//   daemon            runs the agent as a service in the foreground until a stop signal (kStopSignals).
//   console           the same, with the log also on standard output.
//   compress          zip:<archive> with file:<file> (the file alone) or folder:<folder> (its contents,
//                     recursively, stored with relative paths); the command line refuses both together. The
//                     archive replaces a file at zip:<archive> only once it is made; on any failure that file
//                     is left as it was. SIGINT, SIGTERM, SIGHUP and SIGQUIT stop zip and remove what it had
//                     begun. Needs and writes no identity file.
//   uninstall         removes the agent's package and waits for the removal's end; SIGTERM is ignored from
//                     its start on. Needs and writes no identity file: a damaged install is removed too.
//   notify-uninstall  tells the server that the agent is being removed; with no "agent_id.txt" there is no
//                     agent to name (exit code 1), and a server that was not told is said on standard error
//                     (exit code 0: the removal goes on).
// Each command accepts only its own parameters, each once (ReadCommandLineRequest, exit code 2): "cfg" for
// all (version ignores it), and "zip", "file", "folder" for compress.
// "cfg" names the configuration file (default DefaultConfigPath()). Every command that reads it refuses a
// "cfg" that names no existing file ("Configuration file "{}" does not exist") and a configuration file
// that FindConfigFileFault finds fault with, a FIFO or a folder included ("Configuration file "{}" cannot
// be used: {}"), on standard error with exit code 1 and nothing built; without "cfg", a missing default
// file keeps its lenient reading (kDefaultConfigText).
//
// daemon and console then take the AgentDataLock of the data folder (a second agent on it exits 1 naming
// the folder and the holder's pid), make the logs folder (one that cannot be made or written exits 1
// with the reason) and refuse a configuration folder that FolderWriteRefusal refuses (another user's, or
// reached through another user's link: "The configuration folder "{}" cannot be used: {}", exit 1), all
// before any state is read or written. Once their log is up they name, at error
// level, a private key or configuration file that every user may read.
//
// Results: daemon and console return 0 when the agent ended by its stop signal and 1 otherwise, and let
// every other error go to AgentMain (exit code 1); the other four return 0, or 1 after an error that they
// log ("Compress failed: {}", "Uninstall failed: {}", "Uninstall Package failed: {}"). compress returns 1,
// with its reason on standard error, whenever it made no archive (a missing "zip", or "file" and "folder",
// and every failure of the zip run). uninstall logs to standard output (the console sink) and returns 1,
// with "Uninstall failed: <reason>" on standard error, unless the removal ended with exit code 0; the
// reason names the removal's exit code and its log file.
//
// Threads:   the main thread. daemon and console set the file-creation mask, block the stop signals and
//            ignore kIgnoredSignals before they build anything, so that every thread of the agent
//            inherits the mask.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "agent/command_line.h"
#include "agent/logger_setup.h"
#include "core/agent_core.h"
#include "core/agent_parts.h"
#include "core/uninstall_ack.h"
#include "foundation/settings/agent_settings_manager.h"
#include "processes/launch_result.h"
#include "toolkits/uninstall_agent/linux/uninstall_agent.h"

namespace qxagent {

// What the commands build the agent from. The executable passes RealAgentParts and leaves the rest.
struct AgentCommandsEnvironment {
  // The parts of daemon and console. Must be set.
  std::function<AgentParts()> parts;
  AgentCoreOptions core;
  UninstallAckOptions uninstall_ack;
  // The settings of `uninstall`, made from its "cfg" (DefaultConfigPath() when none is given).
  std::function<AgentSettingsManager::Ptr(const std::string& cfg)> uninstall_settings =
      [](const std::string& cfg) { return MakeAgentSettingsManagerWithoutIdentity(cfg, kDefaultConfigText); };
  // The removal of `uninstall` (UninstallAgent::UninstallAndWait); only a removal that reported exit code
  // 0 is exit code 0.
  std::function<UninstallAgent::UninstallResult(const AgentSettingsManager::Ptr&)> run_uninstall =
      [](const AgentSettingsManager::Ptr& settings) {
        return UninstallAgent::UninstallAndWait(settings, [] { return false; });
      };
};

void RegisterAgentCommands(CmdlineProcessor& processor, AgentCommandsEnvironment environment);

int version_command_handler(const std::string& name, std::string& value, std::ostream& out,
                            const GetParamFunc& get_param);
int compress_command_handler(const std::string& name, std::string& value, std::ostream& out,
                             const GetParamFunc& get_param);
CommandHandler MakeServiceCommandHandler(bool service_mode, AgentCommandsEnvironment environment);
CommandHandler MakeUninstallCommandHandler(AgentCommandsEnvironment environment);
CommandHandler MakeNotifyUninstallCommandHandler(AgentCommandsEnvironment environment);

// What daemon and console do once their log is up: log "Start in service mode" or "Start in console dbg
// mode", build the core and run it. 0 when the agent ended by its stop signal, else 1.
int RunAgentService(const AgentSettingsManager::Ptr& settings, bool service_mode,
                    const AgentCommandsEnvironment& environment);

}  // namespace qxagent
