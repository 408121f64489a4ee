/*
 * Turns a rule key into a query result: the manager is polled for the rule, one query goes to the
 * pool, and its future is awaited. The three checks differ only in the key and the pair of error
 * codes they pass to WaitForRuleResult, so limits and stop handling live in one place. The cache
 * slot stands apart from that path and simply runs the load it is given.
 */
#include "batch/actions/data_source_checks.h"

#include <thread>

#include "batch/actions/data_source_checks_internal.h"
#include "foundation/errors/errors.h"

namespace qxagent {
namespace {

constexpr std::chrono::milliseconds kDeadline{900000};
constexpr std::chrono::milliseconds kPoll{100};

}  // namespace

Json MakeDataSourceQuery(const Json& rule) {
  return Json::object{{"datasource_id", rule["query_id"].string_value()},
                      {"name", rule["name"].string_value()},
                      {"eval_code", rule["eval_code"].string_value()},
                      {"code_lang", rule["code_lang"].string_value()}};
}

Json WaitForRuleResult(const DataSourceCheckContext& context, const std::string& key, int timed_out_code,
                       int terminated_code, std::chrono::milliseconds deadline,
                       std::chrono::milliseconds poll) {
  using Clock = std::chrono::steady_clock;
  // One end point covers both waits: a rule that appears after 14 of the 15 minutes leaves its
  // query one minute.
  const Clock::time_point end = Clock::now() + deadline;
  // The emptiness test comes first because calling an empty std::function throws
  // std::bad_function_call.
  const auto stopped = [&context] { return context.stop_requested && context.stop_requested(); };
  while (Clock::now() < end) {
    if (stopped()) {
      throw qxerrors::quorvex_error(terminated_code);
    }
    Json rule;
    {
      // The strong pointer ends with this block, so neither the sleep below nor the wait for the
      // future keeps the manager alive.
      const std::shared_ptr<IDataSourceManager> manager = context.manager.lock();
      if (!manager) {
        throw qxerrors::quorvex_error(terminated_code);
      }
      rule = manager->GetRule(key);
    }
    if (rule.is_null()) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    std::shared_future<Json> future;
    {
      const std::shared_ptr<IDataSourcePool> pool = context.pool.lock();
      if (!pool) {
        throw qxerrors::quorvex_error(terminated_code);
      }
      future = pool->Enqueue(MakeDataSourceQuery(rule)).future;
    }
    // Both checks come before the first wait, so a stop wins even over a result that is already
    // there. wait_for returns as soon as the future is ready; the poll interval only bounds how
    // late a stop or the deadline is noticed.
    do {
      if (Clock::now() >= end) {
        throw qxerrors::quorvex_error(timed_out_code);
      }
      if (stopped()) {
        throw qxerrors::quorvex_error(terminated_code);
      }
    } while (future.wait_for(poll) != std::future_status::ready);
    return future.get();
  }
  // Reached when no rule turned up before the end point, or when the deadline was zero or negative
  // from the start.
  throw qxerrors::quorvex_error(timed_out_code);
}

Json RunDataSourceCheck(const DataSourceCheckContext& context, const std::string& key) {
  return WaitForRuleResult(context, key, qxerrors::kSkipStatusCheckTimedOut,
                           qxerrors::kSkipStatusCheckTerminated, kDeadline, kPoll);
}

Json GetInstalledSoftware(const DataSourceCheckContext& context) {
  return WaitForRuleResult(context, "1000", qxerrors::kGetInstalledSoftwareTimedOut,
                           qxerrors::kGetInstalledSoftwareTerminated, kDeadline, kPoll);
}

Json GetMissingUpdates(const DataSourceCheckContext& context) {
  return WaitForRuleResult(context, "1004", qxerrors::kGetMissingUpdatesTimedOut,
                           qxerrors::kGetMissingUpdatesTerminated, kDeadline, kPoll);
}

Json DataSourceCacheSlot::Get(const std::function<Json()>& load) {
  // A flag of its own is needed because a null value_ can be a loaded result.
  if (!loaded_) {
    value_ = load();
    loaded_ = true;
  }
  return value_;
}

}  // namespace qxagent
