/*
 * Turns an automation step into the object that performs it or into its skip check. Both makers
 * pass the item to FindStep, which returns the first matching row of kSteps, and then call the
 * member function that the row names for their side. The performing side routes output through a
 * per-action error flag before decorating the action, while the skip-check side hands the output
 * to the wrapper alone. Deploy actions and checks receive query functions that capture their
 * maker, so data is fetched when a query is called, not while the step is being made. The
 * skip-check side also keeps query results in two slots shared by its checks.
 */
#include "batch/actions/action_makers.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "batch/actions/action_chain.h"
#include "batch/actions/action_deploy_package.h"
#include "batch/actions/action_deploy_update.h"
#include "batch/actions/action_deploy_update_skip_check.h"
#include "batch/actions/action_makers_internal.h"
#include "batch/actions/action_result.h"
#include "batch/actions/action_run_script.h"
#include "batch/actions/data_source_checks.h"
#include "batch/actions/generic_action.h"
#include "batch/actions/generic_output.h"
#include "batch/actions/skip_check_wrapper.h"
#include "batch/automation_records.h"
#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"

namespace qxagent {
namespace {

constexpr char kUpdateTypeKey[] = "update_type";
constexpr char kAppUpdateType[] = "App";
constexpr char kMacUpdateType[] = "Mac";
constexpr char kLinuxUpdateType[] = "Linux";
constexpr char kInstalledSoftwareRule[] = "1000";
// The two rule ids serve the skip-check maker's Query. The performing maker goes through
// GetInstalledSoftware and GetMissingUpdates instead, so a change of id here does not by itself
// reach its queries.
constexpr char kMissingUpdatesRule[] = "1004";

std::string ReadText(const Json& action, const char* key) {
  return action[key].string_value();
}

// The text goes in as an argument, never as the format string, so braces in a template id or
// update type are logged as they stand.
void LogAction(const Json& action, const std::string& text) {
  QXLOG(qxlogger::TL::Info, "{}: {}", ReadText(action, record_keys::kName), text);
}

// The message is looked up by code at run time, hence fmt::runtime in place of a format string
// checked at compile time. With "Unknown update type {}." and "Foo" the result is "Unknown update
// type Foo."; braces inside the value are not expanded.
std::string FormatError(int code, const std::string& value) {
  return fmt::format(fmt::runtime(qxerrors::GetErrorMessage(code)), value);
}

// A "deploy_update" item without a single package: nothing to deploy, nothing reported. The performing
// maker returns null, the skip-check maker a skip verdict.
std::shared_ptr<IBatchAction> MakeEmptyUpdateTypeAction(Json action, Json result) {
  return MakeGenericAction([action = std::move(action), result = std::move(result)](Json) {
    LogAction(action, fmt::format("{} ({}, update type is empty)", ReadText(action, record_keys::kId),
                                  ReadText(action, record_keys::kTemplateId)));
    // The lambda is not mutable, so this returns a copy and the captured verdict stays intact for
    // another call.
    return result;
  });
}

// The failure shows in the "Error" line, not in the result, which is null. The output given here
// must therefore be the flagging one of InprocActionMaker; with a plain output the line would
// appear but the action's error flag would stay down.
std::shared_ptr<IBatchAction> MakeUnknownUpdateTypeAction(Json action, std::string update_type,
                                                          std::shared_ptr<IBatchOutput> output) {
  return MakeGenericAction(
      [action = std::move(action), update_type = std::move(update_type), output = std::move(output)](Json) {
        LogAction(action, fmt::format("{} ({}, {})", ReadText(action, record_keys::kId),
                                      ReadText(action, record_keys::kTemplateId), update_type));
        output->Output(output_levels::kError, FormatError(qxerrors::kUnknownUpdateType, update_type), Json());
        return Json();
      });
}

std::shared_ptr<IBatchAction> MakeUnknownTemplateAction(Json action, std::shared_ptr<IBatchOutput> output) {
  return MakeGenericAction([action = std::move(action), output = std::move(output)](Json) {
    const std::string template_id = ReadText(action, record_keys::kTemplateId);
    // An item without a template id also ends here; its id is then empty both in this log line and
    // in the error text.
    LogAction(action, fmt::format("{} ({})", ReadText(action, record_keys::kId), template_id));
    output->Output(output_levels::kError, FormatError(qxerrors::kUnknownActionType, template_id), Json());
    return Json();
  });
}

// The check of items that have nothing to check: no verdict, no line, no log.
std::shared_ptr<IBatchAction> MakeNullCheck() {
  return MakeGenericAction([](Json) { return Json(); });
}

// StepRow needs these names for its member pointers before either class is defined. The table
// itself has to follow both classes, because it takes the addresses of their members, and FindStep
// is declared early because the class bodies call it.
class InprocActionMaker;
class SkipCheckActionMaker;

using StepOutput = std::shared_ptr<IBatchOutput>;

// How each kind of step is made: the action that performs it and its skip check. One table (kSteps)
// holds both, so that the two makers always agree on what an item is.
struct StepRow {
  // The "template_id" of the row; null for any other.
  const char* template_id;
  // The update type of a "deploy_update" row (GetActionUpdateType); null where it is not read, or for
  // any other.
  const char* update_type;
  std::shared_ptr<IBatchAction> (InprocActionMaker::*perform)(const Json& action,
                                                              const StepOutput& output) const;
  // Takes no output, unlike the performing pointer: a check made through the table can only return
  // its verdict, and lines about it are left to the wrapper.
  std::shared_ptr<IBatchAction> (SkipCheckActionMaker::*check)(const Json& action) const;
};

// The first row of kSteps that matches the item; the last row matches every item.
const StepRow& FindStep(const Json& action);

class InprocActionMaker final : public IBatchActionMaker {
 public:
  InprocActionMaker(std::weak_ptr<IDownloadManager> downloads, DataSourceCheckContext context,
                    std::shared_ptr<AgentSettingsManager> settings, DeployActionFactories factories)
      : downloads_(std::move(downloads)),
        context_(std::move(context)),
        settings_(std::move(settings)),
        factories_(std::move(factories)) {}

