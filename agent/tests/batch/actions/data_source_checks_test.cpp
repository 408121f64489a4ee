#include "batch/actions/data_source_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <semaphore>

#include "batch/actions/data_source_checks_internal.h"
#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "foundation/errors/errors.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

const Json kRule = Json::object{
    {"query_id", "q-1004"}, {"name", "Missing updates"}, {"eval_code", "echo hi"}, {"code_lang", "bash"}};

// Gives null for the first `nullAnswers` lookups, then the rule (for every key).
class FakeDataSourceManager final : public IDataSourceManager {
 public:
  explicit FakeDataSourceManager(int nullAnswers, Json rule = kRule)
      : nullAnswers_(nullAnswers), rule_(std::move(rule)) {}
  void SetRules(Json) override {}
  Json GetRules() override { return Json(); }
  Json GetRule(const std::string& key) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
    return static_cast<int>(keys_.size()) <= nullAnswers_ ? Json() : rule_;
  }
  void RunQuery(Json) override {}
  bool HoldQuery(const Json& /*query*/) override { return true; }
  void ReleaseQuery(const Json& /*query*/) override {}
  void AnswerBusy(const Json& /*query*/) override {}
  void ForceRun() override {}
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  const int nullAnswers_;
  const Json rule_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
};

// Hands out futures of promises that the test holds; signals every Enqueue.
class FakeDataSourcePool final : public IDataSourcePool {
 public:
  DataSourceQueryFuture Enqueue(Json query) override {
    std::lock_guard lock(mutex_);
    queries_.push_back(std::move(query));
    promises_.push_back(std::make_shared<std::promise<Json>>());
    if (ready_.has_value()) {
      promises_.back()->set_value(*ready_);
    }
    enqueued_.release();
    return {promises_.back()->get_future().share(), false};
  }
  // Every later query is answered at once with `value`.
  void AnswerAtOnce(Json value) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(value);
  }
  std::shared_ptr<std::promise<Json>> Promise(std::size_t index) {
    std::lock_guard lock(mutex_);
    return promises_.at(index);
  }
  std::vector<Json> Queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  bool WaitForEnqueue() { return enqueued_.try_acquire_for(30s); }

 private:
  std::counting_semaphore<1000> enqueued_{0};
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<Json> queries_;
  std::vector<std::shared_ptr<std::promise<Json>>> promises_;
  std::optional<Json> ready_;
};

struct Fakes {
  std::shared_ptr<FakeDataSourceManager> manager;
  std::shared_ptr<FakeDataSourcePool> pool = std::make_shared<FakeDataSourcePool>();
  std::atomic<bool> stop{false};
  explicit Fakes(int nullAnswers = 0) : manager(std::make_shared<FakeDataSourceManager>(nullAnswers)) {}
  DataSourceCheckContext Context() {
    return {manager, pool, [this] { return stop.load(); }};
  }
};

// The three public checks with their rule keys and error codes.
struct Check {
  const char* name;
  std::function<Json(const DataSourceCheckContext&)> call;
  const char* key;
  int timedOut;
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
    fakes.pool->AnswerAtOnce(records);
    EXPECT_EQ(check.call(fakes.Context()), records);
    EXPECT_EQ(fakes.manager->Keys(), std::vector<std::string>(4, check.key));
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
      DataSourceCheckContext context{fakes.manager, fakes.pool, [&asked] { return ++asked > 3; }};
      EXPECT_QX_ERROR(check.call(context), check.terminated);
      EXPECT_EQ(fakes.manager->Keys().size(), 3u);
    }
    {
      SCOPED_TRACE("stopped while the query runs");
      Fakes fakes;
      auto result = std::async(std::launch::async, [&] { return check.call(fakes.Context()); });
      ASSERT_TRUE(fakes.pool->WaitForEnqueue());
      fakes.stop = true;
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
      EXPECT_QX_ERROR(result.get(), check.terminated);
      fakes.pool->Promise(0)->set_value(Json::array{});  // the late result is dropped
    }
    {
      SCOPED_TRACE("manager gone");
      Fakes fakes;
      DataSourceCheckContext context = fakes.Context();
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
    EXPECT_QX_ERROR(WaitForRuleResult(fakes.Context(), "1004", 1314, 1315, 30ms, 5ms), 1314);
    EXPECT_TRUE(fakes.pool->Queries().empty());
  }
  {
    SCOPED_TRACE("result not ready, then ready just after");
    Fakes fakes;
    EXPECT_QX_ERROR(WaitForRuleResult(fakes.Context(), "1004", 1314, 1315, 30ms, 5ms), 1314);
    ASSERT_EQ(fakes.pool->Queries().size(), 1u);
    fakes.pool->Promise(0)->set_value(Json::array{});
  }
  {
    SCOPED_TRACE("no time at all");
    Fakes fakes;
    EXPECT_QX_ERROR(WaitForRuleResult(fakes.Context(), "1000", 1307, 1308, 0ms, 5ms), 1307);
    EXPECT_TRUE(fakes.manager->Keys().empty());
  }
}

