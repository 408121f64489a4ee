/*
 * Runs the instance pool, alone and behind the scheduler, with bash steps that write to a
 * temporary folder, and checks the files, the queued progress messages and the stored state. A run
 * enters the pool either directly through AddBatchInstance or through SetSchedules on the
 * scheduler, which hands due runs to the pool. The pool executes the steps, puts reports on the
 * recording queue and then triggers the fake data source manager, which is what most tests wait
 * on. Pool and scheduler share one settings object, so the state files can be read back from its
 * states folder. Tests start the pool before the scheduler and stop it after.
 */
#include "batch/batch_subsystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/errors/message_texts.h"
#include "foundation/storage/file_storage.h"
#include "foundation/time/date_time.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

using Enqueued = qxtest::RecordingMessageQueue::Enqueued;

// The script goes into the parameters as it is, so callers do their own shell quoting. The id also
// forms the name: "s1" gives "Step s1".
Json RunScriptStep(const std::string& id, const std::string& script) {
  return Json::object{{"id", id},
                      {"name", "Step " + id},
                      {"template_id", "run_script"},
                      {"params", Json::object{{"run_script_language", "bash"}, {"run_script_text", script}}}};
}

// A run in the form AddBatchInstance takes, starting now and with an empty completion deadline.
// Each step leaves its own file, so a test can tell which steps ran. The folder sits in single
// quotes, so its path may hold spaces but no single quote.
Json SubsystemRecord(const std::string& folder) {
  return Json::object{{"id", "sched-1"},
                      {"name", "Two steps"},
                      {"actions", Json::array{RunScriptStep("s1", "echo one > '" + folder + "/one'"),
                                              RunScriptStep("s2", "echo two > '" + folder + "/two'")}},
                      {"instance_start_time", FormatDateTime(NowSeconds())},
                      {"instance_id_suffix", "2026-03-01_10-00-00"},
                      {"instance_completion_deadline", ""}};
}

// A report on the whole run has an empty action_id, while a step's report carries the step's id;
// s1 at 100 percent therefore does not count. The status is ignored, so a run that was withdrawn
// while waiting matches as well as one that succeeded.
bool RunCompleted(const std::vector<Enqueued>& messages) {
  for (const auto& enqueued : messages) {
    if (enqueued.message["action_id"].string_value().empty() &&
        enqueued.message["percent_completed"].int_value() == 100) {
      return true;
    }
  }
  return false;
}

// Gives each test its own folder, settings and message queue. The two tests that loop over a
// changed and an unchanged list build their own set per pass instead, so that no state file or
// message carries over from one pass to the next.
class BatchSubsystemTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path States() const { return settings_->GetAppFolders()->GetStatesPath(); }

  // Opens the storage anew on each call, so a test sees what the pool has written to disk and not
  // what it holds in memory.
  Json StoredQueue() const { return MakeFileStorage(States() / "instance_pool.json")->Read()["queue"]; }

  std::shared_ptr<qxtest::RecordingMessageQueue> queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
  // Needs dir_ from the base class, which is constructed before the members of this class.
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_, "agent-7");
};

TEST_F(BatchSubsystemTest, AQueuedRunIsPerformedReportedAndThenEveryRuleRunsAgain) {
  auto data_sources = std::make_shared<qxtest::FakeDataSourceManager>();
  auto pool = MakeBatchInstancePoolSubsystem({}, data_sources, {}, queue_, settings_);
  pool->Start();
  pool->AddBatchInstance(SubsystemRecord(dir_.path().string()));

  // The forced run comes last, so this wait also proves the order: the final report and both
  // output files must be there by the time it returns, with no further waiting.
  ASSERT_TRUE(data_sources->WaitForForceRuns(1));
  EXPECT_TRUE(RunCompleted(queue_->Messages()));
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "one"), "one\n");
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "two"), "two\n");
  pool->Stop();
  // Compared with an empty array, not just checked for size, so a missing queue key would fail
  // too.
  EXPECT_EQ(StoredQueue(), Json(Json::array{}));
  // One forced run for the whole batch, although it has two steps.
  EXPECT_EQ(data_sources->ForceRuns(), 1);
  for (const auto& enqueued : queue_->Messages()) {
    // Holds for step reports and the final one alike: the id a message is queued under is the
    // progress_id in its body.
    EXPECT_EQ(enqueued.id, enqueued.message["progress_id"].string_value());
    EXPECT_EQ(enqueued.message["message_type"], Json("BATCH_INSTANCE_PROGRESS"));
  }
}

