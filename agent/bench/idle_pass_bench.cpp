// The cost of the two passes that an idle agent makes every second, with a large server configuration
// stored: the batch scheduler's pass over 1000 automations and the data-source manager's pass over 1000
// alert rules, each with its state stored in its real file and nothing due. The goal is absolute, as an
// idle pass has no peer: at most 1 ms of CPU per pass on average, so that the idle agent stays under
// 0.1 % of a core. Every pass advances a fake clock by one second, so the scheduler's recomputation of
// every next run comes once every 60 passes, as in a running agent; its worst pass is printed too.
#include <time.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_scheduler_internal.h"
#include "batch/schedule_state_storage.h"
#include "batch/time_zone_converter.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/rule_manager.h"
#include "foundation/files/temporary_path.h"
#include "foundation/json/json.h"
#include "foundation/storage/file_storage.h"
#include "foundation/time/date_time.h"

namespace {

using namespace qxagent;

constexpr int kItems = 1000;
constexpr double kGoalMs = 1.0;
// A Monday, 2024-05-06 10:00:00 UTC: every automation below runs on Mondays at 09:00, long before the
// passes end.
constexpr std::int64_t kStart = 1714989600;

double CpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool PrintRow(const char* work, double mean_ms, const std::string& details) {
  const bool met = mean_ms <= kGoalMs;
  std::printf("%s | agent %.3f ms | goal <= %.3f ms | %s\n  %s\n", work, mean_ms, kGoalMs,
              met ? "met" : "MISSED", details.c_str());
  std::fflush(stdout);
  return met;
}

// The scheduler without its worker, one pass after another on this thread, each timed.
bool MeasureScheduler(const std::filesystem::path& folder) {
  Json::object states;
  Json::array items;
  for (int i = 0; i < kItems; ++i) {
    const std::string id = "automation-" + std::to_string(i);
    states[id] =
        Json::object{{"previous_start", FormatDateTime(Timestamp(kStart - 86400))}, {"retry_minutes", "60"}};
    items.emplace_back(Json::object{{"id", id},
                                    {"name", "Automation " + std::to_string(i)},
                                    {"settings", "ENABLED WEEKLY:Mon AT:09-00-00"},
                                    {"settings_timezone", i % 2 == 0 ? "LOCALTIME" : "UTC"},
                                    {"settings_last_modified", "2024/01/01 00:00:00"},
                                    {"retry_minutes", "60"}});
  }
  MakeFileStorage(folder / "schedule_state.json")->Write(Json(std::move(states)));
  std::int64_t now = kStart;
  const auto sync = MakeBatchSchedulerSync(
      MakeAutomationStateStorageMaker(folder, [&now] { return ToWallTime(Timestamp(now)); }),
      MakeTimezoneConverter, nullptr, {});
  sync->SetSchedules(Json(Json::object{{"eTag", "1"}, {"timestamp", "1"}, {"batch_schedules", items}}));
  // The first pass computes every next run from nothing, as after a start; it is not an idle pass.
  sync->RunDueSchedules(now++);
  constexpr int kPasses = 600;
  std::vector<double> times;
  for (int pass = 0; pass < kPasses; ++pass) {
    const double start = CpuSeconds();
    sync->RunDueSchedules(now++);
    times.push_back((CpuSeconds() - start) * 1000.0);
  }
  double total = 0;
  for (const double time : times) {
    total += time;
  }
  std::sort(times.begin(), times.end());
  char details[256];
  std::snprintf(
      details, sizeof(details),
      "%d passes: median %.3f ms, worst %.3f ms (the recomputation of every next run, once a minute)",
      kPasses, times[times.size() / 2], times.back());
  return PrintRow("batch scheduler idle pass, 1000 automations", total / kPasses, details);
}

// A pool that nothing reaches while no rule is due.
class IdlePool : public IDataSourcePool {
 public:
  DataSourceQueryFuture Enqueue(Json /*query*/) override { return {}; }
};

// The manager with its own worker at a 1 ms period; the CPU time of the process over the passes counted
// by its clock, which it reads once per pass.
bool MeasureDataSourceManager(const std::filesystem::path& folder) {
  Json::object states;
  Json::object rules;
  for (int i = 0; i < kItems; ++i) {
    const std::string key = "rule-" + std::to_string(i);
    states[key] = Json::object{{"previous_start", std::to_string(kStart)}};
    rules[key] = Json::object{{"query_id", std::to_string(2000 + i)},
                              {"name", "Rule " + std::to_string(i)},
                              {"eval_frequency", "86400"}};
  }
  MakeFileStorage(folder / "rule_state.json")->Write(Json(std::move(states)));
  std::atomic<std::int64_t> passes{0};
  const auto manager = MakeDataSourceManager(
      MakeRuleStateStorageMaker(folder), std::make_shared<IdlePool>(),
      [](const Json&, const Json&) { return false; }, {}, nullptr, [] { return std::string("1.0"); },
      [&passes] { return ToWallTime(Timestamp(kStart + passes.fetch_add(1))); },
      std::chrono::milliseconds(1));
  manager->SetRules(
      Json(Json::object{{"eTag", "1"}, {"timestamp", "1"}, {"alert_rules", Json(std::move(rules))}}));
  // Settled: the rules set and every state read once, as after a start.
  const std::int64_t settled = passes.load() + 2;
  while (passes.load() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::int64_t first = passes.load();
  const double start = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu = CpuSeconds() - start;
  const std::int64_t count = passes.load() - first;
  char details[256];
  std::snprintf(details, sizeof(details), "%lld passes in 3 s at a 1 ms period, %.1f ms of CPU in all",
                static_cast<long long>(count), cpu * 1000.0);
  return PrintRow("data-source manager idle pass, 1000 rules",
                  count > 0 ? cpu * 1000.0 / static_cast<double>(count) : 1e9, details);
}

}  // namespace

int main() {
  const std::filesystem::path folder = qxagent::TemporaryDirectory("quorvex-idle-pass-", "", {}).Release();
  std::filesystem::create_directories(folder / "batch");
  std::filesystem::create_directories(folder / "rules");
  const bool scheduler = MeasureScheduler(folder / "batch");
  const bool manager = MeasureDataSourceManager(folder / "rules");
  std::filesystem::remove_all(folder);
  return scheduler && manager ? 0 : 1;
}
