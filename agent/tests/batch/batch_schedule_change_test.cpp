// The batch scheduler and the batch instance pool together, through their real files: a new automations
// document withdraws the waiting runs of the automations it dropped and gives the waiting runs of those
// it changed their new items, while the running head goes on; and a burst of runs due in one pass costs
// one queue write and one state write.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool.h"
#include "batch/batch_scheduler_internal.h"
#include "batch/schedule_state_storage.h"
#include "fakes/batch/counting_state_storage.h"
#include "fakes/batch/pool_fakes.h"
#include "fakes/foundation/fake_storage.h"
#include "foundation/errors/message_texts.h"
#include "foundation/json/json_internal.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/storage/file_storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

const Timestamp kChangeDue = ParseDateTime("2024/05/06 09:00:00");  // a Monday
constexpr char kChangeSuffix[] = "2024-05-06_09-00-00";

std::string RunOf(const std::string& automation) {
  return automation + "_" + kChangeSuffix;
}

// A weekly automation due at kChangeDue whose steps are the actions named.
Json ChangeItem(const std::string& id, const std::vector<std::string>& actions,
                const std::string& name = "") {
  Json::array steps;
  for (const std::string& action : actions) {
    steps.emplace_back(Json::object{{"id", action}, {"template_id", "run_script"}});
  }
  return Json::object{{"id", id},
                      {"name", name.empty() ? "Automation " + id : name},
                      {"settings", "ENABLED WEEKLY:Mon AT:09-00-00"},
                      {"settings_timezone", ""},
                      {"settings_last_modified", "2024/01/01 00:00:00"},
                      {"retry_minutes", "60"},
                      {"actions", std::move(steps)}};
}

Json ChangeAutomations(const std::string& e_tag, Json::array items) {
  return Json::object{{"eTag", e_tag}, {"timestamp", 1}, {"batch_schedules", std::move(items)}};
}

std::vector<std::string> RunIdsOf(const std::vector<qxtest::PoolEvent>& events) {
  std::vector<std::string> ids;
  for (const qxtest::PoolEvent& event : events) {
    ids.push_back(event.id);
  }
  return ids;
}

std::vector<std::string> ActionIds(const Json& record) {
  std::vector<std::string> ids;
  for (const Json& action : record["actions"].array_items()) {
    ids.push_back(action["id"].string_value());
  }
  return ids;
}

// The steps each run was made with, noted by the fake instance maker's hook.
class StepLog {
 public:
  void Note(const Json& batch_instance) {
    const std::lock_guard lock(mutex_);
    steps_[GetBatchInstanceId(batch_instance)] = ActionIds(batch_instance);
  }

  std::vector<std::string> StepsOf(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = steps_.find(id);
    return found == steps_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::vector<std::string>> steps_;
};

// The scheduler (without its worker) and a started pool over one states folder, as the agent wires
// them, at a clock the test sets.
class ScheduleChangeTest : public qxtest::TempDirTest {
 protected:
  ScheduleChangeTest() {
    world_->SetDefaultRun(qxtest::FakeRun::kBlock);
    pool_ = MakeBatchInstancePool(
        queue_, maker_, qxtest::MakeRecordingMaintainerMaker(world_),
        [world = world_] {
          world->Record({"completed", "", ""});
        },
        [this] { return ToWallTime(Now()); }, std::chrono::milliseconds(10), std::chrono::milliseconds(10),
        dir_.path() / "instance");
    scheduler_ = MakeBatchSchedulerSync(
        states_, MakeTimezoneConverter,
        std::make_shared<FirstInstallHolder>(dir_.path() / "first_install.json",
                                             [] { return ToWallTime(ParseDateTime("2023/01/01 00:00:00")); }),
        pool_);
  }
  ~ScheduleChangeTest() override { pool_->Stop(); }

  Timestamp Now() const {
    const std::lock_guard lock(clock_mutex_);
    return now_;
  }
  void Pass(Timestamp at) {
    {
      const std::lock_guard lock(clock_mutex_);
      now_ = at;
    }
    scheduler_->RunDueSchedules(at.Seconds());
  }

  Json::array Queued() const { return MakeInstancePoolStorage(dir_.path())->Read()["queue"].array_items(); }
  std::vector<std::string> QueuedIds() const {
    std::vector<std::string> ids;
    for (const Json& record : Queued()) {
      ids.push_back(GetBatchInstanceId(record));
    }
    return ids;
  }

