// ScriptedHelper: an installer helper that answers as a test scripts it (the package exists, its version,
// whether it verifies, whether the install starts) and records the installs it was asked for and the
// deletes.
//
// Threads: the answers are set before the code under test asks; installs is guarded by mutex while the
// self-updater runs, and read by the test after it is done.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings/agent_settings_manager.h"
#include "processes/launch_result.h"
#include "toolkits/autoupdate/installer_helper.h"

namespace qxtest {

class ScriptedHelper : public auto_update::IInstallerHelper {
 public:
  void Initialize(process_tools::StopPendingFunc, const std::string&) override {}
  bool FileExists(const std::filesystem::path&) override { return exists; }
  bool DeleteFile(const std::filesystem::path&) override {
    ++deletes;
    exists = false;
    return true;
  }
  std::string GetVersion(const std::filesystem::path&) override { return version; }
  bool UpdateOfMyself(const qxagent::AgentSettingsManager::Ptr&, const std::filesystem::path& path,
                      bool downgrade) override {
    std::lock_guard lock(mutex);
    installs.push_back({path, downgrade});
    return update_result;
  }
  bool VerifyInstaller(const std::filesystem::path&) override { return verified; }
  bool CheckSign(const std::filesystem::path&) override { return verified; }
  bool CheckOrgId(const std::filesystem::path&) override { return verified; }
  std::string GetInstallerFilename() const override { return filename; }
  std::string GetInstallType() const override { return filename.empty() ? "" : "deb"; }

  // "" stands for a package type the helper does not support.
  std::string filename = "quorvex-agent.deb";

  std::atomic<bool> exists{false};
  std::string version;
  std::atomic<bool> verified{true};
  std::atomic<bool> update_result{true};
  std::atomic<int> deletes{0};
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, bool>> installs;
};

}  // namespace qxtest
