// IBatchAction: one step of an automation (a script, a package deployment, a skip check, a whole batch
// run), IBatchActionDecorator, which adds behaviour around an action's Perform, and IBatchActionMaker,
// which makes the action of an automation's action item.
//
// Perform takes the action input record (see batch/automation_records.h) and returns an action result
// (see action_result.h); null is a valid result. An action tells its outcome through the lines it reports
// on its output.
//
// Threads:   a batch run performs its actions, decorators and makers on its one thread.
// Ownership: shared; an action made around another (a decorated or bound one) keeps that one alive.
// Errors:    Perform may throw; the safe wrappers (action_chain.h, skip_check_wrapper.h) turn every
//            std::exception into an action result, so no error leaves a step. Decorators and makers throw
//            only what the actions and functions they call throw.
// Blocking:  Perform blocks for the whole step (a script may run for hours); stop predicates end it early.
//
// The interfaces stand outside any namespace.
#pragma once

#include <memory>

#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

class IBatchAction {
 public:
  virtual qxagent::Json Perform(qxagent::Json input) const = 0;
  virtual ~IBatchAction() = default;
};

class IBatchActionDecorator {
 public:
  // Performs `action` with `input`, or not, and returns the action result the step gives.
  virtual qxagent::Json Decorate(std::shared_ptr<IBatchAction> action, qxagent::Json input) = 0;
  virtual ~IBatchActionDecorator() = default;
};

class IBatchActionMaker {
 public:
  // The action of an action item, reporting on `output`.
  virtual std::shared_ptr<IBatchAction> MakeBatchAction(qxagent::Json action,
                                                        std::shared_ptr<IBatchOutput> output) const = 0;
  virtual ~IBatchActionMaker() = default;
};
