/*
 * Builds the chain from the inside out: each call wraps what was made before, so the layer added
 * last sees the input first and the result last. The package report lies inside the safe wrapper
 * because it has to see an exception while it is still one; the wrapper then turns it into an
 * ordinary failed result.
 */
#include "batch/actions/action_chain.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "batch/actions/action_decorators.h"
#include "batch/actions/action_result.h"
#include "batch/actions/generic_action.h"
#include "batch/automation_records.h"
#include "foundation/errors/errors.h"

namespace qxagent {
namespace {

bool IsPackageTemplate(const std::string& template_id) {
  return template_id == record_values::kTemplateDeployPackage ||
         template_id == record_values::kTemplateDeployUpdate;
}

// The action form of the safe wrapper: a failure completes the step as failed. It holds the step's output
// only to keep it alive with the wrapped action; it reports nothing there.
ActionWrapper PerformActionSafely(std::shared_ptr<IBatchOutput> output) {
  return [output = std::move(output)](std::shared_ptr<IBatchAction> action, Json input) -> Json {
    try {
      return action->Perform(std::move(input));
    } catch (const std::exception& error) {
      // The message text is a pattern looked up at run time, hence fmt::runtime; error.what()
      // fills its placeholder.
      return Json(Json::object{
          {result_keys::kStatus, result_values::kCompleted},
          {result_keys::kResult, result_values::kFailed},
          {result_keys::kDescription,
           fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kBatchActionFailed)), error.what())},
      });
    }
  };
}

}  // namespace

std::shared_ptr<IBatchAction> ApplyActionDecorators(Json action, std::shared_ptr<IBatchAction> inner,
                                                    std::shared_ptr<IBatchOutput> output,
                                                    std::function<bool()> error_reported) {
  const std::string template_id = action[record_keys::kTemplateId].string_value();
  std::shared_ptr<IBatchAction> wrapped =
      DecorateAction(std::move(inner), MakeSkipActionByStatusDecorator(action, output));
  // Outside the skip decorator, so a step already completed returns its stored state and its skip
  // reason is not reported again.
  wrapped = DecorateAction(std::move(wrapped), MakeActionStateProcessingDecorator());
  if (IsPackageTemplate(template_id)) {
    wrapped = DecorateAction(
        std::move(wrapped), MakeRingItemResultProcessingDecorator(action, output, std::move(error_reported)));
  }
  // The last use of `output`, so it is moved here; the decorators above took copies.
  return BindAction(std::move(wrapped), PerformActionSafely(std::move(output)));
}

}  // namespace qxagent
