// A burst of due automation runs on the shared one-second thread: 400 automations due in the same
// second, handed over by the batch scheduler's pass to the real batch instance pool (not started, so
// nothing runs) with their states stored in the real "schedule_state.json", while the real data-source
// manager has its pass on the same thread. Two rows, in wall-clock milliseconds: the longest scheduler
// pass, and the longest wait of the data-source manager's pass behind it (the gap between two of its
// passes less the period). The peer is the hand-over as it was: each run written by itself, a whole
// rewrite of the queue file and of the state file for every run. The goal is absolute, as the issue
// asked: neither member of the thread waits more than about a second behind the other.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/batch_instance_pool.h"
#include "batch/batch_scheduler_internal.h"
#include "batch/schedule_state_storage.h"
#include "batch/time_zone_converter.h"
#include "bench_timing.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/rule_manager.h"
#include "foundation/files/temporary_path.h"
#include "foundation/json/json.h"
#include "foundation/system/async_processor.h"
#include "foundation/time/date_time.h"

namespace {

using namespace qxagent;
using qxbench::Clock;

constexpr int kAutomations = 400;
constexpr unsigned int kPeriodMs = 1000;
constexpr double kGoalMs = 1000.0;
// A Monday, 2024-05-06 09:00:00 UTC: every automation runs on Mondays at 09:00.
constexpr std::int64_t kDue = 1714986000;
// Scheduler passes after the burst's: the next one computes every next run again.
constexpr int kPassesAfterBurst = 3;

// An automation of three run-script steps, as a server sends it.
Json Automation(int i) {
  Json::array steps;
  for (int step = 0; step < 3; ++step) {
    steps.emplace_back(Json::object{
        {"id", "step-" + std::to_string(step)},
        {"name", "Step " + std::to_string(step)},
        {"template_id", "run_script"},
        {"depends_on", step == 0 ? "" : "step-" + std::to_string(step - 1)},
        {"params", Json::object{{"script", std::string(200, 'x')}, {"timeout", "600"}, {"engine", "bash"}}}});
  }
  return Json::object{{"id", "automation-" + std::to_string(i)},
                      {"name", "Automation " + std::to_string(i)},
                      {"settings", "ENABLED WEEKLY:Mon AT:09-00-00"},
                      {"settings_timezone", i % 2 == 0 ? "LOCALTIME" : "UTC"},
                      {"settings_last_modified", "2024/01/01 00:00:00"},
                      {"retry_minutes", "60"},
                      {"actions", std::move(steps)}};
}

// The real pool as the scheduler sees it, but never started, so that the burst is only the hand-over.
// `one_by_one` hands each record of a pass over by itself, as the scheduler did before: a whole rewrite
// of the queue file for every run.
class UnstartedPool final : public IBatchInstancePool {
 public:
  UnstartedPool(std::shared_ptr<IBatchInstancePool> inner, bool one_by_one)
      : inner_(std::move(inner)), one_by_one_(one_by_one) {}
  void Start() override {}
  void Stop() override {}
  void AddBatchInstance(Json batch_instance) override { inner_->AddBatchInstance(std::move(batch_instance)); }
  void AddBatchInstances(Json::array batch_instances) override {
    if (!one_by_one_) {
      inner_->AddBatchInstances(std::move(batch_instances));
      return;
    }
    for (Json& record : batch_instances) {
      inner_->AddBatchInstance(std::move(record));
    }
  }
  void ReviseWaitingRuns(const Json& schedule_items, const qxagent::WaitingRunJudge& judge,
                         const qxagent::WithdrawnRunsListener& on_withdrawing) override {
    inner_->ReviseWaitingRuns(schedule_items, judge, on_withdrawing);
  }
  void StopBatchInstance(Json message) override { inner_->StopBatchInstance(std::move(message)); }

 private:
  const std::shared_ptr<IBatchInstancePool> inner_;
  const bool one_by_one_;
};

class IdleQueryPool : public IDataSourcePool {
 public:
  DataSourceQueryFuture Enqueue(Json /*query*/) override { return {}; }
};

struct Burst {
  double longest_pass_ms = 0;
  double longest_wait_ms = 0;
  std::size_t queued = 0;
};

// The start times of a member's passes, and the scheduler's pass lengths; a test thread waits for
// their number.
class PassLog {
 public:
  void Add(std::vector<Clock::time_point>& into, Clock::time_point at) {
    {
      const std::lock_guard lock(mutex);
      into.push_back(at);
    }
    changed.notify_all();
  }
  void WaitUntil(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(5), ready);
  }
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::vector<Clock::time_point> manager_passes;
  std::vector<Clock::time_point> scheduler_starts;
  std::vector<Clock::time_point> scheduler_ends;
};

