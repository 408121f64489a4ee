#include "logging/log_packer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files/owned_removal.h"
#include "foundation/log/log_archive_retention.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "processes/zip_archive.h"

namespace qxagent {

namespace {

constexpr std::uint64_t kBytesPerMegabyte = 1048576;

// The defaults equal the file sink's, so both retention passes apply the same limits when the
// configuration says nothing.
constexpr int kDefaultMaxArchiveCount = 50;
constexpr std::uint64_t kDefaultMaxArchiveTotalSize = 100 * kBytesPerMegabyte;
constexpr std::uint64_t kDefaultFreeSpaceThreshold = 500 * kBytesPerMegabyte;
constexpr int kDefaultLowSpaceArchiveCount = 2;
// Past zip's own time limit, before a zip run's folder counts as left by a kill.
constexpr std::chrono::minutes kZipRunGrace{5};

// The packer's listener as others see it. It forwards wake-ups to the worker only while the packer
// lives: the packer disarms it before it stops the worker, and the lock makes the disarming wait for a
// wake-up in progress. So the callers (the file sink, under its lock) never touch a stopped worker and
// never hold the last reference to it.
class PackerWaker : public IListener {
 public:
  void Arm(IListener* worker) {
    MutexLock lock(mutex_);
    worker_ = worker;
  }

  void Disarm() {
    MutexLock lock(mutex_);
    worker_ = nullptr;
  }

  void Notify() override {
    MutexLock lock(mutex_);
    if (worker_ != nullptr) {
      worker_->Notify();
    }
  }

 private:
  Mutex mutex_;
  IListener* worker_ QX_GUARDED_BY(mutex_) = nullptr;
};

// The retention keeps the newest zips by their dates, so a zip carries the date of the log it holds, not
// the time of zipping: archives zipped late (left from earlier runs, or after a failed zip) are no newer
// than the zips made before them. A date that cannot be copied leaves the zip's own.
void KeepArchiveDate(const std::filesystem::path& archive, const std::filesystem::path& zip) {
  std::error_code error;
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(archive, error);
  if (!error) {
    std::filesystem::last_write_time(zip, time, error);
  }
}

// The full logs the agent's file sink moved aside, and the zips the packer made of them: only these are
// zipped, replaced or deleted.
const OwnedEntryForm& MovedAsideLogForm() {
  static const OwnedEntryForm form{
      "moved-aside log",
      [](const std::string& name) { return qxlogger::IsRotatedLogName(name, kAgentLogName, ".archive"); },
      OwnedKind::kFile, [](const std::filesystem::path& entry) { return qxlogger::IsOwnLogFile(entry); }};
  return form;
}

const OwnedEntryForm& ZippedLogForm() {
  static const OwnedEntryForm form{
      "zipped log",
      [](const std::string& name) { return qxlogger::IsRotatedLogName(name, kAgentLogName, ".zip"); },
      OwnedKind::kFile, [](const std::filesystem::path& entry) { return qxlogger::IsOwnLogFile(entry); }};
  return form;
}

class LogPacker : public ILogPacker {
 public:
  LogPacker(std::shared_ptr<AgentSettingsManager> settings, CompressLogFileFunc compress);
  ~LogPacker() override;
  LogPacker(const LogPacker&) = delete;
  LogPacker& operator=(const LogPacker&) = delete;

  std::shared_ptr<IListener> GetListener() override { return waker_; }

 private:
  void ReadSettings();
  void Process();
  void CompressArchive(const std::filesystem::path& archive);
  qxlogger::LogArchiveThresholds LoadThresholds() const;
  static void ApplyRetention(const std::filesystem::path& folder,
                             const qxlogger::LogArchiveThresholds& thresholds,
                             const qxlogger::LogArchiveLogFunction& log);

