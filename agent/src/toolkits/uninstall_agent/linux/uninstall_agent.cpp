#include "toolkits/uninstall_agent/linux/uninstall_agent.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "foundation/log/logger.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/system_info.h"
#include "transport/proxy_environment.h"

namespace {

constexpr const char* kPackageName = "quorvex-agent";

std::string Quoted(const std::string& text) {
  return "\"" + qxagent::EscapeForDoubleQuotes(text) + "\"";
}

UninstallAgent::UninstallResult Refused(std::string reason) {
  QXLOG(qxlogger::TL::Error, "{}", reason);
  return {false, std::move(reason)};
}

UninstallAgent::UninstallResult StartRemoval(const qxagent::AgentSettingsManager::Ptr& settings,
                                             const std::string& command,
                                             const UninstallAgent::UninstallPlatform& platform) {
  std::unordered_map<std::string, std::string> environment;
  qxagent::proxy::FillProxyEnvironment(settings, environment);
  // SpawnDetachedProcess has logged why when it fails.
  if (process_tools::SpawnDetachedProcess(platform.bash, {"-c", "--", command}, environment, true,
                                          platform.detached)) {
    return {true, ""};
  }
  return {false, "The removal process could not be started"};
}

UninstallAgent::UninstallResult UninstallDebPackage(const qxagent::AgentSettingsManager::Ptr& settings,
                                                    const std::filesystem::path& logs,
                                                    const UninstallAgent::UninstallPlatform& platform) {
  QXLOG(qxlogger::TL::Info, "Uninstalling deb package {}", kPackageName);
  const std::filesystem::path log = logs / "agent_deb_uninstall.log";
  const std::string command = fmt::format("{} remove -y {} > {} 2>&1", platform.apt_get.string(),
                                          Quoted(kPackageName), Quoted(log.string()));
  return StartRemoval(settings, command, platform);
}

UninstallAgent::UninstallResult UninstallRpmPackage(const qxagent::AgentSettingsManager::Ptr& settings,
                                                    const std::filesystem::path& logs,
                                                    const UninstallAgent::UninstallPlatform& platform) {
  QXLOG(qxlogger::TL::Info, "Uninstalling rpm package {}", kPackageName);
  const std::filesystem::path log = logs / "agent_rpm_uninstall.log";
  const std::filesystem::path tool =
      platform.package_manager_tool ? platform.package_manager_tool() : qxagent::GetPackageManagerTool();
  const std::string name = tool.filename().string();
  std::string command;
  if (name == "dnf" || name == "yum") {
    command = fmt::format("{} remove {} --quiet -y > {} 2>&1", tool.string(), Quoted(kPackageName),
                          Quoted(log.string()));
  } else if (name == "zypper") {
    command = fmt::format("{} --non-interactive --quiet --no-color remove {}  > {} 2>&1", tool.string(),
                          Quoted(kPackageName), Quoted(log.string()));
  } else {
    return Refused(fmt::format("No remove command for the package manager {}", tool.string()));
  }
  return StartRemoval(settings, command, platform);
}

}  // namespace

qxagent::Json MakeUninstallAck(const std::string& agentId) {
  QXLOG(qxlogger::TL::Info, "Get uninstall ACK.");
  return qxagent::Json(qxagent::Json::object{{"agent_id", agentId}, {"message_type", "UNINSTALL_ACK"}});
}

namespace UninstallAgent {

UninstallResult StartUninstall(const qxagent::AgentSettingsManager::Ptr& settings,
                               const UninstallPlatform& platform) {
  const qxagent::PackageType type =
      platform.package_type ? platform.package_type() : qxagent::GetPrimaryPackageType(qxagent::GetOsInfo());
  const std::filesystem::path logs = settings->GetAppFolders()->GetLogsPath();
  switch (type) {
    case qxagent::PackageType::DEB:
      return UninstallDebPackage(settings, logs, platform);
    case qxagent::PackageType::RPM:
      return UninstallRpmPackage(settings, logs, platform);
    default:
      return Refused(
          fmt::format("Uninstall is not supported for package type {}", qxagent::PackageTypeToString(type)));
  }
}

bool RunUninstall(const qxagent::AgentSettingsManager::Ptr& settings, process_tools::StopPendingFunc /*stop*/,
                  const UninstallPlatform& platform) {
  return StartUninstall(settings, platform).started;
}

}  // namespace UninstallAgent
