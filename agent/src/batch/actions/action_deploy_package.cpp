/*
 * Makes the two actions of a deploy step, neither of which installs anything. Performing the first
 * logs the step and reports its template as an unknown action type on the output; performing the
 * second does nothing. Both ignore their input and return a null Json, so the error line on the
 * output is the only sign of failure the step itself gives.
 */
#include "batch/actions/action_deploy_package.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "batch/automation_records.h"
#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"

namespace qxagent {
namespace {

class ActionDeployPackage final : public IBatchAction {
 public:
  ActionDeployPackage(Json action, std::function<Json()> installed_software,
                      std::weak_ptr<IDownloadManager> downloads, std::shared_ptr<IBatchOutput> output,
                      std::function<bool()> stop)
      : action_(std::move(action)),
        installed_software_(std::move(installed_software)),
        downloads_(std::move(downloads)),
        output_(std::move(output)),
        stop_(std::move(stop)) {}

  // Fails by reporting, not by throwing. Performed through ApplyActionDecorators with template
  // "deploy_package", the null result becomes {"status": "completed"}, and the "Error" line, once
  // `error_reported` has seen it, makes the package-result decorator report a failed item.
  Json Perform(Json /*input*/) const override {
    const std::string template_id = action_[record_keys::kTemplateId].string_value();
    // Id "7" with template "deploy_package" gives "7 (deploy_package)". The label goes to the log
    // only; the line on the output carries the template id alone.
    const std::string label = fmt::format("{} ({})", action_[record_keys::kId].string_value(), template_id);
    QXLOG(qxlogger::TL::Info, "{}: {}", action_[record_keys::kName].string_value(), label);
    output_->Output(
        output_levels::kError,
        fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kUnknownActionType)), template_id),
        Json());
    return Json();
  }

 private:
  // Constant after construction. Only the action item and the output are used; the rest is what a
  // deployment would need, kept so that the action is made as every deploy action is.
  const Json action_;
  const std::function<Json()> installed_software_;
  // Held weakly, so this action does not keep the download manager alive.
  const std::weak_ptr<IDownloadManager> downloads_;
  const std::shared_ptr<IBatchOutput> output_;
  const std::function<bool()> stop_;
};

class ActionDeployPackageSkipCheck final : public IBatchAction {
 public:
  ActionDeployPackageSkipCheck(Json action, std::function<Json()> installed_software,
                               std::function<bool()> stop)
      : action_(std::move(action)),
        installed_software_(std::move(installed_software)),
        stop_(std::move(stop)) {}

  // A null Json has no "status", so a caller that reads the answer as a skip status does not find
  // "skip" in it.
  Json Perform(Json /*input*/) const override { return Json(); }

 private:
  // Constant after construction; held, never used.
  const Json action_;
  const std::function<Json()> installed_software_;
  const std::function<bool()> stop_;
};

}  // namespace

// The settings are accepted but not passed on, so the action does not prolong their life. `output`
// must not be null, because Perform calls it without a check.
std::shared_ptr<IBatchAction> MakeActionDeployPackage(Json action, std::function<Json()> installed_software,
                                                      std::weak_ptr<IDownloadManager> downloads,
                                                      std::shared_ptr<IBatchOutput> output,
                                                      std::shared_ptr<AgentSettingsManager> /*settings*/,
                                                      std::function<bool()> stop) {
  return std::make_shared<ActionDeployPackage>(std::move(action), std::move(installed_software),
                                               std::move(downloads), std::move(output), std::move(stop));
}

// Takes no output, unlike the deploy action, so the check has nowhere to report a line.
std::shared_ptr<IBatchAction> MakeActionDeployPackageSkipCheck(Json action,
                                                               std::function<Json()> installed_software,
                                                               std::function<bool()> stop) {
  return std::make_shared<ActionDeployPackageSkipCheck>(std::move(action), std::move(installed_software),
                                                        std::move(stop));
}

}  // namespace qxagent
