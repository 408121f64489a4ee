#include "toolkits/autoupdate/auto_updater.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/errors/invoke_safely.h"
#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "foundation/system/thread_name.h"
#include "foundation/text/base64.h"
#include "package_versions/dotted_version.h"
#include "toolkits/autoupdate/agent_version.h"
#include "toolkits/autoupdate/update_state.h"
#include "transport/proxy_environment.h"

namespace auto_update {

namespace {

using qxlogger::TL;

constexpr const char* kMinDowngradeVersion = "5.140.538.1";
constexpr std::size_t kComparedParts = 3;
constexpr long kPendingWaitSeconds = 300;
constexpr int kInitialAttempts = 3;
constexpr long kRetryWaitSeconds = 7200;

enum class Outcome { Nothing, Download, Install };

UpdateType TypeOf(const std::string& cut_current, const std::string& cut_target) {
  if (!qxagent::IsValidGenericVersion(cut_current) || !qxagent::IsValidGenericVersion(cut_target)) {
    return UpdateType::UNKNOWN;
  }
  if (qxagent::IsGenericVersionLess(cut_current, cut_target)) {
    return UpdateType::UPGRADE;
  }
  if (qxagent::IsGenericVersionLess(cut_target, cut_current)) {
    return UpdateType::DOWNGRADE;
  }
  return UpdateType::UNKNOWN;
}

class AutoUpdaterImpl : public IAutoUpdater {
 public:
  AutoUpdaterImpl(qxagent::IStorage::Ptr storage, bool console_mode, IInstallerHelper::Ptr helper,
                  qxagent::AgentSettingsManager::Ptr settings, AutoUpdaterOptions options)
      : settings_(std::move(settings)),
        console_mode_(console_mode),
        helper_(std::move(helper)),
        options_(std::move(options)),
        store_(std::move(storage)) {
    if (!helper_) {
      throw std::invalid_argument("installer_helper != nullptr");
    }
    helper_->Initialize([this] { return stop_.load(); }, settings_->GetOrgIdHolder()->GetId());
    LoadState();
    const std::string installer = helper_->GetInstallerFilename();
    if (installer.empty()) {
      // Without a file name the installer path would be the autoupdate folder itself.
      const std::string type = helper_->GetInstallType();
      QXLOG(TL::Warning, "[AutoUpdate]: Self-update is not supported for package type {}",
            type.empty() ? "Unsupported" : type);
    } else {
      // Absolute, so that no package command can read the path as one of its options.
      installer_path_ =
          std::filesystem::absolute(settings_->GetAppFolders()->GetAutoupdatePath() / installer);
    }
  }

  ~AutoUpdaterImpl() override { JoinDownloadThread(); }

  UpdateState GetUpdateState() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  UpdateType GetUpdateType() override {
    std::lock_guard lock(mutex_);
    return type_;
  }

  bool IsDownloadUpdateRequired(const std::string& version) override {
    return qxagent::InvokeSafely(false, [&] { return DecideDownload(version); });
  }

  bool On_NewVersionDownloaded(
      const qxagent::Json& response,
      std::function<bool(const qxagent::Json&, const std::filesystem::path&)> extract) override {
    return qxagent::InvokeSafely(false, [&] { return NewVersionDownloaded(response, extract); });
  }

  void Stop() override {
    stop_ = true;
    JoinDownloadThread();
  }