  // "a" runs (blocked until finished), "b" and "c" wait behind it, each of one step named after it.
  void QueueThreeRuns() {
    scheduler_->SetSchedules(
        ChangeAutomations("e1", {ChangeItem("a", {"a1"}), ChangeItem("b", {"b1"}), ChangeItem("c", {"c1"})}));
    Pass(kChangeDue);
    ASSERT_TRUE(world_->WaitRunning(RunOf("a")));
    ASSERT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("b"), RunOf("c")}));
  }

  // The folder that the reports of a waiting run make.
  std::filesystem::path RunFolder(const Json& record) const {
    return dir_.path() / "instance" / MakeInstanceFolderName(record);
  }

  const std::shared_ptr<qxtest::PoolWorld> world_ = std::make_shared<qxtest::PoolWorld>();
  const std::shared_ptr<StepLog> steps_ = std::make_shared<StepLog>();
  const std::shared_ptr<qxtest::FakeInstanceMaker> maker_ = std::make_shared<qxtest::FakeInstanceMaker>(
      world_, [steps = steps_](const Json& batch_instance) { steps->Note(batch_instance); });
  const std::shared_ptr<qxtest::FakeStorage> queue_ =
      std::make_shared<qxtest::FakeStorage>(MakeInstancePoolStorage(dir_.path()));
  // The real state storage, its writes counted.
  const std::shared_ptr<qxtest::CountingStateStorage> states_ =
      std::make_shared<qxtest::CountingStateStorage>(
          MakeScheduleStateStorage(dir_.path(), [this] { return ToWallTime(Now()); }));
  std::shared_ptr<IBatchInstancePool> pool_;
  std::shared_ptr<IBatchSchedulerSync> scheduler_;

  mutable std::mutex clock_mutex_;
  // Guarded by clock_mutex_: the pool's runner reads it for deadlines.
  Timestamp now_ = kChangeDue;
};

TEST_F(ScheduleChangeTest, DroppedAutomationsWaitingRunLeavesTheQueueWhileTheRunningOneGoesOn) {
  const qxtest::LogCapture log;
  QueueThreeRuns();
  const Json::array queued = Queued();
  std::filesystem::create_directories(RunFolder(queued[1]));
  std::filesystem::create_directories(RunFolder(queued[2]));

  // A document without a list (no automations stored yet) says nothing of the queued runs.
  scheduler_->SetSchedules(Json());
  Pass(Timestamp(kChangeDue.Seconds() + 1));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("b"), RunOf("c")}));

  // "a" and "b" are deleted: the running "a" goes on, the waiting "b" leaves with its folder.
  scheduler_->SetSchedules(ChangeAutomations("e2", {ChangeItem("c", {"c1"})}));
  Pass(Timestamp(kChangeDue.Seconds() + 2));
  Pass(Timestamp(kChangeDue.Seconds() + 3));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("c")}));
  EXPECT_EQ(log->Count("Batch instance " + RunOf("b") +
                       " leaves the queue unrun: its automation is no longer scheduled"),
            1);
  EXPECT_FALSE(std::filesystem::exists(RunFolder(queued[1])));
  EXPECT_TRUE(std::filesystem::exists(RunFolder(queued[2])));

  world_->Finish(RunOf("a"));
  ASSERT_TRUE(world_->WaitRunning(RunOf("c")));
  world_->Finish(RunOf("c"));
  ASSERT_TRUE(world_->WaitForCount("completed", "", 2));
  EXPECT_EQ(RunIdsOf(world_->EventsOf("run")), (std::vector<std::string>{RunOf("a"), RunOf("c")}));
  EXPECT_TRUE(world_->EventsOf("stopped").empty());
  EXPECT_TRUE(QueuedIds().empty());
}

