/*
 * Computes each folder by asking the shared configuration for a key and handing it a default to
 * fall back on. Sub-folder defaults are built through GetDataPath, so they follow a configured
 * data folder: with "data_path" set to "/srv/q", GetTempPath("a") gives "/srv/q/temp/a" unless
 * "temp_path" is set.
 */
#include "foundation/files/app_folders.h"

#include <utility>

#include "foundation/files/linux/default_folders.h"

namespace qxagent {

AppFolders::AppFolders(std::shared_ptr<ConfigMgr> config) : config_(std::move(config)) {}

std::filesystem::path AppFolders::GetCfgPath() const {
  return config_->GetPath("cfg_path", GetDefaultCfgPath());
}

std::filesystem::path AppFolders::GetDataPath() const {
  return config_->GetPath("data_path", GetDefaultDataPath());
}

std::filesystem::path AppFolders::GetLogsPath() const {
  return config_->GetPath("logs_path", GetDefaultLogsPath());
}

std::filesystem::path AppFolders::GetStatesPath() const {
  return GetDataSubfolderPath(GetStatesFolderName(), "states_path");
}

std::filesystem::path AppFolders::GetMessagesPath() const {
  return config_->GetPath("messages_path", GetStatesPath() / GetMessagesFolderName());
}

std::filesystem::path AppFolders::GetTempPath(const std::string& subfolder) const {
  std::filesystem::path temp = GetDataSubfolderPath(GetTempFolderName(), "temp_path");
  if (!subfolder.empty()) {
    // An absolute subfolder would replace the temporary folder instead of extending it, so pass a
    // relative one.
    temp /= subfolder;
  }
  return temp;
}

std::filesystem::path AppFolders::GetAutoupdatePath() const {
  return GetDataSubfolderPath(GetAutoupdateFolderName(), "autoupdate_path");
}

std::filesystem::path AppFolders::GetDownloadsPath() const {
  return GetDataSubfolderPath(GetDownloadsFolderName(), "downloads_path");
}

std::filesystem::path AppFolders::GetDumpsPath() const {
  return GetDataSubfolderPath(GetDumpRequestsFolderName(), "dumps_path");
}

std::filesystem::path AppFolders::GetDataSubfolderPath(const std::string& name,
                                                       const std::string& key) const {
  // The default is computed before the lookup, so "data_path" is read even when `key` is
  // configured.
  return config_->GetPath(key, GetDataPath() / name);
}

}  // namespace qxagent
