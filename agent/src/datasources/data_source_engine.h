// Data-source engines: one engine turns one query into one result. The query pool asks the engine maker
// for a fresh engine for every query it runs and calls Process once.
//
// The agent's maker (MakeDataSourceEngineMaker) chooses by the query (see query_ordering.h for ids):
//   - {"datasource_id": "set_default_query_ordering"}: replaces the shared ordering by the default one
//     and returns null;
//   - a query without any id: fails with quorvex_error kDataSourceEngineUnsupported;
//   - any other query: a script engine. It runs the query's script ("command_text" and "command_lang" for a
//     COMMAND, "eval_code" and "code_lang" otherwise) through the script runner and parses its standard
//     output (script_output_parser.h): the record form for a query with a "datasource_id", else the
//     table form.
//
// Threads:   engines are made and run on the pool's worker, one at a time; the maker's Make may run on
//            any thread. The stop predicate is polled by the script run every 100 ms.
// Ownership: an engine is used once and dropped; it holds its query and the stop predicate. The maker
//            holds the shared ordering.
// Errors:    Process of a script engine raises quorvex_error kRuleEngineTimedOut when the script ran out of
//            time, kRuleEngineTerminated when the stop predicate ended it (also when its exit code is not 0),
//            kDataSourceOutputCut as soon as an output stream passes the output cap (64 MiB: the run's
//            process group is stopped then, and nothing of its output is parsed, as a table made of it would
//            be wrong), kRuleEngineExitCode with the exit code when that is not 0, kDataSourceTableTooLarge
//            when the output's table, or kDataSourceRecordsTooLarge when its records, would pass the bounds
//            that the output cap sets (script_output_parser.h), and the script runner's errors as they come
//            (kUnsupportedScriptType for a language this platform has no runner for, such as "PowerShell").
//            Standard error text is only logged.
// Blocking:  a script engine's Process lasts as long as the script, up to the maker's limit (15 minutes
//            by default); the whole standard output is held and parsed after the script ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "datasources/query_ordering.h"
#include "foundation/json/json.h"
#include "processes/child_process.h"

namespace qxagent {

// Polled during a run; true asks it to give up.
using DataSourceStopFunc = std::function<bool()>;

class IDataSourceEngine {
 public:
  virtual ~IDataSourceEngine() = default;
  // Runs the query the engine was made for; the pool passes null. Raises what the run raises.
  virtual Json Process(Json argument) = 0;
};

class IDataSourceEngineMaker {
 public:
  virtual ~IDataSourceEngineMaker() = default;
  virtual std::shared_ptr<IDataSourceEngine> MakeDataSourceEngine(Json query,
                                                                  DataSourceStopFunc stop) const = 0;
};

// The time a data-source script may run.
inline constexpr std::chrono::milliseconds kDataSourceScriptLimit{900000};

// "COMMAND" queries carry "command_text", "command_lang" and "command_name"; every other query
// "eval_code", "code_lang" and "name".
std::string GetScriptText(const Json& query);
std::string GetScriptLang(const Json& query);
std::string GetScriptName(const Json& query);
// Whether the query's result is its record form whole: a query with a "datasource_id" that the agent made
// for a batch action's check (no "command_id", "query_id" or "message_type"). Any other such query is
// answered "Unexpected data source output." whatever its records, and gets only those its log line shows.
bool ReadsEveryRecord(const Json& query);

// Runs `script` in the engine named `lang` (empty environment, `stop` polled every 100 ms) and returns
// its standard output; `id` names the query in the log. Raises as the header says.
std::string RunDataSourceScript(const std::string& id, const std::string& lang, const std::string& script,
                                std::chrono::milliseconds timeout, const DataSourceStopFunc& stop,
                                std::size_t output_cap = process_tools::kChildOutputCap);

// An engine whose Process returns `callable(argument)`.
std::shared_ptr<IDataSourceEngine> MakeGenericEngine(std::function<Json(Json)> callable);
// The engine of one script query. `output_cap` bounds each of the script's output streams.
std::shared_ptr<IDataSourceEngine> MakeScriptEngine(
    Json query, DataSourceStopFunc stop, std::chrono::milliseconds script_limit = kDataSourceScriptLimit,
    std::size_t output_cap = process_tools::kChildOutputCap);

// A maker whose engines are `callable(query, stop)`; for tests and other sources of engines.
std::shared_ptr<IDataSourceEngineMaker> MakeGenericEngineMaker(
    std::function<std::shared_ptr<IDataSourceEngine>(Json, DataSourceStopFunc)> callable);

// The agent's maker. `ordering` is the one that the ordering switch replaces.
std::shared_ptr<IDataSourceEngineMaker> MakeDataSourceEngineMaker(
    std::shared_ptr<IMutableDataSourceOrdering> ordering,
    std::chrono::milliseconds script_limit = kDataSourceScriptLimit,
    std::size_t output_cap = process_tools::kChildOutputCap);

}  // namespace qxagent
