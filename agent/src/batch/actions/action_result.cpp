#include "batch/actions/action_result.h"

#include <string>

#include "batch/automation_records.h"

namespace qxagent {
namespace {

// A step names one package only when its request holds exactly one; otherwise the result names none.
Json TheOnlyPackage(const Json& action) {
  const Json& packages = action[record_keys::kParams][record_keys::kPackages];
  return packages.is_array() && packages.size() == 1 ? packages[0] : Json();
}

Json MakeItemResult(const Json& action, const char* completed_status) {
  return Json(Json::object{{result_keys::kCompletedStatus, completed_status},
                           {result_keys::kPackage, TheOnlyPackage(action)}});
}

}  // namespace

Json MakeSucceededItemResult(const Json& action) {
  return MakeItemResult(action, result_values::kSuccess);
}

Json MakeFailedItemResult(const Json& action) {
  return MakeItemResult(action, result_values::kFailed);
}

}  // namespace qxagent
