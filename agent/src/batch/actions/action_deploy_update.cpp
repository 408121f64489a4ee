#include "batch/actions/action_deploy_update.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "batch/actions/action_deploy_update_internal.h"
#include "batch/actions/action_result.h"
#include "batch/automation_records.h"
#include "foundation/errors/errors.h"
#include "foundation/errors/message_texts.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "package_versions/package_name_check.h"
#include "package_versions/package_version.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/launch_preparation.h"
#include "processes/launch_result.h"
#include "processes/package_type.h"
#include "processes/script_runner.h"
#include "processes/system_info.h"
#include "transport/proxy_environment.h"

namespace qxagent {
namespace {

namespace levels = output_levels;

constexpr std::string_view kArchitectureMarker = ", Architecture: ";
constexpr std::string_view kTypeMarker = ", Type: ";
constexpr std::string_view kVersionMarker = ", Version: ";

// Only these two types name a package format the action can install.
constexpr char kDebType[] = "DEB";
constexpr char kRpmType[] = "RPM";
constexpr char kRebootAlways[] = "Always";

// The script sets DEBIAN_FRONTEND itself, so that no dialog can wait for an answer that never comes. The
// options come before "--" and the name after it, so that no manager reads the name as an option; zypper
// parses its command's options with getopt as well, which ends them at "--".
constexpr char kDebInstallFormat[] =
    "DEBIAN_FRONTEND=noninteractive\nexport DEBIAN_FRONTEND\n{} install --only-upgrade -y -qq -o Dpkg::Options::=\"--force-confold\" -- \"{}\"";
constexpr char kDebDownloadFormat[] =
    "DEBIAN_FRONTEND=noninteractive\nexport DEBIAN_FRONTEND\n{} install --download-only -y -qq -o Dpkg::Options::=\"--force-confold\" -- \"{}\"";
// apt-get reads a word holding '.' or '+' as a regular expression when no package has exactly that name:
// "x.y" would upgrade every package whose name matches. So such a name (python3.11, g++) reaches apt-get
// only once dpkg-query has found a package of exactly that name installed, which apt's cache then holds
// too; dpkg-query reads only '*', '?' and '[' as globs, and no accepted name holds them. apt's own ways
// need newer versions than 1.8: "?exact-name()" (2.0, and it succeeds doing nothing for a missing name)
// and APT::Cmd::Pattern-Only (1.9.6). The blank before "installed" keeps "half-installed" out.
constexpr char kDebInstalledCheckFormat[] =
    "case \"$(\"{0}\" -W -f='${{Status}}\\n' -- \"{1}\")\" in\n"
    "*\" installed\"*) ;;\n"
    "*) echo \"No installed package is named exactly {1}.\" >&2; exit 100 ;;\n"
    "esac\n";
constexpr char kDnfInstallFormat[] = "{} upgrade --quiet --assumeyes -- \"{}\"";
constexpr char kDnfDownloadFormat[] = "{} upgrade --downloadonly --quiet --assumeyes -- \"{}\"";
constexpr char kZypperInstallFormat[] =
    "{}  --non-interactive --non-interactive-include-reboot-patches --quiet --no-color update --auto-agree-with-licenses --no-allow-downgrade -- \"{}\"";
constexpr char kZypperDownloadFormat[] =
    "{} --non-interactive --non-interactive-include-reboot-patches --quiet --no-color update --download-only --auto-agree-with-licenses --no-allow-downgrade -- \"{}\"";

// The text between the end of the first `before` and the start of the first `after`.
std::string Between(const std::string& update_id, std::string_view before, std::string_view after) {
  const std::size_t start = update_id.find(before);
  const std::size_t end = update_id.find(after);
  if (start == std::string::npos || end == std::string::npos || end < start + before.size()) {
    return {};
  }
  return update_id.substr(start + before.size(), end - start - before.size());
}

enum class Command { kDownload, kInstall };

std::string RefusedNameText(const std::string& name) {
  return fmt::format("{} The package name \"{}\" is not accepted.",
                     qxerrors::GetErrorMessage(qxerrors::kUpdateDeploymentFailed), name);
}

// Update ids name their type exactly ("DEB", "RPM"), as the rows that reach the commands do.
bool IsAcceptedNameOfType(const std::string& name, const std::string& type) {
  PackageType package_type = PackageType::Unsupported;
  ParsePackageType(type, &package_type, false);
  return IsAcceptedPackageName(name, package_type);
}

bool MayAptReadAsPattern(const std::string& name) {
  return name.find_first_of(".+") != std::string::npos;
}

// dpkg-query comes with dpkg, which apt-get cannot work without, and both stand in the same folder.
std::filesystem::path DpkgQueryBeside(const std::filesystem::path& tool) {
  return tool.parent_path() / "dpkg-query";
}

std::string BuildCommand(const std::filesystem::path& tool, const std::string& name, const std::string& type,
                         Command command) {
  const bool install = command == Command::kInstall;
  const char* format = nullptr;
  if (type == kDebType) {
    format = install ? kDebInstallFormat : kDebDownloadFormat;
  } else if (type == kRpmType) {
    const std::string program = tool.filename().string();
    if (program == "dnf" || program == "yum") {
      format = install ? kDnfInstallFormat : kDnfDownloadFormat;
    } else if (program == "zypper") {
      format = install ? kZypperInstallFormat : kZypperDownloadFormat;
    }
  }
  // An empty command is never run: bash would report success for it.
  if (format == nullptr) {
    throw qxerrors::quorvex_error(qxerrors::kUnsupportedPackageManager, type);
  }
  if (!IsAcceptedNameOfType(name, type)) {
    throw qxerrors::quorvex_error(qxerrors::kUpdateDeploymentFailed, RefusedNameText(name), true);
  }
  const std::string escaped = EscapeForDoubleQuotes(name);
  std::string script = fmt::format(fmt::runtime(format), tool.string(), escaped);
  if (type == kDebType && MayAptReadAsPattern(name)) {
    script.insert(0, fmt::format(kDebInstalledCheckFormat,
                                 EscapeForDoubleQuotes(DpkgQueryBeside(tool).string()), escaped));
  }
  return script;
}

std::string FormatText(const std::string& format, const std::string& value) {
  return fmt::format(fmt::runtime(format), value);
}

enum class DownloadOutcome { kDownloaded, kFailed, kStopped };
enum class InstallOutcome { kInstalled, kFailed, kEnded };

class ActionDeployUpdate final : public IBatchAction {
 public:
  ActionDeployUpdate(Json action, std::function<Json()> missing_updates, std::shared_ptr<IBatchOutput> output,
                     std::shared_ptr<AgentSettingsManager> settings, std::function<bool()> stop,
                     PackageManagerToolFunction package_manager_tool, std::chrono::milliseconds limit,
                     std::chrono::milliseconds poll)
      : action_(std::move(action)),
        missing_updates_(std::move(missing_updates)),
        output_(std::move(output)),
        settings_(std::move(settings)),
        stop_(std::move(stop)),
        package_manager_tool_(std::move(package_manager_tool)),
        limit_(limit),
        poll_(poll) {}

