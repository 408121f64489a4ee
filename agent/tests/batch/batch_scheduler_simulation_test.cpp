// The batch scheduler driven through 2024 on the computer's own time in each of several zones (daily and
// monthly runs over the whole year, quarter-hourly and hourly ones over the days around each change of
// offset), checked against the python3 reference of the schedule rules (next_run_reference.py): every
// occurrence is handed over once, at its time, and nothing else is, also when the scheduler is rebuilt
// on the same state in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch_scheduler_internal.h"
#include "batch/schedule_state_storage.h"
#include "batch/scoped_time_zone.h"
#include "fakes/batch/recording_batch_instance_pool.h"
#include "fakes/foundation/fake_storage.h"
#include "foundation/settings/first_install_holder.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// "schedule_state.json" in memory, pruned as the file is at every write. A year of quarter-hour runs is
// tens of thousands of writes, and each write of the real file waits for the disk.
std::shared_ptr<qxtest::FakeStorageMaker> ModelStateFile(const Timestamp& now) {
  return std::make_shared<qxtest::FakeStorageMaker>(
      [&now](Json document) { return CheckSchedulePreviousStart(std::move(document), now); });
}

constexpr std::int64_t kYearStart = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::int64_t kYearEnd = 1735689600;    // 2025-01-01 00:00:00 UTC
constexpr std::int64_t kDay = 86400;
// How long before each run the pass that recomputes it comes; the pass at the run's time then uses the
// cached result.
constexpr std::int64_t kRecomputeLead = 50;

struct Schedule {
  std::string id;
  std::string settings;
  std::string retry;
};

// Runs at wall-clock times inside and beside the changes of offset of every zone below (01:00-04:00
// local, and Santiago's midnight), each with no window and with a long one.
std::vector<Schedule> Schedules(bool quarter_hours) {
  std::vector<Schedule> rules;
  if (quarter_hours) {
    rules = {{"every15", "ENABLED EVERY:15 AT:00-00-00 DATE:2023-12-01", ""},
             {"every60", "ENABLED EVERY:60 AT:00-30-00 DATE:2023-12-01", ""}};
  } else {
    rules = {{"daily0030", "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:00-30-00", ""},
             {"daily0130", "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:01-30-00", ""},
             {"daily0230", "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:02-30-00", ""},
             {"daily0300", "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:03-00-00", ""},
             {"monthly31", "ENABLED MONTHLY:31 AT:02-30-00", ""},
             {"firstmonday", "ENABLED MONTHLYWEEK:1:Mon AT:01-30-00", ""}};
  }
  std::vector<Schedule> schedules;
  for (const Schedule& rule : rules) {
    for (const char* retry : {"0", "1440"}) {
      schedules.push_back({rule.id + "_r" + retry, rule.settings, retry});
    }
  }
  return schedules;
}

struct Simulation {
  std::vector<Schedule> schedules;
  // The span simulated, UTC seconds, inclusive.
  std::int64_t from;
  std::int64_t to;
  // When the settings took effect.
  Timestamp settings_from;
  // The oracle's runs of each schedule, UTC seconds, rising.
  std::map<std::string, std::vector<std::int64_t>> expected;
};

std::vector<std::int64_t> ReadTimes(const std::string& line) {
  std::vector<std::int64_t> times;
  std::istringstream stream(line);
  for (std::int64_t time; stream >> time;) {
    times.push_back(time);
  }
  return times;
}

class BatchSchedulerSimulationTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Asks the reference for the runs of every schedule in the zone over the year.
  void AskOracle(Simulation& simulation) {
    std::string input;
    for (const Schedule& schedule : simulation.schedules) {
      input += schedule.settings + "\t" + std::to_string(simulation.settings_from.Seconds()) + "\t" +
               schedule.retry + "\n";
    }
    const auto file = dir_.Write("schedules.txt", input);
    const qxtest::ShellResult result = qxtest::RunShell(
        std::string(qxtest::kPython3) + " " + qxtest::ShellQuote(QX_NEXT_RUN_REFERENCE_PATH) +
        " occurrences " + qxtest::ShellQuote(GetParam()) + " " + std::to_string(simulation.from) + " " +
        std::to_string(simulation.to) + " " + std::to_string(kRecomputeLead) + " < " +
        qxtest::ShellQuote(file.string()));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream lines(result.output);
    for (const Schedule& schedule : simulation.schedules) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << result.output;
      simulation.expected[schedule.id] = ReadTimes(line);
      ASSERT_FALSE(simulation.expected[schedule.id].empty()) << schedule.id;
    }
  }

  // Passes at each run's time (computed in the pass 50 s before, a recomputation, so that the pass at the
  // run's time takes the cached result), the second after it, and half-way to the next run. With
  // `rebuilds`, the scheduler is made anew on the same state before that many seeded passes.
  void Simulate(const Simulation& simulation, int rebuilds) {
    Json::array items;
    for (const Schedule& schedule : simulation.schedules) {
      items.push_back(Json(Json::object{{"id", schedule.id},
                                        {"name", schedule.id},
                                        {"settings", schedule.settings},
                                        {"settings_timezone", "LOCALTIME"},
                                        {"settings_last_modified", FormatDateTime(simulation.settings_from)},
                                        {"retry_minutes", schedule.retry}}));
    }
    const Json automations(Json::object{{"eTag", "e"}, {"batch_schedules", items}});

    std::set<std::int64_t> runs;
    for (const auto& [id, times] : simulation.expected) {
      runs.insert(times.begin(), times.end());
    }
    std::vector<std::int64_t> passes{simulation.from};
    std::int64_t before = simulation.from;
    // The runs up to the year's end, inclusive: the last pass comes a second after the last of them.
    for (const std::int64_t run : runs) {
      passes.insert(passes.end(), {(before + run) / 2, run - kRecomputeLead, run, run + 1});
      before = run;
    }
    std::mt19937 random(20240331);
    std::set<std::size_t> rebuild_at;
    while (static_cast<int>(rebuild_at.size()) < rebuilds) {
      // Only before a recomputing pass, where a rebuild changes nothing the oracle knows of.
      const std::size_t pass = std::uniform_int_distribution<std::size_t>(1, passes.size() - 2)(random);
      if (pass % 4 == 1 || pass % 4 == 2) {
        rebuild_at.insert(pass);
      }
    }

    Timestamp now(simulation.from);
    const auto state = ModelStateFile(now);
    const auto install = std::make_shared<FirstInstallHolder>("", [] { return ToWallTime(Timestamp()); });
    install->SetTimestamp("1672531200");  // 2023-01-01
    const auto make = [&] {
      auto sync = MakeBatchSchedulerSync(state, MakeTimezoneConverter, install, pool_);
      sync->SetSchedules(automations);
      return sync;
    };
    auto sync = make();
    for (std::size_t i = 0; i < passes.size(); ++i) {
      if (rebuild_at.count(i) != 0) {
        sync = make();
      }
      now = Timestamp(passes[i]);
      sync->RunDueSchedules(passes[i]);
    }
  }

  void Check(const Simulation& simulation) {
    std::map<std::string, std::vector<std::int64_t>> starts;
    std::set<std::string> instance_ids;
    const Timestamp effective_from = MakeTimezoneConverter("LOCALTIME")->FromUtc(simulation.settings_from);
    for (const Json& record : pool_->Records()) {
      const std::string& id = record["id"].string_value();
      starts[id].push_back(ParseDateTime(record["instance_start_time"].string_value()).Seconds());
      // Runs before the settings took effect, compared as the rules do: in wall-clock time.
      const Timestamp zone_time =
          ParseFileNameDateTime(record["instance_id_suffix"].string_value().substr(0, 19));
      EXPECT_GE(zone_time, effective_from) << "run before the settings took effect: " << id << " "
                                           << record["instance_id_suffix"].string_value();
      EXPECT_TRUE(instance_ids.insert(id + "_" + record["instance_id_suffix"].string_value()).second)
          << "instance handed over twice: " << id << "_" << record["instance_id_suffix"].string_value();
    }
    for (const Schedule& schedule : simulation.schedules) {
      SCOPED_TRACE(schedule.id);
      const std::vector<std::int64_t>& got = starts[schedule.id];
      EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end())
          << "starts do not rise";
      const std::vector<std::int64_t>& want = simulation.expected.at(schedule.id);
      std::vector<std::int64_t> missing;
      std::vector<std::int64_t> extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(missing.empty()) << "first run missing: " << FormatDateTime(Timestamp(missing.front()));
      EXPECT_TRUE(extra.empty()) << "first run not expected: " << FormatDateTime(Timestamp(extra.front()));
    }
  }

  // The year for daily and monthly runs; for quarter-hourly and hourly ones, whose year would take
  // minutes, four days around each change of the zone's offset (or the first week where it has none), each
  // with a scheduler and state of its own.
  void Run(bool quarter_hours, int rebuilds) {
    const std::string zone = GetParam();
    if (!qxtest::IsZoneInstalled(zone)) {
      GTEST_SKIP() << "time zone " << zone << " is not installed in /usr/share/zoneinfo";
    }
    const qxtest::ScopedTimeZone scoped(zone);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    if (!quarter_hours) {
      spans.emplace_back(kYearStart, kYearEnd);
    } else {
      for (const std::int64_t change : OffsetChanges()) {
        spans.emplace_back(change - 2 * kDay, change + 2 * kDay);
      }
      if (spans.empty()) {
        spans.emplace_back(kYearStart, kYearStart + 7 * kDay);
      }
    }
    for (const auto& [from, to] : spans) {
      SCOPED_TRACE(FormatDateTime(Timestamp(from)));
      pool_->Clear();
      // The settings take effect a little after the span begins, off the quarter-hour grid.
      Simulation simulation{Schedules(quarter_hours), from, to, Timestamp(from + 3 * 3600 + 17 * 60), {}};
      ASSERT_NO_FATAL_FAILURE(AskOracle(simulation));
      Simulate(simulation, rebuilds);
      Check(simulation);
    }
  }

  // The hours of the year at which the local zone's offset changes.
  static std::vector<std::int64_t> OffsetChanges() {
    std::vector<std::int64_t> changes;
    std::int64_t offset = UtcToLocal(Timestamp(kYearStart)).Seconds() - kYearStart;
    for (std::int64_t t = kYearStart + 3600; t < kYearEnd; t += 3600) {
      const std::int64_t next = UtcToLocal(Timestamp(t)).Seconds() - t;
      if (next != offset) {
        changes.push_back(t);
        offset = next;
      }
    }
    return changes;
  }

  qxtest::TempDir dir_;
  const std::shared_ptr<qxtest::RecordingBatchInstancePool> pool_ =
      std::make_shared<qxtest::RecordingBatchInstancePool>();
};

TEST_P(BatchSchedulerSimulationTest, DailyAndMonthlyRunsOncePerOccurrenceAcrossRebuilds) {
  Run(false, 40);
}

TEST_P(BatchSchedulerSimulationTest,
       QuarterHourAndHourlyRunsAroundOffsetChangesOncePerOccurrenceAcrossRebuilds) {
  Run(true, 10);
}

std::string ZoneTestName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Zones, BatchSchedulerSimulationTest,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Europe/Dublin",
                                           "Africa/Casablanca", "Australia/Sydney", "Australia/Lord_Howe",
                                           "America/Santiago", "Asia/Kolkata", "Pacific/Chatham"),
                         ZoneTestName);

}  // namespace
}  // namespace qxagent