TEST_F(ScheduleChangeTest, ChangedAutomationsWaitingRunTakesTheNewStepsAndKeepsItsPlaceAndId) {
  const qxtest::LogCapture log;
  QueueThreeRuns();
  const Json::array before = Queued();

  // Every automation changes its steps; "b" also its name and its schedule. "c" stays as it was.
  scheduler_->SetSchedules(ChangeAutomations(
      "e2", {ChangeItem("a", {"a2"}), ChangeItem("b", {"b2", "b3"}, "Renamed b"), ChangeItem("c", {"c1"})}));
  Pass(Timestamp(kChangeDue.Seconds() + 1));

  const Json::array after = Queued();
  ASSERT_EQ(after.size(), 3u);
  // The running head is not touched.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], before[2]);
  Json::object expected = ChangeItem("b", {"b2", "b3"}, "Renamed b").object_items();
  for (const char* key : {"instance_start_time", "instance_id_suffix", "instance_completion_deadline"}) {
    expected[key] = before[1][key];
  }
  EXPECT_EQ(after[1], Json(expected));
  EXPECT_EQ(log->Count("takes the changed settings of its automation"), 1);
  EXPECT_TRUE(log->Contains("Batch instance " + RunOf("b") + " takes the changed settings"));

  world_->Finish(RunOf("a"));
  ASSERT_TRUE(world_->WaitRunning(RunOf("b")));
  world_->Finish(RunOf("b"));
  ASSERT_TRUE(world_->WaitRunning(RunOf("c")));
  world_->Finish(RunOf("c"));
  ASSERT_TRUE(world_->WaitForCount("completed", "", 3));
  EXPECT_EQ(steps_->StepsOf(RunOf("a")), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(steps_->StepsOf(RunOf("b")), (std::vector<std::string>{"b2", "b3"}));
  EXPECT_EQ(RunIdsOf(world_->EventsOf("run")),
            (std::vector<std::string>{RunOf("a"), RunOf("b"), RunOf("c")}));
}

TEST_F(ScheduleChangeTest, RevisionWhoseQueueWriteFailsIsMadeByTheNextPass) {
  const qxtest::LogCapture log;
  QueueThreeRuns();
  scheduler_->SetSchedules(ChangeAutomations("e2", {ChangeItem("a", {"a1"}), ChangeItem("c", {"c2"})}));
  queue_->FailNextWrites(1);
  EXPECT_ANY_THROW(Pass(Timestamp(kChangeDue.Seconds() + 1)));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("b"), RunOf("c")}));
  EXPECT_EQ(log->Count("leaves the queue unrun"), 0);

  Pass(Timestamp(kChangeDue.Seconds() + 2));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("c")}));
  EXPECT_EQ(log->Count("leaves the queue unrun"), 1);
  // Asked for again by the pass that stored the withdrawal; the maintainer sends a run's final report
  // once.
  EXPECT_EQ(world_->Count("failure", RunOf("b")), 2);
  EXPECT_EQ(ActionIds(Queued()[1]), (std::vector<std::string>{"c2"}));
  world_->Finish(RunOf("a"));
  ASSERT_TRUE(world_->WaitRunning(RunOf("c")));
  EXPECT_EQ(steps_->StepsOf(RunOf("c")), (std::vector<std::string>{"c2"}));
  world_->Finish(RunOf("c"));
  ASSERT_TRUE(world_->WaitForCount("completed", "", 2));
}

