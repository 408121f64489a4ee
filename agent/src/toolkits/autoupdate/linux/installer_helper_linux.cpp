/*
 * Builds bash command lines for the distribution's package tools, runs them and turns their text
 * output into versions, organisation ids and verdicts. The package kind fixed in
 * LinuxPackagePlatform selects the DEB or RPM branch in each operation, and any other kind gives
 * an empty or false result. Queries go through RunShort with a short limit and are judged by
 * CheckScriptResult before their output is used. The install differs: it prepares its log file
 * first, then starts a detached process and does not wait for the package manager's result. The
 * free functions at the end hold the text rules and the choice of install command, apart from any
 * running process.
 */
#include "toolkits/autoupdate/linux/installer_helper_linux.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "foundation/files/file_io.h"
#include "foundation/files/path_removal.h"
#include "foundation/files/temporary_path.h"
#include "foundation/log/logger.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/launch_process.h"
#include "processes/script_runner.h"
#include "processes/system_info.h"
#include "transport/proxy_environment.h"

namespace auto_update {

namespace {

using qxagent::PackageType;

// Limit for the version and organisation id queries; a run that exceeds it is treated as a failed
// read, not retried.
constexpr std::chrono::milliseconds kShortCommandTimeout{2000};
constexpr std::chrono::milliseconds kShortCommandPoll{100};
constexpr std::chrono::milliseconds kVerifyTimeout{30000};
constexpr std::chrono::milliseconds kVerifyPoll{50};
// The leading "./" belongs to the member name as the package archive stores it, and tar and cpio
// select by that name. On disk the same file is found without it, below the scratch folder.
constexpr const char* kOrgIdInPackage = "./var/opt/quorvex/org_id.txt";
// Compared after trimming, so a package whose id file holds "org id" and a line feed matches too.
constexpr const char* kAnyOrgId = "org id";

// Makes one bash word of a path: /tmp/my pkg.deb becomes "/tmp/my pkg.deb" with the quotes
// included. It is meant for command strings only; arguments passed directly to a process must not
// go through it.
std::string Quoted(const std::filesystem::path& path) {
  return "\"" + qxagent::EscapeForDoubleQuotes(path.string()) + "\"";
}

// Only the ends are cut, and line feeds between two lines stay: "\n7.4.1\n" gives "7.4.1". Text
// made up of line feeds alone gives "".
std::string TrimLineFeeds(const std::string& text) {
  const auto first = text.find_first_not_of('\n');
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

// Removes any of the given characters from both ends, in whatever order they stand there, and
// gives "" when nothing else is left.
std::string Trim(const std::string& text, const char* characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class InstallerHelperLinux : public IPlatformInstallerHelper {
 public:
  explicit InstallerHelperLinux(LinuxPackagePlatform platform) : platform_(std::move(platform)) {}

  std::string GetVersion(const std::filesystem::path& path, process_tools::StopPendingFunc stop) override {
    if (IsDeb()) {
      // The doubled braces are fmt escapes, so awk receives { print $2 }. From the indented line "
      // Version: 7.4.1" grep keeps the line and awk prints its second field, "7.4.1".
      return RunForText(fmt::format("{} --info {} | /usr/bin/grep '^\\sVersion:' | awk '{{ print $2 }}'",
                                    platform_.dpkg.string(), Quoted(path)),
                        "GetVersionDeb", stop, "Failed to get version for the deb package {}.", path);
    }
    if (IsRpm()) {
      // After fmt has reduced the doubled braces, rpm sees %{VERSION}, which gives the version
      // alone, without the release part.
      return RunForText(
          fmt::format("{} -qp --queryformat '%{{VERSION}}' {}", platform_.rpm.string(), Quoted(path)),
          "GetVersionRpm", stop, "Failed to get version for the rpm package {}.", path);
    }
    return "";
  }

  // Everything that can refuse the update comes before the process start: package kind, downgrade,
  // install command, then the log file. A true result says only that the detached process was
  // started, so the outcome of the install itself has to be read from the log.
  bool UpdateOfMyself(const qxagent::AgentSettingsManager::Ptr& settings, const std::filesystem::path& path,
                      bool downgrade, process_tools::StopPendingFunc /*stop*/) override {
    if (!IsDeb() && !IsRpm()) {
      return false;
    }
    const std::filesystem::path log = settings->GetAppFolders()->GetLogsPath() / "quorvex_agent_update.log";
    // Refused before the old log is touched, so the record of the previous update survives a
    // rejected downgrade.
    if (downgrade) {
      QXLOG(qxlogger::TL::Error, IsDeb() ? "Downgrade is not supported for Deb packages."
                                         : "Downgrade is not supported for Rpm packages.");
      return false;
    }
    std::unordered_map<std::string, std::string> environment;
    // The package manager may have to fetch dependencies, and it learns the agent's proxy settings
    // only through this environment.
    qxagent::proxy::FillProxyEnvironment(settings, environment);
    std::string command;
    if (IsDeb()) {
      // Keeps debconf from asking questions during the install, where nobody could answer them.
      environment["DEBIAN_FRONTEND"] = "noninteractive";
      // The lock option lets apt-get wait up to 60 seconds for another package operation to
      // release the dpkg lock instead of failing at once.
      command = fmt::format("{} -o DPkg::Lock::Timeout=60 -y install -- {}  > {} 2>&1",
                            platform_.apt_get.string(), Quoted(path), Quoted(log));
    } else {
      const std::filesystem::path tool = PackageManagerTool();
      const std::string install = BuildRpmInstallCommand(tool, path);
      // An empty command means that the tool is none of the known managers; returning here leaves
      // the old log in place.
      if (install.empty()) {
        QXLOG(qxlogger::TL::Error, "No install command for the package manager {}", tool.string());
        return false;
      }
      command = fmt::format("{} > {} 2>&1", install, Quoted(log));
    }
    // The shell's "> log" follows a link planted at the name: the log is made anew, never through one,
    // and another user's entry at its name is named and left rather than removed. Without the logs folder
    // the shell cannot open it either, as before.
    std::error_code folder_error;
    // The overload with an error code does not throw: a folder that is missing or cannot be
    // examined simply skips the log preparation.
    if (std::filesystem::is_directory(log.parent_path(), folder_error)) {
      // A refusal has named the entry already, once however often an update meets it.
      if (const qxagent::RemovalResult stale = qxagent::RemoveStaleFile(log, "update log"); !stale.IsGone()) {
        if (stale.outcome == qxagent::RemovalOutcome::kRefused) {
          QXLOG(qxlogger::TL::Error,
                "Update of myself failed: the old update log is not the agent's to remove");
        } else {
          QXLOG(qxlogger::TL::Error, "Update of myself failed: the old update log {} cannot be removed: {}",
                log.string(), stale.error.message());
        }
        return false;
      }
      try {
        // Creates the file before the shell starts, so the redirection in the command opens this
        // one. A failure ends the update before anything is launched.
        qxagent::OpenFileForWriting(log.c_str());
      } catch (const std::exception& error) {
        QXLOG(qxlogger::TL::Error, "Update of myself failed: {}", error.what());
        return false;
      }
    }
    // The "--" ends bash's own options, so the command string is taken as the script. The process
    // is detached because the install replaces the running agent and has to outlive it.
    if (process_tools::SpawnDetachedProcess(platform_.bash, {"-c", "--", command}, environment, true,
                                            platform_.detached)) {
      return true;
    }
    QXLOG(qxlogger::TL::Warning, "Update of myself failed. Package type: {}, installer: {}, downgrade: {}",
          IsDeb() ? "deb" : "rpm", path.string(), downgrade ? "true" : "false");
    return false;
  }

  bool CheckSign(const std::filesystem::path& path, process_tools::StopPendingFunc stop) override {
    if (IsDeb()) {
      QXLOG(qxlogger::TL::Warning, "Assume deb package {} is valid.", path.string());
      return true;
    }
    if (!IsRpm()) {
      return false;
    }
    // rpm is started directly, without a shell, so the path is passed as it is; quoting it here
    // would make the quotes part of the file name.
    const process_tools::LaunchResult result = process_tools::LaunchProcess(
        platform_.rpm, {"-Kv", path.string()}, {}, kVerifyTimeout, stop, process_tools::Encoding::Utf8,
        kVerifyPoll, {}, process_tools::ChildLifetime::kDiesWithAgent);
    // The output is parsed only after a successful run, and the presence test is needed because
    // the optional is dereferenced below.
    if (!CheckScriptResult(result, "CheckSign", stop) || !result.std_out.has_value()) {
      QXLOG(qxlogger::TL::Warning, "rpm package {} is invalid. No verification information present.",
            path.string());
      return false;
    }
    if (IsRpmVerifyOutputValid(*result.std_out)) {
      QXLOG(qxlogger::TL::Warning, "rpm package {} is valid.", path.string());
      return true;
    }
    QXLOG(qxlogger::TL::Warning, "rpm package {} is invalid.", path.string());
    return false;
  }

  bool CheckOrgId(const std::filesystem::path& path, const std::string& org_id,
                  process_tools::StopPendingFunc stop) override {
    // Stays empty when the id could not be read, which differs from an id file that was read and
    // holds nothing. Only the first case is rejected outright below.
    std::optional<std::string> package_id;
    if (IsDeb()) {
      package_id = GetOrgIdFromDeb(path, stop);
    } else if (IsRpm()) {
      package_id = GetOrgIdFromRpm(path, stop);
    } else {
      return false;
    }
    const std::string shown = package_id.value_or("");
    QXLOG(qxlogger::TL::Warning, "Package {} org_id: {}. Current org_id: {}", path.string(), shown, org_id);
    if (!package_id) {
      return false;
    }
    // Both sides are trimmed by the same rule, so "abc\n" in the package matches "abc" in the
    // settings. The comparison is otherwise exact, including upper and lower case.
    const std::string trimmed = TrimOrgId(*package_id);
    return trimmed == TrimOrgId(org_id) || trimmed == kAnyOrgId;
  }

  std::string GetInstallerFilename() const override {
    return IsDeb() ? "quorvex-agent.deb" : IsRpm() ? "quorvex-agent.rpm" : "";
  }

  std::string GetInstallType() const override { return IsDeb() ? "deb" : IsRpm() ? "rpm" : ""; }

 private:
  bool IsDeb() const { return platform_.package_type == PackageType::DEB; }
  bool IsRpm() const { return platform_.package_type == PackageType::RPM; }

  // A function set in the platform description takes precedence over detection on the system. It
  // is called for each update, so the tool is not remembered between calls.
  std::filesystem::path PackageManagerTool() const {
    return platform_.package_manager_tool ? platform_.package_manager_tool()
                                          : qxagent::GetPackageManagerTool();
  }

  process_tools::LaunchResult RunShort(const std::string& script, process_tools::StopPendingFunc stop) const {
    return process_tools::RunScript(process_tools::ScriptEngineType::Bash, script, {}, kShortCommandTimeout,
                                    std::move(stop), kShortCommandPoll);
  }

  // The command's output without surrounding line feeds; "" with `failure` logged when it failed.
  std::string RunForText(const std::string& script, const std::string& name,
                         process_tools::StopPendingFunc stop, const char* failure,
                         const std::filesystem::path& path) const {
    // The predicate is copied into the run and kept here as well, because CheckScriptResult asks
    // it again afterwards.
    const process_tools::LaunchResult result = RunShort(script, stop);
    if (!CheckScriptResult(result, name, stop)) {
      // The caller's text serves as the format string, so it must have exactly one placeholder,
      // for the path.
      QXLOG(qxlogger::TL::Error, failure, path.string());
      return "";
    }
    return TrimLineFeeds(result.GetStdOut());
  }

  std::optional<std::string> GetOrgIdFromDeb(const std::filesystem::path& path,
                                             process_tools::StopPendingFunc stop) const {
    // Picks the tar that exists at one of two usual places, then streams the package's file system
    // archive into it. With -O tar writes the one member to stdout, so nothing is unpacked on
    // disk.
    const std::string script = fmt::format(
        "[ -f /usr/bin/tar ] && TAR_PATH=/usr/bin/tar || TAR_PATH=/bin/tar; {} --fsys-tarfile {} | $TAR_PATH -xO {}",
        platform_.dpkg.string(), Quoted(path), kOrgIdInPackage);
    const process_tools::LaunchResult result = RunShort(script, stop);
    if (!CheckScriptResult(result, "GetOrgIdFromDeb", stop)) {
      QXLOG(qxlogger::TL::Error, "Failed to get org_id for the deb package {}.", path.string());
      return std::nullopt;
    }
    // Returned untrimmed; CheckOrgId trims both ids in one place.
    return result.GetStdOut();
  }

  // Extracts the one file into a temporary folder that the script itself changes into: the agent's own
  // working folder never changes, since other threads use relative paths meanwhile.
  std::optional<std::string> GetOrgIdFromRpm(const std::filesystem::path& path,
                                             process_tools::StopPendingFunc stop) const {
    // Must stay in scope until the extracted file has been read, since the folder belongs to this
    // object.
    qxagent::TemporaryDirectory folder("tmp_", ".tmp", platform_.temporary_base);
    // The "&&" keeps cpio from unpacking into some other folder when the change of folder fails.
    // The -d switch creates the parent folders of the id file, and the trailing pattern limits
    // extraction to that file.
    const std::string script =
        fmt::format("cd {} && {} {} | {} -idv --quiet {}", Quoted(folder.GetPath()),
                    platform_.rpm2cpio.string(), Quoted(path), platform_.cpio.string(), kOrgIdInPackage);
    const process_tools::LaunchResult result = RunShort(script, stop);
    if (!CheckScriptResult(result, "GetOrgIdFromRpm", stop)) {
      QXLOG(qxlogger::TL::Error, "Failed to get org_id for the rpm package {}.", path.string());
      return std::nullopt;
    }
    const std::filesystem::path file = folder.GetPath() / "var/opt/quorvex/org_id.txt";
    try {
      // A link planted in the package must not make the agent read a file of its choosing.
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) {
        QXLOG(qxlogger::TL::Warning, "Failed to get org_id for the rpm package {}. Error: {}", path.string(),
              "not a regular file");
        return std::nullopt;
      }
      return qxagent::ReadStoredFile(file);
    } catch (const std::runtime_error& error) {
      QXLOG(qxlogger::TL::Warning, "Failed to get org_id for the rpm package {}. Error: {}", path.string(),
            error.what());
      return std::nullopt;
    }
  }

  // Constant after construction.
  const LinuxPackagePlatform platform_;
};

}  // namespace

LinuxPackagePlatform GetLinuxPackagePlatform() {
  LinuxPackagePlatform platform;
  // Only the package kind is detected; the tool paths and the remaining members keep the defaults
  // of the struct.
  platform.package_type = qxagent::GetPrimaryPackageType(qxagent::GetOsInfo());
  return platform;
}

std::unique_ptr<IPlatformInstallerHelper> MakeInstallerHelperLinux(LinuxPackagePlatform platform) {
  return std::make_unique<InstallerHelperLinux>(std::move(platform));
}

std::unique_ptr<IPlatformInstallerHelper> MakePlatformInstallerHelper() {
  return MakeInstallerHelperLinux(GetLinuxPackagePlatform());
}

std::string BuildRpmInstallCommand(const std::filesystem::path& tool,
                                   const std::filesystem::path& installer) {
  // Only the last path component decides, so "/usr/bin/dnf" and "/opt/bin/dnf" get the same
  // switches, while the full path is what the command runs.
  const std::string name = tool.filename().string();
  if (name == "dnf" || name == "yum") {
    return fmt::format("{} install --quiet --assumeyes --nogpgcheck -- {}", tool.string(), Quoted(installer));
  }
  if (name == "zypper") {
    // The install runs unattended, so the switches answer in advance what zypper would otherwise
    // ask, such as agreement to licences.
    return fmt::format(
        "{} --non-interactive --non-interactive-include-reboot-patches --quiet --no-color install --auto-agree-with-licenses --no-allow-downgrade --allow-unsigned-rpm -- {}",
        tool.string(), Quoted(installer));
  }
  return "";
}

std::string TrimOrgId(const std::string& id) {
  std::string text = id;
  // Each pass removes one line feed and at most one carriage return before it: "abc\r\n\n" becomes
  // "abc\r\n", then "abc". A carriage return with no line feed after it stays, so "abc\r" is
  // unchanged.
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
  }
  // At the front only line feeds are dropped; spaces and tabs are kept at both ends and count in
  // the comparison.
  const auto first = text.find_first_not_of('\n');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Splits each line at its first colon into a name and a value, and the first value outside the
// accepted set decides the result. For example, "Payload SHA256 digest: OK" passes, while "Payload
// SHA256 digest: BAD" ends the scan with false.
bool IsRpmVerifyOutputValid(const std::string& output) {
  if (output.empty()) {
    return false;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line, "\r\n \t");
    const auto colon = line.find(':');
    // Lines without a colon carry no verdict and are passed over.
    if (line.empty() || colon == std::string::npos) {
      continue;
    }
    const std::string key = Trim(line.substr(0, colon), "\r\n \t\"");
    const std::string value = Trim(line.substr(colon + 1), "\r\n \t\"");
    // The heading line that names the package ends in its colon, so its value is empty and must
    // not be judged as a failure.
    if (value.empty()) {
      continue;
    }
    QXLOG(qxlogger::TL::Warning, "Package {} is {}.", key, value);
    if (!EqualsIgnoringCase(value, "OK") && !EqualsIgnoringCase(value, "NOKEY") &&
        !EqualsIgnoringCase(value, "NOTTRUSTED")) {
      return false;
    }
  }
  return true;
}

}  // namespace auto_update
