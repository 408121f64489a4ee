/*
 * Adapts plain functions to the action interface and builds both compositions on that one adapter.
 * A decorator or wrapper becomes a lambda that receives the inner action and decides whether to
 * perform it.
 */
#include "batch/actions/generic_action.h"

#include <utility>

namespace qxagent {
namespace {

class GenericAction final : public IBatchAction {
 public:
  explicit GenericAction(ActionFunction function) : function_(std::move(function)) {}

  // An empty function is accepted at construction and throws std::bad_function_call here.
  Json Perform(Json input) const override { return function_(std::move(input)); }

 private:
  // Constant after construction.
  const ActionFunction function_;
};

}  // namespace

std::shared_ptr<IBatchAction> MakeGenericAction(ActionFunction function) {
  return std::make_shared<GenericAction>(std::move(function));
}

std::shared_ptr<IBatchAction> DecorateAction(std::shared_ptr<IBatchAction> action,
                                             std::shared_ptr<IBatchActionDecorator> decorator) {
  // The captures stay const in this lambda, so each Perform hands the decorator another shared
  // reference to the same action.
  return MakeGenericAction([action = std::move(action), decorator = std::move(decorator)](Json input) {
    return decorator->Decorate(action, std::move(input));
  });
}

std::shared_ptr<IBatchAction> BindAction(std::shared_ptr<IBatchAction> action, ActionWrapper wrapper) {
  return MakeGenericAction([action = std::move(action), wrapper = std::move(wrapper)](Json input) {
    return wrapper(action, std::move(input));
  });
}

}  // namespace qxagent