// A waiting run is weighed against its automation's item in each new document: it runs only if the item
// is enabled and would still have started it at its start time; otherwise it leaves unrun with one final
// report, and is never queued again. "a" blocks at the head while the victim "v" waits behind it.
TEST_F(ScheduleChangeTest, WaitingRunRunsOnlyIfItsAutomationNowStillStartsItThen) {
  const std::string removed = qxerrors::GetMessageText(qxerrors::kMsgAutomationRemoved);
  const std::string rescheduled = qxerrors::GetMessageText(qxerrors::kMsgAutomationRescheduled);
  const std::string expired = qxerrors::GetMessageText(qxerrors::kMsgTerminatedByTimeLimit);
  const auto victim = [](const std::string& settings, const std::string& modified = "2024/01/01 00:00:00",
                         const std::string& retry = "60") {
    Json::object item = ChangeItem("v", {"v1"}).object_items();
    item["settings"] = settings;
    item["settings_last_modified"] = modified;
    item["retry_minutes"] = retry;
    return Json(std::move(item));
  };
  // Each document is set and weighed by a pass of its own, unless `together`: then only the last is.
  struct Case {
    std::string name;
    std::string before;
    std::vector<Json> documents;
    // Empty: the victim runs; else the text of its one final report.
    std::string report;
    bool together = false;
  };
  constexpr char kWeekly[] = "ENABLED WEEKLY:Mon AT:09-00-00";
  constexpr char kOnce[] = "ENABLED ONCE:2024-05-06 AT:09-00-00";
  constexpr char kEvery[] = "ENABLED EVERY:5 AT:08-00-00 DATE:2024-05-06";
  const std::string changed = "2024/05/06 09:00:30";
  const Json blocker = ChangeItem("a", {"a1"});
  const auto with_victim = [&](const Json& item) { return ChangeAutomations("e", {blocker, item}); };
  const std::vector<Case> cases = {
      {"deleted", kWeekly, {ChangeAutomations("e", {blocker})}, removed},
      {"disabled", kWeekly, {with_victim(victim("DISABLED WEEKLY:Mon AT:09-00-00", changed))}, rescheduled},
      {"weekly moved to another day",
       kWeekly,
       {with_victim(victim("ENABLED WEEKLY:Tue AT:09-00-00", changed))},
       rescheduled},
      {"weekly given one more day",
       kWeekly,
       {with_victim(victim("ENABLED WEEKLY:Mon,Fri AT:09-00-00", changed))},
       ""},
      {"once moved later",
       kOnce,
       {with_victim(victim("ENABLED ONCE:2024-05-07 AT:09-00-00", changed))},
       rescheduled},
      {"once moved earlier",
       kOnce,
       {with_victim(victim("ENABLED ONCE:2024-05-06 AT:08-30-00", changed))},
       rescheduled},
      {"once written anew with the same start",
       kOnce,
       {with_victim(victim("ENABLED ONCE AT:09-00-00 DATE:2024-05-06", changed))},
       ""},
      {"every period changed",
       kEvery,
       {with_victim(victim("ENABLED EVERY:7 AT:08-00-00 DATE:2024-05-06", changed))},
       rescheduled},
      {"every period changed to one that still meets the start",
       kEvery,
       {with_victim(victim("ENABLED EVERY:10 AT:08-00-00 DATE:2024-05-06", changed))},
       ""},
      {"schedule unchanged, other keys changed", kWeekly, {with_victim(victim(kWeekly, changed))}, ""},
      {"unparsable settings",
       kWeekly,
       {with_victim(victim("ENABLED WEEKLY:Mon AT:25-00-00", changed))},
       rescheduled},
      {"disabled and enabled again before a pass",
       kWeekly,
       {with_victim(victim("DISABLED", changed)), with_victim(victim(kWeekly, changed))},
       "",
       true},
      {"disabled, then enabled again",
       kWeekly,
       {with_victim(victim("DISABLED", changed)), with_victim(victim(kWeekly, changed))},
       rescheduled},
      {"retry window now ended", kWeekly, {with_victim(victim(kWeekly, changed, "1"))}, expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / c.name;
    const auto world = std::make_shared<qxtest::PoolWorld>();
    world->Script(RunOf("a"), {qxtest::FakeRun::kBlock});
    std::atomic<std::int64_t> now{kChangeDue.Seconds()};
    const auto pool = MakeBatchInstancePool(
        MakeInstancePoolStorage(folder), std::make_shared<qxtest::FakeInstanceMaker>(world),
        qxtest::MakeRecordingMaintainerMaker(world),
        [world] {
          world->Record({"completed", "", ""});
        },
        [&now] { return ToWallTime(Timestamp(now.load())); }, std::chrono::milliseconds(10),
        std::chrono::milliseconds(10), folder / "instance", MakeInstancePoolEndsStorage(folder));
    const auto scheduler = MakeBatchSchedulerSync(
        MakeScheduleStateStorage(folder, [&now] { return ToWallTime(Timestamp(now.load())); }),
        MakeTimezoneConverter,
        std::make_shared<FirstInstallHolder>(folder / "first_install.json",
                                             [] { return ToWallTime(ParseDateTime("2023/01/01 00:00:00")); }),
        pool);
    const auto pass = [&](std::int64_t seconds) {
      now = kChangeDue.Seconds() + seconds;
      scheduler->RunDueSchedules(now.load());
    };
    scheduler->SetSchedules(ChangeAutomations("e0", {blocker, victim(c.before)}));
    pass(0);
    ASSERT_TRUE(world->WaitRunning(RunOf("a")));
    std::int64_t at = 90;
    for (const Json& document : c.documents) {
      scheduler->SetSchedules(document);
      if (!c.together) {
        pass(at++);
      }
    }
    pass(at++);
    pass(at++);
    world->Finish(RunOf("a"));
    // A run whose window ended still comes to the head, to end there.
    ASSERT_TRUE(world->WaitForCount("completed", "", c.report.empty() || c.report == expired ? 2 : 1));
    // Later passes neither hand the run over again nor report it again.
    pass(at++);
    pass(at + 61);
    pool->Stop();
    EXPECT_EQ(world->Count("run", RunOf("a")), 1);
    EXPECT_EQ(world->Count("run", RunOf("v")), c.report.empty() ? 1 : 0);
    if (c.report.empty()) {
      EXPECT_TRUE(world->EventsOf("failure").empty());
    } else {
      EXPECT_EQ(world->EventsOf("failure"),
                (std::vector<qxtest::PoolEvent>{{"failure", RunOf("v"), c.report}}));
    }
    EXPECT_TRUE(MakeInstancePoolStorage(folder)->Read()["queue"].array_items().empty());
  }
}

// A ONCE moved to tomorrow while its run waits runs once, tomorrow, and not also today.
TEST_F(ScheduleChangeTest, MovedOnceRunsOnlyAtItsNewTime) {
  world_->SetDefaultRun(qxtest::FakeRun::kComplete);
  world_->Script(RunOf("a"), {qxtest::FakeRun::kBlock});
  Json::object once = ChangeItem("v", {"v1"}).object_items();
  once["settings"] = "ENABLED ONCE:2024-05-06 AT:09-00-00";
  scheduler_->SetSchedules(ChangeAutomations("e1", {ChangeItem("a", {"a1"}), Json(once)}));
  Pass(kChangeDue);
  ASSERT_TRUE(world_->WaitRunning(RunOf("a")));
  ASSERT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("v")}));

  once["settings"] = "ENABLED ONCE:2024-05-07 AT:09-00-00";
  once["settings_last_modified"] = "2024/05/06 09:01:00";
  scheduler_->SetSchedules(ChangeAutomations("e2", {ChangeItem("a", {"a1"}), Json(once)}));
  Pass(Timestamp(kChangeDue.Seconds() + 120));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a")}));
  world_->Finish(RunOf("a"));
  ASSERT_TRUE(world_->WaitForCount("completed", "", 1));

  const Timestamp tomorrow(kChangeDue.Seconds() + 86400);
  Pass(Timestamp(tomorrow.Seconds() - 60));
  Pass(tomorrow);
  ASSERT_TRUE(world_->WaitForCount("completed", "", 2));
  EXPECT_EQ(RunIdsOf(world_->EventsOf("run")),
            (std::vector<std::string>{RunOf("a"), "v_2024-05-07_09-00-00"}));
  EXPECT_EQ(world_->Count("failure", RunOf("v")), 1);
}

