// RecordingPlatform: a platform installer helper that records the calls it gets in the caller's list
// ("sign", "org <id>", "update up|down[ stop]") and answers the signature and organisation checks as told.
//
// Threads: one thread at a time; the list belongs to the test and outlives the helper.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/settings/agent_settings_manager.h"
#include "processes/launch_result.h"
#include "toolkits/autoupdate/platform_installer_helper.h"

namespace qxtest {

class RecordingPlatform : public auto_update::IPlatformInstallerHelper {
 public:
  RecordingPlatform(bool sign, bool org, std::vector<std::string>* calls)
      : sign_(sign), org_(org), calls_(calls) {}

  std::string GetVersion(const std::filesystem::path&, process_tools::StopPendingFunc) override {
    return "1.2.3";
  }
  bool UpdateOfMyself(const qxagent::AgentSettingsManager::Ptr&, const std::filesystem::path&, bool downgrade,
                      process_tools::StopPendingFunc stop) override {
    calls_->push_back(std::string("update ") + (downgrade ? "down" : "up") + (stop && stop() ? " stop" : ""));
    return true;
  }
  bool CheckSign(const std::filesystem::path&, process_tools::StopPendingFunc) override {
    calls_->push_back("sign");
    return sign_;
  }
  bool CheckOrgId(const std::filesystem::path&, const std::string& org_id,
                  process_tools::StopPendingFunc) override {
    calls_->push_back("org " + org_id);
    return org_;
  }
  std::string GetInstallerFilename() const override { return "quorvex-agent.deb"; }
  std::string GetInstallType() const override { return "deb"; }

 private:
  // Constant after construction.
  const bool sign_;
  const bool org_;
  std::vector<std::string>* const calls_;
};

}  // namespace qxtest