  // Constant after construction.
  const std::shared_ptr<PackerWaker> waker_ = std::make_shared<PackerWaker>();
  const CompressLogFileFunc compress_;
  // Set by the destructor, read by the worker.
  std::atomic<bool> stop_pending_{false};
  // Stored before the worker exists, loaded once per pass.
  std::atomic<int> max_archive_count_{kDefaultMaxArchiveCount};
  std::atomic<std::uint64_t> max_archive_total_size_{kDefaultMaxArchiveTotalSize};
  std::atomic<std::uint64_t> max_free_space_threshold_{kDefaultFreeSpaceThreshold};
  std::atomic<int> max_archive_count_low_space_{kDefaultLowSpaceArchiveCount};
  // Read by passes; released only after the worker has been joined.
  std::shared_ptr<AgentSettingsManager> settings_;
  // The only owner of the worker, made last; the worker holds a plain pointer to this packer.
  std::shared_ptr<IListener> worker_;
};

LogPacker::LogPacker(std::shared_ptr<AgentSettingsManager> settings, CompressLogFileFunc compress)
    : compress_(std::move(compress)), settings_(std::move(settings)) {
  QXLOG(qxlogger::TL::Info, "[LogPacker] Start log packer");
  ReadSettings();
  worker_ = MakeAsyncProcessor(
      [this](bool& done) {
        Process();
        done = true;
      },
      StopPolicy::Interrupt, kDefaultErrorBackoff, "qx-log-packer");
  waker_->Arm(worker_.get());
}

LogPacker::~LogPacker() {
  waker_->Disarm();
  QXLOG(qxlogger::TL::Info, "[LogPacker] Destroy log packer");
  stop_pending_ = true;
  // Joins the worker: a pass leaves before its next file, and a running zip is stopped.
  worker_.reset();
  settings_.reset();
}

void LogPacker::ReadSettings() {
  const std::shared_ptr<ConfigMgr> config = settings_->GetConfigMgr();
  const auto read = [&config](const char* key, const auto& store) {
    const Json value = config->GetValue(key, Json());
    if (value.is_number()) {
      store(value.int_value());
    }
  };
  // Sizes below 0 keep the default, as the file sink's setters do; counts are taken as they are (a
  // negative count limits nothing).
  const auto megabytes = [](int value, std::atomic<std::uint64_t>& target) {
    if (value >= 0) {
      target = static_cast<std::uint64_t>(value) * kBytesPerMegabyte;
    }
  };
  read("retention_count", [this](int value) { max_archive_count_ = value; });
  read("retention_total_size_max_mb", [&](int value) { megabytes(value, max_archive_total_size_); });
  read("retention_free_space_threshold_mb", [&](int value) { megabytes(value, max_free_space_threshold_); });
  read("retention_low_space_count", [this](int value) { max_archive_count_low_space_ = value; });
}

void LogPacker::Process() {
  QXLOG(qxlogger::TL::Info, "[LogPacker] Process");
  const std::filesystem::path folder = settings_->GetAppFolders()->GetLogsPath();
  // A zip of an earlier pass that a kill cut short left its private folder and a part of its archive; a
  // folder idle for longer than any zip run may last is no run of this or another agent command.
  RemoveLeftZipRuns(folder, ZipProgram{}.timeout + kZipRunGrace);
  // The listing is taken first: the pass itself adds and removes files in the folder.
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    if (stop_pending_) {
      QXLOG(qxlogger::TL::Info, "[LogPacker] Stop pending, exit");
      break;
    }
    if (entry.path().extension() != ".archive") {
      continue;
    }
    const std::string name = entry.path().filename().string();
    // Another user's file of the agent's name, in a logs folder open to others, a file of a mode the
    // agent never gives, a link, a FIFO, a folder or a file with a second name is never packed into a zip
    // of the agent's nor removed; the retention passes judge alike.
    if (MovedAsideLogForm().name(name) && qxlogger::IsOwnLogFile(entry.path())) {
      CompressArchive(entry.path());
    } else if (IsNewLoggedRefusal(entry.path())) {
      QXLOG(qxlogger::TL::Error, "[LogPacker] File {} was not moved aside by the agent's log; it is left",
            entry.path().string());
    }
  }
  if (!stop_pending_) {
    // Each line goes out as an argument: a file name may hold braces.
    ApplyRetention(folder, LoadThresholds(),
                   [](qxlogger::TL level, const std::string& line) { QXLOG(level, "{}", line); });
  }
  QXLOG(qxlogger::TL::Info, "[LogPacker] Exit process");
}

void LogPacker::CompressArchive(const std::filesystem::path& archive) {
  QXLOG(qxlogger::TL::Info, "[LogPacker] Compress file {}", archive.filename().string());
  const std::filesystem::path zip = archive.parent_path() / (archive.stem().string() + ".zip");
  if (std::filesystem::exists(zip)) {
    QXLOG(qxlogger::TL::Info, "[LogPacker] Compressed file {} already exists, try to remove", zip.string());
    const RemovalResult removal =
        RemoveOwnedEntry(zip.parent_path(), zip.filename().string(), ZippedLogForm());
    if (!removal.IsGone()) {
      // The archive stays for a later pass. A refusal was named by the removal itself, with its reason;
      // only a failure has an error to report here.
      if (removal.outcome == RemovalOutcome::kFailed) {
        QXLOG(qxlogger::TL::Info, "[LogPacker] Delete compressed file failed. {}", removal.error.value());
      }
      return;
    }
  }
  if (compress_(archive, zip, [this] { return stop_pending_.load(); })) {
    KeepArchiveDate(archive, zip);
    const RemovalResult removal =
        RemoveOwnedEntry(archive.parent_path(), archive.filename().string(), MovedAsideLogForm());
    if (removal.outcome != RemovalOutcome::kRemoved) {
      QXLOG(qxlogger::TL::Info, "[LogPacker] Delete file failed. {}", removal.error.value());
    }
  } else {
    QXLOG(qxlogger::TL::Info, "[LogPacker] Compress file failed.");
  }
}

qxlogger::LogArchiveThresholds LogPacker::LoadThresholds() const {
  return qxlogger::LogArchiveThresholds{static_cast<std::uint32_t>(max_archive_count_.load()),
                                        max_archive_total_size_.load(), max_free_space_threshold_.load(),
                                        static_cast<std::uint32_t>(max_archive_count_low_space_.load())};
}

void LogPacker::ApplyRetention(const std::filesystem::path& folder,
                               const qxlogger::LogArchiveThresholds& thresholds,
                               const qxlogger::LogArchiveLogFunction& log) {
  // Only the zips of the agent's own log: another program's ".zip" files in the folder stay.
  const qxlogger::LogArchiveKind kind{qxlogger::kZippedLogArchives.extension,
                                      qxlogger::kZippedLogArchives.count_word, kAgentLogName};
  qxlogger::ApplyLogArchiveRetention(folder, kind, thresholds, log);
}

}  // namespace

std::shared_ptr<ILogPacker> MakeLogPacker(std::shared_ptr<AgentSettingsManager> settings,
                                          CompressLogFileFunc compress) {
  if (!compress) {
    compress = [](const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop) {
      return CompressFile(file, archive, std::move(stop));
    };
  }
  return std::make_shared<LogPacker>(std::move(settings), std::move(compress));
}

std::function<void()> MakeLogPackerRolloverCallback(const std::shared_ptr<ILogPacker>& packer) {
  return [listener = packer->GetListener()] { listener->Notify(); };
}

}  // namespace qxagent
