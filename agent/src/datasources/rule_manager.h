// RuleManager: keeps the alert rules that the server sends in "DOWNLOAD_RULES_OUTPUT" messages, stores the
// last accepted one whole in "rules.json" in the states folder, and hands the rules to the data-source
// manager, also after a restart without the server.
//
// Accepting (OnRules): a message with an empty "eTag" is dropped silently; one whose "alert_rules" is not
// an object is logged ("Unchanged rules received: {}"); after Stop nothing more is accepted; a message with
// the eTag of the last accepted one is dropped; one whose "timestamp" is below the last accepted one's is
// logged ("Rules with lower timestamp received: {} < {}"). Any other becomes the received message and
// wakes the worker. Timestamps compare as doubles.
// Applying, on the worker: the first step (after Start) applies the received message when its eTag is
// new against "rules.json" and its timestamp not lower (storing it first), else the stored rules, else no
// rules; every later step applies the received message when its eTag differs from the applied one and its
// timestamp is not lower. A step that fails (say "rules.json" cannot be written) changes nothing and is
// retried after the worker's back-off until it succeeds or the manager stops.
//
// Threads:   every method from any thread. Steps run on the worker holding the manager's mutex, file
//            write and SetRules included: lock order rule manager, then data-source manager.
// Ownership: made by MakeRuleManager; holds the data-source manager. Start makes the worker once; Stop
//            ends it for good (Start after Stop does nothing); the destructor calls Stop.
// Errors:    nothing raises; failures are logged.
// Blocking:  OnRules waits while a step runs; Stop waits for the step under way.
#pragma once

#include <filesystem>
#include <memory>

#include "datasources/data_source_manager.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/system/subsystem.h"

namespace qxagent {

class IRuleManager : public ISubsystem {
 public:
  // Offers a whole "DOWNLOAD_RULES_OUTPUT" message.
  virtual void OnRules(Json message) = 0;
  // The stored rules document, read from "rules.json" at each call; null when none is stored.
  virtual Json GetRules() = 0;
};

std::shared_ptr<IRuleManager> MakeRuleManager(std::shared_ptr<IDataSourceManager> data_source_manager,
                                              const std::filesystem::path& states_folder);

// The storage of "rules.json" in `states_folder`; logs "Saving rules: {}" at each Write.
std::shared_ptr<IStorage> MakeRulesStorage(const std::filesystem::path& states_folder);

// The per-rule state storages on "rule_state.json" in `states_folder`, for the data-source manager.
std::shared_ptr<IStorageMaker> MakeRuleStateStorageMaker(const std::filesystem::path& states_folder);

}  // namespace qxagent
