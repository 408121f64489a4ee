/*
 * Drives the waiting list of data source queries in two ways: step by step on the test's own
 * thread against a model, and through a pool whose worker runs queries in the background. Both use
 * scripted engines that answer with the query's tag and record what ran, so a result shows which
 * queued content was used. The background tests first hold the worker on a blocking query, then
 * enqueue, then open the engines. That order makes the list's content known before anything is
 * taken from it.
 */
#include "datasources/data_source_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datasources/query_ordering.h"
#include "datasources/scripted_engines.h"
#include "datasources/sync_data_source_pool.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "support/log_capture.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// Ranks rules first, then data-source queries, then commands; within a kind the id decides.
QueryLess StartUpOrdering() {
  return MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess);
}

// Ranks data-source queries first, then commands, then rules, with the same order of ids as at
// start-up.
QueryLess DefaultOrdering() {
  return MakeDataSourceQueryLess(DefaultQueryKindLess, DefaultDataSourceQueryLess);
}

// An empty id_member leaves the id out altogether and ignores `id`, which gives a query of kind
// None.
Json Query(const std::string& id_member, const std::string& id, const std::string& tag) {
  Json::object query{{"tag", tag}};
  if (!id_member.empty()) {
    query[id_member] = id;
  }
  return Json(std::move(query));
}

// The "block" member makes the scripted engine hold the query until Open(). Having a "command_id",
// it is never merged, so two blockers with one tag are queued separately.
Json Blocking(const std::string& tag) {
  return Json(Json::object{{"command_id", "blocker-" + tag}, {"tag", tag}, {"block", true}});
}

// A timeout gives false instead of a hang, so tests check this before get(), which would wait
// without limit. With 0ms it asks whether the result is there already.
bool IsReady(const std::shared_future<Json>& future, std::chrono::milliseconds timeout = 30s) {
  return future.wait_for(timeout) == std::future_status::ready;
}

std::vector<std::string> TagsOf(const std::vector<Json>& queries) {
  std::vector<std::string> tags;
  for (const Json& query : queries) {
    tags.push_back(query["tag"].string_value());
  }
  return tags;
}

// The rank the orderings give, written out independently: the kind's place, then the id's place.
int Rank(const Json& query, bool start_up) {
  const QueryKind kind = GetQueryKind(query);
  // Place 3 stays for a query of no kind, behind the three real kinds in both orderings.
  int kind_place = 3;
  if (kind == QueryKind::Rule) {
    kind_place = start_up ? 0 : 2;
  } else if (kind == QueryKind::DataSource) {
    kind_place = start_up ? 1 : 0;
  } else if (kind == QueryKind::Command) {
    kind_place = start_up ? 2 : 1;
  }
  const std::string id = GetMessageId(query);
  const int id_place = id == "1008" ? 0 : id == "1000" ? 1 : id == "1004" ? 2 : 3;
  // An id's place is at most 3, so a factor of 4 keeps it from ever outweighing the kind. At
  // start-up a rule "1004" gets 0 * 4 + 2 = 2 and a command "1008" gets 2 * 4 + 0 = 8. Every query
  // of no kind gets 15, so these tie.
  return kind_place * 4 + (kind == QueryKind::None ? 3 : id_place);
}

// Merged: equivalent, and neither of them a COMMAND (a query with a "command_id").
bool SameQuery(const Json& a, const Json& b) {
  // Two queries without an id have equal kinds and equal empty ids, so None must be ruled out
  // explicitly or they would count as the same query.
  return GetQueryKind(a) != QueryKind::None && GetQueryKind(a) == GetQueryKind(b) &&
         GetMessageId(a) == GetMessageId(b) && !HasCommandId(a) && !HasCommandId(b);
}