  void StartDirectUpdateDownload(const std::string& version, const std::string& link,
                                 int link_expiration_timeout_secs, std::function<void()> on_success,
                                 std::function<void()> on_failure) override {
    std::unique_lock lock(thread_mutex_);
    // Stop sets the flag before it takes thread_mutex_, so a thread made here is one that Stop joins.
    if (stop_) {
      QXLOG(TL::Info, "[AutoUpdate]: Update download not started: the self-updater is stopping.");
      return;
    }
    if (download_thread_ && download_thread_->joinable()) {
      if (download_running_) {
        QXLOG(TL::Info, "[AutoUpdate]: Update download already in progress.");
        return;
      }
      // The thread has ended (its callbacks too), so joining it here never waits for a download.
      download_thread_->join();
      download_thread_.reset();
    }
    if (!IsSupported()) {
      lock.unlock();
      RunCallback(on_failure);
      return;
    }
    QXLOG(TL::Info, "[AutoUpdate]: Starting download version:{}", version);
    const std::filesystem::path folder = settings_->GetAppFolders()->GetTempPath("updates");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      QXLOG(TL::Info, "[AutoUpdate]: Download new version failed. Unable to create directory '{}':{}",
            folder.string(), error.message());
      lock.unlock();
      if (on_failure) {
        on_failure();
      }
      return;
    }
    download_running_ = true;
    download_thread_ = std::make_unique<std::thread>(
        [this, folder, link, version, link_expiration_timeout_secs, on_success = std::move(on_success),
         on_failure = std::move(on_failure)] {
          qxagent::SetCurrentThreadName("qx-update-dl");
          const bool ok = qxagent::InvokeSafely(false, [&] {
            return TryDownloadInstaller(folder, link, version, link_expiration_timeout_secs);
          });
          if (!stop_) {
            RunCallback(ok ? on_success : on_failure);
          }
          download_running_ = false;
        });
  }

 private:
  std::time_t Now() const { return options_.clock ? options_.clock() : std::time(nullptr); }

  bool IsSupported() const { return !installer_path_.empty(); }

  void LoadState() {
    std::lock_guard lock(mutex_);
    store_.Load();
    state_ = store_.LoadUpdateState();
    last_change_ = store_.LoadLastUpdateTime();
    std::tm local{};
    char text[32] = {};
    if (localtime_r(&last_change_, &local) != nullptr) {
      std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
    }
    QXLOG(TL::Info, "[AutoUpdate]: loaded previous update state: {}, date(local): {}",
          GetUpdateStateName(state_), text);
    if (state_ == UpdateState::CURRENT) {
      state_ = UpdateState::NONE;
    }
  }

  // Requires mutex_.
  void ChangeStateLocked(UpdateState next) {
    if (!IsValidTransition(state_, next)) {
      QXLOG(TL::Warning, "[AutoUpdate]: Invalid state transition from {} to {}", GetUpdateStateName(state_),
            GetUpdateStateName(next));
    }
    QXLOG(TL::Info, "[AutoUpdate]: changing state from {} to {}", GetUpdateStateName(state_),
          GetUpdateStateName(next));
    state_ = next;
    last_change_ = Now();
    store_.SaveUpdateState(next, last_change_);
  }

  void ChangeState(UpdateState next) {
    std::lock_guard lock(mutex_);
    ChangeStateLocked(next);
  }

  // Requires mutex_.
  bool IsTimeElapsedLocked(long seconds) const { return IsTimeElapsed(last_change_, seconds, Now()); }

