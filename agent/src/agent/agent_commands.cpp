#include "agent/agent_commands.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "agent/agent_data_lock.h"
#include "agent/secret_file_modes.h"
#include "agent/written_folder_modes.h"
#include "foundation/files/app_folders.h"
#include "foundation/files/file_creation_mask.h"
#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/log/log_escape.h"
#include "foundation/log/logger.h"
#include "foundation/settings/config_mgr.h"
#include "logging/log_packer.h"
#include "processes/zip_archive.h"
#include "toolkits/autoupdate/agent_version.h"

namespace qxagent {

namespace {

// Every line the commands print on standard error names what the caller gave (a cfg=, a zip=, a folder
// from the configuration), which may hold control bytes: escaped as a log line is, line breaks included,
// so that none reaches the terminal raw and no line is forged. Only zip's own words on a failure keep
// their lines.
void SayOnStandardError(const std::string& line,
                        qxlogger::LineBreaks breaks = qxlogger::LineBreaks::kEscape) {
  std::cerr << qxlogger::LogEscaped(line, breaks) << std::endl;
}

// Whether a failure of ZipFile or ZipFolder carries what zip printed, over several lines.
bool HoldsZipsOwnWords(const std::string& failure) {
  return failure.starts_with("Compress failed. Exit code: ");
}

// Set by the handler that `compress` installs for SIGINT, SIGTERM and SIGHUP; lock-free, so the handler may
// store it.
std::atomic<bool> g_compress_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnCompressStopSignal(int /*signal_number*/) {
  g_compress_stop.store(true);
}

// zip runs in a process group of its own, which a Ctrl+C at the terminal does not reach: the command
// takes the signal, stops zip and removes the archive it had begun, instead of dying and leaving both
// behind.
void StopCompressOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnCompressStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaction(signal_number, &action, nullptr);
  }
}

bool CompressStopRequested() {
  return g_compress_stop.load();
}

// The parameter's value, or `default_value` when it was not given.
std::string GetParam(const GetParamFunc& get_param, const std::string& name,
                     const std::string& default_value) {
  std::string value;
  get_param(name, value, default_value);
  return value;
}

std::string ConfigParam(const GetParamFunc& get_param) {
  return GetParam(get_param, "cfg", DefaultConfigPath().string());
}

AgentSettingsManager::Ptr MakeCommandSettings(const GetParamFunc& get_param) {
  return MakeAgentSettingsManager(ConfigParam(get_param), kDefaultConfigText);
}

// A "cfg" that names no file is a mistake of the caller: going on with the defaults would only fail later,
// on folders the caller never meant. Said on standard error, since no log is set up yet.
bool IsNamedConfigMissing(const GetParamFunc& get_param) {
  std::string cfg;
  if (!get_param("cfg", cfg, "")) {
    return false;
  }
  std::error_code error;
  if (cfg.empty() || (!std::filesystem::exists(cfg, error) && !error)) {
    SayOnStandardError(fmt::format("Configuration file \"{}\" does not exist", cfg));
    return true;
  }
  return false;
}

// A folder above the file that another user owns, or that others may write without the sticky bit, lets
// them rename the file away and put their own in its place. Why such a folder refuses the file, or "".
std::string OpenFolderAboveRefusal(const std::string& cfg) {
  std::error_code error;
  const std::filesystem::path file = std::filesystem::weakly_canonical(cfg, error);
  if (error) {
    return {};
  }
  for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
      // Whoever owns a folder above may rename what is in it, sticky bit or not.
      if (CheckOwnedEntry(status, {EntryType::kFolder, EntryOwners::kAgentOrRoot}) ==
          EntryRefusal::kOtherOwner) {
        return fmt::format("the folder \"{}\" above it is owned by user {}", folder.string(), status.st_uid);
      }
      // Others may add entries to a sticky folder, but not rename or remove the file of another user.
      if ((status.st_mode & S_ISVTX) == 0) {
        const std::string what = fmt::format("the folder \"{}\" above it", folder.string());
        if (std::string why = MayWriteText(OtherWriterOf(folder, status), what, status.st_mode);
            !why.empty()) {
          return why;
        }
      }
    }
    if (folder == folder.root_path() || !folder.has_relative_path()) {
      return {};
    }
  }
}