// Random queries inserted through the queue, with runs in between, against a model of the waiting list:
// rank order, arrival order within a rank, a merge into the waiting equivalent (its place kept, its
// content replaced) and never into the query that ran, nor of a COMMAND or into one.
TEST(SyncDataSourcePoolTest, KeepsWaitingListInRankOrderAgainstAModel) {
  for (const bool start_up : {true, false}) {
    SCOPED_TRACE(start_up ? "start-up ordering" : "default ordering");
    // One waiting query with the futures of every Enqueue merged into it; its single run must
    // answer them all.
    struct ModelEntry {
      Json query;
      std::vector<std::shared_future<Json>> futures;
    };
    const auto ordering = MakeMutableDataSourceOrdering(start_up ? StartUpOrdering() : DefaultOrdering());
    qxtest::ScriptedEngines engines(ordering);
    const auto pool =
        MakeSyncDataSourcePool(engines.Maker(), MakeCurrentOrderingLess(ordering), [] { return false; });
    std::vector<ModelEntry> model;
    // The fixed seed makes a failing sequence repeat. Plain modulo is used on the draws because
    // the standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 random(20240611);
    const char* members[] = {"datasource_id", "command_id", "query_id", "", "command_and_datasource"};
    // Three ids with a rank of their own and three that tie. The small set makes equivalent
    // queries meet in the list.
    const char* ids[] = {"1008", "1000", "1004", "7", "8", "9"};
    std::size_t runs = 0;
    for (int step = 0; step < 3000; ++step) {
      if (random() % 20 < 11) {
        const std::string member = members[random() % 5];
        const std::string id = ids[random() % 6];
        // The step number makes each tag unique, so the model can tell replaced content from the
        // content first queued.
        const std::string tag = "t" + std::to_string(step);
        // A COMMAND with a "datasource_id" is of the data-source kind and never merged all the same.
        const Json query = member == "command_and_datasource"
                               ? Json(Json::object{{"command_id", id}, {"datasource_id", "d"}, {"tag", tag}})
                               : Query(member, id, tag);
        const DataSourceQueryFuture queued = pool->Enqueue(query);
        // At most one entry can match, since a second mergeable one would have been merged into
        // the first.
        auto same = model.begin();
        while (same != model.end() && !SameQuery(same->query, query)) {
          ++same;
        }
        ASSERT_EQ(queued.duplicate, same != model.end()) << query.dump();
        if (same != model.end()) {
          // The entry need not move: equal kind and id mean equal rank. The earlier futures stay
          // and will receive the result of the new content.
          same->query = query;
          same->futures.push_back(queued.future);
          continue;
        }
        auto position = model.begin();
        // Passing entries of equal rank puts the newcomer behind them, which is arrival order.
        // With ranks 2, 3, 8 waiting, a new 3 goes just before the 8.
        while (position != model.end() && Rank(position->query, start_up) <= Rank(query, start_up)) {
          ++position;
        }
        model.insert(position, ModelEntry{query, {queued.future}});
      } else {
        bool idle = false;
        pool->RunOnce(idle);
        // With nothing waiting, RunOnce reports idle and runs no engine, so the run count must not
        // move.
        if (model.empty()) {
          ASSERT_TRUE(idle);
          continue;
        }
        // Copied, because erasing the front entry would leave a reference to it dangling.
        const ModelEntry head = model.front();
        model.erase(model.begin());
        // After a run, idle tells whether the list is now empty, hence the comparison after the
        // erase.
        ASSERT_EQ(idle, model.empty());
        // Queries of no kind count as runs too: they reach an engine and fail there instead of
        // being refused by Enqueue.
        ASSERT_EQ(engines.RanCount(), ++runs);
        ASSERT_EQ(engines.LastRan().dump(), head.query.dump());
        for (const auto& future : head.futures) {
          // No waiting is allowed, since RunOnce runs the query on this thread and must have
          // settled every merged future before returning.
          ASSERT_TRUE(IsReady(future, 0ms));
          if (GetQueryKind(head.query) == QueryKind::None) {
            EXPECT_QX_ERROR(future.get(), 1542);
          } else {
            EXPECT_EQ(future.get()["ran"].string_value(), head.query["tag"].string_value());
          }
        }
      }
    }
  }
}

// Members are destroyed in reverse order, so pool_, declared last, goes first, while the ordering
// and the engines it was made from still exist.
class DataSourcePoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<IMutableDataSourceOrdering> ordering_ = MakeMutableDataSourceOrdering(StartUpOrdering());
  qxtest::ScriptedEngines engines_{ordering_};
  qxtest::LogCapture log_;
  std::shared_ptr<IDataSourcePool> pool_ =
      MakeDataSourcePool(engines_.Maker(), MakeCurrentOrderingLess(ordering_));

  // Occupies the worker with a blocking query until Open().
  DataSourceQueryFuture Occupy() {
    const DataSourceQueryFuture running = pool_->Enqueue(Blocking("running"));
    // Without this wait the blocker might still be in the list, and a rule enqueued next would
    // outrank it and run first.
    EXPECT_TRUE(engines_.WaitForBlocked());
    return running;
  }
};

TEST_F(DataSourcePoolTest, RunsAQueryOnAnIdlePoolAtOnce) {
  const DataSourceQueryFuture queued = pool_->Enqueue(Query("query_id", "1000", "only"));
  EXPECT_FALSE(queued.duplicate);
  ASSERT_TRUE(IsReady(queued.future));
  EXPECT_EQ(queued.future.get().dump(), R"({"ran": "only"})");
}