Burst MeasureBurst(const std::filesystem::path& folder, bool per_run_writes) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Json::array items;
  for (int i = 0; i < kAutomations; ++i) {
    items.push_back(Automation(i));
  }
  const auto real_pool = MakeBatchInstancePool(MakeInstancePoolStorage(folder), nullptr, {}, {});
  const auto pool = std::make_shared<UnstartedPool>(real_pool, per_run_writes);
  const auto now = [] { return ToWallTime(Timestamp(kDue + 5)); };
  const auto sync = per_run_writes ? MakeBatchSchedulerSync(MakeAutomationStateStorageMaker(folder, now),
                                                            MakeTimezoneConverter, nullptr, pool)
                                   : MakeBatchSchedulerSync(MakeScheduleStateStorage(folder, now),
                                                            MakeTimezoneConverter, nullptr, pool);
  sync->SetSchedules(Json(Json::object{{"eTag", "1"}, {"timestamp", 1}, {"batch_schedules", items}}));

  PassLog log;
  // The data-source manager reads its clock once at the start of each pass.
  const auto manager = MakeDataSourceManager(
      MakeRuleStateStorageMaker(folder), std::make_shared<IdleQueryPool>(),
      [](const Json&, const Json&) { return false; }, {}, nullptr, [] { return std::string("1.0"); },
      [&log] {
        log.Add(log.manager_passes, Clock::now());
        return ToWallTime(Timestamp(kDue + 5));
      },
      std::chrono::milliseconds(kPeriodMs));
  log.WaitUntil([&log] { return !log.manager_passes.empty(); });
  // The scheduler's worker as the agent makes it: a task on the same shared thread, run at once.
  const auto scheduler = MakeSharedPeriodAsyncProcessor(
      [&](bool& done) {
        log.Add(log.scheduler_starts, Clock::now());
        sync->RunDueSchedules(kDue + 5);
        log.Add(log.scheduler_ends, Clock::now());
        done = true;
      },
      kPeriodMs);
  // Until the scheduler's passes after the burst are done and the manager has had two passes after them.
  Clock::time_point settled;
  log.WaitUntil([&] {
    if (log.scheduler_ends.size() < 1 + kPassesAfterBurst) {
      return false;
    }
    settled = log.scheduler_ends[kPassesAfterBurst];
    return std::count_if(log.manager_passes.begin(), log.manager_passes.end(),
                         [&](Clock::time_point at) { return at > settled; }) >= 2;
  });

  Burst burst;
  const std::lock_guard lock(log.mutex);
  for (std::size_t i = 0; i < log.scheduler_ends.size(); ++i) {
    burst.longest_pass_ms = std::max(
        burst.longest_pass_ms,
        std::chrono::duration<double, std::milli>(log.scheduler_ends[i] - log.scheduler_starts[i]).count());
  }
  for (std::size_t i = 1; i < log.manager_passes.size(); ++i) {
    const double gap =
        std::chrono::duration<double, std::milli>(log.manager_passes[i] - log.manager_passes[i - 1]).count();
    burst.longest_wait_ms = std::max(burst.longest_wait_ms, gap - kPeriodMs);
  }
  burst.queued = MakeInstancePoolStorage(folder)->Read()["queue"].array_items().size();
  return burst;
}

bool PrintRow(const char* work, const std::vector<double>& agent, const std::vector<double>& peer) {
  const double a = qxbench::Median(agent);
  const double p = qxbench::Median(peer);
  const bool met = a <= kGoalMs;
  std::printf("%s | agent %.1f ms | peer %.1f ms | ratio %.3f | goal <= %.0f ms | %s\n", work, a, p, a / p,
              kGoalMs, met ? "met" : "MISSED");
  std::fflush(stdout);
  return met;
}

}  // namespace

// Optional argument: the rounds (default 3), each measuring the agent and the peer once, interleaved.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path folder = qxagent::TemporaryDirectory("quorvex-burst-", "", {}).Release();
  std::vector<double> agent_pass;
  std::vector<double> agent_wait;
  std::vector<double> peer_pass;
  std::vector<double> peer_wait;
  bool all_queued = true;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool peer = (round + turn) % 2 == 1;
      const Burst burst = MeasureBurst(folder / (peer ? "peer" : "agent"), peer);
      all_queued = all_queued && burst.queued == static_cast<std::size_t>(kAutomations);
      (peer ? peer_pass : agent_pass).push_back(burst.longest_pass_ms);
      (peer ? peer_wait : agent_wait).push_back(burst.longest_wait_ms);
    }
  }
  std::filesystem::remove_all(folder);
  if (!all_queued) {
    std::fprintf(stderr, "a burst did not queue all %d runs\n", kAutomations);
    return 1;
  }
  const bool pass = PrintRow("scheduler pass, 400 automations due at once", agent_pass, peer_pass);
  const bool wait = PrintRow("data-source manager's wait behind it", agent_wait, peer_wait);
  return pass && wait ? 0 : 1;
}