TEST_F(BatchSubsystemTest, AGoneDataSourceManagerIsHarmless) {
  // The block below drops the last owner, so the pointer has already expired when the pool
  // receives it.
  std::weak_ptr<IDataSourceManager> gone;
  {
    auto data_sources = std::make_shared<qxtest::FakeDataSourceManager>();
    gone = data_sources;
  }
  auto pool = MakeBatchInstancePoolSubsystem({}, gone, {}, queue_, settings_);
  pool->Start();
  pool->AddBatchInstance(SubsystemRecord(dir_.path().string()));
  // No fake is left to count forced runs, so the final report is the signal to wait for.
  ASSERT_TRUE(queue_->WaitFor(RunCompleted));
  pool->Stop();
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "two"), "two\n");
}

// Follows one automation from a schedule list through the scheduler into the pool, then checks
// what both have stored. The number of forced runs is left unchecked, because with EVERY:1 another
// run can fall due if the minute turns during the test.
TEST_F(BatchSubsystemTest, ADueAutomationReachesThePoolThroughTheSchedulerAndRuns) {
  auto data_sources = std::make_shared<qxtest::FakeDataSourceManager>();
  auto pool = MakeBatchInstancePoolSubsystem({}, data_sources, {}, queue_, settings_);
  auto automations = MakeBatchSubsystem(pool, settings_);
  const Timestamp yesterday(NowSeconds().Seconds() - 86400);
  // Every minute since yesterday: the run of the current minute is due at once.
  std::string date = FormatDateTime(yesterday).substr(0, 10);
  // Schedule settings take the date with dashes, so 2026/03/01 becomes 2026-03-01.
  std::replace(date.begin(), date.end(), '/', '-');
  // Reuses the id, name and actions of a pool record; the copy is a plain object whose keys can be
  // added to.
  Json::object item = SubsystemRecord(dir_.path().string()).object_items();
  item["settings"] = "ENABLED EVERY:1 AT:00-00-00 DATE:" + date;
  item["settings_timezone"] = "UTC";
  item["settings_last_modified"] = FormatDateTime(yesterday);
  item["retry_minutes"] = "60";
  // Installed yesterday too, so the run of the current minute is not one from before the installation.
  settings_->GetFirstInstallHolder()->SetTimestamp(std::to_string(yesterday.Seconds()));
  pool->Start();
  automations->Start();
  automations->SetSchedules(Json::object{{"message_type", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT"},
                                         {"eTag", "e1"},
                                         {"timestamp", 1},
                                         {"batch_schedules", Json::array{item}}});

  ASSERT_TRUE(data_sources->WaitForForceRuns(1));
  // The scheduler feeds the pool, so it stops first and cannot hand over a run while the pool is
  // shutting down.
  automations->Stop();
  pool->Stop();
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "two"), "two\n");
  // The list's eTag is stored with the automations, while the schedule state is a separate file
  // keyed by automation id.
  EXPECT_EQ(MakeFileStorage(States() / "automations.json")->Read()["eTag"], Json("e1"));
  EXPECT_TRUE(MakeFileStorage(States() / "schedule_state.json")->Read()["sched-1"].is_object());
  for (const auto& enqueued : queue_->Messages()) {
    EXPECT_EQ(enqueued.message["batch_schedule_id"], Json("sched-1"));
  }
}

