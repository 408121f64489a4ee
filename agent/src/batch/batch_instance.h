// BatchInstance: one run of an automation, an IBatchAction whose Perform goes through the automation's
// actions and reports every line of them as a BATCH_INSTANCE_PROGRESS message.
//
// Every decision of a run is stored at once in the run's documents (instance_state.h): the skip
// statuses ("skip_statuses", settled once per run), the failed marks ("failed_actions"), each action's
// last result ("action_states") and the counters and flags of "instance_state". Any attempt may end at
// any point (stop, error, crash of the agent); the next attempt, on a new object for the same record,
// resumes from the documents: actions whose stored result is "completed" are not performed again, and
// the start message and the final status go out once per run.
//
// Perform returns {"status": "completed"} once every action went through and the final status was
// handled, and null when the stop predicate asked it to stop between actions (or between attempts of an
// action that asked to be performed again).
//
// An agent shutdown is not the end of the run: whatever it cuts short is not stored. Skip verdicts
// settled by checks told to stop are thrown away, and so are the lines and the result of a step told to
// stop, so that the next attempt after the restart settles the verdicts again and performs that step
// again, as after a crash. A step that returned on its own while the agent was stopping (its script
// restarted the agent, say) keeps its lines and its result: performing it again could loop for ever.
// A step cut short by the agent's stop three times ends failed instead of being performed a fourth time.
//
// A step performed again counts its lines once: each pass of a step first stores the counters and its
// failed mark as they are ("step_start" in "action_states"), and the write of the pass's result removes
// them. A pass that finds its own start stored follows one that was cut short (stop, crash, error) and
// first puts the counters and the mark back, so the final status is that of a run never cut short; the
// lines the cut-short pass sent stay sent.
//
// Threads:   Perform runs on the caller's thread with its skip checks and actions; only the stop
//            predicate is influenced by other threads.
// Ownership: made by MakeBatchInstance for one attempt; holds its makers and functions.
// Errors:    nothing is caught: an error of a document, a maker, a skip check or an action leaves
//            Perform, and the next attempt resumes from the documents.
// Blocking:  Perform blocks for the whole run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "batch/run_stop.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// `instance` is the batch instance record, `storage_maker` the run's document storages, `action_maker` and
// `skip_check_maker` the makers of the actions and their checks (which wrap them safely), `output_maker`
// the run's batch output, `stop` the pool's stop predicate, `clock` the time of progress stamps.
// `witness` is the stop the makers handed their actions and checks (WitnessedRunStop): a step or a check
// cut short by the agent's stop is one that was told to stop; without a witness, anything under way when
// the agent began to stop counts as cut short.
std::shared_ptr<IBatchAction> MakeBatchInstance(Json instance, std::shared_ptr<IStorageMaker> storage_maker,
                                                std::shared_ptr<IBatchActionMaker> action_maker,
                                                std::shared_ptr<IBatchActionMaker> skip_check_maker,
                                                std::shared_ptr<IBatchOutputMaker> output_maker,
                                                std::function<std::string()> agent_id, RunStopPredicate stop,
                                                WallClock clock = std::chrono::system_clock::now,
                                                std::shared_ptr<RunStopWitness> witness = nullptr);

}  // namespace qxagent
