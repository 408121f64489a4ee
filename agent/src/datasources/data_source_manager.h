// DataSourceManager: the front of the data sources. It holds the alert rules that the rule manager hands
// it, queues the due ones in the query pool at every pass, takes the server's COMMAND queries, and turns
// every finished query into one COMMAND_OUTPUT (command_output.h) enqueued with an empty id.
//
// A pass (at once, then every period, 1 s by default, and after every SetRules, RunQuery and ForceRun):
//   1. Scheduling. For each rule of "alert_rules", in key order, with a non-empty "query_id" and a valid
//      "eval_frequency" (rule_schedule.h): take its state (one storage per rule key, read the first time
//      and then kept, as the manager is its only writer), and when it is due
//      (or ForceRun asked), log "Running rule: {}", store the pass's time as its start and choose it. A
//      rule whose state cannot be read or written is logged and skipped in that pass. The chosen rules
//      go to the pool in rank order; after the first ones ever, the ordering switch
//      {"datasource_id": "set_default_query_ordering"} follows once, without a reply.
//   2. Collecting, in every pass: each finished query, oldest first, gives its reply; a query merged
//      into an equivalent one ("Skipping duplicate data source query result") gives none, as the one it
//      was merged into answers.
// An "eval_frequency" that is not a decimal number is logged once when the rules are set, and that rule
// never runs (GetRule still returns it).
//
// COMMANDs held before they are answered, queued here (also the one that runs) or held by the message gate
// before RunQuery (HoldQuery), together count at most the held-query limit (64 MiB, by HeldQuerySize). A
// COMMAND that would pass it is answered at once with the failed COMMAND_OUTPUT saying that the agent is busy
// (quorvex_error kDataSourceQueriesBusy's text): a server may send scripts of many MiB, and what waits must
// not grow without end while one query runs.
//
// Threads:   every method from any thread; passes run on the manager's own worker, which shares its
//            thread with the other workers of its period (the batch scheduler's). Lock order: rule
//            manager, data-source manager, pool, ordering. RunQuery and the scheduling step call the
//            pool's Enqueue under the manager's mutex; replies are built, logged and enqueued without it.
// Ownership: made by MakeDataSourceManager; holds the pool and the state maker, the message queue weakly
//            (while it is gone, replies are dropped). Destruction, as the agent stops, stops the worker (a
//            pass under way finishes), lets the pool go (failing what waits in it, stopping what runs:
//            it waits for that script's end) and stores the answer of every COMMAND not yet answered in
//            the message queue with a send-once id (message_policy.h), so that the server has it after
//            the restart; one line counts them. The replies of rules still to come are dropped.
// Errors:    the methods raise nothing; faults inside a pass are logged and the pass goes on.
// Blocking:  the methods hold the manager's mutex briefly; a pass reads the state of a rule it has not
//            read yet, writes a state once per start, and never waits for a query.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "datasources/data_source_pool.h"
#include "datasources/query_ordering.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/storage/storage.h"
#include "foundation/time/clocks.h"
#include "messages/message_queue.h"

namespace qxagent {

class IDataSourceManager {
 public:
  virtual ~IDataSourceManager() = default;

  // Replaces every rule by the members of rules["alert_rules"] (none for null or a non-object) and logs
  // one line per rule.
  virtual void SetRules(Json rules) = 0;
  // The last document given to SetRules; null before the first.
  virtual Json GetRules() = 0;
  // The rule stored under `key`; null when there is none.
  virtual Json GetRule(const std::string& key) = 0;
  // Queues a whole COMMAND message; its answer leaves later as COMMAND_OUTPUT (at once, the busy answer,
  // when it would pass the held-query limit).
  virtual void RunQuery(Json query) = 0;
  // Counts a COMMAND that is held before RunQuery against the held-query limit; false, counting nothing,
  // when it would pass it.
  virtual bool HoldQuery(const Json& query) = 0;
  // Ends the count of a COMMAND that HoldQuery counted.
  virtual void ReleaseQuery(const Json& query) = 0;
  // Answers a COMMAND at once with the failed COMMAND_OUTPUT saying that the agent is busy.
  virtual void AnswerBusy(const Json& query) = 0;
  // Makes every rule with a query id due at the next pass.
  virtual void ForceRun() = 0;
};

// The most that held COMMANDs may count together.
inline constexpr std::size_t kHeldQueryLimit = std::size_t{64} << 20;

// What a held query counts: the bytes of its texts (keys included) and 64 bytes for every value, about
// what it takes in memory. Never 0.
std::size_t HeldQuerySize(const Json& query);

// `rule_states` makes the state storage of each rule key ("rule_state.json"); `query_less` is the agent's
// current-ordering comparator; `agent_version` gives the version for each reply (the agent id comes from
// `settings`); `clock` gives the time of a pass, read once, first thing in every pass, and taken in whole
// seconds. The worker starts at once.
std::shared_ptr<IDataSourceManager> MakeDataSourceManager(
    std::shared_ptr<IStorageMaker> rule_states, std::shared_ptr<IDataSourcePool> pool, QueryLess query_less,
    std::weak_ptr<IMessageQueue> message_queue, AgentSettingsManager::Ptr settings,
    std::function<std::string()> agent_version, WallClock clock = std::chrono::system_clock::now,
    std::chrono::milliseconds period = std::chrono::milliseconds(1000),
    std::size_t held_query_limit = kHeldQueryLimit);

}  // namespace qxagent