  bool DecideDownload(const std::string& target) {
    if (console_mode_) {
      QXLOG(
          TL::Warning,
          "[AutoUpdate]: Newer version is available. Upgrade is NOT supported in console mode. Please close this console, make sure the service is started and wait for upgrade completion.");
      return false;
    }
    // Said once, when the self-updater was made.
    if (!IsSupported()) {
      return false;
    }
    const std::string current = GetAgentVersion(settings_->GetConfigMgr());
    if (!qxagent::IsValidGenericVersion(target) || !qxagent::IsValidGenericVersion(kMinDowngradeVersion) ||
        !qxagent::IsValidGenericVersion(current)) {
      QXLOG(TL::Info, "[AutoUpdate]: Invalid version format. latest: {}, min downgrade: {}, product: {}",
            target, kMinDowngradeVersion, current);
      return false;
    }
    const std::string cut_target = TruncateVersion(target, kComparedParts);
    const std::string cut_current = TruncateVersion(current, kComparedParts);
    if (!qxagent::IsGenericVersionLess(cut_current, cut_target)) {
      QXLOG(TL::Info, "[AutoUpdate]: Current version is the target version already, no update is needed");
      ChangeState(UpdateState::CURRENT);
      return false;
    }
    QXLOG(TL::Info, "[AutoUpdate]: New target version is available: {} (current is {})", target, current);

    // The file on disk is looked at without the lock: it takes package commands.
    UpdateState state;
    bool retry_elapsed;
    {
      std::lock_guard lock(mutex_);
      state = state_;
      retry_elapsed = IsTimeElapsedLocked(kRetryWaitSeconds);
    }
    bool downloaded = false;
    if (state == UpdateState::NONE || state == UpdateState::CURRENT ||
        (state == UpdateState::UPDATE_FAILED && retry_elapsed)) {
      downloaded = IsUpdateAlreadyDownloaded(cut_target);
    }

    Outcome outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = DecideByState(state, downloaded);
      if (outcome == Outcome::Install) {
        type_ = TypeOf(cut_current, cut_target);
      }
    }
    if (outcome == Outcome::Install) {
      RunUpdate();
    }
    return outcome == Outcome::Download;
  }

  // Requires mutex_. `state` is the state the decision was taken for.
  Outcome DecideByState(UpdateState state, bool downloaded) {
    using S = UpdateState;
    switch (state) {
      case S::NONE:
      case S::CURRENT:
        if (downloaded) {
          QXLOG(TL::Warning,
                "[AutoUpdate]: This version has been downloaded previously, will try to update to it.");
          return Outcome::Install;
        }
        QXLOG(TL::Warning, "[AutoUpdate]: This version needs to be downloaded first.");
        ChangeStateLocked(state == S::NONE ? S::DOWNLOAD_PENDING_INITIAL : S::DOWNLOAD_PENDING);
        return Outcome::Download;
      case S::DOWNLOAD_PENDING_INITIAL:
        if (!IsTimeElapsedLocked(kPendingWaitSeconds)) {
          return Outcome::Nothing;
        }
        QXLOG(TL::Warning, "[AutoUpdate]: Initial download has not arrived within {} seconds.",
              kPendingWaitSeconds);
        if (++attempts_ <= kInitialAttempts) {
          QXLOG(TL::Warning, "[AutoUpdate]: Trying initial download again - attempt {}", attempts_);
          ChangeStateLocked(S::DOWNLOAD_PENDING_INITIAL);
          return Outcome::Download;
        }
        QXLOG(
            TL::Warning,
            "[AutoUpdate]: No more initial download attempts left, giving up and proceeding to start the agent");
        ChangeStateLocked(S::DOWNLOAD_FAILED);
        return Outcome::Nothing;
      case S::DOWNLOAD_PENDING:
        if (!IsTimeElapsedLocked(kPendingWaitSeconds)) {
          return Outcome::Nothing;
        }
        QXLOG(TL::Warning,
              "[AutoUpdate]: Download has not arrived within {} sec. Will try to re-download in a few hours.",
              kPendingWaitSeconds);
        ChangeStateLocked(S::DOWNLOAD_FAILED);
        return Outcome::Nothing;
      case S::DOWNLOAD_FAILED:
      case S::DOWNLOAD_FAILED_INITIAL:
        QXLOG(TL::Info, "[AutoUpdate]: Previous download attempt failed.");
        if (!IsTimeElapsedLocked(kRetryWaitSeconds)) {
          return Outcome::Nothing;
        }
        QXLOG(TL::Warning, "[AutoUpdate]: Will try to re-download now.");
        ChangeStateLocked(state == S::DOWNLOAD_FAILED ? S::DOWNLOAD_PENDING : S::DOWNLOAD_PENDING_INITIAL);
        return Outcome::Download;
      case S::UPDATE_PENDING:
        QXLOG(
            TL::Warning,
            "[AutoUpdate]: Previous update attempt failed to be initiated. Will delay further update attempts for the next few hours.");
        ChangeStateLocked(S::UPDATE_FAILED);
        return Outcome::Nothing;
      case S::UPDATE_FAILED:
        QXLOG(
            TL::Info,
            "[AutoUpdate]: Previous update attempt failed. Will retry only if more than a few hours passed ({} sec).",
            kRetryWaitSeconds);
        if (!IsTimeElapsedLocked(kRetryWaitSeconds)) {
          return Outcome::Nothing;
        }
        if (downloaded) {
          QXLOG(TL::Warning,
                "[AutoUpdate]: Will try to re-run the update now, because a few hours already passed.");
          return Outcome::Install;
        }
        QXLOG(
            TL::Warning,
            "[AutoUpdate]: Even more recent version became available since last update attempt. Will download it first.");
        ChangeStateLocked(S::DOWNLOAD_PENDING);
        return Outcome::Download;
      case S::UPDATE_INITIATED:
        QXLOG(
            TL::Warning,
            "[AutoUpdate]: Previously initiated update attempt never completed. Will delay further update attempts for the next few hours.");
        ChangeStateLocked(S::UPDATE_FAILED);
        return Outcome::Nothing;
    }
    QXLOG(TL::Warning, "[AutoUpdate]: invalid current state - {}!", GetUpdateStateName(state));
    state_ = S::NONE;
    return Outcome::Nothing;
  }