// The real flow: a blocker's step runs, the victim waits behind it, and a new schedule list arrives. A
// list that disables the victim's automation withdraws the victim with one final report, which says why;
// the same list unchanged lets it run after the blocker.
TEST_F(BatchSubsystemTest, WaitingRunOfAnAutomationDisabledMeanwhileNeverRunsAndGetsOneFinalReport) {
  // A run withdrawn because its automation was disabled is reported with the same text as one
  // whose automation was rescheduled.
  const std::string disabled_text = qxerrors::GetMessageText(qxerrors::kMsgAutomationRescheduled);
  // The unchanged pass proves that the victim does run in this setup, so its absence from the
  // journal in the other pass is due to the new list.
  for (const bool disable : {true, false}) {
    SCOPED_TRACE(disable ? "disabled" : "control: unchanged");
    // Declared first and so destroyed last: the folder must outlive the pool, whose running step
    // still reads and writes in it.
    const qxtest::TempDir dir;
    const std::filesystem::path folder = dir.path();
    const auto settings = qxtest::MakeTestSettings(dir, "agent-7");
    const auto queue = std::make_shared<qxtest::RecordingMessageQueue>();
    auto data_sources = std::make_shared<qxtest::FakeDataSourceManager>();
    auto pool = MakeBatchInstancePoolSubsystem({}, data_sources, {}, queue, settings);
    auto automations = MakeBatchSubsystem(pool, settings);
    // Both scripts append to this one file, so its lines show the order of execution.
    const std::string journal = (folder / "journal").string();
    const std::string release = (folder / "release").string();
    // Daily at the current minute since yesterday: both runs of today are due at once, and none other
    // within the test.
    const Timestamp now = NowSeconds();
    const Timestamp yesterday(now.Seconds() - 86400);
    std::string date = FormatDateTime(yesterday).substr(0, 10);
    std::replace(date.begin(), date.end(), '/', '-');
    // At 14:05:37 this gives 14-05-00. With 1440 minutes to a day and DATE set to yesterday,
    // today's run fell due 37 seconds ago and the next is almost a day away.
    const std::string at = fmt::format("{:02}-{:02}-00", GetTimeOfDay(now).hour, GetTimeOfDay(now).minute);
    const auto item = [&](const std::string& id, const std::string& state, Json step) {
      return Json::object{{"id", id},
                          {"name", "Automation " + id},
                          {"settings", state + " EVERY:1440 AT:" + at + " DATE:" + date},
                          {"settings_timezone", "UTC"},
                          {"settings_last_modified", FormatDateTime(yesterday)},
                          {"retry_minutes", "60"},
                          {"actions", Json::array{std::move(step)}}};
    };
    const Json blocker =
        item("blocker", "ENABLED",
             RunScriptStep("b1", "echo blocker >> '" + journal + "'; while [ ! -e '" + release +
                                     "' ]; do sleep 0.02; done; echo blocker-end >> '" + journal + "'"));
    // Only the state word differs between the lists; id, times and step stay the same.
    const auto victim = [&](const std::string& state) {
      return item("victim", state, RunScriptStep("v1", "echo victim >> '" + journal + "'"));
    };
    const auto document = [](const std::string& e_tag, int timestamp, Json::array items) {
      return Json::object{{"message_type", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT"},
                          {"eTag", e_tag},
                          {"timestamp", timestamp},
                          {"batch_schedules", std::move(items)}};
    };
    settings->GetFirstInstallHolder()->SetTimestamp(std::to_string(yesterday.Seconds()));
    pool->Start();
    automations->Start();
    automations->SetSchedules(document("e1", 1, {blocker, victim("ENABLED")}));
    // Counts the running instance too: it stays in the stored queue until it ends, so a blocker at
    // work with the victim behind it gives 2, and the blocker alone gives 1.
    const auto stored_queue = [&] {
      return MakeFileStorage(settings->GetAppFolders()->GetStatesPath() / "instance_pool.json")
          ->Read()["queue"]
          .array_items()
          .size();
    };
    // Checks every 10 ms for up to 30 seconds. The condition is evaluated once more after the
    // loop, so it must still hold at the end and not merely have been true for a moment.
    const auto wait_until = [](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return done();
    };
    const bool both_queued =
        wait_until([&] { return qxtest::ReadFile(journal) == "blocker\n" && stored_queue() == 2; });
    // ASSERT_TRUE leaves the test at once, and destroying the pool would then wait for a blocker
    // that nobody releases. So the release file has to be written before the assertion.
    if (!both_queued) {
      dir.Write("release", "");
    }
    ASSERT_TRUE(both_queued);

    automations->SetSchedules(document("e2", 2, {blocker, victim(disable ? "DISABLED" : "ENABLED")}));
    // The blocker is released whatever the wait saw: the pool's destructor waits for its step.
    const bool withdrawn = disable && wait_until([&] { return stored_queue() == 1; });
    // When disabling, this comes after the queue has shrunk to the blocker. An earlier release
    // could let the victim start before the new list took effect.
    dir.Write("release", "");
    EXPECT_EQ(withdrawn, disable);
    // Only the blocker finishes when the victim is withdrawn; in the control both do.
    ASSERT_TRUE(data_sources->WaitForForceRuns(disable ? 1 : 2));
    automations->Stop();
    pool->Stop();

    EXPECT_EQ(qxtest::ReadFile(journal),
              disable ? "blocker\nblocker-end\n" : "blocker\nblocker-end\nvictim\n");
    std::vector<Json> finals;
    std::set<std::string> victim_ids;
    for (const auto& enqueued : queue->Messages()) {
      if (enqueued.message["batch_schedule_id"] == Json("victim")) {
        victim_ids.insert(enqueued.message["batch_instance_id"].string_value());
        if (enqueued.message["action_id"].string_value().empty() &&
            enqueued.message["percent_completed"].int_value() == 100) {
          finals.push_back(enqueued.message);
        }
      }
    }
    // One id in both passes: the second list must not create another instance of the run that is
    // already waiting.
    EXPECT_EQ(victim_ids.size(), 1u);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["status"], Json(disable ? 3 : 1));
    if (disable) {
      EXPECT_EQ(finals[0]["description"], Json(disabled_text));
    }
    EXPECT_EQ(stored_queue(), 0u);
  }
}

