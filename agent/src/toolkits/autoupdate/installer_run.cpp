/*
 * Decides whether a downloaded installer can be used and starts it, working only through the
 * helper it is given. IsInstallerOnDisk goes from the cheap test to the costly ones: existence,
 * version, then verification. RunInstaller does not repeat these checks, so a caller that wants a
 * verified package has to ask IsInstallerOnDisk first.
 */
#include "toolkits/autoupdate/installer_run.h"

#include <exception>
#include <filesystem>
#include <string>

#include "foundation/log/logger.h"

namespace auto_update {

using qxlogger::TL;

bool IsInstallerOnDisk(IInstallerHelper& helper, const std::filesystem::path& installer_path,
                       const std::string& version) {
  try {
    if (!helper.FileExists(installer_path)) {
      return false;
    }
    const std::string on_disk = helper.GetVersion(installer_path);
    // Both sides are cut to the same number of parts, so a difference after the third part does
    // not make the installer another version.
    const std::string cut_target = TruncateVersion(version, kComparedParts);
    const std::string cut_on_disk = TruncateVersion(on_disk, kComparedParts);
    QXLOG(TL::Info, "[AutoUpdate]: Target version: {}, version on disk: {}", cut_target, cut_on_disk);
    // A package of another version is left on disk; only one of the wanted version that fails
    // verification is deleted below.
    if (cut_target != cut_on_disk) {
      return false;
    }
    QXLOG(TL::Info, "[AutoUpdate]: verifying binary");
    if (helper.VerifyInstaller(installer_path)) {
      return true;
    }
    QXLOG(TL::Warning, "[AutoUpdate]: Failed to verify the update");
    if (!helper.DeleteFile(installer_path)) {
      QXLOG(TL::Info, "[AutoUpdate]: Unable to delete illegitimate file from disk");
    }
    return false;
  } catch (const std::exception& error) {
    QXLOG(TL::Warning, "[AutoUpdate]: IsUpdateAlreadyDownloaded failed: {}", error.what());
    return false;
  }
}

bool RunInstaller(IInstallerHelper& helper, const qxagent::AgentSettingsManager::Ptr& settings,
                  const std::filesystem::path& installer_path, UpdateType type) {
  QXLOG(TL::Warning, "[AutoUpdate]: Running the update now.");
  // An unknown type is logged and the run continues as an ordinary install, since only DOWNGRADE
  // sets the flag passed below.
  if (type == UpdateType::UNKNOWN) {
    QXLOG(TL::Info, "[AutoUpdate]: Warning, wrong update type {}", GetUpdateTypeName(type));
  }
  if (helper.UpdateOfMyself(settings, installer_path, type == UpdateType::DOWNGRADE)) {
    QXLOG(TL::Warning, "[AutoUpdate]: Update initiated successfully.");
    return true;
  }
  QXLOG(TL::Warning, "[AutoUpdate]: Update failed. Will try again in a few hours.");
  return false;
}

}  // namespace auto_update
