// IDownloadManager: downloads the packages that the server announces. It asks the server for each
// package's metadata (DOWNLOAD_PACKAGE_BINARY_METADATA, sent through the message processor by its own
// in-memory request queue) and continues the download when the answer arrives. curl fetches each package
// over https, through the agent's proxy when one is in force, into a folder of its own under
// "downloads_path"; every worker pass first deletes the folders no kept download needs, but only folders
// the manager made (RemoveUnkeptDownloadFolders).
//
// Threads:   every operation may run on any thread; OnMetadataReceived is called on the connection's
//            reader thread.
// Ownership: made by MakeDownloadManager and owned by the agent core; the metadata handler and the batch
//            runs hold it weakly; it holds the message processor weakly.
// Errors:    Start and Stop raise nothing; OnMetadataReceived may raise, and its error passes to the
//            caller.
// Blocking:  Start starts the worker (a repeated Start does nothing); Stop joins it.
#pragma once

#include <memory>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/subsystem.h"

namespace qxagent {

class IMessageProcessor;

class IDownloadManager : public ISubsystem {
 public:
  // Asks the server for the metadata of the binary that the download config names ("binary_id",
  // "file_id", "keep_until") and records the download as "metadata_requested".
  virtual void RequestDownload(Json config) = 0;
  // Takes a whole DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT message and continues the package download it
  // describes. Raises quorvex_error kDownloadMetadataBroken, changing nothing, when "binary_id" or "metadata"
  // is empty or the id could not name a file in its download folder ('/' or a NUL byte in it).
  virtual void OnMetadataReceived(Json message) = 0;
  // A copy of the download record of the config's "binary_id"; without one, {"status": "failed",
  // "description": "Unknown status of package download"}.
  virtual Json GetDownloadStatus(Json config) = 0;
};

std::shared_ptr<IDownloadManager> MakeDownloadManager(std::weak_ptr<IMessageProcessor> processor,
                                                      AgentSettingsManager::Ptr settings);

}  // namespace qxagent
