// AppFolders: every folder of the agent, from the configuration keys named after the folder with the
// ending "_path", else from the built-in defaults.
//
//   getter               key               default
//   GetCfgPath           "cfg_path"        "/var/opt/quorvex"
//   GetDataPath          "data_path"       "/var/opt/quorvex"
//   GetLogsPath          "logs_path"       "/var/log/quorvex"
//   GetStatesPath        "states_path"     data folder / "states"
//   GetMessagesPath      "messages_path"   states folder / "messages"
//   GetTempPath          "temp_path"       data folder / "temp", then / subfolder when one is given
//   GetAutoupdatePath    "autoupdate_path" data folder / "autoupdate"
//   GetDownloadsPath     "downloads_path"  data folder / "downloads"
//   GetDumpsPath         "dumps_path"      data folder / "dump_requests"
//
// A default is built from the configured values of the folders above it: moving "data_path" moves every
// data sub-folder that is not configured itself, moving "states_path" moves the default messages folder.
// A key present as JSON null counts as absent; a key whose value is not a text, or is the empty text,
// gives the empty path (ConfigMgr::GetPath).
//
// Threads:   read from any number of threads at once; every getter reads the configuration anew and
//            nothing is cached, so there is no state to guard.
// Ownership: shares the configuration it was made from, which must not be null.
// Errors:    the getters only compute paths: they never raise, and neither check nor create folders.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/settings/config_mgr.h"

namespace qxagent {

class AppFolders {
 public:
  explicit AppFolders(std::shared_ptr<ConfigMgr> config);

  std::filesystem::path GetCfgPath() const;
  std::filesystem::path GetDataPath() const;
  std::filesystem::path GetLogsPath() const;
  std::filesystem::path GetStatesPath() const;
  std::filesystem::path GetMessagesPath() const;
  // The empty `subfolder` gives the temporary folder itself.
  std::filesystem::path GetTempPath(const std::string& subfolder) const;
  std::filesystem::path GetAutoupdatePath() const;
  std::filesystem::path GetDownloadsPath() const;
  std::filesystem::path GetDumpsPath() const;

  // The folder configured under `key`, else the data folder joined with `name`.
  std::filesystem::path GetDataSubfolderPath(const std::string& name, const std::string& key) const;

 private:
  // Constant after construction.
  const std::shared_ptr<ConfigMgr> config_;
};

}  // namespace qxagent
