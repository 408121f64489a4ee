// The dependencies between the actions of one automation ("depends_on" names the "id" of the one action
// an action depends on): settling every action's skip status before a run, and deciding during the run
// whether an action is skipped because an action it is tied to failed.
//
// Both functions are stateless and log what they find wrong in the references at level Info; nothing
// they find stops them.
//
// Threads: they run on the caller's thread (the batch run's), and so do the skip checks.
// Errors:  an error of a skip check's Perform, or of the makers, passes out of CalculateDependencies;
//          the skip-check makers wrap their checks so that failures come back as skip verdicts instead.
// Blocking: CalculateDependencies runs the skip checks one after the other; they may run data-source
//          queries and take long.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {

// One skip status per action of the record's "actions", in their order: null (no status), the result
// of the action's skip check, {"status": "perform"} for a check result without a "status" text, or
// {"status": "skip", "reason": "by_dependency"} when an action it depends on is skipped (its own check
// is then not run). Checks run deepest dependency first, each at most once outside dependency cycles; a
// check is made by `skip_check_maker` for the action item with an output that `output_maker` makes for it,
// and performed with a null input. An action with an empty "id" keeps a null status and is never checked.
// Ids shared by several actions ("CalculateDependencies: Duplicate reference {}") and references to no
// known id ("CalculateDependencies: Unresolved reference {}") count as no dependency. In a cycle
// ("CalculateDependencies: Circular reference from {}") every member's check runs again each time the
// cycle is walked; members that no check skips keep no status.
Json::array CalculateDependencies(const Json& instance,
                                  const std::shared_ptr<IBatchActionMaker>& skip_check_maker,
                                  const std::shared_ptr<IBatchOutputMaker>& output_maker);

// Whether the action at index `current` of the record's "actions" is skipped because an earlier action
// (index below `current`, as `failed` tells) failed: either the current action is one that the failed
// action depends on, directly or through others, or the current action depends, directly or through
// others, on the failed action or on one that it depends on. Failed actions at or after `current` never
// count. Cycles end the walks without a skip. Logs "SkipOnFailure: Duplicate action ID: {}" for a
// repeated id (the later "depends_on" wins), "SkipOnFailure: Current action with index {} not found" and
// "SkipOnFailure: Circular reference: {}".
bool SkipOnFailure(const Json& instance, unsigned current, const std::function<bool(unsigned)>& failed);

}  // namespace qxagent
