#include "downloads/download_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "downloads/download_manager_internal.h"
#include "foundation/errors/errors.h"
#include "foundation/files/file_io.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/async_processor.h"
#include "foundation/text/base64.h"
#include "foundation/text/hash_to_base36.h"
#include "messages/message_processor.h"
#include "messages/session_waker.h"
#include "processes/download_file_tool.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/script_runner.h"
#include "transport/proxy_environment.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;
using qxerrors::quorvex_error;

constexpr char kHostSetting[] = "Cloud Web Seed Host";
// A request unanswered this long fails at the next cleanup.
constexpr std::int64_t kMetadataRequestSeconds = 900;
constexpr std::chrono::milliseconds kPoll{100};

Json WithKey(const Json& record, const std::string& key, Json value) {
  Json::object items = record.object_items();
  items[key] = std::move(value);
  return Json(std::move(items));
}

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

bool IsHostNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsIpv6Char(char c) {
  return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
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
    std::lock_guard lock(mutex_);
    if (stopped_ || worker_) {
      return;
    }
    QXLOG(qxlogger::TL::Info, "Starting DownloadManager");
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          ProcessDownloadQueue();
          std::lock_guard task_lock(mutex_);
          done = queue_.empty();
        },
        worker_period_, StopPolicy::Interrupt, kDefaultErrorBackoff, "qx-downloads");
    QXLOG(qxlogger::TL::Info, "DownloadManager started");
  }

  void Stop() override {
    QXLOG(qxlogger::TL::Info, "Stopping DownloadManager");
    std::shared_ptr<IListener> worker;
    {
      std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    auto found = records_.find(binary_id);
    if (found == records_.end() || found->second["status"].string_value() == "failed") {
      const Timestamp deadline(options_.clock().Seconds() + kMetadataRequestSeconds);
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
      std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    const auto found = records_.find(binary_id);
    if (found == records_.end()) {
      return true;
    }
    const std::string status = found->second["status"].string_value();
    return status == "failed" || status == "metadata_requested";
  }

  // Called with mutex_ held.
  void QueueDownload(const std::string& binary_id, const std::string& file_name) {
    if (queued_ids_.insert(binary_id).second) {
      queue_.emplace_back(binary_id, file_name);
    }
  }

  void ProcessDownloadQueue() {
    CleanupDownloads();
    std::pair<std::string, std::string> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        return;
      }
      next = queue_.front();
    }
    Json result = Download(next.first, next.second);
    {
      std::lock_guard lock(mutex_);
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
      std::lock_guard lock(mutex_);
      keep = ExpireDownloadRecords(records_, options_.clock());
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
      fs::create_directories(folder);
      if (!fs::exists(target)) {
        // curl writes through whatever has the name: a stale file or a planted link goes first, and curl
        // then writes into a new file of the agent's own.
        OpenFileForWriting((folder / "file.dat").c_str());
        FetchInto(folder / "file.dat", url);
        fs::rename(folder / "file.dat", target);
      }
      return Json(Json::object{
          {"status", "completed"}, {"file_name", target.string()}, {"folder_name", folder_name}});
    } catch (const std::exception& error) {
      return Json(Json::object{{"status", "failed"}, {"description", error.what()}});
    }
  }

  // Returns only when curl ended by itself with exit code 0; raises 1299, 1300 or 1301 otherwise.
  void FetchInto(const fs::path& file, const std::string& url) {
    if (!download_tool::IsHttpsUrl(url)) {
      throw quorvex_error(qxerrors::kPackageDownloadFailed,
                          fmt::format("{} Only https:// addresses are downloaded: {}",
                                      qxerrors::GetErrorMessage(qxerrors::kPackageDownloadFailed), url),
                          true);
    }
    // The package storage is reached the way the agent reaches its server: through its proxy when one is
    // in force.
    process_tools::EnvironmentMap environment;
    // A forced proxy that cannot be used is no licence to download around it.
    if (const std::string unusable = proxy::FillProxyEnvironment(settings_, environment); !unusable.empty()) {
      throw quorvex_error(qxerrors::kPackageDownloadFailed,
                          fmt::format("{} The proxy in force cannot be used: {}",
                                      qxerrors::GetErrorMessage(qxerrors::kPackageDownloadFailed), unusable),
                          true);
    }
    const std::shared_ptr<process_tools::IScriptRunner> runner =
        process_tools::StartScriptRunner(process_tools::ScriptEngineType::Bash,
                                         BuildCurlCommand(options_.curl_program, file, url), environment);
    const process_tools::LaunchResult result = runner->Wait(
        download_limit_, [this] { return stopped_.load(); }, kPoll);
    if (result.IsTimedOut()) {
      throw quorvex_error(qxerrors::kPackageDownloadTimedOut);
    }
    if (stopped_) {
      throw quorvex_error(qxerrors::kPackageDownloadTerminated);
    }
    if (!result.GetStdOut().empty()) {
      QXLOG(qxlogger::TL::Info, "Download {}: {}", "Success", result.GetStdOut());
    }
    if (!result.GetStdErr().empty()) {
      QXLOG(qxlogger::TL::Info, "Download {}: {}", "Error", result.GetStdErr());
    }
    if (result.GetExitCode() != 0) {
      throw quorvex_error(qxerrors::kPackageDownloadExitCode, result.GetExitCode());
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

  // Guards records_, queue_, queued_ids_ and worker_. Never held while a message is sent, curl runs
  // or folders are deleted.
  std::mutex mutex_;
  DownloadRecords records_;
  // Downloads to run, in order: (binary id, file name); queued_ids_ holds the ids in it.
  std::deque<std::pair<std::string, std::string>> queue_;
  std::unordered_set<std::string> queued_ids_;
  // Empty until Start, and again after Stop.
  std::shared_ptr<IListener> worker_;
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

std::string GetBencodedName(const std::string& text) {
  const std::size_t name = text.find(":name");
  if (name == std::string::npos) {
    return "";
  }
  const std::size_t length_start = name + std::char_traits<char>::length(":name");
  const std::size_t colon = text.find(':', length_start);
  if (colon == std::string::npos) {
    return "";
  }
  const std::string length_text = text.substr(length_start, colon - length_start);
  if (length_text.find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  const unsigned long length = std::stoul(length_text, nullptr, 10);
  if (text.size() < length || text.size() - colon - 1 < length) {
    return "";
  }
  return text.substr(colon + 1, length);
}

std::string BuildDownloadUrl(const std::string& host, const std::string& file_name,
                             const std::string& /*binary_id*/, const std::string& agent_id) {
  static const std::regex kBuiltin("builtin_([a-zA-Z0-9\\-]+_[0-9]+)_builtin_file.dat");
  static const std::regex kCustom("customers_custom_([a-zA-Z0-9]+)_([a-zA-Z0-9\\-]+_[0-9]+)_file.dat");
  const std::string suffix = "?x-quorvex-agent-id=" + agent_id;
  const bool fits = file_name.size() <= kMaxPackageNameLength;
  std::smatch match;
  if (file_name.starts_with("builtin")) {
    if (!fits || !std::regex_match(file_name, match, kBuiltin)) {
      throw quorvex_error(qxerrors::kInvalidBuiltInPackageName, file_name);
    }
    return fmt::format("https://{}/builtin/{}_builtin/file.dat{}", host, match.str(1), suffix);
  }
  if (!fits || !std::regex_match(file_name, match, kCustom)) {
    throw quorvex_error(qxerrors::kInvalidCustomPackageName, file_name);
  }
  return fmt::format("https://{}/customers/custom/{}/{}/file.dat{}", host, match.str(1), match.str(2),
                     suffix);
}

std::string GetDownloadFolderName(const std::string& binary_id) {
  return HashToBase36(binary_id, kDownloadFolderNameLength);
}

bool IsDownloadFolderName(const std::string& name) {
  return name.size() == kDownloadFolderNameLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

bool IsAcceptedBinaryId(const std::string& binary_id) {
  return !binary_id.empty() && binary_id.find('/') == std::string::npos &&
         binary_id.find('\0') == std::string::npos;
}

bool IsAcceptedDownloadHost(const std::string& host) {
  std::size_t end = 0;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos || close == 1) {
      return false;
    }
    for (std::size_t i = 1; i < close; ++i) {
      if (!IsIpv6Char(host[i])) {
        return false;
      }
    }
    end = close + 1;
  } else {
    while (end < host.size() && IsHostNameChar(host[end])) {
      ++end;
    }
    if (end == 0) {
      return false;
    }
  }
  if (end == host.size()) {
    return true;
  }
  return host[end] == ':' && IsDigits(host.substr(end + 1));
}

std::string BuildCurlCommand(const std::string& program, const std::filesystem::path& file,
                             const std::string& url) {
  return fmt::format(
      "{} -sS --fail --globoff --tlsv1.2 --proto =https --proto-redir =https --retry 3 --retry-delay 2 --connect-timeout 3 -o \"{}\" \"{}\"",
      program, EscapeForDoubleQuotes(file.string()), EscapeForDoubleQuotes(url));
}

std::set<std::string> ExpireDownloadRecords(DownloadRecords& records, Timestamp now) {
  std::set<std::string> keep;
  for (auto it = records.begin(); it != records.end();) {
    Json& record = it->second;
    if (record["status"].string_value() == "metadata_requested") {
      const Timestamp deadline = ParseDateTime(record["request_deadline"].string_value());
      // A deadline further ahead than a request's whole span is the clock having gone back since the
      // request: the request gets its span from now rather than waiting for the clock to come back.
      if (deadline.IsValid() && deadline.Seconds() - now.Seconds() > kMetadataRequestSeconds) {
        record = WithKey(record, "request_deadline",
                         FormatDateTime(Timestamp(now.Seconds() + kMetadataRequestSeconds)));
      }
      if (deadline.IsValid() && deadline <= now) {
        record = WithKey(WithKey(record, "status", "failed"), "description",
                         qxerrors::GetErrorMessage(qxerrors::kDownloadMetadataRequestFailed));
      }
    }
    const Timestamp keep_until = ParseDateTime(record["keep_until"].string_value());
    if (keep_until.IsValid() && keep_until > now) {
      keep.insert(GetDownloadFolderName(it->first));
      ++it;
    } else {
      it = records.erase(it);
    }
  }
  return keep;
}

bool IsDownloadManagerFolder(const std::filesystem::path& folder) {
  const std::string name = folder.filename().string();
  std::error_code error;
  if (!IsDownloadFolderName(name) || !fs::is_directory(fs::symlink_status(folder, error))) {
    return false;
  }
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path file = it->path().filename();
    std::error_code type_error;
    if (!fs::is_regular_file(it->symlink_status(type_error))) {
      return false;
    }
    const bool download = file == "file.dat" ||
                          (file.extension() == ".zip" && GetDownloadFolderName(file.stem().string()) == name);
    if (!download) {
      return false;
    }
  }
  return !error;
}

void RemoveUnkeptDownloadFolders(const std::filesystem::path& downloads, const std::set<std::string>& keep,
                                 const std::vector<std::filesystem::path>& system_folders) {
  const fs::path resolved = ComparablePath(downloads);
  for (const fs::path& system : system_folders) {
    if (resolved == ComparablePath(system)) {
      QXLOG(qxlogger::TL::Error, "Downloads folder ({}) is the system folder {}; nothing is removed",
            downloads.string(), system.string());
      return;
    }
  }
  std::error_code error;
  std::vector<fs::path> unkept;
  fs::directory_iterator it(downloads, error);
  if (error == std::errc::no_such_file_or_directory) {
    return;
  }
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    // Whatever the manager did not make may be an operator's data, put there by a downloads_path shared
    // with something else: the folder is left whole rather than sorted by guesses.
    if (!IsDownloadManagerFolder(it->path())) {
      // Named once, not at every clean-up: the entry stays.
      if (IsNewRefusal(it->path(), "the downloads folder holds it")) {
        QXLOG(qxlogger::TL::Error,
              "Downloads folder ({}) holds {}, which the agent did not make; nothing is removed",
              downloads.string(), it->path().string());
      }
      return;
    }
    if (!keep.contains(it->path().filename().string())) {
      unkept.push_back(it->path());
    }
  }
  if (error) {
    QXLOG(qxlogger::TL::Error, "Downloads folder ({}) cannot be listed: {}; nothing is removed",
          downloads.string(), error.message());
    return;
  }
  // Judged again at the removal itself, by the one rule every removal of the agent follows.
  const OwnedEntryForm form{"download folder", IsDownloadFolderName, OwnedKind::kFolder,
                            IsDownloadManagerFolder};
  for (const fs::path& folder : unkept) {
    // A refusal is logged by the rule itself, once.
    if (RemoveOwnedEntry(downloads, folder.filename().string(), form).outcome == RemovalOutcome::kFailed) {
      QXLOG(qxlogger::TL::Info, "Failed to remove download folder {}", folder.string());
    }
  }
}

}  // namespace qxagent