  std::shared_ptr<IBatchAction> MakeBatchAction(Json action,
                                                std::shared_ptr<IBatchOutput> output) const override {
    // One flag per action made, so that one step's "Error" line never marks another step.
    auto error_reported = std::make_shared<bool>(false);
    // The flag is shared between this output and the predicate given to the decorators, so it
    // outlives this call. Nothing lowers it again: a second Perform of the same action starts with
    // the flag as the first one left it.
    std::shared_ptr<IBatchOutput> flagging =
        MakeGenericOutput([error_reported, output = std::move(output)](const std::string& level,
                                                                       const std::string& text, Json data) {
          // The flag is raised before the line is forwarded, so it stands even if the real output
          // throws.
          if (level == output_levels::kError) {
            *error_reported = true;
          }
          output->Output(level, text, std::move(data));
        });
    // This must stay a statement of its own before the next one, which moves both the item and the
    // output away. The inner action gets the same flagging output as the decorators, so an "Error"
    // line from either side raises the one flag.
    std::shared_ptr<IBatchAction> inner = (this->*FindStep(action).perform)(action, flagging);
    return ApplyActionDecorators(std::move(action), std::move(inner), std::move(flagging),
                                 [error_reported] { return *error_reported; });
  }

  // The performing makers of kSteps' rows.
  std::shared_ptr<IBatchAction> MakeRunScript(const Json& action, const StepOutput& output) const {
    // The script action gets a copy of the stop predicate and no pointer to this maker, unlike the
    // two deploy actions below.
    return MakeActionRunScript(action, output, context_.stop_requested);
  }
  std::shared_ptr<IBatchAction> MakeDeployPackage(const Json& action, const StepOutput& output) const {
    // Serves "deploy_package" and also "deploy_update" with type "App". The query lambda holds a
    // bare this pointer, and this maker stores no result between calls of it.
    return factories_.deploy_package(
        action, [this] { return GetInstalledSoftware(context_); }, downloads_, output, settings_,
        context_.stop_requested);
  }
  std::shared_ptr<IBatchAction> MakeDeployUpdate(const Json& action, const StepOutput& output) const {
    return factories_.deploy_update(
        action, [this] { return GetMissingUpdates(context_); }, output, settings_, context_.stop_requested);
  }
  std::shared_ptr<IBatchAction> MakeEmptyUpdateType(const Json& action, const StepOutput& /*output*/) const {
    return MakeEmptyUpdateTypeAction(action, Json());
  }
  std::shared_ptr<IBatchAction> MakeUnknownUpdateType(const Json& action, const StepOutput& output) const {
    // Reads the type the same way FindStep did, so the reported text is exactly the value that
    // matched no row; "linux" in lower case, for example, lands here.
    return MakeUnknownUpdateTypeAction(action, GetActionUpdateType(action), output);
  }
  std::shared_ptr<IBatchAction> MakeUnknownTemplate(const Json& action, const StepOutput& output) const {
    return MakeUnknownTemplateAction(action, output);
  }

 private:
  // Constant after construction.
  const std::weak_ptr<IDownloadManager> downloads_;
  const DataSourceCheckContext context_;
  const std::shared_ptr<AgentSettingsManager> settings_;
  const DeployActionFactories factories_;
};

class SkipCheckActionMaker final : public IBatchActionMaker {
 public:
  SkipCheckActionMaker(DataSourceCheckContext context, std::shared_ptr<AgentSettingsManager> settings,
                       DeployActionFactories factories)
      : context_(std::move(context)), settings_(std::move(settings)), factories_(std::move(factories)) {}

