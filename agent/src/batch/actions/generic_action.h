// Actions over a function, and the two ways of composing actions: around a decorator (DecorateAction)
// and around a wrapper function such as a safe wrapper (BindAction).
//
// Each made action holds what it was made from (the function, the wrapped action, the decorator) and
// nothing else; it keeps them alive as long as it lives.
//
// Threads, errors: those of the functions, decorators and actions called; nothing is added or caught.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "foundation/json/json.h"

namespace qxagent {

using ActionFunction = std::function<Json(Json input)>;
// A function that performs the action it is given with the input (or not) and returns the result.
using ActionWrapper = std::function<Json(std::shared_ptr<IBatchAction> action, Json input)>;

// An action whose Perform calls `function` with a copy of the input and returns its result.
std::shared_ptr<IBatchAction> MakeGenericAction(ActionFunction function);

// An action whose Perform returns decorator->Decorate(action, input).
std::shared_ptr<IBatchAction> DecorateAction(std::shared_ptr<IBatchAction> action,
                                             std::shared_ptr<IBatchActionDecorator> decorator);

// An action whose Perform returns wrapper(action, input).
std::shared_ptr<IBatchAction> BindAction(std::shared_ptr<IBatchAction> action, ActionWrapper wrapper);

}  // namespace qxagent
