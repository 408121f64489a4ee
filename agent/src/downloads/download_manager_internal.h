// The factory of the download manager with its seams (clock, periods, time limit, curl's program, the
// default host), and its inner steps, each a free function that can be tested on its own: the address
// rules (download_address.h), the folder clean-up (download_cleanup.h) and the curl command
// (download_command.h).
//
// Threads:   the free functions keep no state and may run on any thread.
// Ownership: the factory's manager is as MakeDownloadManager's (download_manager.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "downloads/download_address.h"
#include "downloads/download_cleanup.h"
#include "downloads/download_command.h"
#include "downloads/download_manager.h"
#include "downloads/metadata_request_queue.h"
#include "foundation/time/clocks.h"

namespace qxagent {

struct DownloadManagerOptions {
  // Deadlines of metadata requests and keep_until of downloads are judged by this clock.
  WallClock clock = std::chrono::system_clock::now;
  // The download worker runs a pass at least this often.
  std::chrono::milliseconds worker_period = std::chrono::minutes(5);
  // A download still running after this long is stopped and fails.
  std::chrono::milliseconds download_limit = std::chrono::hours(23);
  // The first word of the download command: a command name or a path, trusted, put in unquoted.
  std::string curl_program = "curl";
  // The host used while "Cloud Web Seed Host" is not set.
  std::string default_host = kPackageStorageHost;
  MetadataRequestQueueParams metadata_queue;
};

// The manager with its seams set; MakeDownloadManager gives it with the defaults. Raises what
// MakeMetadataRequestQueue raises for the queue's params, and std::invalid_argument for a worker period
// or download limit out of range.
std::shared_ptr<IDownloadManager> MakeDownloadManagerWithOptions(std::weak_ptr<IMessageProcessor> processor,
                                                                 AgentSettingsManager::Ptr settings,
                                                                 DownloadManagerOptions options);

}  // namespace qxagent