// The configuration decides every folder root writes into and which server it trusts: a file of another
// user, one that a user other than root and the agent may write, or a link of another user's on the way to
// it would let that user choose them. Why the file cannot be trusted, or "" when it can (or is not there:
// FindConfigFileFault says so).
std::string ConfigFileTrustRefusal(const std::string& cfg) {
  if (std::string why = FolderWriteRefusal(cfg); !why.empty()) {
    return why;
  }
  if (std::string why = OpenFolderAboveRefusal(cfg); !why.empty()) {
    return why;
  }
  struct stat status {};
  if (::stat(cfg.c_str(), &status) != 0) {
    return {};
  }
  return MayWriteText(OtherWriterOf(cfg, status), "it", status.st_mode);
}

// The service must not run on defaults it was never given: a configuration that cannot be read, is not a
// JSON object or holds a known key of another type is refused before anything is written. Only a missing
// default file keeps the lenient reading (no "cfg": the built-in defaults apply).
bool IsConfigUnusable(const GetParamFunc& get_param) {
  if (IsNamedConfigMissing(get_param)) {
    return true;
  }
  std::string cfg;
  const bool named = get_param("cfg", cfg, DefaultConfigPath().string());
  std::error_code error;
  if (!named && !std::filesystem::exists(cfg, error) && !error) {
    return false;
  }
  const std::string untrusted = ConfigFileTrustRefusal(cfg);
  const std::string fault = untrusted.empty() ? FindConfigFileFault(cfg) : untrusted;
  if (fault.empty()) {
    return false;
  }
  SayOnStandardError(fmt::format("Configuration file \"{}\" cannot be used: {}", cfg, fault));
  return true;
}

// A log folder that cannot be made or written once left the service running with no log anywhere.
bool IsLogsFolderUnusable(const std::filesystem::path& folder) {
  std::string refusal;
  if (const std::error_code error = CreateFoldersForWriting(folder, &refusal)) {
    SayOnStandardError(fmt::format("The logs folder \"{}\" cannot be made: {}", folder.string(),
                                   refusal.empty() ? error.message() : refusal));
    return true;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const std::error_code access_error(errno, std::generic_category());
    SayOnStandardError(
        fmt::format("The logs folder \"{}\" cannot be written: {}", folder.string(), access_error.message()));
    return true;
  }
  return false;
}

// The configuration folder holds the agent's identity and may hold a password: one of another user's, or
// reached through another user's link, would let that user choose who the agent is. Said on standard
// error, since no log is set up yet, and the start stops.
bool IsCfgFolderRefused(const std::filesystem::path& folder) {
  const std::string refusal = FolderWriteRefusal(folder);
  if (refusal.empty()) {
    return false;
  }
  SayOnStandardError(
      fmt::format("The configuration folder \"{}\" cannot be used: {}", folder.string(), refusal));
  return true;
}

void IgnoreUnusedSignals() {
  for (const int signal_number : kIgnoredSignals) {
    ::signal(signal_number, SIG_IGN);
  }
}

// notify-uninstall speaks for the agent whose id is stored: with none there is no agent to name, and a new
// id would tell the server of an agent it never knew.
bool IsAgentIdMissing(const GetParamFunc& get_param) {
  const std::filesystem::path file =
      AppFolders(MakeConfigMgr(ConfigParam(get_param), kDefaultConfigText)).GetCfgPath() / "agent_id.txt";
  std::error_code error;
  if (std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0 &&
      !error) {
    return false;
  }
  SayOnStandardError(
      fmt::format("The agent id file \"{}\" is missing or empty: the server was not told", file.string()));
  return true;
}

void LogConfigLoadError(const AgentSettingsManager::Ptr& settings) {
  const std::string& error = settings->GetConfigMgr()->GetLoadError();
  if (!error.empty()) {
    QXLOG(qxlogger::TL::Warning, "Configuration file not used, defaults apply: {}", error);
  }
}

}  // namespace

int version_command_handler(const std::string& /*name*/, std::string& /*value*/, std::ostream& out,
                            const GetParamFunc& /*get_param*/) {
  out << GetAgentVersion(MakeConfigMgr("", kDefaultConfigText)) << std::endl;
  return 0;
}

