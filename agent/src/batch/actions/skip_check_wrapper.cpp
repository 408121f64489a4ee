#include "batch/actions/skip_check_wrapper.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "batch/actions/action_result.h"
#include "batch/actions/generic_action.h"
#include "foundation/errors/errors.h"

namespace qxagent {
namespace {

// The skip-check form of the safe wrapper: a failure becomes a verdict that skips the step. It holds the
// check's output only to keep it alive with the wrapped check; it reports nothing there.
ActionWrapper PerformActionSafely(std::shared_ptr<IBatchOutput> output) {
  return [output = std::move(output)](std::shared_ptr<IBatchAction> action, Json input) -> Json {
    try {
      return action->Perform(std::move(input));
    } catch (const std::exception& error) {
      return Json(Json::object{
          {result_keys::kStatus, result_values::kSkip},
          {result_keys::kReasonLevel, output_levels::kError},
          {result_keys::kDescription,
           fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kSkipStatusCheckFailed)),
                       error.what())},
      });
    }
  };
}

}  // namespace

std::shared_ptr<IBatchAction> WrapSkipCheckSafely(Json /*action*/, std::shared_ptr<IBatchAction> skip_check,
                                                  std::shared_ptr<IBatchOutput> output) {
  return BindAction(std::move(skip_check), PerformActionSafely(std::move(output)));
}

}  // namespace qxagent
