// The parts of the deploy-update action and its skip check that tests reach directly: the readers of
// update ids and of the requested package, the test that a missing-update row names the requested update,
// the package commands, and the action over another package manager, limit and poll interval.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

namespace update_keys {

// Of the skip status.
inline constexpr char kUpdatesFound[] = "updates_found";
// Of a missing-update row.
inline constexpr char kOriginalUpdateId[] = "OriginalUpdateId";
inline constexpr char kRebootNeeded[] = "Reboot Needed";
// Of the action item's "params" and of the requested package.
inline constexpr char kScope[] = "scope";
inline constexpr char kVersions[] = "versions";
inline constexpr char kSecuritySeverity[] = "security_severity";

}  // namespace update_keys

// The fields of an update id, "NAME, Architecture: ARCH, Type: TYPE, Version: VERSION". Each reader finds
// the first occurrence of its markers and gives "" when one is missing or ", Type: " (", Version: ")
// begins before ", Architecture: " (", Type: ") ends.
std::string GetUpdateIdName(const std::string& update_id);
std::string GetUpdateIdArchitecture(const std::string& update_id);
std::string GetUpdateIdType(const std::string& update_id);
std::string GetUpdateIdVersion(const std::string& update_id);

// The only item of the action item's "params"."packages", or null when that array does not hold exactly
// one item.
Json GetRequestedPackage(const Json& action);
// Its "name", the display name of every line.
std::string GetRequestedPackageName(const Json& action);
// The only item of its "versions", or null.
Json GetRequestedVersionInfo(const Json& action);

// Whether the missing-update row with update id `found` names the update `requested`: the same non-empty
// name, the same architecture and the same type (all compared exactly), the type "DEB" or "RPM", and
// versions that are equal under that type's order. A version invalid under that order never matches.
bool IsRequestedUpdate(const std::string& found, const std::string& requested);

// The bash script that has the package manager at `tool` download (install) the package `name`, for the
// package type `type`. The path stands in the script as it is; the name stands in double quotes, escaped,
// after "--". "DEB" works with any tool; "RPM" chooses the format by the tool's file name, "dnf", "yum" or
// "zypper". Raises quorvex_error kUnsupportedPackageManager with `type` for any other type or RPM tool, and
// kUpdateDeploymentFailed ("Failed to deploy the update. The package name "..." is not accepted.") for a name
// that IsAcceptedPackageName refuses for the type. A DEB name holding '.' or '+', which apt-get would read as
// a regular expression when no package has exactly that name, is first looked up with the dpkg-query in the
// tool's folder: the script ends with exit code 100 before apt-get runs unless a package of exactly that name
// is installed.
std::string BuildUpdateDownloadCommand(const std::filesystem::path& tool, const std::string& name,
                                       const std::string& type);
std::string BuildUpdateInstallCommand(const std::filesystem::path& tool, const std::string& name,
                                      const std::string& type);

// Finds the package manager's program; may raise quorvex_error kUnsupportedPackageManager.
using PackageManagerToolFunction = std::function<std::filesystem::path()>;

// Limit and poll interval of every command of the action.
inline constexpr std::chrono::milliseconds kDeployUpdateTimeLimit{14400000};  // 4 hours
inline constexpr std::chrono::milliseconds kDeployUpdatePoll{100};

// MakeActionDeployUpdate with the function that finds the package manager (asked for each command) and
// the limit and poll interval of every command.
std::shared_ptr<IBatchAction> MakeActionDeployUpdate(Json action, std::function<Json()> missing_updates,
                                                     std::shared_ptr<IBatchOutput> output,
                                                     std::shared_ptr<AgentSettingsManager> settings,
                                                     std::function<bool()> stop,
                                                     PackageManagerToolFunction package_manager_tool,
                                                     std::chrono::milliseconds limit,
                                                     std::chrono::milliseconds poll);

}  // namespace qxagent
