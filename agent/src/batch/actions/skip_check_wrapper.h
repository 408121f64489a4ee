// WrapSkipCheckSafely: the safe wrapper of a skip check, so that a check that fails skips its step with
// the reason instead of ending the batch run.
//
// A std::exception of the check gives {"status": "skip", "reason_level": "Error", "description":
// "Failed to check the Skip status. {the error's text}"}; no line is reported here (the skip decorator
// reports the description when the step comes up). Anything thrown that is not a std::exception passes
// through. Any other result of the check comes back unchanged.
//
// Threads:   the wrapped check is performed on the batch run's thread.
// Ownership: the wrapped check keeps the check and the output alive.
#pragma once

#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {

// `action`, the step's action item, is not read.
std::shared_ptr<IBatchAction> WrapSkipCheckSafely(Json action, std::shared_ptr<IBatchAction> skip_check,
                                                  std::shared_ptr<IBatchOutput> output);

}  // namespace qxagent