int compress_command_handler(const std::string& /*name*/, std::string& /*value*/, std::ostream& /*out*/,
                             const GetParamFunc& get_param) {
  // The one who ran the command reads the terminal, not the log: every reason for not writing the archive
  // stands on standard error too, and the exit code says it failed.
  const auto failed = [](const std::string& reason) {
    SayOnStandardError(
        reason, HoldsZipsOwnWords(reason) ? qxlogger::LineBreaks::kKeep : qxlogger::LineBreaks::kEscape);
    return 1;
  };
  if (IsConfigUnusable(get_param)) {
    return 1;
  }
  try {
    // The agent's own mask, whatever the caller's: what this command writes (its log, the archive while
    // zip writes it) is no more open than the agent makes it.
    SetUmask();
    StopCompressOnSignals();
    // An archive is no business of the agent's identity: a damaged install must still be archived.
    SetupFileLogger(MakeAgentSettingsManagerWithoutIdentity(ConfigParam(get_param), kDefaultConfigText), {});
    const std::string zip = GetParam(get_param, "zip", "");
    if (zip.empty()) {
      QXLOG(qxlogger::TL::Info, "Param zip not found");
      return failed("Param zip not found");
    }
    // The command line refuses both together: only one of them could be archived.
    const std::string file = GetParam(get_param, "file", "");
    const std::string folder = GetParam(get_param, "folder", "");
    ZipResult result;
    if (!file.empty()) {
      result = ZipFile(file, zip, CompressStopRequested);
    } else if (!folder.empty()) {
      result = ZipFolder(folder, true, zip, true, CompressStopRequested);
    } else {
      QXLOG(qxlogger::TL::Info, "Param file or folder not found");
      return failed("Param file or folder not found");
    }
    return result.made ? 0 : failed(result.failure);
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Info, "Compress failed: {}", error.what());
    return failed(fmt::format("Compress failed: {}", error.what()));
  }
}

int RunAgentService(const AgentSettingsManager::Ptr& settings, bool service_mode,
                    const AgentCommandsEnvironment& environment) {
  if (!environment.parts) {
    throw std::invalid_argument("no agent parts to run");
  }
  QXLOG(qxlogger::TL::Info, service_mode ? "Start in service mode" : "Start in console dbg mode");
  auto core = std::make_unique<AgentCore>(settings, service_mode, environment.parts(), environment.core);
  const bool stopped_by_signal = core->Run();
  core.reset();
  return stopped_by_signal ? 0 : 1;
}

CommandHandler MakeServiceCommandHandler(bool service_mode, AgentCommandsEnvironment environment) {
  return [service_mode, environment = std::move(environment)](const std::string& /*name*/,
                                                              std::string& /*value*/, std::ostream& /*out*/,
                                                              const GetParamFunc& get_param) {
    if (IsConfigUnusable(get_param)) {
      return 1;
    }
    // Before anything is built, so that the log packer's first archives get the mask too.
    SetUmask();
    // Threads made from now on inherit the mask: only the core, while it waits for its stop, takes the
    // signals.
    const sigset_t stop_signal = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stop_signal, nullptr);
    IgnoreUnusedSignals();
    // One agent per data folder, decided before any state is read or written; held until the command
    // returns, and by the kernel no longer than the process.
    const AppFolders folders(MakeConfigMgr(ConfigParam(get_param), kDefaultConfigText));
    std::string lock_failure;
    const std::unique_ptr<AgentDataLock> lock = AgentDataLock::Take(folders.GetDataPath(), lock_failure);
    if (!lock) {
      SayOnStandardError(lock_failure);
      return 1;
    }
    if (IsLogsFolderUnusable(folders.GetLogsPath()) || IsCfgFolderRefused(folders.GetCfgPath())) {
      return 1;
    }
    const AgentSettingsManager::Ptr settings = MakeCommandSettings(get_param);
    const std::shared_ptr<ILogPacker> packer = MakeLogPacker(settings);
    SetupFileLogger(settings, MakeLogPackerRolloverCallback(packer));
    // The packer's first pass may have run before the log took lines: what it refused then is named by
    // this one (a refusal is remembered only once it is logged).
    packer->GetListener()->Notify();
    if (!service_mode) {
      SetupConsoleLogger(settings);
    }
    LogConfigLoadError(settings);
    LogSecretFilesOpenToEveryone(
        SecretFilesOf(settings->GetAppFolders()->GetCfgPath(), ConfigParam(get_param)));
    LogWrittenFoldersOpenToOthers(WrittenFoldersOf(*settings->GetAppFolders()));
    return RunAgentService(settings, service_mode, environment);
  };
}

