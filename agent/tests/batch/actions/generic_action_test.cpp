/*
 * Checks actions built from plain functions and the two ways to wrap one: with a decorator object,
 * or with a function that is handed the inner action and the input. The tests perform the built
 * action and compare its result with what the function, decorator or wrapper was set up to give.
 * What the fakes and lambdas were handed is recorded, so the inner action's identity and the input
 * are checked beside the result. Ownership and exceptions are covered last.
 */
#include "batch/actions/generic_action.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/batch/recording_decorator.h"
#include "foundation/json/json.h"

namespace qxagent {
namespace {

const Json kInput(Json::object{{"skip_status", Json()}, {"action_state", Json::object{{"status", "x"}}}});
const Json kResult(Json::object{{"status", "perform_again"}, {"n", 7}});

TEST(GenericActionTest, PerformsTheFunctionWithACopyOfTheInput) {
  std::vector<Json> seen;
  const auto action = MakeGenericAction([&seen](Json input) {
    seen.push_back(input);
    // Overwriting the parameter must not reach the caller: input is compared with kInput after the
    // call.
    input = Json("changed");
    return kResult;
  });
  Json input = kInput;
  EXPECT_EQ(action->Perform(input), kResult);
  EXPECT_EQ(input, kInput);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], kInput);
}

TEST(GenericActionTest, DecorateActionGivesWhatTheDecoratorGivesForThatActionAndInput) {
  const auto inner = MakeGenericAction([](Json input) { return Json(Json::object{{"inner", input}}); });
  const auto decorator = std::make_shared<qxtest::RecordingDecorator>();
  const auto decorated = DecorateAction(inner, decorator);

  const Json result = decorated->Perform(kInput);

  EXPECT_EQ(result, Json(Json::object{{"decorated", Json::object{{"inner", kInput}}}}));
  ASSERT_EQ(decorator->actions.size(), 1u);
  // This compares pointers, so the decorator must be handed the very action given to
  // DecorateAction, not another one wrapped round it.
  EXPECT_EQ(decorator->actions[0], inner);
  EXPECT_EQ(decorator->inputs[0], kInput);
}

TEST(GenericActionTest, BindActionGivesWhatTheWrapperGivesForThatActionAndInput) {
  const auto inner = MakeGenericAction([](Json) { return kResult; });
  std::shared_ptr<IBatchAction> wrapped_action;
  Json wrapped_input;
  const auto bound = BindAction(inner, [&](std::shared_ptr<IBatchAction> action, Json input) {
    wrapped_action = action;
    wrapped_input = input;
    // The wrapper itself decides whether to perform the inner action and what to return; the added
    // "after" shows that its own result comes back.
    return Json(Json::array{action->Perform(input), Json("after")});
  });

  EXPECT_EQ(bound->Perform(kInput), Json(Json::array{kResult, Json("after")}));
  EXPECT_EQ(wrapped_action, inner);
  EXPECT_EQ(wrapped_input, kInput);
}

TEST(GenericActionTest, ComposedActionsKeepWhatTheyWereMadeFromAlive) {
  auto decorator = std::make_shared<qxtest::RecordingDecorator>();
  // Weak pointers watch without owning. Both originals are moved into the composition below, so
  // only it can keep them alive.
  const std::weak_ptr<qxtest::RecordingDecorator> decorator_alive = decorator;
  auto inner = MakeGenericAction([](Json) { return kResult; });
  const std::weak_ptr<IBatchAction> inner_alive = inner;

  const auto composed =
      BindAction(DecorateAction(std::move(inner), std::move(decorator)),
                 [](std::shared_ptr<IBatchAction> action, Json input) { return action->Perform(input); });

  EXPECT_FALSE(inner_alive.expired());
  EXPECT_FALSE(decorator_alive.expired());
  EXPECT_EQ(composed->Perform(Json()), Json(Json::object{{"decorated", kResult}}));
}

TEST(GenericActionTest, ErrorsOfTheWrappedFunctionsPassThrough) {
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void.
  const auto throwing = MakeGenericAction([](Json) -> Json { throw std::runtime_error("boom"); });
  EXPECT_THROW(DecorateAction(throwing, std::make_shared<qxtest::RecordingDecorator>())->Perform(Json()),
               std::runtime_error);
  EXPECT_THROW(BindAction(throwing, [](std::shared_ptr<IBatchAction> action,
                                       Json input) { return action->Perform(input); })
                   ->Perform(Json()),
               std::runtime_error);
}

}  // namespace
}  // namespace qxagent
