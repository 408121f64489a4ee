// The agent's built-in folder locations on this platform, used wherever the configuration names none.
//
// Threads: any function may run on any thread; nothing keeps state. Errors: nothing raises.
#pragma once

#include <filesystem>
#include <string>

namespace qxagent {

// "/var/opt/quorvex": the identities and the server connection's certificate files.
std::filesystem::path GetDefaultCfgPath();
// "/var/opt/quorvex": the base of every data sub-folder.
std::filesystem::path GetDefaultDataPath();
// "/var/log/quorvex".
std::filesystem::path GetDefaultLogsPath();

// Names of the sub-folders of the data folder.
std::string GetStatesFolderName();
std::string GetMessagesFolderName();
std::string GetTempFolderName();
std::string GetAutoupdateFolderName();
std::string GetDownloadsFolderName();
std::string GetDumpRequestsFolderName();

}  // namespace qxagent
