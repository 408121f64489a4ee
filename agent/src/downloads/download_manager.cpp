#include "downloads/download_manager.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "downloads/download_manager_internal.h"
#include "foundation/errors/errors.h"
#include "foundation/files/file_io.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/mutex.h"
#include "foundation/text/base64.h"
#include "messages/message_processor.h"
#include "messages/session_waker.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;
using qxerrors::quorvex_error;

constexpr char kHostSetting[] = "Cloud Web Seed Host";

unsigned int ToWorkerPeriod(std::chrono::milliseconds period) {
  if (period.count() < 0 || period.count() >= kNoPeriod) {
    throw std::invalid_argument("the download worker's period is out of range");
  }
  return static_cast<unsigned int>(period.count());
}

std::chrono::milliseconds ToDownloadLimit(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    throw std::invalid_argument("the download time limit must be positive");
  }
  return limit;
}

class DownloadManager : public IDownloadManager {
 public:
  DownloadManager(std::weak_ptr<IMessageProcessor> processor, AgentSettingsManager::Ptr settings,
                  DownloadManagerOptions options)
      : settings_(std::move(settings)),
        worker_period_(ToWorkerPeriod(options.worker_period)),
        download_limit_(ToDownloadLimit(options.download_limit)),
        options_(std::move(options)) {
    MessageSendFunction send = [processor](Json message) {
      const std::shared_ptr<IMessageProcessor> locked = processor.lock();
      if (!locked) {
        QXLOG(qxlogger::TL::Info, "Can't get message processor");
        return false;
      }
      const bool sent = locked->Send_Message(message);
      if (!sent) {
        QXLOG(qxlogger::TL::Info, "Metadata request was not sent");
      }
      return sent;
    };
    metadata_queue_ = MakeMetadataRequestQueue(std::move(send), options_.metadata_queue);
    // A request refused while the agent was offline goes out as soon as a session is accepted, not a
    // worker period later.
    queue_waker_ = MakeSessionWaker([queue = std::weak_ptr<IMessageQueue>(metadata_queue_)] {
      if (const std::shared_ptr<IMessageQueue> locked = queue.lock()) {
        locked->Wake();
      }
    });
    if (const std::shared_ptr<IMessageProcessor> locked = processor.lock()) {
      locked->RegisterHandler(queue_waker_);
    }
  }

  ~DownloadManager() override { Stop(); }

