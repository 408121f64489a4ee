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

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/json.h"

namespace auto_update {

class IAutoUpdater {
 public:
  virtual ~IAutoUpdater() = default;

  // True when the agent is to upgrade to `version`.
  virtual bool IsDownloadUpdateRequired(const std::string& version) = 0;
  // Downloads and installs `version` from `link` on a thread of its own, then calls onSuccess or
  // onFailure; neither when a download is already running or the self-updater is stopping.
  virtual void StartDirectUpdateDownload(const std::string& version, const std::string& link,
                                         int linkExpirationTimeoutSecs, std::function<void()> onSuccess,
                                         std::function<void()> onFailure) = 0;
  // Takes a whole DOWNLOAD_AGENT_UPDATE_OUTPUT message; `writer` puts the package at a path of the
  // self-updater's choosing. True when the version was verified and installed.
  virtual bool On_NewVersionDownloaded(
      const qxagent::Json& message,
      std::function<bool(const qxagent::Json&, const std::filesystem::path&)> writer) = 0;
  // Sets the stop flag and joins the download thread.
  virtual void Stop() = 0;
};

}  // namespace auto_update