// A pool and a scheduler over one states folder, as the agent wires them, at the clock `now`; made again
// over the same files, they are the agent after a restart. `queue` stands in for the queue file.
class AgentOverFolder {
 public:
  AgentOverFolder(const std::filesystem::path& folder, const std::shared_ptr<qxtest::PoolWorld>& world,
                  std::atomic<std::int64_t>& now, std::shared_ptr<IStorage> queue)
      : pool_(MakeBatchInstancePool(
            std::move(queue), std::make_shared<qxtest::FakeInstanceMaker>(world),
            qxtest::MakeRecordingMaintainerMaker(world),
            [world] {
              world->Record({"completed", "", ""});
            },
            [&now] { return ToWallTime(Timestamp(now.load())); }, std::chrono::milliseconds(10),
            std::chrono::milliseconds(10), folder / "instance", MakeInstancePoolEndsStorage(folder))),
        scheduler_(MakeBatchSchedulerSync(
            MakeScheduleStateStorage(folder, [&now] { return ToWallTime(Timestamp(now.load())); }),
            MakeTimezoneConverter,
            std::make_shared<FirstInstallHolder>(
                folder / "first_install.json",
                [] { return ToWallTime(ParseDateTime("2023/01/01 00:00:00")); }),
            pool_)) {}
  ~AgentOverFolder() { pool_->Stop(); }
  AgentOverFolder(const AgentOverFolder&) = delete;
  AgentOverFolder& operator=(const AgentOverFolder&) = delete;

  IBatchSchedulerSync& Scheduler() { return *scheduler_; }

 private:
  // Constant after construction.
  const std::shared_ptr<IBatchInstancePool> pool_;
  const std::shared_ptr<IBatchSchedulerSync> scheduler_;
};