CommandHandler MakeUninstallCommandHandler(AgentCommandsEnvironment environment) {
  return [environment = std::move(environment)](const std::string& /*name*/, std::string& /*value*/,
                                                std::ostream& /*out*/, const GetParamFunc& get_param) {
    // First of all: the package manager's removal stops the agent's service with SIGTERM, and this
    // command must outlive that.
    ::signal(SIGTERM, SIG_IGN);
    if (IsConfigUnusable(get_param)) {
      return 1;
    }
    // The removal's log and status files get the agent's modes, whatever the caller's mask.
    SetUmask();
    try {
      const AgentSettingsManager::Ptr settings = environment.uninstall_settings(ConfigParam(get_param));
      // The lines that tell why nothing was removed must reach the one who ran the command.
      SetupConsoleLogger(settings);
      const UninstallAgent::UninstallResult result = environment.run_uninstall(settings);
      if (result.exit_code == 0) {
        return 0;
      }
      SayOnStandardError(std::string("Uninstall failed: ") +
                         (result.failure.empty() ? "the removal did not report success" : result.failure));
      return 1;
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Info, "Uninstall failed: {}", error.what());
      SayOnStandardError(std::string("Uninstall failed: ") + error.what());
      return 1;
    }
  };
}

CommandHandler MakeNotifyUninstallCommandHandler(AgentCommandsEnvironment environment) {
  return [environment = std::move(environment)](const std::string& /*name*/, std::string& /*value*/,
                                                std::ostream& /*out*/, const GetParamFunc& get_param) {
    if (IsConfigUnusable(get_param) || IsAgentIdMissing(get_param)) {
      return 1;
    }
    try {
      // The queue files and the log it writes get the agent's modes, whatever the caller's mask.
      SetUmask();
      const AgentSettingsManager::Ptr settings = MakeCommandSettings(get_param);
      SetupFileLogger(settings, {});
      SetupConsoleLogger(settings);
      if (!AgentCore::SendUninstallAckMessage(settings, environment.uninstall_ack)) {
        // The removal goes on all the same; the one who runs it must know the server still counts the agent.
        SayOnStandardError(fmt::format("The server was not told of the removal: no answer within {} ms",
                                       environment.uninstall_ack.window.count()));
      }
      return 0;
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Info, "Uninstall Package failed: {}", error.what());
      return 1;
    }
  };
}

void RegisterAgentCommands(CmdlineProcessor& processor, AgentCommandsEnvironment environment) {
  const auto usage = [](const char* syntax, const char* what) {
    return fmt::format("{:<64} {}", syntax, what);
  };
  const CommandParameters cfg_only{{"cfg"}, {}};
  // "cfg" is every command's parameter; version reads no configuration and ignores it.
  processor.AddCommand("version", version_command_handler, usage("version", "print the agent's version"),
                       cfg_only);
  processor.AddCommand("daemon", MakeServiceCommandHandler(true, environment),
                       usage("daemon [cfg=<file>]", "run the agent as a service until SIGTERM or SIGINT"),
                       cfg_only);
  processor.AddCommand("console", MakeServiceCommandHandler(false, environment),
                       usage("console [cfg=<file>]",
                             "run the agent, its log also on standard output, until SIGINT or SIGTERM"),
                       cfg_only);
  processor.AddCommand("compress", compress_command_handler,
                       usage("compress zip=<archive> file=<file> | folder=<folder> [cfg=<file>]",
                             "put a file, or a folder's contents, into a zip archive"),
                       CommandParameters{{"cfg", "zip", "file", "folder"}, {{"file", "folder"}}});
  processor.AddCommand("uninstall", MakeUninstallCommandHandler(environment),
                       usage("uninstall [cfg=<file>]", "remove the agent's package"), cfg_only);
  processor.AddCommand(
      "notify-uninstall", MakeNotifyUninstallCommandHandler(std::move(environment)),
      usage("notify-uninstall [cfg=<file>]", "tell the management server the agent is being removed"),
      cfg_only);
  processor.AddUsageNote(fmt::format(
      "cfg=<file> names the configuration file (default {}); name:value is the same as name=value.",
      DefaultConfigPath().string()));
}

}  // namespace qxagent
