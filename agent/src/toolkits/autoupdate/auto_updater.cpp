/*
 * Drives a self-update as a state machine whose state is stored across restarts. A version check
 * walks the rows of the state table and either installs a package already on disk, asks the caller
 * for a download or does nothing. A downloaded package, sent in a message or fetched by the
 * updater's own thread, takes one common path: state check, removal of the old installer,
 * extraction, verification, install. A direct download therefore succeeds only while the state is
 * one of the two pending-download states. One mutex guards the state and another the thread
 * handle; neither is held while an installer runs.
 */
#include "toolkits/autoupdate/auto_updater.h"

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/errors/invoke_safely.h"
#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "foundation/system/thread_name.h"
#include "package_versions/dotted_version.h"
#include "toolkits/autoupdate/agent_version.h"
#include "toolkits/autoupdate/installer_run.h"
#include "toolkits/autoupdate/update_download.h"
#include "toolkits/autoupdate/update_state.h"
#include "toolkits/autoupdate/update_state_table.h"

namespace auto_update {

namespace {

using qxlogger::TL;

constexpr const char* kMinDowngradeVersion = "5.140.538.1";

// Expects versions already cut to the compared parts. Equal versions pass both comparisons and end
// as UNKNOWN, the same answer as for a malformed one.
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
    // The helper is initialised before it is asked for the file name. The callback reads the stop
    // flag at each call and holds a bare `this`, so it may be used only while this object lives.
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

  // The download thread uses the members through `this`, so it has to end before they are
  // destroyed. The stop flag is not set here: without an earlier Stop, destruction waits until the
  // running download is through.
  ~AutoUpdaterImpl() override { JoinDownloadThread(); }

  UpdateState GetUpdateState() override {
    qxagent::MutexLock lock(mutex_);
    return state_;
  }

  UpdateType GetUpdateType() override {
    qxagent::MutexLock lock(mutex_);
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
    // The flag goes up before the join, so that the download can notice it and end early instead
    // of being waited for in full.
    stop_ = true;
    JoinDownloadThread();
  }

  void StartDirectUpdateDownload(const std::string& version, const std::string& link,
                                 int link_expiration_timeout_secs, std::function<void()> on_success,
                                 std::function<void()> on_failure) override {
    qxagent::UniqueLock lock(thread_mutex_);
    // Stop sets the flag before it takes thread_mutex_, so a thread made here is one that Stop joins.
    if (stop_) {
      QXLOG(TL::Info, "[AutoUpdate]: Update download not started: the self-updater is stopping.");
      return;
    }
    // A thread that has finished stays joinable until it is joined, so joinable alone does not
    // mean that a download is going on; download_running_ tells the two apart. The old handle must
    // be joined before it is dropped, because destroying a joinable std::thread ends the process.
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
      // Released before the callback: one that asks for another download would otherwise lock
      // thread_mutex_ a second time on the same thread.
      lock.Unlock();
      RunCallback(on_failure);
      return;
    }
    QXLOG(TL::Info, "[AutoUpdate]: Starting download version:{}", version);
    const std::filesystem::path folder = settings_->GetAppFolders()->GetTempPath("updates");
    const std::error_code error = qxagent::CreateFoldersForWriting(folder);
    if (error) {
      QXLOG(TL::Info, "[AutoUpdate]: Download new version failed. Unable to create directory '{}':{}",
            folder.string(), error.message());
      lock.Unlock();
      if (on_failure) {
        on_failure();
      }
      return;
    }
    // Set before the thread exists. Were it set by the thread itself, a second call could still
    // read false and then block in join for the whole download.
    download_running_ = true;
    // The texts and the folder are captured by value, since the caller's references may be gone
    // long before the download ends.
    download_thread_ = std::make_unique<std::thread>(
        [this, folder, link, version, link_expiration_timeout_secs, on_success = std::move(on_success),
         on_failure = std::move(on_failure)] {
          qxagent::SetCurrentThreadName("qx-update-dl");
          const bool ok = qxagent::InvokeSafely(false, [&] {
            return TryDownloadInstaller(folder, link, version, link_expiration_timeout_secs);
          });
          // Once Stop was called neither callback runs, whatever the download came to.
          if (!stop_) {
            RunCallback(ok ? on_success : on_failure);
          }
          // Cleared last, after the callback: a download asked for from inside the callback is
          // then turned away as already in progress, where otherwise the thread would try to join
          // itself.
          download_running_ = false;
        });
  }