// A run withdrawn from the queue because its automation was moved or disabled was never made, so it does
// not count as the automation's run: the automation runs at its new times, each once, and never at the
// old one, also when the agent restarts after the withdrawal, or after the state was given back and
// before the queue file lost the run (its write failed). A run its automation still starts runs once.
// "a" blocks at the head while the victim "v" waits behind it from 09:00; the document moves "v" at
// 09:01:30, and passes then follow every ten minutes until noon (a run's window is an hour).
TEST_F(ScheduleChangeTest, WithdrawnRunDoesNotCountAsRunSoItsAutomationRunsAtItsNewTimesOnce) {
  const std::string rescheduled = qxerrors::GetMessageText(qxerrors::kMsgAutomationRescheduled);
  enum class Restart { kNone, kAfterWithdrawal, kAfterFailedQueueWrite };
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::string modified;
    // The victim's runs, by their suffixes.
    std::vector<std::string> runs;
    // Also restarted after the withdrawal, and after a failed queue write.
    bool restarts = false;
  };
  const std::string unmodified = "2024/01/01 00:00:00";
  const std::string modified = "2024/05/06 09:00:30";
  const std::string once = "ENABLED ONCE:2024-05-06 AT:09-00-00";
  const std::string every20 = "ENABLED EVERY:20 AT:08-00-00 DATE:2024-05-06";
  std::vector<std::string> every20_runs;
  for (int minutes = 0; minutes < 180; minutes += 20) {
    every20_runs.push_back(FormatDateTimeForFileName(Timestamp(kChangeDue.Seconds() + minutes * 60)));
  }
  const std::vector<Case> cases = {
      // The probe's fault: the moved ONCE took its withdrawn run for its own and never ran.
      {"once moved to a later hour, last modified before its waiting run",
       once,
       "ENABLED ONCE:2024-05-06 AT:11-00-00",
       unmodified,
       {"2024-05-06_11-00-00"},
       true},
      {"once moved to a time gone by", once, "ENABLED ONCE:2024-05-06 AT:08-30-00", modified, {}},
      // A MONTHLY took the withdrawn run's date as run and skipped to next month.
      {"monthly moved to a later hour of the same day",
       "ENABLED MONTHLY:6 AT:09-00-00",
       "ENABLED MONTHLY:6 AT:11-00-00",
       modified,
       {"2024-05-06_11-00-00"},
       true},
      {"monthly week moved to a later hour of the same day",
       "ENABLED MONTHLYWEEK:1:Mon AT:09-00-00",
       "ENABLED MONTHLYWEEK:1:Mon AT:11-00-00",
       unmodified,
       {"2024-05-06_11-00-00"}},
      {"weekly moved to a later hour of the same day",
       "ENABLED WEEKLY:Mon AT:09-00-00",
       "ENABLED WEEKLY:Mon AT:11-00-00",
       modified,
       {"2024-05-06_11-00-00"}},
      {"every given another period",
       "ENABLED EVERY:5 AT:08-00-00 DATE:2024-05-06",
       "ENABLED EVERY:50 AT:08-00-00 DATE:2024-05-06",
       unmodified,
       {"2024-05-06_09-40-00", "2024-05-06_10-30-00", "2024-05-06_11-20-00"},
       true},
      {"control: once unchanged", once, once, unmodified, {"2024-05-06_09-00-00"}},
      {"control: every unchanged", every20, every20, modified, every20_runs},
  };
  for (const Case& c : cases) {
    const bool withdrawn = c.before != c.after;
    for (const Restart restart :
         {Restart::kNone, Restart::kAfterWithdrawal, Restart::kAfterFailedQueueWrite}) {
      if (restart != Restart::kNone && !c.restarts) {
        continue;
      }
      SCOPED_TRACE(c.name + (restart == Restart::kNone ? ""
                             : restart == Restart::kAfterWithdrawal
                                 ? ", restarted after the withdrawal"
                                 : ", restarted after a failed queue write"));
      const std::filesystem::path folder = dir_.path() / ("case" + std::to_string(&c - cases.data()) + "-" +
                                                          std::to_string(static_cast<int>(restart)));
      const auto world = std::make_shared<qxtest::PoolWorld>();
      world->Script(RunOf("a"), {qxtest::FakeRun::kBlock, qxtest::FakeRun::kBlock});
      std::atomic<std::int64_t> now{kChangeDue.Seconds()};
      const auto queue = std::make_shared<qxtest::FakeStorage>(MakeInstancePoolStorage(folder));
      auto agent = std::make_unique<AgentOverFolder>(folder, world, now, queue);
      const auto pass = [&](std::int64_t seconds) {
        now = kChangeDue.Seconds() + seconds;
        agent->Scheduler().RunDueSchedules(now.load());
      };
      const auto victim = [&](const std::string& settings, const std::string& last_modified) {
        Json::object item = ChangeItem("v", {"v1"}).object_items();
        item["settings"] = settings;
        item["settings_last_modified"] = last_modified;
        return Json(std::move(item));
      };
      const Json moved = ChangeAutomations("e2", {ChangeItem("a", {"a1"}), victim(c.after, c.modified)});
      agent->Scheduler().SetSchedules(
          ChangeAutomations("e1", {ChangeItem("a", {"a1"}), victim(c.before, unmodified)}));
      pass(0);
      ASSERT_TRUE(world->WaitRunning(RunOf("a")));
      ASSERT_EQ(queue->Read()["queue"].array_items().size(), 2u);

      agent->Scheduler().SetSchedules(moved);
      if (restart == Restart::kAfterFailedQueueWrite) {
        queue->FailNextWrites(1);
        EXPECT_ANY_THROW(pass(90));
        ASSERT_EQ(queue->Read()["queue"].array_items().size(), 2u);
      } else {
        pass(90);
      }
      if (restart != Restart::kNone) {
        agent.reset();
        agent = std::make_unique<AgentOverFolder>(
            folder, world, now, std::make_shared<qxtest::FakeStorage>(MakeInstancePoolStorage(folder)));
        agent->Scheduler().SetSchedules(moved);
        pass(100);
      }
      EXPECT_EQ(queue->Read()["queue"].array_items().size(), withdrawn ? 1u : 2u);
      world->Finish(RunOf("a"));
      ASSERT_TRUE(world->WaitForCount("completed", "", withdrawn ? 1 : 2));
      int completed = withdrawn ? 1 : 2;
      for (std::int64_t at = 120; at < 3 * 3600; at += 600) {
        const std::size_t before = world->EventsOf("run").size();
        pass(at);
        const std::size_t started = world->EventsOf("run").size() - before;
        if (!MakeInstancePoolStorage(folder)->Read()["queue"].array_items().empty() || started > 0) {
          ASSERT_TRUE(world->WaitForCount("completed", "", ++completed));
        }
      }
      agent.reset();

      std::vector<std::string> runs;
      for (const qxtest::PoolEvent& event : world->EventsOf("run")) {
        if (event.id.starts_with("v_")) {
          runs.push_back(event.id.substr(2));
        }
      }
      EXPECT_EQ(runs, c.runs);
      const std::vector<qxtest::PoolEvent> reports = world->EventsOf("failure");
      if (withdrawn) {
        // A withdrawal repeated after a failed write asks again; the maintainer sends the report once.
        const std::size_t asked = restart == Restart::kAfterFailedQueueWrite ? 2 : 1;
        EXPECT_EQ(reports, std::vector<qxtest::PoolEvent>(asked, {"failure", RunOf("v"), rescheduled}));
      } else {
        EXPECT_TRUE(reports.empty());
      }
      EXPECT_TRUE(MakeInstancePoolStorage(folder)->Read()["queue"].array_items().empty());
    }
  }
}

