/*
 * Tests the data source checks, which look up a rule by key in a manager, turn it into a query for
 * a pool and wait for the result. Most tests use fakes, so a rule can come late, a query can stay
 * unanswered and a stop can hit either wait; the last test runs a real pool with a bash script.
 * The public checks are driven from one table, while the deadline cases call WaitForRuleResult
 * directly with limits in milliseconds. A check blocks its caller, so a test that must act during
 * a query runs it through std::async and waits for the enqueue first.
 */
#include "batch/actions/data_source_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "batch/actions/data_source_checks_internal.h"
#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/datasources/fake_data_source_pool.h"
#include "foundation/errors/errors.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// The fake hands this rule out for every key, so its "query_id" need not match the key a check
// asks for.
const Json kRule = Json::object{
    {"query_id", "q-1004"}, {"name", "Missing updates"}, {"eval_code", "echo hi"}, {"code_lang", "bash"}};

using qxtest::FakeDataSourceManager;
using qxtest::FakeDataSourcePool;

// A manager that gives null for the first `null_lookups` lookups (a rule that has not come yet), then
// `rule` for every key.
std::shared_ptr<FakeDataSourceManager> RuleAfter(int null_lookups, Json rule = kRule) {
  return std::make_shared<FakeDataSourceManager>(
      FakeDataSourceManager::RuleAfter(null_lookups, std::move(rule)));
}

// The queries are held until the test answers them.
struct Fakes {
  std::shared_ptr<FakeDataSourceManager> manager;
  std::shared_ptr<FakeDataSourcePool> pool = std::make_shared<FakeDataSourcePool>();
  // Atomic because the test sets it while a check reads it on another thread.
  std::atomic<bool> stop{false};
  explicit Fakes(int null_lookups = 0) : manager(RuleAfter(null_lookups)) {}
  DataSourceCheckContext Context() {
    // The callback captures `this`, so the Fakes object must outlive every use of the context.
    return {manager, pool, [this] { return stop.load(); }};
  }
};

// The three public checks with their rule keys and error codes.
struct Check {
  const char* name;
  std::function<Json(const DataSourceCheckContext&)> call;
  // The key the check must ask the manager for; the first entry passes it in, the other two checks
  // choose it themselves.
  const char* key;
  int timed_out;
  int terminated;
};
const Check kChecks[] = {
    {"skip check", [](const DataSourceCheckContext& c) { return RunDataSourceCheck(c, "1000"); }, "1000",
     1305, 1306},
    {"installed software", GetInstalledSoftware, "1000", 1307, 1308},
    {"missing updates", GetMissingUpdates, "1004", 1314, 1315},
};

TEST(DataSourceChecksTest, RuleThatArrivesLateIsQueriedOnceAndItsResultReturned) {
  for (const Check& check : kChecks) {
    SCOPED_TRACE(check.name);
    Fakes fakes(3);
    const Json records = Json::array{Json::object{{"OriginalUpdateId", "foo"}}};
    // Set before the call, since the check blocks this thread and nothing could answer the query
    // later.
    fakes.pool->AnswerAtOnce(records);
    EXPECT_EQ(check.call(fakes.Context()), records);
    // Three null lookups and the one that finds the rule make four, all with the same key.
    EXPECT_EQ(fakes.manager->RuleLookups(), std::vector<std::string>(4, check.key));
    ASSERT_EQ(fakes.pool->Queries().size(), 1u);
    EXPECT_EQ(fakes.pool->Queries()[0], MakeDataSourceQuery(kRule));
  }
}

