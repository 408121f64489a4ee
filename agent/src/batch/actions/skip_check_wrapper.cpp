#include "batch/actions/skip_check_wrapper.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "batch/actions/action_result.h"
#include "batch/actions/generic_action.h"
#include "foundation/errors/errors.h"

namespace qxagent {
namespace {
// A namespace of its own: the action form of the safe wrapper has the same name in action_chain.cpp, and a
// unity build may put both sources in one translation unit.
namespace skip_check_form {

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

}  // namespace skip_check_form
}  // namespace

std::shared_ptr<IBatchAction> WrapSkipCheckSafely(Json /*action*/, std::shared_ptr<IBatchAction> skip_check,
                                                  std::shared_ptr<IBatchOutput> output) {
  return BindAction(std::move(skip_check), skip_check_form::PerformActionSafely(std::move(output)));
}

}  // namespace qxagent