// Fifty automations due in one second: one queue write and one state write, whatever their number; the
// state file keeps the layout that the key storages read.
TEST_F(ScheduleChangeTest, BurstOfDueRunsIsWrittenOnceToTheQueueAndOnceToTheState) {
  constexpr int kRuns = 50;
  Json::array items;
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = "burst" + std::to_string(100 + i);
    items.push_back(ChangeItem(id, {"s"}));
    expected.push_back(RunOf(id));
  }
  scheduler_->SetSchedules(ChangeAutomations("e1", items));
  Pass(Timestamp(kChangeDue.Seconds() - 30));
  const int queue_writes = queue_->Writes();

  // The first write of the queue fails: nothing is queued, nothing stored, and the next pass hands every
  // run over again, each queued once.
  queue_->FailNextWrites(1);
  EXPECT_ANY_THROW(Pass(kChangeDue));
  EXPECT_TRUE(QueuedIds().empty());
  EXPECT_EQ(states_->Writes(), 0);
  Pass(Timestamp(kChangeDue.Seconds() + 1));
  EXPECT_EQ(queue_->Writes() - queue_writes, 1);
  EXPECT_EQ(states_->Writes(), 1);
  EXPECT_EQ(QueuedIds(), expected);

  const auto keys = MakeAutomationStateStorageMaker(dir_.path(), [this] { return ToWallTime(Now()); });
  for (const Json& item : items) {
    EXPECT_EQ(keys->Make(item["id"].string_value())->Read(),
              Json(Json::object{{"previous_start", "2024/05/06 09:00:00"}, {"retry_minutes", "60"}}));
  }
  // The next passes find nothing due and write nothing.
  Pass(Timestamp(kChangeDue.Seconds() + 2));
  Pass(Timestamp(kChangeDue.Seconds() + 61));
  EXPECT_EQ(queue_->Writes() - queue_writes, 1);
  EXPECT_EQ(states_->Writes(), 1);
  world_->SetDefaultRun(qxtest::FakeRun::kComplete);
  world_->Finish(expected.front());
  ASSERT_TRUE(world_->WaitForCount("completed", "", kRuns));
}

