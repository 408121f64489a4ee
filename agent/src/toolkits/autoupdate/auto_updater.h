// The self-updater as the messaging handlers see it: whether the server's version calls for an upgrade,
// the direct download of a new version, and the install of a version the server sent in a message.
//
// Threads:   every operation may run on any thread. The callbacks of StartDirectUpdateDownload run on the
//            self-updater's download thread, or at once on the caller's thread when the download folder
//            cannot be prepared.
// Ownership: made by the agent core, which keeps it; the handlers hold it weakly.
// Errors:    IsDownloadUpdateRequired and On_NewVersionDownloaded catch every error inside and answer false.
// Blocking:  On_NewVersionDownloaded verifies and installs before it returns; Stop joins the download
//            thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/storage/storage.h"
#include "foundation/time/clocks.h"
#include "processes/download_file_tool.h"
#include "toolkits/autoupdate/installer_helper.h"
#include "toolkits/autoupdate/update_state.h"

namespace auto_update {

class IAutoUpdater {
 public:
  virtual ~IAutoUpdater() = default;

  // The state as it stands now (a loaded CURRENT reads NONE until the next decision).
  virtual UpdateState GetUpdateState() = 0;
  // The type of the latest install attempt; UNKNOWN before the first.
  virtual UpdateType GetUpdateType() = 0;
  // True when the agent is to upgrade to `version`.
  virtual bool IsDownloadUpdateRequired(const std::string& version) = 0;
  // Downloads and installs `version` from `link` on a thread of its own, then calls on_success or
  // on_failure; neither when a download is already running or the self-updater is stopping (a call after
  // Stop starts nothing). Only an https link is fetched: any other fails the download before curl runs.
  virtual void StartDirectUpdateDownload(const std::string& version, const std::string& link,
                                         int link_expiration_timeout_secs, std::function<void()> on_success,
                                         std::function<void()> on_failure) = 0;
  // Takes a whole DOWNLOAD_AGENT_UPDATE_OUTPUT message; `writer` puts the package at a path of the
  // self-updater's choosing. True when the version was verified and installed. Only a download that the
  // self-updater asked for (state DOWNLOAD_PENDING_INITIAL or DOWNLOAD_PENDING) is taken, and never in
  // console mode: any other is logged and dropped (false, nothing written, the state unchanged).
  virtual bool On_NewVersionDownloaded(
      const qxagent::Json& message,
      std::function<bool(const qxagent::Json&, const std::filesystem::path&)> writer) = 0;
  // Sets the stop flag and joins the download thread.
  virtual void Stop() = 0;
};

// Seams of the self-updater, the real ones by default.
struct AutoUpdaterOptions {
  // Read in whole seconds since 1970.
  qxagent::WallClock clock = std::chrono::system_clock::now;
  // The curl of the direct download.
  std::filesystem::path curl_program = download_tool::kCurlProgram;
};

// The self-updater over the update-state storage `update_state` (read once, now) and `helper`, which it
// initialises with its stop flag and the organisation id. In `console_mode` it never upgrades. When the
// helper names no installer file (a package type it does not support), it logs so once, never asks for
// a download, writes no file, fails a direct download at once (on_failure) and answers a pushed package
// with false and the failed state.
// Errors: raises when `helper` is null; an unreadable state document loads as NONE.
std::shared_ptr<IAutoUpdater> MakeAutoUpdater(qxagent::IStorage::Ptr update_state, bool console_mode,
                                              IInstallerHelper::Ptr helper,
                                              qxagent::AgentSettingsManager::Ptr settings,
                                              AutoUpdaterOptions options = {});

}  // namespace auto_update

// The writer of a pushed package: the Base64 text of "agent_binary", decoded and written atomically to
// `target` (its folder made when missing). False, writing nothing, for a text of fewer than 1000000
// characters. Raises the file errors of the write (kFailedToWriteFile, kFailedWriteAttempt and the like) and
// std::filesystem errors.
bool DownloadBinary(const qxagent::Json& response, const std::filesystem::path& target);