  bool IsUpdateAlreadyDownloaded(const std::string& version) {
    try {
      if (!helper_->FileExists(installer_path_)) {
        return false;
      }
      const std::string on_disk = helper_->GetVersion(installer_path_);
      const std::string cut_target = TruncateVersion(version, kComparedParts);
      const std::string cut_on_disk = TruncateVersion(on_disk, kComparedParts);
      QXLOG(TL::Info, "[AutoUpdate]: Target version: {}, version on disk: {}", cut_target, cut_on_disk);
      if (cut_target != cut_on_disk) {
        return false;
      }
      QXLOG(TL::Info, "[AutoUpdate]: verifying binary");
      if (helper_->VerifyInstaller(installer_path_)) {
        return true;
      }
      QXLOG(TL::Warning, "[AutoUpdate]: Failed to verify the update");
      if (!helper_->DeleteFile(installer_path_)) {
        QXLOG(TL::Info, "[AutoUpdate]: Unable to delete illegitimate file from disk");
      }
      return false;
    } catch (const std::exception& error) {
      QXLOG(TL::Warning, "[AutoUpdate]: IsUpdateAlreadyDownloaded failed: {}", error.what());
      return false;
    }
  }

  bool RunUpdate() {
    UpdateType type;
    {
      std::lock_guard lock(mutex_);
      ChangeStateLocked(UpdateState::UPDATE_PENDING);
      type = type_;
    }
    QXLOG(TL::Warning, "[AutoUpdate]: Running the update now.");
    if (type == UpdateType::UNKNOWN) {
      QXLOG(TL::Info, "[AutoUpdate]: Warning, wrong update type {}", GetUpdateTypeName(type));
    }
    if (helper_->UpdateOfMyself(settings_, installer_path_, type == UpdateType::DOWNGRADE)) {
      QXLOG(TL::Warning, "[AutoUpdate]: Update initiated successfully.");
      ChangeState(UpdateState::UPDATE_INITIATED);
      return true;
    }
    QXLOG(TL::Warning, "[AutoUpdate]: Update failed. Will try again in a few hours.");
    ChangeState(UpdateState::UPDATE_FAILED);
    return false;
  }

  // The failed state for the state held now.
  void ChangeToFailedState() {
    std::lock_guard lock(mutex_);
    ChangeStateLocked(state_ == UpdateState::DOWNLOAD_PENDING_INITIAL ? UpdateState::DOWNLOAD_FAILED_INITIAL
                                                                      : UpdateState::DOWNLOAD_FAILED);
  }

