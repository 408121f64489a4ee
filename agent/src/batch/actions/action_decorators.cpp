/*
 * Implements the three layers that stand between the batch run and an action. Each gets the next
 * layer as `action` and decides whether to perform it, what to change in its result and what to
 * report. They work together through the result's "status" and the shared output: a skipped step's
 * stored state still passes through the outer layers, which complete it and, for packages, judge
 * it by its result and by the error lines already reported.
 */
#include "batch/actions/action_decorators.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "batch/actions/action_result.h"
#include "batch/automation_records.h"
#include "foundation/errors/errors.h"

namespace qxagent {
namespace {

class SkipActionByStatusDecorator final : public IBatchActionDecorator {
 public:
  SkipActionByStatusDecorator(Json action, std::shared_ptr<IBatchOutput> output)
      : action_(std::move(action)), output_(std::move(output)) {}

  Json Decorate(std::shared_ptr<IBatchAction> action, Json input) override {
    const std::string name = action_[record_keys::kName].string_value();
    // A missing "skip_status" reads as null and its status as an empty string, so a step without
    // one is performed.
    const Json& skip_status = input[record_keys::kSkipStatus];
    if (skip_status[result_keys::kStatus].string_value() != result_values::kSkip) {
      return action->Perform(input);
    }
    ReportReason(skip_status, name);
    // This may be null for a step that has no stored state; the action-state decorator around this
    // one then makes it {"status": "completed"}.
    return input[record_keys::kActionState];
  }

 private:
  void ReportReason(const Json& skip_status, const std::string& name) const {
    const std::string reason = skip_status[record_keys::kReason].string_value();
    // This reason gives an "Error" line, so for a package step the package-result decorator, once
    // `error_reported` has seen it, reports the skipped package as failed.
    if (reason == record_values::kReasonPreviousFailed) {
      output_->Output(
          output_levels::kError,
          fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kSkippedAfterFailedStep)), name),
          Json());
      return;
    }
    // The step it depends on has said why already.
    if (reason == record_values::kReasonByDependency) {
      return;
    }
    const std::string description = skip_status[result_keys::kDescription].string_value();
    if (description.empty()) {
      return;
    }
    const std::string level = skip_status[result_keys::kReasonLevel].string_value();
    // A description with no level of its own goes out as "Success".
    output_->Output(level.empty() ? output_levels::kSuccess : level, description, Json());
  }

  // Constant after construction.
  const Json action_;
  const std::shared_ptr<IBatchOutput> output_;
};

class ActionStateProcessingDecorator final : public IBatchActionDecorator {
 public:
  Json Decorate(std::shared_ptr<IBatchAction> action, Json input) override {
    const Json& state = input[record_keys::kActionState];
    // Only "completed" counts as done: a state with another status, or none, leads to the action
    // being performed again.
    if (state[result_keys::kStatus].string_value() == result_values::kCompleted) {
      return state;
    }
    // A result that is not an object has no members, so a null Json from the action becomes
    // {"status": "completed"}. A status that is not empty is kept as the action set it.
    Json::object members = action->Perform(input).object_items();
    if (const auto status = members.find(result_keys::kStatus);
        status == members.end() || status->second.string_value().empty()) {
      // Assigns as well as inserts, because the key may be present with an empty value, which a
      // plain insert would leave in place.
      members.insert_or_assign(result_keys::kStatus, Json(result_values::kCompleted));
    }
    return Json(std::move(members));
  }
};

class RingItemResultProcessingDecorator final : public IBatchActionDecorator {
 public:
  RingItemResultProcessingDecorator(Json action, std::shared_ptr<IBatchOutput> output,
                                    std::function<bool()> error_reported)
      : action_(std::move(action)), output_(std::move(output)), error_reported_(std::move(error_reported)) {}

  Json Decorate(std::shared_ptr<IBatchAction> action, Json input) override {
    try {
      Json result = action->Perform(std::move(input));
      // Inside the try block, so an exception from this report also leads to the failed item
      // below.
      ReportItemResult(result);
      return result;
    } catch (const std::exception&) {
      // The server learns of the package's failure even when the step ends in an error.
      ReportFailedItem();
      // Rethrows the same exception object, so the safe wrapper outside can still put its text in
      // the description.
      throw;
    }
  }

 private:
  void ReportItemResult(const Json& result) const {
    if (result[result_keys::kStatus].string_value() != result_values::kCompleted) {
      return;
    }
    const Json& item_result = result[result_keys::kRingItemResult];
    // The action's own item result comes first: it is reported as it stands even when "result" is
    // "failed", and the return keeps a second item from following it.
    if (!item_result[result_keys::kCompletedStatus].string_value().empty()) {
      output_->Output(output_levels::kSuccess, std::string(), item_result);
      return;
    }
    // An action may return normally after reporting an error line, so the result alone does not
    // decide. An empty predicate counts as no error reported.
    if (result[result_keys::kResult].string_value() == result_values::kFailed ||
        (error_reported_ && error_reported_())) {
      ReportFailedItem();
    }
  }

  void ReportFailedItem() const {
    // The level is "Success" even here: the failure is told by the item result in the data, not by
    // the level of the line.
    output_->Output(output_levels::kSuccess, std::string(), MakeFailedItemResult(action_));
  }

  // Constant after construction.
  const Json action_;
  const std::shared_ptr<IBatchOutput> output_;
  const std::function<bool()> error_reported_;
};

}  // namespace

std::shared_ptr<IBatchActionDecorator> MakeSkipActionByStatusDecorator(Json action,
                                                                       std::shared_ptr<IBatchOutput> output) {
  return std::make_shared<SkipActionByStatusDecorator>(std::move(action), std::move(output));
}

std::shared_ptr<IBatchActionDecorator> MakeActionStateProcessingDecorator() {
  return std::make_shared<ActionStateProcessingDecorator>();
}

std::shared_ptr<IBatchActionDecorator> MakeRingItemResultProcessingDecorator(
    Json action, std::shared_ptr<IBatchOutput> output, std::function<bool()> error_reported) {
  return std::make_shared<RingItemResultProcessingDecorator>(std::move(action), std::move(output),
                                                             std::move(error_reported));
}

}  // namespace qxagent
