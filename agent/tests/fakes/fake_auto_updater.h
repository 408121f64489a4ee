// FakeAutoUpdater: a self-updater that answers whether an upgrade is required as told, records what it was
// asked, and ends a direct download the way a test chooses: success or failure at once on the caller's
// thread, or never, leaving the callbacks for the test to call later (from any thread).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "toolkits/autoupdate/auto_updater.h"

namespace qxtest {

class FakeAutoUpdater : public auto_update::IAutoUpdater {
 public:
  enum class Download { SucceedAtOnce, FailAtOnce, Keep };

  FakeAutoUpdater(bool updateRequired, Download download) : required_(updateRequired), download_(download) {}

  auto_update::UpdateState GetUpdateState() override { return auto_update::UpdateState::NONE; }
  auto_update::UpdateType GetUpdateType() override { return auto_update::UpdateType::UNKNOWN; }

  bool IsDownloadUpdateRequired(const std::string& version) override {
    std::lock_guard lock(mutex_);
    asked_versions_.push_back(version);
    return required_;
  }

  void StartDirectUpdateDownload(const std::string& version, const std::string& link, int linkTimeout,
                                 std::function<void()> onSuccess, std::function<void()> onFailure) override {
    {
      std::lock_guard lock(mutex_);
      downloads_.push_back({version, link, linkTimeout});
      on_success_ = onSuccess;
      on_failure_ = onFailure;
    }
    if (download_ == Download::SucceedAtOnce) {
      onSuccess();
    } else if (download_ == Download::FailAtOnce) {
      onFailure();
    }
  }

  bool On_NewVersionDownloaded(const qxagent::Json& /*message*/,
                               std::function<bool(const qxagent::Json&, const std::filesystem::path&)>
                               /*writer*/) override {
    return false;
  }

  void Stop() override {}

  struct DownloadCall {
    std::string version;
    std::string link;
    int linkTimeout;
  };
  std::vector<std::string> AskedVersions() const {
    std::lock_guard lock(mutex_);
    return asked_versions_;
  }
  std::vector<DownloadCall> Downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
  }
  // The callbacks of the last download started.
  std::function<void()> OnSuccess() const {
    std::lock_guard lock(mutex_);
    return on_success_;
  }
  std::function<void()> OnFailure() const {
    std::lock_guard lock(mutex_);
    return on_failure_;
  }

 private:
  const bool required_;
  const Download download_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<std::string> asked_versions_;
  std::vector<DownloadCall> downloads_;
  std::function<void()> on_success_;
  std::function<void()> on_failure_;
};

}  // namespace qxtest
