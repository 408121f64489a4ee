/*
 * Each function returns a fresh value built from a literal. The configuration and data paths are
 * the same folder, so the data sub-folders named here sit beside the configuration's files.
 */
#include "foundation/files/linux/default_folders.h"

namespace qxagent {

std::filesystem::path GetDefaultCfgPath() {
  return "/var/opt/quorvex";
}

std::filesystem::path GetDefaultDataPath() {
  return "/var/opt/quorvex";
}

std::filesystem::path GetDefaultLogsPath() {
  return "/var/log/quorvex";
}

std::string GetStatesFolderName() {
  return "states";
}

std::string GetMessagesFolderName() {
  return "messages";
}

std::string GetTempFolderName() {
  return "temp";
}

std::string GetAutoupdateFolderName() {
  return "autoupdate";
}

std::string GetDownloadsFolderName() {
  return "downloads";
}

std::string GetDumpRequestsFolderName() {
  return "dump_requests";
}

}  // namespace qxagent
