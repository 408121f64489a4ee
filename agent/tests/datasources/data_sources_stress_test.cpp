// Every entry point of the data sources at once, for a bounded number of calls each, so that the thread
// sanitizer sees the locks taken in every order the agent can produce (rule manager, data-source manager,
// pool, ordering) and every shared field touched from every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/query_ordering.h"
#include "datasources/rule_manager.h"
#include "datasources/scripted_engines.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/json/json.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

Json RulesMessage(int version) {
  Json::object rules;
  for (const char* id : {"1000", "1004", "1008", "77"}) {
    rules[id] = Json::object{{"query_id", id},
                             {"name", std::string("rule-") + id},
                             {"eval_frequency", version % 2 == 0 ? "1" : "2"},
                             {"tag", std::string("rule-") + id}};
  }
  return Json(Json::object{
      {"eTag", "e" + std::to_string(version)}, {"timestamp", version}, {"alert_rules", std::move(rules)}});
}

TEST(DataSourcesStressTest, EveryEntryPointAtOnce) {
  qxtest::TempDir dir;
  const auto settings = qxtest::MakeTestSettings(dir);
  const auto ordering =
      MakeMutableDataSourceOrdering(MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
  qxtest::ScriptedEngines engines(ordering);
  auto pool = MakeDataSourcePool(engines.Maker(), MakeCurrentOrderingLess(ordering));
  const auto queue = std::make_shared<qxtest::RecordingMessageQueue>();
  // Rule states on file, so that a rule runs about once a second (and when forced), which bounds the
  // replies; a memory storage would forget the states between passes.
  std::filesystem::create_directories(dir.path() / "states");
  auto manager = MakeDataSourceManager(
      MakeRuleStateStorageMaker(dir.path() / "states"), pool, MakeCurrentOrderingLess(ordering), queue,
      settings, [] { return std::string("1.0"); }, std::chrono::system_clock::now, 1ms);
  auto rules = MakeRuleManager(manager, dir.path() / "states");

  constexpr int kCommandThreads = 3;
  constexpr int kCommandsPerThread = 40;
  std::vector<std::shared_future<Json>> direct;
  std::mutex direct_mutex;
  // Made at its final size and filled in place: a vector that grows, even after a reserve, trips a false
  // out-of-bounds report of g++ 12 at -O3 on its growth path.
  std::vector<std::jthread> threads(7 + kCommandThreads);
  std::size_t started = 0;
  const auto start = [&threads, &started](auto body) {
    threads.at(started++) = std::jthread(std::move(body));
  };

  start([&] {
    for (int version = 1; version <= 40; ++version) {
      rules->OnRules(RulesMessage(version));
    }
  });
  start([&] {
    rules->Start();
    rules->Start();
    for (int i = 0; i < 20; ++i) {
      rules->GetRules();
    }
    rules->Stop();
    rules->Start();
  });
  start([&] {
    for (int version = 100; version < 120; ++version) {
      manager->SetRules(RulesMessage(version));
    }
  });
  for (int t = 0; t < kCommandThreads; ++t) {
    start([&, t] {
      for (int i = 0; i < kCommandsPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        manager->RunQuery(Json(Json::object{{"command_id", id}, {"command_instance_id", "i"}, {"tag", id}}));
      }
    });
  }
  start([&] {
    for (int i = 0; i < 200; ++i) {
      manager->GetRule(i % 2 == 0 ? "1000" : "1004");
      manager->GetRules();
    }
  });
  start([&] {
    for (int i = 0; i < 30; ++i) {
      manager->ForceRun();
    }
  });
  start([&] {
    for (int i = 0; i < 40; ++i) {
      const Json query =
          i % 4 == 0 ? Json(Json::object{{"datasource_id", "set_default_query_ordering"}})
                     : Json(Json::object{{"datasource_id", std::to_string(i % 3)}, {"tag", "direct"}});
      const DataSourceQueryFuture queued = pool->Enqueue(query);
      const std::lock_guard lock(direct_mutex);
      direct.push_back(queued.future);
    }
  });
  start([&] {
    for (int i = 0; i < 40; ++i) {
      ordering->SetOrdering(i % 2 == 0
                                ? MakeDataSourceQueryLess(DefaultQueryKindLess, DefaultDataSourceQueryLess)
                                : MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
    }
  });
  EXPECT_EQ(started, threads.size());
  for (std::jthread& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }

  for (const auto& future : direct) {
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  }
  // Every COMMAND has its own id, so each is answered exactly once, among any number of rule replies.
  const auto answered = [](const std::vector<qxtest::RecordingMessageQueue::Enqueued>& messages) {
    std::map<std::string, int> count;
    for (const auto& enqueued : messages) {
      const std::string id = enqueued.message["command_id"].string_value();
      if (id.find('-') != std::string::npos) {
        ++count[id];
      }
    }
    return count;
  };
  // The rule manager has stopped; without rules only the replies still owed arrive.
  manager->SetRules(Json());
  ASSERT_TRUE(queue->WaitFor([&](const auto& messages) {
    return answered(messages).size() == static_cast<std::size_t>(kCommandThreads * kCommandsPerThread);
  }));
  const auto count = answered(queue->Messages());
  EXPECT_EQ(count.size(), static_cast<std::size_t>(kCommandThreads * kCommandsPerThread));
  for (const auto& [id, times] : count) {
    EXPECT_EQ(times, 1) << id;
  }

  rules.reset();
  manager.reset();
  pool.reset();
}

}  // namespace
}  // namespace qxagent