 private:
  std::time_t Now() const { return qxagent::ToTimeT(options_.clock()); }

  bool IsSupported() const { return !installer_path_.empty(); }

  void LoadState() {
    qxagent::MutexLock lock(mutex_);
    store_.Load();
    state_ = store_.LoadUpdateState();
    last_change_ = store_.LoadLastUpdateTime();
    std::tm local{};
    char text[32] = {};
    // localtime_r gives null for a time it cannot convert; the text then stays empty and only the
    // log line lacks its date.
    if (localtime_r(&last_change_, &local) != nullptr) {
      std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
    }
    QXLOG(TL::Info, "[AutoUpdate]: loaded previous update state: {}, date(local): {}",
          GetUpdateStateName(state_), text);
    // CURRENT records a comparison made by an earlier run, which has to be made again. The reset
    // is in memory only: the stored state and last_change_ keep what was loaded.
    if (state_ == UpdateState::CURRENT) {
      state_ = UpdateState::NONE;
    }
  }

  // The transition check only logs; the next state is taken either way. State, time and stored
  // copy change together under the lock, so after a restart the waits go on from the stored time.
  void ChangeStateLocked(UpdateState next) QX_REQUIRES(mutex_) {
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
    qxagent::MutexLock lock(mutex_);
    ChangeStateLocked(next);
  }

  // Counts from the last state change, so each ChangeStateLocked, even to the same state, starts
  // the wait anew.
  bool IsTimeElapsedLocked(long seconds) const QX_REQUIRES(mutex_) {
    return IsTimeElapsed(last_change_, seconds, Now());
  }

