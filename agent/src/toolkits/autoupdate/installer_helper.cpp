/*
 * Binds the per-helper state, a stop predicate and an organisation id, to a platform helper that
 * takes both as arguments on its calls. Initialize has to come first, because the later package
 * operations hand on whatever it stored. VerifyInstaller chains two platform checks, while
 * DeleteFile asks the platform which single file name it may remove. CheckScriptResult works in
 * the other direction: the platform side calls it to judge finished commands, so that timeouts,
 * stops and exit codes mean the same for each step.
 */
#include "toolkits/autoupdate/installer_helper.h"

#include <system_error>
#include <utility>

#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"
#include "toolkits/autoupdate/platform_installer_helper.h"

namespace auto_update {

namespace {

class InstallerHelperImpl : public IInstallerHelper {
 public:
  // The platform helper must not be null, since the methods use it without a check.
  explicit InstallerHelperImpl(std::unique_ptr<IPlatformInstallerHelper> platform)
      : platform_(std::move(platform)) {}

  void Initialize(process_tools::StopPendingFunc stop, const std::string& org_id) override {
    stop_ = std::move(stop);
    org_id_ = org_id;
  }

  bool FileExists(const std::filesystem::path& path) override { return std::filesystem::exists(path); }

  // Only the update package the agent downloads, under the name the platform gives it, and only as a
  // regular file: anything else at the path is refused and left.
  bool DeleteFile(const std::filesystem::path& path) override {
    // On a system without a supported package kind this name is empty; the predicate below then
    // matches nothing and no file can be deleted.
    const std::string installer = platform_->GetInstallerFilename();
    const qxagent::OwnedEntryForm form{
        "update package",
        [&installer](const std::string& name) { return !installer.empty() && name == installer; },
        qxagent::OwnedKind::kFile,
        {}};
    // The rule takes a folder and a bare entry name, so "/a/b/quorvex-agent.rpm" goes in as "/a/b"
    // and "quorvex-agent.rpm".
    const qxagent::RemovalResult result =
        qxagent::RemoveOwnedEntry(path.parent_path(), path.filename().string(), form);
    if (result.outcome == qxagent::RemovalOutcome::kRemoved) {
      return true;
    }
    // A refusal is logged by the rule itself, once.
    if (result.outcome != qxagent::RemovalOutcome::kRefused) {
      QXLOG(qxlogger::TL::Info, "Unable to delete file {} from disk - {}", path.string(),
            result.error.message());
    }
    return false;
  }

  std::string GetVersion(const std::filesystem::path& path) override {
    return platform_->GetVersion(path, stop_);
  }

  bool UpdateOfMyself(const qxagent::AgentSettingsManager::Ptr& settings, const std::filesystem::path& path,
                      bool downgrade) override {
    return platform_->UpdateOfMyself(settings, path, downgrade, stop_);
  }

  bool VerifyInstaller(const std::filesystem::path& path) override {
    // The signature comes first: a package that fails it is turned away before its contents are
    // opened to read the organisation id.
    if (!platform_->CheckSign(path, stop_)) {
      QXLOG(qxlogger::TL::Warning, "[AutoUpdate]: Signature chack failed for {}", path.string());
      return false;
    }
    if (!platform_->CheckOrgId(path, org_id_, stop_)) {
      QXLOG(qxlogger::TL::Warning, "[AutoUpdate]: Organization mismatch for {}", path.string());
      return false;
    }
    return true;
  }

  bool CheckSign(const std::filesystem::path& path) override { return platform_->CheckSign(path, stop_); }

  bool CheckOrgId(const std::filesystem::path& path) override {
    return platform_->CheckOrgId(path, org_id_, stop_);
  }

  std::string GetInstallerFilename() const override { return platform_->GetInstallerFilename(); }
  std::string GetInstallType() const override { return platform_->GetInstallType(); }

 private:
  // Constant after construction.
  const std::unique_ptr<IPlatformInstallerHelper> platform_;
  // Written by Initialize before any other call, then only read.
  process_tools::StopPendingFunc stop_;
  std::string org_id_;
};

}  // namespace

IInstallerHelper::Ptr MakeInstallerHelper(std::unique_ptr<IPlatformInstallerHelper> platform) {
  return std::make_shared<InstallerHelperImpl>(std::move(platform));
}

// The checks run in a fixed order: timeout, then stop, then exit code, so an exit code is only
// looked at for a run that was neither cut short nor overtaken by a stop.
bool CheckScriptResult(const process_tools::LaunchResult& result, const std::string& name,
                       const process_tools::StopPendingFunc& stop) {
  if (result.IsTimedOut()) {
    QXLOG(qxlogger::TL::Error, "{} script execution timeout.", name);
    return false;
  }
  // The predicate is asked once more after the run, so a command that ended with exit code 0 still
  // counts as failed when a stop is pending.
  if (stop && stop()) {
    QXLOG(qxlogger::TL::Error, "{} Stop requested.", name);
    return false;
  }
  const std::string& out = result.GetStdOut();
  const std::string& err = result.GetStdErr();
  // Text on stderr or an empty stdout is logged but does not fail the step; a caller that needs
  // output has to check for it.
  if (result.GetExitCode() == 0) {
    if (!err.empty()) {
      QXLOG(qxlogger::TL::Warning, "{} succeeded but have stderr:\n{}", name, err);
    }
    if (out.empty()) {
      QXLOG(qxlogger::TL::Warning, "{} script succeeded but stdout is empty", name);
    } else {
      QXLOG(qxlogger::TL::Warning, "{} script succeeded. Stdout:\n{}", name, out);
    }
    return true;
  }
  QXLOG(qxlogger::TL::Error, "{} script execution failed ({}).\n{}\n{}", name, result.GetExitCode(), err,
        out);
  return false;
}

}  // namespace auto_update

auto_update::IInstallerHelper::Ptr MakeInstallerHelper() {
  return auto_update::MakeInstallerHelper(auto_update::MakePlatformInstallerHelper());
}