// The real flow with a ONCE: its run waits behind a blocker's step when a new list moves it a few
// seconds on, its last modification left as it was. The waiting run leaves with one final report, and
// the ONCE runs once at its new time, not before; the same list unchanged lets the waiting run go after
// the blocker, once.
TEST_F(BatchSubsystemTest, OnceMovedWhileItsRunWaitsRunsOnceAtItsNewTime) {
  const std::string rescheduled_text = qxerrors::GetMessageText(qxerrors::kMsgAutomationRescheduled);
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "moved" : "control: unchanged");
    const qxtest::TempDir dir;
    const std::filesystem::path folder = dir.path();
    const auto settings = qxtest::MakeTestSettings(dir, "agent-7");
    const auto queue = std::make_shared<qxtest::RecordingMessageQueue>();
    auto data_sources = std::make_shared<qxtest::FakeDataSourceManager>();
    auto pool = MakeBatchInstancePoolSubsystem({}, data_sources, {}, queue, settings);
    auto automations = MakeBatchSubsystem(pool, settings);
    const std::string journal = (folder / "journal").string();
    const std::string release = (folder / "release").string();
    const Timestamp now = NowSeconds();
    const Timestamp yesterday(now.Seconds() - 86400);
    const auto schedule_date = [](Timestamp time) {
      std::string date = FormatDateTime(time).substr(0, 10);
      std::replace(date.begin(), date.end(), '/', '-');
      return date;
    };
    // Goes down to the second, unlike the daily time in the test above, because the ONCE is moved
    // by only three seconds.
    const auto schedule_time = [](Timestamp time) {
      const TimeOfDay at = GetTimeOfDay(time);
      return fmt::format("{:02}-{:02}-{:02}", at.hour, at.minute, at.second);
    };
    // The last modification is yesterday in both lists, so the changed schedule text is the only
    // sign that the automation has moved.
    const auto item = [&](const std::string& id, const std::string& schedule, Json step) {
      return Json::object{{"id", id},
                          {"name", "Automation " + id},
                          {"settings", schedule},
                          {"settings_timezone", "UTC"},
                          {"settings_last_modified", FormatDateTime(yesterday)},
                          {"retry_minutes", "60"},
                          {"actions", Json::array{std::move(step)}}};
    };
    // Daily at the current minute since yesterday: today's run is due at once.
    const Json blocker =
        item("blocker",
             "ENABLED EVERY:1440 AT:" + schedule_time(Timestamp(now.Seconds() - GetTimeOfDay(now).second)) +
                 " DATE:" + schedule_date(yesterday),
             RunScriptStep("b1", "echo blocker >> '" + journal + "'; while [ ! -e '" + release +
                                     "' ]; do sleep 0.02; done; echo blocker-end >> '" + journal + "'"));
    // The step writes its own start in epoch seconds, which allows a comparison with the planned
    // time later on.
    const auto victim = [&](Timestamp at) {
      return item("victim", "ENABLED ONCE:" + schedule_date(at) + " AT:" + schedule_time(at),
                  RunScriptStep("v1", "echo victim $(date +%s) >> '" + journal + "'"));
    };
    const auto document = [](const std::string& e_tag, int timestamp, Json::array items) {
      return Json::object{{"message_type", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT"},
                          {"eTag", e_tag},
                          {"timestamp", timestamp},
                          {"batch_schedules", std::move(items)}};
    };
    settings->GetFirstInstallHolder()->SetTimestamp(std::to_string(yesterday.Seconds()));
    pool->Start();
    automations->Start();
    automations->SetSchedules(document("e1", 1, {blocker, victim(now)}));
    const auto stored_queue = [&] {
      return MakeFileStorage(settings->GetAppFolders()->GetStatesPath() / "instance_pool.json")
          ->Read()["queue"]
          .array_items()
          .size();
    };
    const auto wait_until = [](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return done();
    };
    const bool both_queued =
        wait_until([&] { return qxtest::ReadFile(journal) == "blocker\n" && stored_queue() == 2; });
    if (!both_queued) {
      dir.Write("release", "");
    }
    ASSERT_TRUE(both_queued);

    // A few seconds on: whether the list comes before or after that time, the new run is due then.
    const Timestamp moved_to(now.Seconds() + 3);
    // The control also gets a new eTag and timestamp, so the two passes differ in nothing but the
    // victim's time.
    automations->SetSchedules(document("e2", 2, {blocker, victim(move ? moved_to : now)}));
    const bool withdrawn = move && wait_until([&] { return stored_queue() == 1; });
    dir.Write("release", "");
    EXPECT_EQ(withdrawn, move);
    // Two in both passes: the blocker and the single victim run that gets to execute, be it the
    // waiting one or the one at the new time.
    ASSERT_TRUE(data_sources->WaitForForceRuns(2));
    automations->Stop();
    pool->Stop();

    const std::string ran = qxtest::ReadFile(journal);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check. What follows the prefix is the victim's time and a newline.
    ASSERT_EQ(ran.rfind("blocker\nblocker-end\nvictim ", 0), 0u) << ran;
    const std::string victim_line = ran.substr(std::string("blocker\nblocker-end\nvictim ").size());
    // With one run the rest is like "1700000003\n", whose first newline is its last character. A
    // second victim line would put a newline earlier.
    EXPECT_EQ(victim_line.find('\n'), victim_line.size() - 1) << "the victim ran more than once: " << ran;
    if (move) {
      // The number parsing stops at the newline. Only a lower bound is checked, since a busy
      // machine may start the step late.
      EXPECT_GE(std::stoll(victim_line), moved_to.Seconds());
    }
    std::vector<Json> finals;
    std::set<std::string> victim_ids;
    for (const auto& enqueued : queue->Messages()) {
      if (enqueued.message["batch_schedule_id"] == Json("victim")) {
        victim_ids.insert(enqueued.message["batch_instance_id"].string_value());
        if (enqueued.message["action_id"].string_value().empty() &&
            enqueued.message["percent_completed"].int_value() == 100) {
          finals.push_back(enqueued.message);
        }
      }
    }
    // Moving the ONCE gives two instances, the withdrawn one and the one for the new time, each
    // with its own final report.
    EXPECT_EQ(victim_ids.size(), move ? 2u : 1u);
    ASSERT_EQ(finals.size(), move ? 2u : 1u);
    if (move) {
      // Messages are kept in the order they were queued, so the withdrawn run's report comes
      // first.
      EXPECT_EQ(finals[0]["status"], Json(3));
      EXPECT_EQ(finals[0]["description"], Json(rescheduled_text));
      // The instance id ends with the planned time, not the actual start, which ties this report
      // to the moved schedule.
      EXPECT_TRUE(finals[1]["batch_instance_id"].string_value().ends_with(
          FormatDateTimeForFileName(moved_to) + "_UTC"))
          << finals[1]["batch_instance_id"].string_value();
    }
    // The last report belongs to the run that executed, in either pass.
    EXPECT_EQ(finals.back()["status"], Json(1));
    EXPECT_EQ(stored_queue(), 0u);
  }
}

}  // namespace
}  // namespace qxagent