  // Deletes an installer left at the installer path by an earlier download; false, in the failed state,
  // when it stays.
  bool RemovePreviousInstaller() {
    if (helper_->FileExists(installer_path_) && !helper_->DeleteFile(installer_path_)) {
      QXLOG(TL::Warning, "[AutoUpdate]: On_NewVersionDownloaded: cannot delete previous installer file.");
      ChangeToFailedState();
      return false;
    }
    return true;
  }

  bool NewVersionDownloaded(
      const qxagent::Json& response,
      const std::function<bool(const qxagent::Json&, const std::filesystem::path&)>& extract) {
    // A package installs as root: only the download this updater asked for is taken, never one pushed
    // to it in another state or to a console, which upgrades nothing.
    if (console_mode_) {
      QXLOG(
          TL::Warning,
          "[AutoUpdate]: New version downloaded. Upgrade is NOT supported in console mode; the download is dropped.");
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (state_ != UpdateState::DOWNLOAD_PENDING_INITIAL && state_ != UpdateState::DOWNLOAD_PENDING) {
        QXLOG(TL::Warning, "[AutoUpdate]: New version downloaded. Warning, wrong state {}",
              GetUpdateStateName(state_));
        QXLOG(TL::Warning, "[AutoUpdate]: No download was asked for in this state; the download is dropped.");
        return false;
      }
    }
    if (!IsSupported()) {
      ChangeToFailedState();
      return false;
    }
    if (!RemovePreviousInstaller()) {
      return false;
    }
    const std::string version = response["agent_version"].string_value();
    QXLOG(TL::Info, "[AutoUpdate]: Downloaded version {} of binary", version);
    const UpdateType type =
        TypeOf(TruncateVersion(GetAgentVersion(settings_->GetConfigMgr()), kComparedParts),
               TruncateVersion(version, kComparedParts));
    {
      std::lock_guard lock(mutex_);
      type_ = type;
    }
    if (!extract || !extract(response, installer_path_)) {
      QXLOG(TL::Warning, "[AutoUpdate]: Failed to extract the update from download response");
      ChangeToFailedState();
      return false;
    }
    QXLOG(TL::Info, "[AutoUpdate]: verifying binary");
    if (helper_->VerifyInstaller(installer_path_)) {
      return RunUpdate();
    }
    QXLOG(TL::Warning, "[AutoUpdate]: Failed to verify the update from download response");
    ChangeToFailedState();
    if (!helper_->DeleteFile(installer_path_)) {
      QXLOG(TL::Info, "[AutoUpdate]: Unable to delete illegitimate file from disk");
    }
    return false;
  }

  bool TryDownloadInstaller(const std::filesystem::path& folder, const std::string& link,
                            const std::string& version, int link_expiration_timeout_secs) {
    download_tool::DownloadFileToolOptions options;
    options.retries = 5;
    options.retry_delay = std::chrono::seconds(30);
    options.connect_timeout = std::chrono::seconds(15);
    options.retry_max_time = std::chrono::seconds(link_expiration_timeout_secs);
    options.max_time = std::chrono::seconds(link_expiration_timeout_secs / options.retries);
    std::unordered_map<std::string, std::string> environment;
    qxagent::proxy::FillProxyEnvironment(settings_, environment);
    auto pick = [&environment](const char* upper, const char* lower) {
      const std::string& first = environment[upper];
      return first.empty() ? environment[lower] : first;
    };
    options.http_proxy = pick("HTTP_PROXY", "http_proxy");
    options.https_proxy = pick("HTTPS_PROXY", "https_proxy");

    if (stop_) {
      return false;
    }
    const auto tool = download_tool::MakeDownloadFileTool(folder, options, options_.curl_program);
    if (!tool->StartDownload(link)) {
      QXLOG(TL::Info, "[AutoUpdate]: Failed to start download version:{} from {}", version, link);
      return false;
    }
    if (!tool->WaitForComplete([this] { return stop_.load(); })) {
      QXLOG(TL::Info, "[AutoUpdate]: Failed to download version:{} from {}", version, link);
      return false;
    }
    const qxagent::Json response(qxagent::Json::object{{"agent_version", version}});
    auto move_into_place = [&tool](const qxagent::Json&, const std::filesystem::path& target) {
      std::filesystem::create_directories(target.parent_path());
      const std::filesystem::path source = tool->GetResultPath();
      // The package is run as root from there: never into a folder another user's link leads elsewhere.
      if (const std::string why = qxagent::FolderWriteRefusal(target.parent_path()); !why.empty()) {
        QXLOG(TL::Error, "[AutoUpdate]: Not moving downloaded file {} into folder {}: {}", source.string(),
              target.parent_path().string(), why);
        return false;
      }
      std::error_code error;
      std::filesystem::rename(source, target, error);
      if (error) {
        QXLOG(TL::Info, "[AutoUpdate]: Failed to move downloaded file {} to {}. {}", source.string(),
              target.string(), error.message());
        return false;
      }
      return true;
    };
    return NewVersionDownloaded(response, move_into_place);
  }