  std::shared_ptr<IBatchAction> MakeBatchAction(Json action,
                                                std::shared_ptr<IBatchOutput> output) const override {
    // The check is built from the item before the item is moved into the wrapper; swapping the two
    // steps would look up an emptied item.
    std::shared_ptr<IBatchAction> check = (this->*FindStep(action).check)(action);
    return WrapSkipCheckSafely(std::move(action), std::move(check), std::move(output));
  }

  // The skip checks of kSteps' rows.
  std::shared_ptr<IBatchAction> MakeNoCheck(const Json& /*action*/) const { return MakeNullCheck(); }
  std::shared_ptr<IBatchAction> MakeDeployPackageCheck(const Json& action) const {
    // The outer lambda asks the slot, and the slot runs the inner one when it has no stored
    // result. "deploy_package" steps and "App" updates share this slot. The real package check
    // never calls its query, so with the real factories the slot stays empty.
    return factories_.deploy_package_skip_check(
        action, [this] { return installed_software_.Get([this] { return Query(kInstalledSoftwareRule); }); },
        context_.stop_requested);
  }
  std::shared_ptr<IBatchAction> MakeDeployUpdateCheck(const Json& action) const {
    // "Mac" and "Linux" updates share this slot. If the first check's query raises, nothing is
    // stored and the next check queries again; after a success, later checks reuse that result
    // even if an earlier step has since changed the computer.
    return factories_.deploy_update_skip_check(
        action, [this] { return missing_updates_.Get([this] { return Query(kMissingUpdatesRule); }); },
        context_.stop_requested);
  }
  std::shared_ptr<IBatchAction> MakeEmptyUpdateTypeCheck(const Json& action) const {
    // The verdict has no description, so the skip carries no reason text.
    return MakeEmptyUpdateTypeAction(action, Json::object{{result_keys::kStatus, result_values::kSkip}});
  }

 private:
  Json Query(const std::string& rule) const { return RunDataSourceCheck(context_, rule); }

  // Constant after construction.
  const DataSourceCheckContext context_;
  // Kept for the checks' sake; none of them reads it.
  const std::shared_ptr<AgentSettingsManager> settings_;
  const DeployActionFactories factories_;
  // Filled by the checks' query functions on first success; used on the run's thread only.
  mutable DataSourceCacheSlot installed_software_;
  // Mutable because the slots are filled from const methods. Each rule needs its own slot: a
  // shared one would hand installed software to a check that expects missing updates.
  mutable DataSourceCacheSlot missing_updates_;
};

using Inproc = InprocActionMaker;
using SkipCheck = SkipCheckActionMaker;

// The table of action_makers.h, row by row, in the order the rows are tried.
constexpr StepRow kSteps[] = {
    {record_values::kTemplateRunScript, nullptr, &Inproc::MakeRunScript, &SkipCheck::MakeNoCheck},
    {record_values::kTemplateDeployPackage, nullptr, &Inproc::MakeDeployPackage,
     &SkipCheck::MakeDeployPackageCheck},
    {record_values::kTemplateDeployUpdate, kAppUpdateType, &Inproc::MakeDeployPackage,
     &SkipCheck::MakeDeployPackageCheck},
    {record_values::kTemplateDeployUpdate, kMacUpdateType, &Inproc::MakeDeployUpdate,
     &SkipCheck::MakeDeployUpdateCheck},
    {record_values::kTemplateDeployUpdate, kLinuxUpdateType, &Inproc::MakeDeployUpdate,
     &SkipCheck::MakeDeployUpdateCheck},
    {record_values::kTemplateDeployUpdate, "", &Inproc::MakeEmptyUpdateType,
     &SkipCheck::MakeEmptyUpdateTypeCheck},
    {record_values::kTemplateDeployUpdate, nullptr, &Inproc::MakeUnknownUpdateType, &SkipCheck::MakeNoCheck},
    {nullptr, nullptr, &Inproc::MakeUnknownTemplate, &SkipCheck::MakeNoCheck},
};

// For "deploy_update" with type "Linux", the first two rows fail on the template, "App" and "Mac"
// fail on the type, and the fifth row matches. Since the first match wins, a row with a null field
// must come after the specific rows it would otherwise hide. The returned reference points into
// the constant table and stays valid.
const StepRow& FindStep(const Json& action) {
  const std::string template_id = ReadText(action, record_keys::kTemplateId);
  const std::string update_type = GetActionUpdateType(action);
  for (const StepRow& row : kSteps) {
    // The null tests must come first, as comparing a std::string with a null pointer is undefined
    // behaviour. A null field matches anything, whereas "" matches only an empty type, which is
    // why the two have separate rows.
    if ((row.template_id == nullptr || template_id == row.template_id) &&
        (row.update_type == nullptr || update_type == row.update_type)) {
      return row;
    }
  }
  return std::end(kSteps)[-1];
}

class GenericActionMaker final : public IBatchActionMaker {
 public:
  explicit GenericActionMaker(ActionMakerFunction function) : function_(std::move(function)) {}

