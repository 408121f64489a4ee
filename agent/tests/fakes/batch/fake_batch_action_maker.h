// FakeBatchActionMaker: a batch-action maker that makes each action with the test's function and
// records what passes through it: every action item it was handed (and whether an output came with
// it) and every Perform of the actions it made (the item's name and the input), in order. Answering
// makes plain actions that answer each Perform with a function of the item and the input.
//
// Threads:   any thread; the make and answer functions run on the caller's thread.
// Ownership: an action it made records into a log it shares with the maker, so either may outlive the
//            other.
// Errors:    what the make function, the made action or the answer function throws passes to the
//            caller unchanged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "batch/actions/generic_action.h"
#include "foundation/json/json.h"

namespace qxtest {

class FakeBatchActionMaker final : public IBatchActionMaker {
 public:
  using Make = std::function<std::shared_ptr<IBatchAction>(const qxagent::Json& action,
                                                           std::shared_ptr<IBatchOutput> output)>;
  using Answer = std::function<qxagent::Json(const qxagent::Json& action, const qxagent::Json& input)>;

  struct Made {
    qxagent::Json action;
    bool with_output = false;
  };
  struct Performed {
    std::string name;
    qxagent::Json input;
  };

  explicit FakeBatchActionMaker(Make make) : make_(std::move(make)) {}

  // Actions that answer each Perform with `answer`; the output is not used.
  static Make Answering(Answer answer) {
    return [answer = std::move(answer)](const qxagent::Json& action, const std::shared_ptr<IBatchOutput>&) {
      return qxagent::MakeGenericAction(
          [answer, action](qxagent::Json input) { return answer(action, input); });
    };
  }

  std::shared_ptr<IBatchAction> MakeBatchAction(qxagent::Json action,
                                                std::shared_ptr<IBatchOutput> output) const override {
    {
      const std::lock_guard lock(log_->mutex);
      log_->made.push_back({action, output != nullptr});
    }
    std::shared_ptr<IBatchAction> made = make_(action, std::move(output));
    return qxagent::BindAction(std::move(made),
                               [log = log_, name = action["name"].string_value()](
                                   std::shared_ptr<IBatchAction> inner, qxagent::Json input) {
                                 {
                                   const std::lock_guard lock(log->mutex);
                                   log->performed.push_back({name, input});
                                 }
                                 return inner->Perform(std::move(input));
                               });
  }

  std::vector<Made> MadeActions() const {
    const std::lock_guard lock(log_->mutex);
    return log_->made;
  }
  std::vector<Performed> PerformedActions() const {
    const std::lock_guard lock(log_->mutex);
    return log_->performed;
  }
  // The names of the performed items, in order.
  std::vector<std::string> PerformedNames() const {
    std::vector<std::string> names;
    for (const Performed& performed : PerformedActions()) {
      names.push_back(performed.name);
    }
    return names;
  }

 private:
  struct Log {
    std::mutex mutex;
    // Guarded by mutex.
    std::vector<Made> made;
    std::vector<Performed> performed;
  };

  // Constant after construction.
  const Make make_;
  const std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace qxtest