TEST(DataSourceChecksTest, QueryErrorPassesUnchanged) {
  {
    Fakes fakes;
    auto result = std::async(std::launch::async, [&] { return GetMissingUpdates(fakes.Context()); });
    ASSERT_TRUE(fakes.pool->WaitForEnqueue());
    fakes.pool->Promise(0)->set_exception(std::make_exception_ptr(qxerrors::quorvex_error(1537)));
    EXPECT_QX_ERROR(result.get(), 1537);
  }
  {
    Fakes fakes;
    auto result = std::async(std::launch::async, [&] { return RunDataSourceCheck(fakes.Context(), "1004"); });
    ASSERT_TRUE(fakes.pool->WaitForEnqueue());
    fakes.pool->Promise(0)->set_exception(std::make_exception_ptr(std::out_of_range("script gone")));
    EXPECT_THROW(result.get(), std::out_of_range);
  }
}

TEST(DataSourceChecksTest, CacheSlotKeepsTheFirstSuccessIncludingNull) {
  DataSourceCacheSlot slot;
  int loads = 0;
  EXPECT_THROW(slot.Get([&]() -> Json {
    ++loads;
    throw qxerrors::quorvex_error(1305);
  }),
               qxerrors::quorvex_error);
  EXPECT_EQ(slot.Get([&] { return ++loads, Json(); }), Json());
  EXPECT_EQ(slot.Get([&] { return ++loads, Json("other"); }), Json());
  EXPECT_EQ(loads, 2);

  // Two skip checks of one run share one query through the slot.
  Fakes fakes;
  fakes.pool->AnswerAtOnce(Json::array{Json::object{{"Name", "curl"}}});
  DataSourceCacheSlot installed;
  const auto load = [&] { return RunDataSourceCheck(fakes.Context(), "1000"); };
  EXPECT_EQ(installed.Get(load), installed.Get(load));
  EXPECT_EQ(fakes.pool->Queries().size(), 1u);
}

TEST(DataSourceChecksTest, QueryRecordTakesFourStringsOfTheRule) {
  EXPECT_EQ(MakeDataSourceQuery(kRule), Json(Json::object{{"datasource_id", "q-1004"},
                                                          {"name", "Missing updates"},
                                                          {"eval_code", "echo hi"},
                                                          {"code_lang", "bash"}}));
  EXPECT_EQ(MakeDataSourceQuery(Json::object{{"query_id", "q"}, {"name", 5}, {"extra", "x"}}),
            Json(Json::object{{"datasource_id", "q"}, {"name", ""}, {"eval_code", ""}, {"code_lang", ""}}));
  // A rule without "eval_code" still goes to the pool.
  Fakes fakes;
  fakes.manager =
      std::make_shared<FakeDataSourceManager>(0, Json::object{{"query_id", "q"}, {"code_lang", "bash"}});
  fakes.pool->AnswerAtOnce(Json::array{});
  EXPECT_EQ(GetInstalledSoftware(fakes.Context()), Json(Json::array{}));
  ASSERT_EQ(fakes.pool->Queries().size(), 1u);
  EXPECT_EQ(fakes.pool->Queries()[0]["eval_code"], Json(""));
}

TEST(DataSourceChecksTest, MissingUpdatesComeFromTheRealPoolAndScriptEngine) {
  auto manager = std::make_shared<FakeDataSourceManager>(
      0, Json::object{
             {"query_id", "1004"},
             {"name", "Missing updates"},
             {"code_lang", "bash"},
             {"eval_code", "echo 'OriginalUpdateId: foo, Architecture: amd64, Type: DEB, Version: 1.0'"}});
  auto pool = MakeDataSourcePool(MakeGenericEngineMaker([](Json query, DataSourceStopFunc stop) {
                                   return MakeScriptEngine(query, stop);
                                 }),
                                 DefaultDataSourceQueryLess);
  const Json result = GetMissingUpdates({manager, pool, [] { return false; }});
  ASSERT_TRUE(result.is_array()) << result.dump();
  ASSERT_EQ(result.array_items().size(), 1u) << result.dump();
  EXPECT_EQ(result[0]["OriginalUpdateId"], Json("foo, Architecture: amd64, Type: DEB, Version: 1.0"))
      << result.dump();
}

}  // namespace
}  // namespace qxagent