  static void RunCallback(const std::function<void()>& callback) {
    if (!callback) {
      return;
    }
    try {
      callback();
    } catch (const std::exception& error) {
      QXLOG(TL::Error, "[AutoUpdate]: download callback failed: {}", error.what());
    }
  }

  // Joins outside thread_mutex_, since a callback of the thread may start another download.
  void JoinDownloadThread() {
    std::unique_ptr<std::thread> thread;
    {
      std::lock_guard lock(thread_mutex_);
      thread = std::move(download_thread_);
    }
    if (thread && thread->joinable()) {
      thread->join();
    }
  }

  // Constant after construction.
  const qxagent::AgentSettingsManager::Ptr settings_;
  const bool console_mode_;
  const IInstallerHelper::Ptr helper_;
  const AutoUpdaterOptions options_;
  // Empty when the helper names no installer file: self-update is then not supported.
  std::filesystem::path installer_path_;

  std::atomic<bool> stop_{false};
  // True from the start of a download thread until its callback has returned.
  std::atomic<bool> download_running_{false};

  // Guarded by mutex_; never held over a package command, the download or a callback.
  std::mutex mutex_;
  UpdateState state_ = UpdateState::NONE;
  UpdateType type_ = UpdateType::UNKNOWN;
  std::time_t last_change_ = 0;
  int attempts_ = 0;
  UpdateStateStore store_;

  // Guarded by thread_mutex_.
  std::mutex thread_mutex_;
  std::unique_ptr<std::thread> download_thread_;
};

}  // namespace

std::shared_ptr<IAutoUpdater> MakeAutoUpdater(qxagent::IStorage::Ptr update_state, bool console_mode,
                                              IInstallerHelper::Ptr helper,
                                              qxagent::AgentSettingsManager::Ptr settings,
                                              AutoUpdaterOptions options) {
  return std::make_shared<AutoUpdaterImpl>(std::move(update_state), console_mode, std::move(helper),
                                           std::move(settings), std::move(options));
}

}  // namespace auto_update

bool DownloadBinary(const qxagent::Json& response, const std::filesystem::path& target) {
  QXLOG(qxlogger::TL::Info, "[AutoUpdate]: DownloadBinary: extracting binary");
  const std::string& text = response["agent_binary"].string_value();
  if (text.size() < 1000000) {
    QXLOG(qxlogger::TL::Error, "[AutoUpdate]: Downloaded binary size is {}, malformed response from server",
          text.size());
    return false;
  }
  std::filesystem::create_directories(target.parent_path());
  const std::vector<unsigned char> bytes = qxagent::Base64Decode(text);
  QXLOG(qxlogger::TL::Info, "[AutoUpdate]: Downloaded binary size is {} bytes", bytes.size());
  qxagent::WriteFileAtomically(bytes, target);
  return true;
}