  Json Perform(Json input) const override {
    QXLOG(qxlogger::TL::Info, "Deploy update context: {}", qxlogger::JsonLogExcerpt(input));
    const std::string requested = GetRequestedPackage(action_)[record_keys::kId].string_value();
    // The rows are read in place: a list of plain records is held packed, and array_items() would make and
    // keep every row as a value beside it for as long as the run holds its input.
    std::optional<Json> result;
    input[record_keys::kSkipStatus][update_keys::kUpdatesFound].any_item([&](const Json& row) {
      result = DeployRow(row, requested);
      return result.has_value();
    });
    return result.value_or(Json());
  }

 private:
  // The action's result when `row` ends it; none when the action goes on to the next row.
  std::optional<Json> DeployRow(const Json& row, const std::string& requested) const {
    const std::string found = row[update_keys::kOriginalUpdateId].string_value();
    if (!IsRequestedUpdate(found, requested)) {
      return std::nullopt;
    }
    // Every matching row names the same package, so a refused name ends the action.
    if (const std::string name = GetUpdateIdName(found);
        !IsAcceptedNameOfType(name, GetUpdateIdType(found))) {
      QXLOG(qxlogger::TL::Warning, "Deploy update refused the package name {}", name);
      Report(levels::kError, RefusedNameText(name));
      return Json();
    }
    if (StoppedBeforeCommand()) {
      return Json();
    }
    const DownloadOutcome downloaded = RunUpdateDownload();
    if (downloaded == DownloadOutcome::kStopped) {
      return Json();
    }
    if (downloaded == DownloadOutcome::kFailed) {
      return std::nullopt;
    }
    if (StoppedBeforeCommand()) {
      return Json();
    }
    const InstallOutcome installed = RunUpdateInstall(found);
    if (installed == InstallOutcome::kEnded) {
      return Json();
    }
    if (installed == InstallOutcome::kInstalled) {
      ReportUpdateResults(row[update_keys::kRebootNeeded].string_value() == kRebootAlways);
      return Json(Json::object{{result_keys::kRingItemResult, MakeSucceededItemResult(action_)}});
    }
    return std::nullopt;
  }

 private:
  void Report(const char* level, const std::string& text) const {
    if (output_) {
      output_->Output(level, text, Json());
    }
  }

  bool IsStopRequested() const { return stop_ && stop_(); }

