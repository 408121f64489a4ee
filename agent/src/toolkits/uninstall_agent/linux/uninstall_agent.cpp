#include "toolkits/uninstall_agent/linux/uninstall_agent.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/logger.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/system_info.h"
#include "transport/proxy_environment.h"

namespace {

constexpr const char* kPackageName = "quorvex-agent";

std::string Quoted(const std::string& text) {
  return "\"" + qxagent::EscapeForDoubleQuotes(text) + "\"";
}

UninstallAgent::UninstallResult Refused(std::string reason, std::filesystem::path log = {}) {
  QXLOG(qxlogger::TL::Error, "{}", reason);
  return {false, std::move(reason), std::move(log), std::nullopt};
}

// The removal that fits this computer: the shell command and the log file it writes, or why there is none.
struct Removal {
  std::string command;
  std::filesystem::path log;
  std::string refusal;
};

Removal DebRemoval(const std::filesystem::path& logs, const UninstallAgent::UninstallPlatform& platform) {
  QXLOG(qxlogger::TL::Info, "Uninstalling deb package {}", kPackageName);
  const std::filesystem::path log = logs / "agent_deb_uninstall.log";
  return {fmt::format("{} remove -y {} > {} 2>&1", platform.apt_get.string(), Quoted(kPackageName),
                      Quoted(log.string())),
          log, ""};
}

Removal RpmRemoval(const std::filesystem::path& logs, const UninstallAgent::UninstallPlatform& platform) {
  QXLOG(qxlogger::TL::Info, "Uninstalling rpm package {}", kPackageName);
  const std::filesystem::path log = logs / "agent_rpm_uninstall.log";
  const std::filesystem::path tool =
      platform.package_manager_tool ? platform.package_manager_tool() : qxagent::GetPackageManagerTool();
  const std::string name = tool.filename().string();
  if (name == "dnf" || name == "yum") {
    return {fmt::format("{} remove {} --quiet -y > {} 2>&1", tool.string(), Quoted(kPackageName),
                        Quoted(log.string())),
            log, ""};
  }
  if (name == "zypper") {
    return {fmt::format("{} --non-interactive --quiet --no-color remove {}  > {} 2>&1", tool.string(),
                        Quoted(kPackageName), Quoted(log.string())),
            log, ""};
  }
  return {"", {}, fmt::format("No remove command for the package manager {}", tool.string())};
}

qxagent::PackageType PackageTypeOf(const UninstallAgent::UninstallPlatform& platform) {
  return platform.package_type ? platform.package_type()
                               : qxagent::GetPrimaryPackageType(qxagent::GetOsInfo());
}

Removal UnsupportedRemoval(qxagent::PackageType type) {
  return {"",
          {},
          fmt::format("Uninstall is not supported for package type {}", qxagent::PackageTypeToString(type))};
}

Removal ChooseRemoval(const qxagent::AgentSettingsManager::Ptr& settings,
                      const UninstallAgent::UninstallPlatform& platform) {
  const qxagent::PackageType type = PackageTypeOf(platform);
  const std::filesystem::path logs = settings->GetAppFolders()->GetLogsPath();
  switch (type) {
    case qxagent::PackageType::DEB:
      return DebRemoval(logs, platform);
    case qxagent::PackageType::RPM:
      return RpmRemoval(logs, platform);
    default:
      return UnsupportedRemoval(type);
  }
}

// Why the stale entry at `file` stays, for the failure's line. A refusal has named the entry already (once,
// however often it is met), so the line does not name it again; a failure has been named by no one.
std::string StaleFileProblem(const std::filesystem::path& file, const std::string& what,
                             const qxagent::RemovalResult& stale) {
  if (stale.outcome == qxagent::RemovalOutcome::kRefused) {
    return fmt::format("Cannot remove the old {}, which is not the agent's; it is left as it is.", what);
  }
  return fmt::format("Cannot remove the old {} {}. {}.", what, file.string(), stale.error.message());
}

// What an earlier removal left at `file` goes first, by the removal rule: another user's file there is
// named and left. Empty when the name is free.
std::string ClearStaleFile(const std::filesystem::path& file, const std::string& what) {
  const qxagent::RemovalResult stale = qxagent::RemoveStaleFile(file, what);
  return stale.IsGone() ? std::string() : StaleFileProblem(file, what, stale);
}

// The shell's "> file" follows a link planted at the name: the file is made anew here, never through one,
// and the shell then writes into a file of the agent's own. Empty when it was made.
std::string MakeNewFile(const std::filesystem::path& file) {
  try {
    qxagent::OpenFileForWriting(file.c_str());
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// The shell opens the log before the package manager runs: without its folder nothing would be removed.
// Every name the removal writes (the log, and the status file when `status` is given) is cleared before
// any is made, so that a refusal leaves nothing new behind; a file made before one that cannot be goes
// again. Empty when both are made.
std::string MakeRemovalFiles(const std::filesystem::path& log, const std::filesystem::path& status = {}) {
  std::string refusal;
  const std::error_code error = qxagent::CreateFoldersForWriting(log.parent_path(), &refusal);
  if (error) {
    return fmt::format("Cannot create the logs folder {}. {}.", log.parent_path().string(),
                       refusal.empty() ? error.message() : refusal);
  }
  std::string problem = ClearStaleFile(log, "removal log");
  if (problem.empty() && !status.empty()) {
    problem = ClearStaleFile(status, "removal status file");
  }
  if (problem.empty()) {
    problem = MakeNewFile(log);
  }
  if (problem.empty() && !status.empty()) {
    problem = MakeNewFile(status);
    if (!problem.empty()) {
      ::unlink(log.c_str());
    }
  }
  return problem;
}

UninstallAgent::UninstallResult StartRemoval(const qxagent::AgentSettingsManager::Ptr& settings,
                                             const std::string& command, const std::filesystem::path& log,
                                             const UninstallAgent::UninstallPlatform& platform) {
  std::unordered_map<std::string, std::string> environment;
  qxagent::proxy::FillProxyEnvironment(settings, environment);
  // SpawnDetachedProcess has logged why when it fails.
  if (process_tools::SpawnDetachedProcess(platform.bash, {"-c", "--", command}, environment, true,
                                          platform.detached)) {
    return {true, "", log, std::nullopt};
  }
  return {false, "The removal process could not be started", log, std::nullopt};
}

// What the detached shell has written to its status file so far: its process id, then the removal's exit
// code, each on a line of its own. A line still being written does not count.
struct StatusReport {
  std::optional<pid_t> pid;
  std::optional<int> exit_code;
};

StatusReport ReadStatus(const std::filesystem::path& status) {
  std::ifstream in(status);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  StatusReport report;
  try {
    if (!lines.empty()) {
      report.pid = static_cast<pid_t>(std::stol(lines[0]));
    }
    if (lines.size() > 1) {
      report.exit_code = std::stoi(lines[1]);
    }
  } catch (const std::exception&) {
    // Not the shell's writing: nothing reported.
  }
  return report;
}

// Whether process `pid` has not ended; one that waits to be reaped has. When /proc cannot be read, a
// process that kill() still finds counts as running.
bool IsRunning(pid_t pid) {
  if (pid <= 1) {
    return false;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return false;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name is in parentheses and may hold anything, so the state is read after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return true;
  }
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits for the status file of a removal that has started, and judges what it reports.
UninstallAgent::UninstallResult WaitForRemoval(UninstallAgent::UninstallResult started,
                                               const std::filesystem::path& status,
                                               const process_tools::StopPendingFunc& stop,
                                               const UninstallAgent::UninstallPlatform& platform) {
  const std::string log = started.log.string();
  QXLOG(qxlogger::TL::Info, "Waiting for the removal; its output goes to {}", log);
  const auto start_deadline = std::chrono::steady_clock::now() + platform.start_report_limit;
  std::optional<pid_t> shell;
  for (;;) {
    StatusReport report = ReadStatus(status);
    if (!shell && report.pid) {
      shell = report.pid;
    }
    // The shell writes the exit code as its last act: read once more after it is seen gone.
    if (!report.exit_code && shell && !IsRunning(*shell)) {
      report = ReadStatus(status);
      if (!report.exit_code) {
        return Refused(fmt::format("The removal ended without reporting its exit code; see {}", log),
                       started.log);
      }
    }
    if (report.exit_code) {
      started.exit_code = report.exit_code;
      if (*report.exit_code == 0) {
        QXLOG(qxlogger::TL::Info, "Removal ended with exit code 0; its output is in {}", log);
        return started;
      }
      started.failure = fmt::format("The removal ended with exit code {}; see {}", *report.exit_code, log);
      QXLOG(qxlogger::TL::Error, "{}", started.failure);
      return started;
    }
    if (!shell && std::chrono::steady_clock::now() >= start_deadline) {
      return Refused(fmt::format("The removal did not report its start within {} ms; see {}",
                                 platform.start_report_limit.count(), log),
                     started.log);
    }
    if (stop && stop()) {
      return Refused(fmt::format("Stopped while waiting for the removal; see {}", log), started.log);
    }
    std::this_thread::sleep_for(platform.status_poll);
  }
}

}  // namespace

qxagent::Json MakeUninstallAck(const std::string& agent_id) {
  QXLOG(qxlogger::TL::Info, "Get uninstall ACK.");
  return qxagent::Json(qxagent::Json::object{{"agent_id", agent_id}, {"message_type", "UNINSTALL_ACK"}});
}

namespace UninstallAgent {

namespace {

UninstallResult StartChosenRemoval(const qxagent::AgentSettingsManager::Ptr& settings, const Removal& removal,
                                   const UninstallPlatform& platform) {
  if (!removal.refusal.empty()) {
    return Refused(removal.refusal);
  }
  if (std::string problem = MakeRemovalFiles(removal.log); !problem.empty()) {
    return Refused(std::move(problem), removal.log);
  }
  return StartRemoval(settings, removal.command, removal.log, platform);
}

}  // namespace

UninstallResult StartUninstall(const qxagent::AgentSettingsManager::Ptr& settings,
                               const UninstallPlatform& platform) {
  return StartChosenRemoval(settings, ChooseRemoval(settings, platform), platform);
}

bool UninstallDebPackage(const qxagent::AgentSettingsManager::Ptr& settings,
                         const std::filesystem::path& logs_folder, const UninstallPlatform& platform) {
  return StartChosenRemoval(settings, DebRemoval(logs_folder, platform), platform).started;
}

bool UninstallRpmPackage(const qxagent::AgentSettingsManager::Ptr& settings,
                         const std::filesystem::path& logs_folder, const UninstallPlatform& platform) {
  return StartChosenRemoval(settings, RpmRemoval(logs_folder, platform), platform).started;
}

UninstallResult UninstallAndWait(const qxagent::AgentSettingsManager::Ptr& settings,
                                 process_tools::StopPendingFunc stop, const UninstallPlatform& platform) {
  const Removal removal = ChooseRemoval(settings, platform);
  if (!removal.refusal.empty()) {
    return Refused(removal.refusal);
  }
  // A report left by an earlier removal would be taken for this one's.
  const std::filesystem::path status = std::filesystem::path(removal.log).replace_extension(".status");
  if (std::string problem = MakeRemovalFiles(removal.log, status); !problem.empty()) {
    return Refused(std::move(problem), removal.log);
  }
  const std::string command =
      fmt::format("echo $$ > {0}; {1}; echo $? >> {0}", Quoted(status.string()), removal.command);
  UninstallResult started = StartRemoval(settings, command, removal.log, platform);
  if (!started.started) {
    return started;
  }
  return WaitForRemoval(std::move(started), status, stop, platform);
}

bool RunUninstall(const qxagent::AgentSettingsManager::Ptr& settings, process_tools::StopPendingFunc /*stop*/,
                  const UninstallPlatform& platform) {
  Removal removal = ChooseRemoval(settings, platform);
  if (!removal.refusal.empty()) {
    return Refused(removal.refusal).started;
  }
  // The removal outlives this agent when it succeeds; when it fails, the agent that is left (or the one
  // that starts next) must learn that from the status file, which a report of an earlier removal must not
  // stand in for.
  const std::filesystem::path status = ServerRemovalStatusFile(settings);
  // A folder that cannot be made fails the status file's creation below, which names it.
  qxagent::CreateFoldersForWriting(status.parent_path());
  if (std::string problem = MakeRemovalFiles(removal.log, status); !problem.empty()) {
    return Refused(std::move(problem), removal.log).started;
  }
  const std::string command =
      fmt::format("echo $$ > {0}; {1}; echo $? >> {0}", Quoted(status.string()), removal.command);
  return StartRemoval(settings, command, removal.log, platform).started;
}

std::filesystem::path ServerRemovalStatusFile(const qxagent::AgentSettingsManager::Ptr& settings) {
  return settings->GetAppFolders()->GetDataPath() / "agent_uninstall.status";
}

std::optional<int> ReportServerRemoval(const qxagent::AgentSettingsManager::Ptr& settings) {
  try {
    const std::filesystem::path status = ServerRemovalStatusFile(settings);
    std::error_code error;
    if (!std::filesystem::exists(status, error)) {
      return std::nullopt;
    }
    StatusReport report = ReadStatus(status);
    if (!report.exit_code && report.pid && IsRunning(*report.pid)) {
      return std::nullopt;
    }
    // The shell writes the exit code as its last act: read once more now that it is seen gone.
    report = ReadStatus(status);
    const std::string logs = settings->GetAppFolders()->GetLogsPath().string();
    if (std::string problem = ClearStaleFile(status, "removal status file"); !problem.empty()) {
      QXLOG(qxlogger::TL::Error, "{}", problem);
    }
    if (!report.exit_code) {
      QXLOG(qxlogger::TL::Error,
            "The removal requested by the server ended without reporting its exit code; see its log in {}",
            logs);
      return std::nullopt;
    }
    QXLOG(*report.exit_code == 0 ? qxlogger::TL::Info : qxlogger::TL::Error,
          "The removal requested by the server ended with exit code {}; see its log in {}", *report.exit_code,
          logs);
    return report.exit_code;
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "Cannot read the outcome of the removal requested by the server: {}",
          error.what());
    return std::nullopt;
  }
}

}  // namespace UninstallAgent