// The running query has left the waiting list, so only the two rules can merge, and the single log
// entry counted below is theirs.
TEST_F(DataSourcePoolTest, MergesEquivalentWaitingQueriesButNotTheRunningOne) {
  const DataSourceQueryFuture running = Occupy();
  const DataSourceQueryFuture first = pool_->Enqueue(Query("query_id", "5", "first"));
  const DataSourceQueryFuture second = pool_->Enqueue(Query("query_id", "5", "second"));
  // Equivalent to the running query: queued anew.
  const DataSourceQueryFuture again = pool_->Enqueue(Blocking("running"));
  EXPECT_FALSE(first.duplicate);
  EXPECT_TRUE(second.duplicate);
  EXPECT_FALSE(again.duplicate);
  EXPECT_EQ(log_->Count("Data source query already enqueued, updating existing configuration"), 1);

  engines_.Open();
  // The rule outranks the second blocker and runs first; this wait sees that blocker reach its
  // engine before it is opened in turn.
  ASSERT_TRUE(engines_.WaitForBlocked());
  engines_.Open();
  ASSERT_TRUE(IsReady(again.future));
  ASSERT_TRUE(IsReady(first.future));
  // Both futures belong to the one merged run and carry the content enqueued last.
  EXPECT_EQ(first.future.get().dump(), R"({"ran": "second"})");
  EXPECT_EQ(second.future.get().dump(), R"({"ran": "second"})");
  EXPECT_EQ(TagsOf(engines_.Ran()), (std::vector<std::string>{"running", "second", "running"}));
  EXPECT_EQ(running.future.get().dump(), R"({"ran": "running"})");
}

TEST_F(DataSourcePoolTest, RunsEveryCommandInstanceOfOneIdWithItsOwnFuture) {
  const DataSourceQueryFuture running = Occupy();
  std::vector<DataSourceQueryFuture> instances;
  for (const char* tag : {"i-1", "i-2", "i-3"}) {
    instances.push_back(pool_->Enqueue(Query("command_id", "5", tag)));
  }
  // Control: a rule due again while it waits is still merged.
  const DataSourceQueryFuture rule = pool_->Enqueue(Query("query_id", "6", "rule-1"));
  const DataSourceQueryFuture rule_again = pool_->Enqueue(Query("query_id", "6", "rule-2"));
  EXPECT_TRUE(rule_again.duplicate);
  engines_.Open();
  for (const DataSourceQueryFuture& instance : instances) {
    EXPECT_FALSE(instance.duplicate);
    ASSERT_TRUE(IsReady(instance.future));
  }
  EXPECT_EQ(instances[0].future.get().dump(), R"({"ran": "i-1"})");
  EXPECT_EQ(instances[1].future.get().dump(), R"({"ran": "i-2"})");
  EXPECT_EQ(instances[2].future.get().dump(), R"({"ran": "i-3"})");
  ASSERT_TRUE(IsReady(rule.future));
  // The rule arrived after the three commands but runs ahead of them, as start-up ordering puts
  // rules first. The commands share an id and keep their arrival order.
  EXPECT_EQ(TagsOf(engines_.Ran()), (std::vector<std::string>{"running", "rule-2", "i-1", "i-2", "i-3"}));
  EXPECT_EQ(log_->Count("Data source query already enqueued, updating existing configuration"), 1);
  EXPECT_EQ(running.future.get().dump(), R"({"ran": "running"})");
}

// A batch action's check reads every record, and a COMMAND without a "command_id" of the same data source
// is answered without them: merged, the one run would give one of them the wrong form. Two checks of one
// data source are the control, still merged.
TEST_F(DataSourcePoolTest, NeverMergesABatchCheckWithAQueryAnsweredWithoutItsRecords) {
  const DataSourceQueryFuture running = Occupy();
  // The check and the command below are both of the data-source kind with id "1000", so kind and
  // id alone would make them equivalent. Only "message_type" sets them apart.
  const Json check(Json::object{{"datasource_id", "1000"}, {"tag", "check"}});
  const Json command(
      Json::object{{"datasource_id", "1000"}, {"message_type", "COMMAND"}, {"tag", "command"}});
  const DataSourceQueryFuture first = pool_->Enqueue(check);
  const DataSourceQueryFuture answered = pool_->Enqueue(command);
  const DataSourceQueryFuture check_again =
      pool_->Enqueue(Json(Json::object{{"datasource_id", "1000"}, {"tag", "check-2"}}));
  EXPECT_FALSE(answered.duplicate);
  EXPECT_TRUE(check_again.duplicate);
  engines_.Open();
  ASSERT_TRUE(IsReady(first.future));
  ASSERT_TRUE(IsReady(answered.future));
  EXPECT_EQ(answered.future.get().dump(), R"({"ran": "command"})");
  // The second check replaced the content of the first, so the first future sees "check-2" while
  // the command's run is untouched.
  EXPECT_EQ(first.future.get().dump(), R"({"ran": "check-2"})");
  EXPECT_EQ(running.future.get().dump(), R"({"ran": "running"})");
}