  // Compares the versions first, then looks at the disk, then applies the state table. Only
  // Outcome::Download answers true: a package already on disk is installed from here, and the
  // caller gets false because nothing is left to fetch.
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
    // A malformed version ends the decision with the state unchanged.
    if (!qxagent::IsValidGenericVersion(target) || !qxagent::IsValidGenericVersion(kMinDowngradeVersion) ||
        !qxagent::IsValidGenericVersion(current)) {
      QXLOG(TL::Info, "[AutoUpdate]: Invalid version format. latest: {}, min downgrade: {}, product: {}",
            target, kMinDowngradeVersion, current);
      return false;
    }
    // Both sides are cut to the same number of parts, so a difference further back does not count
    // as a new version.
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
      // Both values are copied under one lock, so they describe the same moment.
      qxagent::MutexLock lock(mutex_);
      state = state_;
      retry_elapsed = IsTimeElapsedLocked(kRetryWaitSeconds);
    }
    bool downloaded = false;
    // In the other states the package commands are spared and `downloaded` stays false, so a
    // kDownloaded row cannot hold for them.
    if (state == UpdateState::NONE || state == UpdateState::CURRENT ||
        (state == UpdateState::UPDATE_FAILED && retry_elapsed)) {
      downloaded = IsUpdateAlreadyDownloaded(cut_target);
    }

    Outcome outcome;
    {
      qxagent::MutexLock lock(mutex_);
      outcome = DecideByState(state, downloaded);
      if (outcome == Outcome::Install) {
        // Set before RunUpdate, which reads type_ and passes it to the installer.
        type_ = TypeOf(cut_current, cut_target);
      }
    }
    // RunUpdate locks mutex_ itself, so it has to wait until the block above has released it.
    if (outcome == Outcome::Install) {
      RunUpdate();
    }
    return outcome == Outcome::Download;
  }

  // `state` is the state the decision was taken for: its rows of the state table are walked in order.
  Outcome DecideByState(UpdateState state, bool downloaded) QX_REQUIRES(mutex_) {
    // Row order matters: a matching row may log, change the state or count an attempt and let the
    // walk go on, and the first one with an ending step decides. Rows are matched against the
    // argument, not state_, so a state change made by one row does not switch the walk to the rows
    // of the new state.
    for (const UpdateStateRow& row : UpdateStateTable()) {
      if (row.state != state || !HoldsLocked(row.condition, downloaded)) {
        continue;
      }
      // Logged before the row takes effect, so an attempt number in its text is the count without
      // this row's own increment.
      LogRow(row);
      if (row.next) {
        // This also moves last_change_ to now, so a wait condition in a later row of the same walk
        // is measured from this moment.
        ChangeStateLocked(*row.next);
      }
      if (row.step == UpdateStep::kCountAttempt) {
        // Conditions are evaluated row by row, so a kAttemptLeft row further down already sees the
        // raised count.
        ++attempts_;
      }
      if (EndsDecision(row.step)) {
        return row.step == UpdateStep::kInstall    ? Outcome::Install
               : row.step == UpdateStep::kDownload ? Outcome::Download
                                                   : Outcome::Nothing;
      }
    }
    // Reached when no matching row ended the decision. NONE is set in memory only; the stored
    // state and the time of the last change stay as they are.
    QXLOG(TL::Warning, "[AutoUpdate]: invalid current state - {}!", GetUpdateStateName(state));
    state_ = UpdateState::NONE;
    return Outcome::Nothing;
  }

  bool HoldsLocked(UpdateCondition condition, bool downloaded) const QX_REQUIRES(mutex_) {
    switch (condition) {
      case UpdateCondition::kAlways:
        return true;
      case UpdateCondition::kDownloaded:
        return downloaded;
      case UpdateCondition::kPendingWaitRunning:
        return !IsTimeElapsedLocked(kPendingWaitSeconds);
      case UpdateCondition::kRetryWaitRunning:
        return !IsTimeElapsedLocked(kRetryWaitSeconds);
      case UpdateCondition::kAttemptLeft:
        // The bound is inclusive: if the limit were 3, the condition would hold for counts 0 to 3
        // and fail from 4 on.
        return attempts_ <= kInitialAttempts;
    }
    return false;
  }

  // row.number names the value that fills the placeholder in row.text, so the two have to agree in
  // the table. A row without text takes effect silently.
  void LogRow(const UpdateStateRow& row) const QX_REQUIRES(mutex_) {
    if (row.text == nullptr) {
      return;
    }
    switch (row.number) {
      case LoggedNumber::kNone:
        QXLOG(row.level, row.text);
        return;
      case LoggedNumber::kPendingWait:
        QXLOG(row.level, row.text, kPendingWaitSeconds);
        return;
      case LoggedNumber::kRetryWait:
        QXLOG(row.level, row.text, kRetryWaitSeconds);
        return;
      case LoggedNumber::kAttempt:
        QXLOG(row.level, row.text, attempts_);
        return;
    }
  }

  // The caller passes the version already cut to the compared parts and must not hold mutex_,
  // because package commands run in here.
  bool IsUpdateAlreadyDownloaded(const std::string& version) {
    return IsInstallerOnDisk(*helper_, installer_path_, version);
  }

  // Both ways to an install, from disk and after a download, end here. UPDATE_PENDING is stored
  // before the installer starts, so if the process ends during the install, the next start loads
  // that state. The lock is free while the installer runs, so the state can still be queried.
  bool RunUpdate() {
    UpdateType type;
    {
      qxagent::MutexLock lock(mutex_);
      ChangeStateLocked(UpdateState::UPDATE_PENDING);
      type = type_;
    }
    const bool initiated = RunInstaller(*helper_, settings_, installer_path_, type);
    ChangeState(initiated ? UpdateState::UPDATE_INITIATED : UpdateState::UPDATE_FAILED);
    return initiated;
  }

  // The failed state for the state held now.
  void ChangeToFailedState() {
    qxagent::MutexLock lock(mutex_);
    // The choice and the change happen under one lock, so no other thread can move the state in
    // between. Any state but the initial pending one leads to DOWNLOAD_FAILED.
    ChangeStateLocked(state_ == UpdateState::DOWNLOAD_PENDING_INITIAL ? UpdateState::DOWNLOAD_FAILED_INITIAL
                                                                      : UpdateState::DOWNLOAD_FAILED);
  }

  // Deletes an installer left at the installer path by an earlier download; false, in the failed state,
  // when it stays.
  bool RemovePreviousInstaller() {
    // A missing file counts as removed. The old package has to go before the new one is extracted,
    // or a failed extraction could leave it at the path where the new one is expected.
    if (helper_->FileExists(installer_path_) && !helper_->DeleteFile(installer_path_)) {
      QXLOG(TL::Warning, "[AutoUpdate]: On_NewVersionDownloaded: cannot delete previous installer file.");
      ChangeToFailedState();
      return false;
    }
    return true;
  }

  // The console and state refusals leave the state as it is; after them, each step that reports
  // failure moves to the failed state, and the steps that follow do not run.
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
      qxagent::MutexLock lock(mutex_);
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
    // An older version gives DOWNGRADE, an equal or malformed one UNKNOWN; RunUpdate hands the
    // result to the installer.
    const UpdateType type =
        TypeOf(TruncateVersion(GetAgentVersion(settings_->GetConfigMgr()), kComparedParts),
               TruncateVersion(version, kComparedParts));
    {
      qxagent::MutexLock lock(mutex_);
      type_ = type;
    }
    // An empty writer is treated as a failed extraction, because calling an empty std::function
    // would throw.
    if (!extract || !extract(response, installer_path_)) {
      QXLOG(TL::Warning, "[AutoUpdate]: Failed to extract the update from download response");
      ChangeToFailedState();
      return false;
    }
    QXLOG(TL::Info, "[AutoUpdate]: verifying binary");
    // Verification stands between writing the package and running it; from here RunUpdate sets the
    // state.
    if (helper_->VerifyInstaller(installer_path_)) {
      return RunUpdate();
    }
    QXLOG(TL::Warning, "[AutoUpdate]: Failed to verify the update from download response");
    ChangeToFailedState();
    // A rejected package is removed so that a later look at the disk does not find it. The failed
    // state is set first and holds even when the deletion fails.
    if (!helper_->DeleteFile(installer_path_)) {
      QXLOG(TL::Info, "[AutoUpdate]: Unable to delete illegitimate file from disk");
    }
    return false;
  }

  // Runs on the download thread. False covers a stop, a failed fetch and every refusal by
  // NewVersionDownloaded, and makes the thread call on_failure unless it is stopping.
  bool TryDownloadInstaller(const std::filesystem::path& folder, const std::string& link,
                            const std::string& version, int link_expiration_timeout_secs) {
    const download_tool::DownloadFileToolOptions options =
        DirectDownloadOptions(settings_, link_expiration_timeout_secs);
    if (stop_) {
      return false;
    }
    const auto tool = FetchInstaller(folder, link, version, options, options_.curl_program,
                                     [this] { return stop_.load(); });
    if (!tool) {
      return false;
    }
    // Stands in for a server message with the one field NewVersionDownloaded reads itself, so that
    // a direct download goes through the same checks as a pushed one.
    const qxagent::Json response(qxagent::Json::object{{"agent_version", version}});
    // Borrows the tool by reference, so the tool has to live until NewVersionDownloaded has
    // returned.
    auto move_into_place = [&tool](const qxagent::Json&, const std::filesystem::path& target) {
      return MoveDownloadedFile(*tool, target);
    };
    return NewVersionDownloaded(response, move_into_place);
  }

  static void RunCallback(const std::function<void()>& callback) {
    if (!callback) {
      return;
    }
    // An exception that leaves a thread's function ends the process, so a failing callback is
    // logged here instead.
    try {
      callback();
    } catch (const std::exception& error) {
      QXLOG(TL::Error, "[AutoUpdate]: download callback failed: {}", error.what());
    }
  }

  // Joins outside thread_mutex_, since a callback of the thread may start another download.
  void JoinDownloadThread() {
    // The handle is moved out under the lock, so of two callers only one gets the thread to join;
    // the other finds null and returns at once.
    std::unique_ptr<std::thread> thread;
    {
      qxagent::MutexLock lock(thread_mutex_);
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

  // Goes from false to true once and is never cleared, so a stopped updater cannot be started
  // again.
  std::atomic<bool> stop_{false};
  // True from the start of a download thread until its callback has returned.
  std::atomic<bool> download_running_{false};

  // Never held over a package command, the download or a callback.
  qxagent::Mutex mutex_;
  UpdateState state_ QX_GUARDED_BY(mutex_) = UpdateState::NONE;
  UpdateType type_ QX_GUARDED_BY(mutex_) = UpdateType::UNKNOWN;
  // The moment both waits are measured from, as loaded from the store or set by the last change.
  std::time_t last_change_ QX_GUARDED_BY(mutex_) = 0;
  // Kept in memory only, so a restart counts from 0 again.
  int attempts_ QX_GUARDED_BY(mutex_) = 0;
  UpdateStateStore store_ QX_GUARDED_BY(mutex_);

  // Guards only the thread handle. It is never held together with mutex_, so the two need no
  // locking order.
  qxagent::Mutex thread_mutex_;
  std::unique_ptr<std::thread> download_thread_ QX_GUARDED_BY(thread_mutex_);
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