  // A package manager never starts once the run is being stopped: one killed within its poll interval
  // could leave the package database half-configured.
  bool StoppedBeforeCommand() const {
    if (!IsStopRequested()) {
      return false;
    }
    Report(levels::kError, qxerrors::GetErrorMessage(qxerrors::kUpdateDeploymentTerminated));
    return true;
  }

  std::string RequestedName() const { return GetRequestedPackageName(action_); }

  // `stopped` tells whether the runner was told to stop the command: one that ended on its own while the
  // run was being stopped (it restarted the agent, say) keeps its own outcome.
  process_tools::LaunchResult RunCommand(const std::string& script, bool& stopped) const {
    process_tools::EnvironmentMap environment;
    if (settings_) {
      proxy::FillProxyEnvironment(settings_, environment);
    }
    const std::shared_ptr<process_tools::IScriptRunner> runner =
        process_tools::StartScriptRunner(process_tools::ScriptEngineType::Bash, script, environment);
    stopped = false;
    return runner->Wait(
        limit_,
        [this, &stopped] {
          stopped = stopped || IsStopRequested();
          return stopped;
        },
        poll_);
  }

  void ReportTexts(const process_tools::LaunchResult& result) const {
    if (const std::string& out = result.GetStdOut(); !out.empty()) {
      Report(levels::kSuccess, out);
    }
    if (const std::string& err = result.GetStdErr(); !err.empty()) {
      Report(levels::kError, err);
    }
  }

  // Reports a command that the stop ended, and tells the caller so.
  bool ReportStopAfterWait(bool stopped) const {
    if (stopped) {
      Report(levels::kError, qxerrors::GetErrorMessage(qxerrors::kUpdateDeploymentTerminated));
    }
    return stopped;
  }

  DownloadOutcome RunUpdateDownload() const {
    const std::string name = RequestedName();
    Report(levels::kSuccess, FormatText(qxerrors::GetMessageText(qxerrors::kMsgDownloading), name));
    const std::string requested = GetRequestedPackage(action_)[record_keys::kId].string_value();
    bool stopped_by_request = false;
    const process_tools::LaunchResult result =
        RunCommand(BuildUpdateDownloadCommand(package_manager_tool_(), GetUpdateIdName(requested),
                                              GetUpdateIdType(requested)),
                   stopped_by_request);
    if (result.IsTimedOut()) {
      Report(levels::kError, qxerrors::GetErrorMessage(qxerrors::kUpdateDeploymentTimedOut));
    }
    const bool stopped = ReportStopAfterWait(stopped_by_request);
    LogTexts(result, "Download update stdout:\n{}", "Download update stderr:\n{}");
    bool downloaded = false;
    if (result.GetExitCode() != 0) {
      ReportTexts(result);
      Report(levels::kError,
             fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kUpdateDownloadFailed)), name,
                         result.GetExitCode()));
    } else {
      Report(levels::kSuccess, FormatText(qxerrors::GetMessageText(qxerrors::kMsgDownloaded), name));
      downloaded = true;
    }
    if (stopped) {
      return DownloadOutcome::kStopped;
    }
    return downloaded ? DownloadOutcome::kDownloaded : DownloadOutcome::kFailed;
  }

  InstallOutcome RunUpdateInstall(const std::string& found) const {
    Report(levels::kSuccess,
           FormatText(qxerrors::GetMessageText(qxerrors::kMsgInstallingItem), RequestedName()));
    bool stopped_by_request = false;
    const process_tools::LaunchResult result = RunCommand(
        BuildUpdateInstallCommand(package_manager_tool_(), GetUpdateIdName(found), GetUpdateIdType(found)),
        stopped_by_request);
    if (result.IsTimedOut()) {
      Report(levels::kError, qxerrors::GetErrorMessage(qxerrors::kUpdateDeploymentTimedOut));
      return InstallOutcome::kEnded;
    }
    const bool stopped = ReportStopAfterWait(stopped_by_request);
    LogTexts(result, "Deploy update stdout:\n{}", "Deploy update stderr:\n{}");
    if (result.GetExitCode() == 0) {
      return InstallOutcome::kInstalled;
    }
    ReportTexts(result);
    Report(levels::kError,
           fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kUpdateDeploymentExitCode)),
                       result.GetExitCode()));
    return stopped ? InstallOutcome::kEnded : InstallOutcome::kFailed;
  }

  static void LogTexts(const process_tools::LaunchResult& result, const char* out_format,
                       const char* err_format) {
    if (const std::string& out = result.GetStdOut(); !out.empty()) {
      QXLOG(qxlogger::TL::Info, out_format, out);
    }
    if (const std::string& err = result.GetStdErr(); !err.empty()) {
      QXLOG(qxlogger::TL::Info, err_format, err);
    }
  }

  void ReportUpdateResults(bool reboot_always) const {
    const std::string name = RequestedName();
    const std::string severity =
        GetRequestedVersionInfo(action_)[update_keys::kSecuritySeverity].string_value();
    int code = 0;
    if (reboot_always) {
      code = severity.empty() ? qxerrors::kMsgInstallAfterReboot : qxerrors::kMsgInstallAfterRebootWithDetail;
    } else {
      code = severity.empty() ? qxerrors::kMsgItemInstalled : qxerrors::kMsgItemInstalledWithDetail;
    }
    // A text with one placeholder ignores the second value.
    Report(levels::kSuccess, fmt::format(fmt::runtime(qxerrors::GetMessageText(code)), name, severity));
  }

  // Constant after construction.
  const Json action_;
  // Kept for the action's life: the rows to install come from the skip status instead.
  const std::function<Json()> missing_updates_;
  const std::shared_ptr<IBatchOutput> output_;
  const std::shared_ptr<AgentSettingsManager> settings_;
  const std::function<bool()> stop_;
  const PackageManagerToolFunction package_manager_tool_;
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds poll_;
};

}  // namespace