  void Start() override {
    MutexLock lock(mutex_);
    if (stopped_ || worker_) {
      return;
    }
    QXLOG(qxlogger::TL::Info, "Starting DownloadManager");
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          ProcessDownloadQueue();
          MutexLock task_lock(mutex_);
          done = queue_.empty();
        },
        worker_period_, StopPolicy::Interrupt, kDefaultErrorBackoff, "qx-downloads");
    QXLOG(qxlogger::TL::Info, "DownloadManager started");
  }

  void Stop() override {
    QXLOG(qxlogger::TL::Info, "Stopping DownloadManager");
    std::shared_ptr<IListener> worker;
    {
      MutexLock lock(mutex_);
      stopped_ = true;
      worker = std::move(worker_);
    }
    // Outside the mutex: the worker's pass takes it, and releasing the worker joins its thread.
    if (worker) {
      worker->Notify();
      worker.reset();
    }
    QXLOG(qxlogger::TL::Info, "DownloadManager stopped");
  }

  void RequestDownload(Json config) override {
    QXLOG(qxlogger::TL::Info, "Download config: {}", qxlogger::JsonLogExcerpt(config));
    const std::string binary_id = config["binary_id"].string_value();
    // "file_id" is part of the config but decides nothing here.
    const std::string keep_until = config["keep_until"].string_value();
    if (!ShouldRequestMetadata(binary_id)) {
      return;
    }
    metadata_queue_->Enqueue(Json(Json::object{{"message_type", "DOWNLOAD_PACKAGE_BINARY_METADATA"},
                                               {"binary_id", binary_id},
                                               {"agent_id", settings_->GetAgentIdHolder()->GetId()}}),
                             binary_id);
    MutexLock lock(mutex_);
    auto found = records_.find(binary_id);
    if (found == records_.end() || found->second["status"].string_value() == "failed") {
      const Timestamp deadline(ToTimestamp(options_.clock()).Seconds() + kMetadataRequestSeconds);
      records_[binary_id] = Json(Json::object{{"status", "metadata_requested"},
                                              {"request_deadline", FormatDateTime(deadline)},
                                              {"keep_until", keep_until}});
      return;
    }
    const Timestamp kept = ParseDateTime(found->second["keep_until"].string_value());
    if (!kept.IsValid() || kept < ParseDateTime(keep_until)) {
      found->second = WithKey(found->second, "keep_until", keep_until);
    }
  }

  void OnMetadataReceived(Json message) override {
    QXLOG(qxlogger::TL::Info, "Metadata received: {}", qxlogger::MessageLogExcerpt(message));
    const std::string binary_id = message["binary_id"].string_value();
    const std::string metadata = message["metadata"].string_value();
    if (binary_id.empty() || metadata.empty() || !IsAcceptedBinaryId(binary_id)) {
      throw quorvex_error(qxerrors::kDownloadMetadataBroken);
    }
    const std::vector<unsigned char> bytes = Base64Decode(metadata);
    const std::string file_name = GetBencodedName(std::string(bytes.begin(), bytes.end()));
    std::shared_ptr<IListener> worker;
    {
      MutexLock lock(mutex_);
      QueueDownload(binary_id, file_name);
      records_[binary_id] = WithKey(records_[binary_id], "status", "metadata_received");
      worker = worker_;
    }
    metadata_queue_->Dequeue(binary_id);
    if (worker) {
      worker->Notify();
    }
  }

  Json GetDownloadStatus(Json config) override {
    MutexLock lock(mutex_);
    const auto found = records_.find(config["binary_id"].string_value());
    if (found == records_.end()) {
      return Json(
          Json::object{{"status", "failed"},
                       {"description", qxerrors::GetErrorMessage(qxerrors::kUnknownPackageDownloadStatus)}});
    }
    return found->second;
  }

 private:
  bool ShouldRequestMetadata(const std::string& binary_id) {
    MutexLock lock(mutex_);
    const auto found = records_.find(binary_id);
    if (found == records_.end()) {
      return true;
    }
    const std::string status = found->second["status"].string_value();
    return status == "failed" || status == "metadata_requested";
  }

  void QueueDownload(const std::string& binary_id, const std::string& file_name) QX_REQUIRES(mutex_) {
    if (queued_ids_.insert(binary_id).second) {
      queue_.emplace_back(binary_id, file_name);
    }
  }

  void ProcessDownloadQueue() {
    CleanupDownloads();
    std::pair<std::string, std::string> next;
    {
      MutexLock lock(mutex_);
      if (queue_.empty()) {
        return;
      }
      next = queue_.front();
    }
    Json result = Download(next.first, next.second);
    {
      MutexLock lock(mutex_);
      const auto found = records_.find(next.first);
      if (found != records_.end() && !found->second["keep_until"].is_null()) {
        result = WithKey(result, "keep_until", found->second["keep_until"]);
      }
      records_[next.first] = result;
      queued_ids_.erase(next.first);
      queue_.pop_front();
    }
    // After the record is stored, so that whoever waits for this line finds it.
    QXLOG(qxlogger::TL::Info, "Download of {} ended: {}", next.first, qxlogger::JsonLogExcerpt(result));
  }

  void CleanupDownloads() {
    std::set<std::string> keep;
    {
      MutexLock lock(mutex_);
      keep = ExpireDownloadRecords(records_, ToTimestamp(options_.clock()));
    }
    RemoveUnkeptDownloadFolders(settings_->GetAppFolders()->GetDownloadsPath(), keep);
  }

  // Every error ends in a "failed" record with the error's text; nothing is logged here.
  Json Download(const std::string& binary_id, const std::string& file_name) {
    try {
      const std::string host =
          settings_->GetAdvancedSettings()->GetString(kHostSetting, options_.default_host);
      if (!IsAcceptedDownloadHost(host)) {
        throw quorvex_error(qxerrors::kPackageDownloadFailed,
                            fmt::format("{} The package storage host \"{}\" is not a host name or address.",
                                        qxerrors::GetErrorMessage(qxerrors::kPackageDownloadFailed), host),
                            true);
      }
      const std::string url =
          BuildDownloadUrl(host, file_name, binary_id, settings_->GetAgentIdHolder()->GetId());
      QXLOG(qxlogger::TL::Info, "Starting download of {} from {}", binary_id, url);
      const std::string folder_name = GetDownloadFolderName(binary_id);
      const fs::path folder = settings_->GetAppFolders()->GetDownloadsPath() / folder_name;
      const fs::path target = folder / (binary_id + ".zip");
      // Checked again here: an id that leaves the folder would make the agent write or accept a file
      // wherever it points.
      if (!IsAcceptedBinaryId(binary_id) || target.parent_path() != folder) {
        throw quorvex_error(qxerrors::kDownloadMetadataBroken);
      }
      CreateFoldersBeforeWriting(folder);
      if (!fs::exists(target)) {
        // curl writes through whatever has the name: a stale file or a planted link goes first, and curl
        // then writes into a new file of the agent's own. Another user's entry there is named and left.
        // A refused entry has been named once already: the failure, logged at each attempt and sent to the
        // server, gives its bare name only.
        if (const RemovalResult stale = RemoveStaleFile(folder / "file.dat", "download file");
            !stale.IsGone()) {
          const bool refused = stale.outcome == RemovalOutcome::kRefused;
          throw quorvex_error(qxerrors::kCannotOpenFileForWriting,
                              refused ? std::string("file.dat") : (folder / "file.dat").string(),
                              refused ? EPERM : stale.error.value());
        }
        OpenFileForWriting((folder / "file.dat").c_str());
        FetchInto(folder / "file.dat", url, settings_, options_.curl_program, download_limit_,
                  [this] { return stopped_.load(); });
        fs::rename(folder / "file.dat", target);
      }
      return Json(Json::object{
          {"status", "completed"}, {"file_name", target.string()}, {"folder_name", folder_name}});
    } catch (const std::exception& error) {
      return Json(Json::object{{"status", "failed"}, {"description", error.what()}});
    }
  }

  // Constant after construction.
  const AgentSettingsManager::Ptr settings_;
  const unsigned int worker_period_;
  const std::chrono::milliseconds download_limit_;
  const DownloadManagerOptions options_;
  // Set in the constructor, then constant; its worker runs from construction on.
  std::shared_ptr<IMessageQueue> metadata_queue_;
  // Held here: the processor keeps its subscribers weakly.
  std::shared_ptr<IMessageHandler> queue_waker_;

  // Written under mutex_; the stop predicate of a running download reads it without the mutex.
  std::atomic<bool> stopped_{false};

  // Never held while a message is sent, curl runs or folders are deleted.
  Mutex mutex_;
  DownloadRecords records_ QX_GUARDED_BY(mutex_);
  // Downloads to run, in order: (binary id, file name); queued_ids_ holds the ids in it.
  std::deque<std::pair<std::string, std::string>> queue_ QX_GUARDED_BY(mutex_);
  std::unordered_set<std::string> queued_ids_ QX_GUARDED_BY(mutex_);
  // Empty until Start, and again after Stop.
  std::shared_ptr<IListener> worker_ QX_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<IDownloadManager> MakeDownloadManager(std::weak_ptr<IMessageProcessor> processor,
                                                      AgentSettingsManager::Ptr settings) {
  return MakeDownloadManagerWithOptions(std::move(processor), std::move(settings), DownloadManagerOptions{});
}

std::shared_ptr<IDownloadManager> MakeDownloadManagerWithOptions(std::weak_ptr<IMessageProcessor> processor,
                                                                 AgentSettingsManager::Ptr settings,
                                                                 DownloadManagerOptions options) {
  return std::make_shared<DownloadManager>(std::move(processor), std::move(settings), std::move(options));
}

}  // namespace qxagent