TEST(DataSourceChecksTest, StopOrMissingCollaboratorEndsWithTheTerminatedError) {
  for (const Check& check : kChecks) {
    SCOPED_TRACE(check.name);
    {
      SCOPED_TRACE("stopped while the rule is missing");
      Fakes fakes(1000000);
      std::atomic<int> asked{0};
      // Answers false three times and true on the fourth call. Exactly three lookups below
      // therefore means that the check asks about a stop before each lookup.
      DataSourceCheckContext context{fakes.manager, fakes.pool, [&asked] { return ++asked > 3; }};
      EXPECT_QX_ERROR(check.call(context), check.terminated);
      EXPECT_EQ(fakes.manager->RuleLookups().size(), 3u);
    }
    {
      SCOPED_TRACE("stopped while the query runs");
      Fakes fakes;
      auto result = std::async(std::launch::async, [&] { return check.call(fakes.Context()); });
      // Without this wait the stop could land before the query was queued and test the rule wait
      // instead.
      ASSERT_TRUE(fakes.pool->WaitForEnqueue());
      fakes.stop = true;
      // The 30s is only an upper bound; wait_for returns as soon as the check ends.
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
      EXPECT_QX_ERROR(result.get(), check.terminated);
      fakes.pool->Promise(0)->set_value(Json::array{});  // the late result is dropped
    }
    {
      SCOPED_TRACE("manager gone");
      Fakes fakes;
      DataSourceCheckContext context = fakes.Context();
      // The context was made before the reset, so this passes only if the context itself does not
      // keep the manager alive.
      fakes.manager.reset();
      EXPECT_QX_ERROR(check.call(context), check.terminated);
    }
    {
      SCOPED_TRACE("pool gone");
      Fakes fakes;
      DataSourceCheckContext context = fakes.Context();
      fakes.pool.reset();
      EXPECT_QX_ERROR(check.call(context), check.terminated);
    }
  }
}

TEST(DataSourceChecksTest, DeadlinePassingEndsWithTheTimedOutError) {
  {
    SCOPED_TRACE("rule never arrives");
    Fakes fakes(1000000);
    // The rule stays missing for the whole 30ms, so the first code, 1314, is expected and not
    // 1315, the one for a stop.
    EXPECT_QX_ERROR(WaitForRuleResult(fakes.Context(), "1004", 1314, 1315, 30ms, 5ms), 1314);
    EXPECT_TRUE(fakes.pool->Queries().empty());
  }
  {
    SCOPED_TRACE("result not ready, then ready just after");
    Fakes fakes;
    // Here the rule is found at once and the query is queued but not answered, so the same limit
    // must also cover the wait for the result.
    EXPECT_QX_ERROR(WaitForRuleResult(fakes.Context(), "1004", 1314, 1315, 30ms, 5ms), 1314);
    ASSERT_EQ(fakes.pool->Queries().size(), 1u);
    fakes.pool->Promise(0)->set_value(Json::array{});
  }
  {
    SCOPED_TRACE("no time at all");
    Fakes fakes;
    // With a limit of 0ms the deadline is already reached before the first lookup, so the manager
    // is not asked at all.
    EXPECT_QX_ERROR(WaitForRuleResult(fakes.Context(), "1000", 1307, 1308, 0ms, 5ms), 1307);
    EXPECT_TRUE(fakes.manager->RuleLookups().empty());
  }
}

TEST(DataSourceChecksTest, QueryErrorPassesUnchanged) {
  {
    Fakes fakes;
    auto result = std::async(std::launch::async, [&] { return GetMissingUpdates(fakes.Context()); });
    ASSERT_TRUE(fakes.pool->WaitForEnqueue());
    // The code 1537 must come through as it is, not replaced by the check's own 1314 or 1315.
    fakes.pool->Promise(0)->set_exception(std::make_exception_ptr(qxerrors::quorvex_error(1537)));
    EXPECT_QX_ERROR(result.get(), 1537);
  }
  {
    Fakes fakes;
    auto result = std::async(std::launch::async, [&] { return RunDataSourceCheck(fakes.Context(), "1004"); });
    ASSERT_TRUE(fakes.pool->WaitForEnqueue());
    // An exception of a foreign type must keep its type too.
    fakes.pool->Promise(0)->set_exception(std::make_exception_ptr(std::out_of_range("script gone")));
    EXPECT_THROW(result.get(), std::out_of_range);
  }
}

