// FakeAutoUpdater: a self-updater that answers whether an upgrade is required as told, records what it was
// asked, and ends a direct download the way a test chooses: success or failure at once on the caller's
// thread, or never, leaving the callbacks for the test to call later (from any thread). An install of a
// downloaded version lets the writer it is handed put the package at the package path and answers the
// install result (false when the writer failed). Hooks see each direct download and each install as it
// starts, and each Stop, to trace them or raise from them.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"

#include "toolkits/autoupdate/auto_updater.h"

namespace qxtest {

class FakeAutoUpdater : public auto_update::IAutoUpdater {
 public:
  enum class Download { SucceedAtOnce, FailAtOnce, Keep };

  struct Hooks {
    std::function<void(const std::string& version)> direct_download;
    std::function<void(const qxagent::Json& message)> install;
    std::function<void()> stop;
  };

  FakeAutoUpdater(bool update_required, Download download, Hooks hooks = {})
      : download_(download), hooks_(std::move(hooks)), required_(update_required) {}

  // Set before the code under test runs.
  void SetUpdateRequired(bool required) {
    std::lock_guard lock(mutex_);
    required_ = required;
  }
  void SetInstallResult(bool result) {
    std::lock_guard lock(mutex_);
    install_result_ = result;
  }

  auto_update::UpdateState GetUpdateState() override { return auto_update::UpdateState::NONE; }
  auto_update::UpdateType GetUpdateType() override { return auto_update::UpdateType::UNKNOWN; }

  bool IsDownloadUpdateRequired(const std::string& version) override {
    std::lock_guard lock(mutex_);
    asked_versions_.push_back(version);
    return required_;
  }

  void StartDirectUpdateDownload(const std::string& version, const std::string& link, int link_timeout,
                                 std::function<void()> on_success,
                                 std::function<void()> on_failure) override {
    if (hooks_.direct_download) {
      hooks_.direct_download(version);
    }
    {
      std::lock_guard lock(mutex_);
      downloads_.push_back({version, link, link_timeout});
      on_success_ = on_success;
      on_failure_ = on_failure;
    }
    if (download_ == Download::SucceedAtOnce) {
      on_success();
    } else if (download_ == Download::FailAtOnce) {
      on_failure();
    }
  }

  bool On_NewVersionDownloaded(
      const qxagent::Json& message,
      std::function<bool(const qxagent::Json&, const std::filesystem::path&)> writer) override {
    if (hooks_.install) {
      hooks_.install(message);
    }
    const bool written = writer && writer(message, kPackagePath);
    std::lock_guard lock(mutex_);
    return written && install_result_;
  }

  // Where an install has the package written.
  inline static const std::filesystem::path kPackagePath = "/nonexistent/package.deb";

  void Stop() override {
    if (hooks_.stop) {
      hooks_.stop();
    }
  }

  struct DownloadCall {
    std::string version;
    std::string link;
    int link_timeout;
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
  // Constant after construction.
  const Download download_;
  const Hooks hooks_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  bool required_;
  bool install_result_ = true;
  std::vector<std::string> asked_versions_;
  std::vector<DownloadCall> downloads_;
  std::function<void()> on_success_;
  std::function<void()> on_failure_;
};

}  // namespace qxtest