  std::shared_ptr<IBatchAction> MakeBatchAction(Json action,
                                                std::shared_ptr<IBatchOutput> output) const override {
    // The function runs at making time and takes its arguments in the opposite order to this
    // method. Its result is returned as it is, with no decorators or safe wrapper, and an empty
    // function raises std::bad_function_call here.
    return function_(std::move(output), std::move(action));
  }

 private:
  // Constant after construction.
  const ActionMakerFunction function_;
};

}  // namespace

std::string GetActionUpdateType(const Json& action) {
  const Json& packages = action[record_keys::kParams][record_keys::kPackages];
  // One package of type "Mac" gives "Mac"; two such packages give "", so the whole step takes the
  // empty-type row and deploys nothing. A single package without a type gives "" as well.
  if (!packages.is_array() || packages.size() != 1) {
    return {};
  }
  return packages[0][kUpdateTypeKey].string_value();
}

DeployActionFactories RealDeployActionFactories() {
  // The values are matched to the struct's fields by position. The two skip-check factories have
  // the same type, so swapping them would still compile and would give package steps the update
  // check.
  return DeployActionFactories{
      [](Json action, std::function<Json()> installed_software, std::weak_ptr<IDownloadManager> downloads,
         std::shared_ptr<IBatchOutput> output, std::shared_ptr<AgentSettingsManager> settings,
         std::function<bool()> stop) {
        return MakeActionDeployPackage(std::move(action), std::move(installed_software), std::move(downloads),
                                       std::move(output), std::move(settings), std::move(stop));
      },
      MakeActionDeployPackageSkipCheck,
      [](Json action, std::function<Json()> missing_updates, std::shared_ptr<IBatchOutput> output,
         std::shared_ptr<AgentSettingsManager> settings, std::function<bool()> stop) {
        return MakeActionDeployUpdate(std::move(action), std::move(missing_updates), std::move(output),
                                      std::move(settings), std::move(stop));
      },
      MakeActionDeployUpdateSkipCheck,
  };
}

std::shared_ptr<IBatchActionMaker> MakeInprocActionMaker(
    std::weak_ptr<IDownloadManager> downloads, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::shared_ptr<AgentSettingsManager> settings,
    std::function<bool()> stop, DeployActionFactories factories) {
  // The stop predicate moves into the context, which serves both uses: the queries read it there,
  // and the making methods copy it from there into the actions.
  return std::make_shared<InprocActionMaker>(
      std::move(downloads),
      DataSourceCheckContext{std::move(data_source_manager), std::move(data_source_pool), std::move(stop)},
      std::move(settings), std::move(factories));
}

std::shared_ptr<IBatchActionMaker> MakeInprocActionMaker(
    std::weak_ptr<IDownloadManager> downloads, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::shared_ptr<AgentSettingsManager> settings,
    std::function<bool()> stop) {
  return MakeInprocActionMaker(std::move(downloads), std::move(data_source_manager),
                               std::move(data_source_pool), std::move(settings), std::move(stop),
                               RealDeployActionFactories());
}

std::shared_ptr<IBatchActionMaker> MakeSkipCheckActionMaker(
    std::weak_ptr<IDataSourceManager> data_source_manager, std::weak_ptr<IDataSourcePool> data_source_pool,
    std::shared_ptr<AgentSettingsManager> settings, std::function<bool()> stop,
    DeployActionFactories factories) {
  // Each maker starts with empty slots, so cached results last as long as the maker and are not
  // shared with another one.
  return std::make_shared<SkipCheckActionMaker>(
      DataSourceCheckContext{std::move(data_source_manager), std::move(data_source_pool), std::move(stop)},
      std::move(settings), std::move(factories));
}

std::shared_ptr<IBatchActionMaker> MakeSkipCheckActionMaker(
    std::weak_ptr<IDataSourceManager> data_source_manager, std::weak_ptr<IDataSourcePool> data_source_pool,
    std::shared_ptr<AgentSettingsManager> settings, std::function<bool()> stop) {
  // Differs from the overload above only in supplying the real factories; the number of arguments
  // selects between them.
  return MakeSkipCheckActionMaker(std::move(data_source_manager), std::move(data_source_pool),
                                  std::move(settings), std::move(stop), RealDeployActionFactories());
}

std::shared_ptr<IBatchActionMaker> MakeGenericActionMaker(ActionMakerFunction function) {
  return std::make_shared<GenericActionMaker>(std::move(function));
}

}  // namespace qxagent