TEST(DataSourceChecksTest, CacheSlotKeepsTheFirstSuccessIncludingNull) {
  DataSourceCacheSlot slot;
  int loads = 0;
  // A load that throws leaves the slot empty, so the next Get runs its loader again.
  EXPECT_THROW(slot.Get([&]() -> Json {
    ++loads;
    throw qxerrors::quorvex_error(1305);
  }),
               qxerrors::quorvex_error);
  // The comma expression counts the load and then returns null. Null is a success like any other
  // value, so the slot is now filled.
  EXPECT_EQ(slot.Get([&] { return ++loads, Json(); }), Json());
  EXPECT_EQ(slot.Get([&] { return ++loads, Json("other"); }), Json());
  // The throwing load and the null load make two; the loader for "other" never ran.
  EXPECT_EQ(loads, 2);

  // Two skip checks of one run share one query through the slot.
  Fakes fakes;
  fakes.pool->AnswerAtOnce(Json::array{Json::object{{"Name", "curl"}}});
  DataSourceCacheSlot installed;
  const auto load = [&] { return RunDataSourceCheck(fakes.Context(), "1000"); };
  // The order in which the two arguments are evaluated does not matter: whichever Get runs first
  // loads, and the other reads the slot.
  EXPECT_EQ(installed.Get(load), installed.Get(load));
  EXPECT_EQ(fakes.pool->Queries().size(), 1u);
}

TEST(DataSourceChecksTest, QueryRecordTakesFourStringsOfTheRule) {
  EXPECT_EQ(MakeDataSourceQuery(kRule), Json(Json::object{{"datasource_id", "q-1004"},
                                                          {"name", "Missing updates"},
                                                          {"eval_code", "echo hi"},
                                                          {"code_lang", "bash"}}));
  // A field of the wrong type (5) and missing fields become empty strings, and "extra" is dropped.
  EXPECT_EQ(MakeDataSourceQuery(Json::object{{"query_id", "q"}, {"name", 5}, {"extra", "x"}}),
            Json(Json::object{{"datasource_id", "q"}, {"name", ""}, {"eval_code", ""}, {"code_lang", ""}}));
  // A rule without "eval_code" still goes to the pool.
  Fakes fakes;
  // Must come before Context(), which takes the manager that is set at that moment.
  fakes.manager = RuleAfter(0, Json::object{{"query_id", "q"}, {"code_lang", "bash"}});
  fakes.pool->AnswerAtOnce(Json::array{});
  EXPECT_EQ(GetInstalledSoftware(fakes.Context()), Json(Json::array{}));
  ASSERT_EQ(fakes.pool->Queries().size(), 1u);
  EXPECT_EQ(fakes.pool->Queries()[0]["eval_code"], Json(""));
}

TEST(DataSourceChecksTest, MissingUpdatesComeFromTheRealPoolAndScriptEngine) {
  auto manager = RuleAfter(
      0, Json::object{
             {"query_id", "1004"},
             {"name", "Missing updates"},
             {"code_lang", "bash"},
             {"eval_code", "echo 'OriginalUpdateId: foo, Architecture: amd64, Type: DEB, Version: 1.0'"}});
  // Held in a local, as the manager is, because the context does not keep either alive.
  auto pool = MakeDataSourcePool(MakeGenericEngineMaker([](Json query, DataSourceStopFunc stop) {
                                   return MakeScriptEngine(query, stop);
                                 }),
                                 DefaultDataSourceQueryLess);
  const Json result = GetMissingUpdates({manager, pool, [] { return false; }});
  ASSERT_TRUE(result.is_array()) << result.dump();
  ASSERT_EQ(result.array_items().size(), 1u) << result.dump();
  // The printed line is split at its first colon only: "OriginalUpdateId" is the key, and the
  // rest, with its later commas and colons, stays one value.
  EXPECT_EQ(result[0]["OriginalUpdateId"], Json("foo, Architecture: amd64, Type: DEB, Version: 1.0"))
      << result.dump();
}

}  // namespace
}  // namespace qxagent
