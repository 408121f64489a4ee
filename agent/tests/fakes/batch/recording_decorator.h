// RecordingDecorator: an IBatchActionDecorator that records each action and input that reach it, performs
// the action and answers {"decorated": <its result>}, so that a composed action must give exactly that.
//
// Threads: one thread at a time; the records are read after the action was performed.
#pragma once

#include <memory>
#include <vector>

#include "batch/actions/batch_action.h"
#include "foundation/json/json.h"

namespace qxtest {

class RecordingDecorator final : public IBatchActionDecorator {
 public:
  qxagent::Json Decorate(std::shared_ptr<IBatchAction> action, qxagent::Json input) override {
    actions.push_back(action);
    inputs.push_back(input);
    return qxagent::Json(qxagent::Json::object{{"decorated", action->Perform(input)}});
  }

  std::vector<std::shared_ptr<IBatchAction>> actions;
  std::vector<qxagent::Json> inputs;
};

}  // namespace qxtest