TEST_F(DataSourcePoolTest, RunsByRankWithArrivalOrderWithinARankAndQueriesWithoutIdLast) {
  Occupy();
  std::vector<DataSourceQueryFuture> queued;
  // Arrivals are mixed on purpose, with the lowest rank first and the highest last, so running in
  // plain arrival order would fail.
  queued.push_back(pool_->Enqueue(Query("", "", "no-id-1")));
  queued.push_back(pool_->Enqueue(Query("command_id", "c1", "command")));
  queued.push_back(pool_->Enqueue(Query("query_id", "77", "rule-77")));
  queued.push_back(pool_->Enqueue(Query("query_id", "5", "rule-5")));
  queued.push_back(pool_->Enqueue(Query("", "", "no-id-2")));
  queued.push_back(pool_->Enqueue(Query("datasource_id", "1004", "ds-1004")));
  queued.push_back(pool_->Enqueue(Query("query_id", "1000", "rule-1000")));
  queued.push_back(pool_->Enqueue(Query("query_id", "1008", "rule-1008")));
  for (const DataSourceQueryFuture& entry : queued) {
    EXPECT_FALSE(entry.duplicate);
  }
  engines_.Open();
  for (const DataSourceQueryFuture& entry : queued) {
    ASSERT_TRUE(IsReady(entry.future));
  }
  // Rules "77" and "5" tie and keep their arrival order. "ds-1004" has a ranked id yet follows
  // both, because the kind decides before the id.
  EXPECT_EQ(TagsOf(engines_.Ran()),
            (std::vector<std::string>{"running", "rule-1008", "rule-1000", "rule-77", "rule-5", "ds-1004",
                                      "command", "no-id-1", "no-id-2"}));
  // Entries 0 and 4 are the queries without an id: they appear among those that ran, and their
  // futures hold the error.
  EXPECT_QX_ERROR(queued[0].future.get(), 1542);
  EXPECT_QX_ERROR(queued[4].future.get(), 1542);
}

TEST_F(DataSourcePoolTest, AnEngineThrowingAnyValueFailsOnlyItsFuture) {
  Json::object throwing = Query("command_id", "1", "throws").object_items();
  throwing["throw"] = true;
  const DataSourceQueryFuture failed = pool_->Enqueue(Json(throwing));
  const DataSourceQueryFuture next = pool_->Enqueue(Query("command_id", "2", "next"));
  ASSERT_TRUE(IsReady(failed.future));
  // The thrown int does not derive from std::exception, yet it reaches the future with its type
  // kept. The next query's result shows that the worker went on.
  EXPECT_THROW(failed.future.get(), int);
  ASSERT_TRUE(IsReady(next.future));
  EXPECT_EQ(next.future.get().dump(), R"({"ran": "next"})");
}

TEST_F(DataSourcePoolTest, DestructionFailsEveryWaitingQueryAndBreaksNoFuture) {
  const DataSourceQueryFuture running = Occupy();
  std::vector<DataSourceQueryFuture> waiting;
  for (const char* id : {"1", "2", "3"}) {
    waiting.push_back(pool_->Enqueue(Query("command_id", id, id)));
  }
  // This is the last reference to the pool, so its destructor runs here. Every future must be
  // settled when it returns, which is why the checks below wait 0ms.
  pool_.reset();
  // The running query saw the stop predicate; the others never ran.
  ASSERT_TRUE(IsReady(running.future, 0ms));
  EXPECT_QX_ERROR(running.future.get(), 1540);
  for (const DataSourceQueryFuture& entry : waiting) {
    ASSERT_TRUE(IsReady(entry.future, 0ms));
    try {
      entry.future.get();
      // Reached only if get() returned a value; an exception of another type would escape the
      // catch and fail the test as well.
      ADD_FAILURE() << "a waiting query ran";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), 1537);
      EXPECT_STREQ(error.what(), "Operation was terminated.");
    }
  }
  EXPECT_EQ(TagsOf(engines_.Ran()), std::vector<std::string>{"running"});
}

}  // namespace
}  // namespace qxagent