// A list of schedule items of plain values only is held packed: the passes and the revision of the waiting
// runs read it in place and keep none of its items made beside the kept document, which cost many times
// the list for as long as it was in force.
TEST_F(ScheduleChangeTest, ListOfPlainItemsIsReadInPlaceByEveryPassAndRevision) {
  const qxtest::LogCapture log;
  // The automations `due` at kChangeDue, then 300 of Tuesdays, none with steps; `renamed` gets a new name.
  const auto document = [](const std::string& e_tag, const std::vector<std::string>& due,
                           const std::string& renamed) {
    const auto plain = [](const std::string& id, const std::string& name, const std::string& settings) {
      Json::object item = ChangeItem(id, {}, name).object_items();
      item.erase("actions");
      item["settings"] = settings;
      return Json(std::move(item));
    };
    Json::array items;
    for (const std::string& id : due) {
      items.push_back(plain(id, id == renamed ? "Renamed" : "", "ENABLED WEEKLY:Mon AT:09-00-00"));
    }
    for (int i = 0; i < 300; ++i) {
      items.push_back(plain("t" + std::to_string(i), "", "ENABLED WEEKLY:Tue AT:09-00-00"));
    }
    return Json::parse(ChangeAutomations(e_tag, std::move(items)).dump());
  };
  const Json first = document("e1", {"a", "b", "c"}, "");
  ASSERT_TRUE(HoldsItemsPacked(first["batch_schedules"]));
  scheduler_->SetSchedules(first);
  Pass(kChangeDue);
  ASSERT_TRUE(world_->WaitRunning(RunOf("a")));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("b"), RunOf("c")}));

  // "b" is dropped and "c" renamed.
  const Json second = document("e2", {"a", "c"}, "c");
  scheduler_->SetSchedules(second);
  Pass(Timestamp(kChangeDue.Seconds() + 1));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("c")}));
  EXPECT_EQ(Queued()[1]["name"].string_value(), "Renamed");
  EXPECT_EQ(log->Count("Batch instance " + RunOf("b") +
                       " leaves the queue unrun: its automation is no longer scheduled"),
            1);
  EXPECT_FALSE(KeepsPackedItemsMade(first["batch_schedules"]));
  EXPECT_FALSE(KeepsPackedItemsMade(second["batch_schedules"]));

  world_->Finish(RunOf("a"));
  ASSERT_TRUE(world_->WaitRunning(RunOf("c")));
  world_->Finish(RunOf("c"));
  ASSERT_TRUE(world_->WaitForCount("completed", "", 2));
}

// The records of one call are judged one after another, each behind those admitted before it.
TEST_F(ScheduleChangeTest, RecordsAddedTogetherAreJudgedAsIfAddedOneByOne) {
  const qxtest::LogCapture log;
  const auto record = [](const std::string& id, const std::string& suffix) {
    Json::object made = ChangeItem(id, {"s"}).object_items();
    made["instance_start_time"] = "2024/05/06 09:00:00";
    made["instance_id_suffix"] = suffix;
    made["instance_completion_deadline"] = "2024/05/06 10:00:00";
    return Json(std::move(made));
  };
  const int writes = queue_->Writes();
  pool_->AddBatchInstances({record("a", kChangeSuffix), record("a", kChangeSuffix),
                            record("b", kChangeSuffix), record("b", "2024-05-06_09-30-00"), record("c", "")});
  EXPECT_EQ(queue_->Writes() - writes, 1);
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{RunOf("a"), RunOf("b")}));
  EXPECT_EQ(log->Count("is already queued; not queued again"), 1);
  EXPECT_EQ(log->Count("of the same automation waits"), 1);
  EXPECT_EQ(log->Count("instance_id_suffix not found for c"), 1);

  // Nothing admitted: nothing written.
  pool_->AddBatchInstances({record("a", kChangeSuffix)});
  EXPECT_EQ(queue_->Writes() - writes, 1);
}

}  // namespace
}  // namespace qxagent