std::string GetUpdateIdName(const std::string& update_id) {
  const std::size_t end = update_id.find(kArchitectureMarker);
  return end == std::string::npos ? std::string() : update_id.substr(0, end);
}

std::string GetUpdateIdArchitecture(const std::string& update_id) {
  return Between(update_id, kArchitectureMarker, kTypeMarker);
}

std::string GetUpdateIdType(const std::string& update_id) {
  return Between(update_id, kTypeMarker, kVersionMarker);
}

std::string GetUpdateIdVersion(const std::string& update_id) {
  const std::size_t start = update_id.find(kVersionMarker);
  return start == std::string::npos ? std::string() : update_id.substr(start + kVersionMarker.size());
}

Json GetRequestedPackage(const Json& action) {
  const Json& packages = action[record_keys::kParams][record_keys::kPackages];
  return packages.is_array() && packages.size() == 1 ? packages[0] : Json();
}

std::string GetRequestedPackageName(const Json& action) {
  return GetRequestedPackage(action)[record_keys::kName].string_value();
}

Json GetRequestedVersionInfo(const Json& action) {
  const Json& versions = GetRequestedPackage(action)[update_keys::kVersions];
  return versions.is_array() && versions.size() == 1 ? versions[0] : Json();
}

bool IsRequestedUpdate(const std::string& found, const std::string& requested) {
  const std::string name = GetUpdateIdName(found);
  if (name.empty() || name != GetUpdateIdName(requested)) {
    return false;
  }
  if (GetUpdateIdArchitecture(found) != GetUpdateIdArchitecture(requested)) {
    return false;
  }
  const std::string type = GetUpdateIdType(found);
  if (type != GetUpdateIdType(requested) || (type != kDebType && type != kRpmType)) {
    return false;
  }
  // Invalid versions are less both ways under both orders, so they never pass.
  const std::string found_version = GetUpdateIdVersion(found);
  const std::string requested_version = GetUpdateIdVersion(requested);
  return !IsVersionLess(requested_version, found_version, type) &&
         !IsVersionLess(found_version, requested_version, type);
}

std::string BuildUpdateDownloadCommand(const std::filesystem::path& tool, const std::string& name,
                                       const std::string& type) {
  return BuildCommand(tool, name, type, Command::kDownload);
}

std::string BuildUpdateInstallCommand(const std::filesystem::path& tool, const std::string& name,
                                      const std::string& type) {
  return BuildCommand(tool, name, type, Command::kInstall);
}

std::shared_ptr<IBatchAction> MakeActionDeployUpdate(Json action, std::function<Json()> missing_updates,
                                                     std::shared_ptr<IBatchOutput> output,
                                                     std::shared_ptr<AgentSettingsManager> settings,
                                                     std::function<bool()> stop,
                                                     PackageManagerToolFunction package_manager_tool,
                                                     std::chrono::milliseconds limit,
                                                     std::chrono::milliseconds poll) {
  return std::make_shared<ActionDeployUpdate>(std::move(action), std::move(missing_updates),
                                              std::move(output), std::move(settings), std::move(stop),
                                              std::move(package_manager_tool), limit, poll);
}

std::shared_ptr<IBatchAction> MakeActionDeployUpdate(Json action, std::function<Json()> missing_updates,
                                                     std::shared_ptr<IBatchOutput> output,
                                                     std::shared_ptr<AgentSettingsManager> settings,
                                                     std::function<bool()> stop) {
  return MakeActionDeployUpdate(std::move(action), std::move(missing_updates), std::move(output),
                                std::move(settings), std::move(stop), GetPackageManagerTool,
                                kDeployUpdateTimeLimit, kDeployUpdatePoll);
}

}  // namespace qxagent
