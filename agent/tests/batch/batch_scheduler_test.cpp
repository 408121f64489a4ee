#include "batch/batch_scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch/batch_scheduler_internal.h"
#include "batch/schedule_state_storage.h"
#include "batch/scoped_time_zone.h"
#include "fakes/batch/recording_batch_instance_pool.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/storage/file_storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

Timestamp SchedulerAt(const std::string& text) {
  return ParseDateTime(text);
}

struct ItemSpec {
  std::string id;
  std::string settings;
  Json retry = Json("60");
  std::string zone = "";
  std::string last_modified = "2024/01/01 00:00:00";
};

// A schedule item as the server sends it, with keys of the run that the scheduler only passes on.
Json Item(const ItemSpec& spec) {
  return Json(Json::object{{"id", spec.id},
                           {"name", "name-" + spec.id},
                           {"settings", spec.settings},
                           {"settings_timezone", spec.zone},
                           {"settings_last_modified", spec.last_modified},
                           {"retry_minutes", spec.retry},
                           {"type", "policy"},
                           {"actions", Json::array{Json(Json::object{{"id", "a1"}})}}});
}

Json Automations(const Json::array& items) {
  return Json(Json::object{{"eTag", "e1"}, {"timestamp", 1}, {"batch_schedules", items}});
}

// The scheduler without its worker, on a real "schedule_state.json" in the test's folder (written whole,
// as the agent does), driven pass by pass with synthetic times.
class BatchSchedulerSyncTest : public qxtest::TempDirTest {
 protected:
  std::shared_ptr<IBatchSchedulerSync> MakeSync(Timestamp install = SchedulerAt("2023/01/01 00:00:00")) {
    holder_ = std::make_shared<FirstInstallHolder>(dir_.path() / "first_install.json",
                                                   [install] { return ToWallTime(install); });
    return MakeBatchSchedulerSync(MakeScheduleStateStorage(dir_.path(), [this] { return ToWallTime(now_); }),
                                  MakeTimezoneConverter, holder_, pool_);
  }

  // One pass at `time`; the state file's pruning sees the same time.
  void Pass(IBatchSchedulerSync& sync, const std::string& time) { Pass(sync, SchedulerAt(time)); }
  void Pass(IBatchSchedulerSync& sync, Timestamp time) {
    now_ = time;
    sync.RunDueSchedules(time.Seconds());
  }

  Json State() const { return MakeFileStorage(dir_.path() / "schedule_state.json")->Read(); }

  std::vector<std::string> Starts() const {
    std::vector<std::string> starts;
    for (const Json& record : pool_->Records()) {
      starts.push_back(record["id"].string_value() + "@" + record["instance_start_time"].string_value());
    }
    return starts;
  }

  const std::shared_ptr<qxtest::RecordingBatchInstancePool> pool_ =
      std::make_shared<qxtest::RecordingBatchInstancePool>();
  std::shared_ptr<FirstInstallHolder> holder_;
  Timestamp now_;
};

TEST_F(BatchSchedulerSyncTest, HandsDueRunsOverInScheduleOrderWithTheStateWrittenRightAfter) {
  const auto sync = MakeSync();
  const Json first = Item({.id = "b", .settings = "ENABLED WEEKLY:Mon AT:09-00-00", .retry = Json("30")});
  const Json second =
      Item({.id = "a", .settings = "ENABLED EVERY:60 AT:09-00-00 DATE:2024-05-01", .retry = Json("20")});
  sync->SetSchedules(Automations({first, second}));
  EXPECT_EQ(pool_->Starts(), 1);

  // Each record reaches the pool before its run is stored: a crash in between hands it over again.
  std::vector<std::string> stored_before_add;
  pool_->OnAdd([&](const Json& record) {
    stored_before_add.push_back(State()[record["id"].string_value()]["previous_start"].string_value());
  });
  Pass(*sync, "2024/05/06 08:59:30");  // a Monday
  EXPECT_TRUE(pool_->Records().empty());
  Pass(*sync, "2024/05/06 09:00:00");

  const auto records = pool_->Records();
  ASSERT_EQ(records.size(), 2u);
  Json::object expected = first.object_items();
  expected["instance_start_time"] = "2024/05/06 09:00:00";
  expected["instance_id_suffix"] = "2024-05-06_09-00-00";
  expected["instance_completion_deadline"] = "2024/05/06 09:30:00";
  EXPECT_EQ(records[0], Json(expected));
  EXPECT_EQ(records[1]["id"].string_value(), "a");
  EXPECT_EQ(records[1]["instance_completion_deadline"].string_value(), "2024/05/06 09:20:00");
  EXPECT_EQ(stored_before_add, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(State(),
            Json(Json::object{
                {"a", Json::object{{"previous_start", "2024/05/06 09:00:00"}, {"retry_minutes", "20"}}},
                {"b", Json::object{{"previous_start", "2024/05/06 09:00:00"}, {"retry_minutes", "30"}}}}));

  // The next passes hand over nothing until the next runs come.
  Pass(*sync, "2024/05/06 09:00:01");
  Pass(*sync, "2024/05/06 09:30:00");
  EXPECT_EQ(pool_->Records().size(), 2u);
  Pass(*sync, "2024/05/06 10:00:00");
  EXPECT_EQ(Starts().back(), "a@2024/05/06 10:00:00");
  EXPECT_EQ(pool_->Records().size(), 3u);
}

// A pass reads the list of schedule items only when it computes next runs or hands a run over, and then
// each item once: a list made item by item as it is read (as a packed one is) costs an idle pass nothing.
TEST_F(BatchSchedulerSyncTest, IdlePassReadsNoScheduleItem) {
  constexpr std::size_t kItems = 50;
  const auto made = std::make_shared<std::atomic<int>>(0);
  const Json items = Json::lazy_array(kItems, [made](std::size_t i) {
    ++*made;
    return Item({.id = "s" + std::to_string(i),
                 .settings = i == 10 ? "ENABLED WEEKLY:Mon AT:09-00-10" : "ENABLED WEEKLY:Tue AT:09-00-00"});
  });
  const auto sync = MakeSync();
  sync->SetSchedules(Json(Json::object{{"eTag", "e1"}, {"timestamp", 1}, {"batch_schedules", items}}));
  const auto made_by = [&](const std::string& time) {
    *made = 0;
    Pass(*sync, time);
    return made->load();
  };
  EXPECT_EQ(made_by("2024/05/06 09:00:00"), static_cast<int>(kItems)) << "the first pass computes every item";
  EXPECT_EQ(made_by("2024/05/06 09:00:05"), 0);
  // Item 10 is due: the pass reads the list up to it.
  EXPECT_EQ(made_by("2024/05/06 09:00:10"), 11);
  EXPECT_EQ(Starts(), (std::vector<std::string>{"s10@2024/05/06 09:00:10"}));
  // Its next run is computed from the state written.
  EXPECT_EQ(made_by("2024/05/06 09:00:11"), static_cast<int>(kItems));
  EXPECT_EQ(made_by("2024/05/06 09:00:12"), 0);
  EXPECT_EQ(pool_->Records().size(), 1u);
}

TEST_F(BatchSchedulerSyncTest, RetryMinutesGiveTheDeadlineAndNoWindowGivesAnEmptyOne) {
  struct Case {
    const char* name;
    Json retry;
    const char* deadline;
    const char* stored;
  };
  const Case cases[] = {
      {"text", Json("30"), "2024/05/06 09:30:00", "30"},
      {"zero", Json("0"), "", "0"},
      {"negative counts as zero", Json("-5"), "", "0"},
      {"a JSON number reads as zero", Json(30), "", "0"},
      {"leading digits", Json("45 minutes"), "2024/05/06 09:45:00", "45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "schedule_state.json");
    pool_->Clear();
    const auto sync = MakeSync();
    sync->SetSchedules(
        Automations({Item({.id = "s", .settings = "ENABLED WEEKLY:Mon AT:09-00-00", .retry = c.retry})}));
    // Computed shortly before, so that the pass at the run's time is no recomputation: a run with no
    // window would be dropped by one.
    Pass(*sync, "2024/05/06 08:59:30");
    Pass(*sync, "2024/05/06 09:00:00");
    const auto records = pool_->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["instance_completion_deadline"], Json(c.deadline));
    EXPECT_EQ(State()["s"]["retry_minutes"].string_value(), c.stored);
  }
}

// The once-a-minute recomputation may land on a run's own second, or after it before the run was handed
// over; with no retry window the run must still be handed over, once, and still get no deadline.
TEST_F(BatchSchedulerSyncTest, RunWithoutWindowSurvivesARecomputationAtOrAfterItsTime) {
  const char* const kinds[][2] = {{"ONCE", "ENABLED ONCE:2024-05-06 AT:09-00-00"},
                                  {"EVERY", "ENABLED EVERY:60 AT:09-00-00 DATE:2024-05-01"},
                                  {"MONTHLY", "ENABLED MONTHLY:6 AT:09-00-00"},
                                  {"MONTHLYWEEK", "ENABLED MONTHLYWEEK:1:Mon AT:09-00-00"},
                                  {"WEEKLY", "ENABLED WEEKLY:Mon AT:09-00-00"}};
  const char* const recomputations[] = {"2024/05/06 09:00:00", "2024/05/06 09:00:01", "2024/05/06 09:00:59"};
  for (const auto& [kind, settings] : kinds) {
    for (const char* recomputation : recomputations) {
      for (const Json& retry : {Json("0"), Json("-3")}) {
        SCOPED_TRACE(std::string(kind) + " recomputed at " + recomputation + " with retry " + retry.dump());
        std::filesystem::remove(dir_.path() / "schedule_state.json");
        pool_->Clear();
        const auto sync = MakeSync();
        sync->SetSchedules(Automations({Item({.id = "s", .settings = settings, .retry = retry})}));
        // The first pass computes the run; the next pass, a minute on, is a recomputation.
        Pass(*sync, "2024/05/06 08:59:00");
        Pass(*sync, recomputation);
        ASSERT_EQ(Starts(), std::vector<std::string>{"s@2024/05/06 09:00:00"});
        EXPECT_EQ(pool_->Records()[0]["instance_completion_deadline"], Json(""));
        EXPECT_EQ(State()["s"]["retry_minutes"], Json("0"));
        // Later passes, recomputations among them, do not hand it over again.
        Pass(*sync, "2024/05/06 09:01:00");
        Pass(*sync, "2024/05/06 09:02:30");
        EXPECT_EQ(pool_->Records().size(), 1u);
      }
    }
  }
}

TEST_F(BatchSchedulerSyncTest, MissedRunIsHandedOverLateWithItsScheduledTime) {
  const auto sync = MakeSync();
  sync->SetSchedules(Automations({Item({.id = "w", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"})}));
  // The agent was down at 09:00; its schedules are applied at 09:20.
  Pass(*sync, "2024/05/06 09:20:00");
  const auto records = pool_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_start_time"].string_value(), "2024/05/06 09:00:00");
  EXPECT_EQ(records[0]["instance_completion_deadline"].string_value(), "2024/05/06 10:00:00");

  // A restart finds the run stored and does not hand it over again.
  const auto restarted = MakeSync();
  restarted->SetSchedules(Automations({Item({.id = "w", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"})}));
  Pass(*restarted, "2024/05/06 09:25:00");
  EXPECT_EQ(pool_->Records().size(), 1u);
}

TEST_F(BatchSchedulerSyncTest, LogsNextRunsWhenComputedOutsideThePeriodicRecomputation) {
  const qxtest::LogCapture log;
  const auto sync = MakeSync();
  const Json daily = Item({.id = "d", .settings = "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:09-00-00"});
  Pass(*sync, "2024/05/06 08:00:00");  // the first pass recomputes, with no schedules yet
  sync->SetSchedules(Automations({daily}));
  Pass(*sync, "2024/05/06 08:00:10");
  EXPECT_EQ(log->Count("Next run 2024/05/06 09:00:00 UTC: name-d"), 1);
  EXPECT_TRUE(log->Contains(
      "Batch schedule \"d\" (settings=ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:09-00-00, timezone=\"\", last_modified=2024/01/01 00:00:00 UTC, retry_minutes=60): name-d"));

  // A recomputation with the same result is quiet.
  Pass(*sync, "2024/05/06 08:59:30");
  EXPECT_EQ(log->Count("Next run"), 1);
  Pass(*sync, "2024/05/06 09:00:00");
  EXPECT_TRUE(log->Contains("Due now 2024/05/06 09:00:00 UTC <= 2024/05/06 09:00:00 UTC: name-d"));
  EXPECT_TRUE(log->Contains("Storing schedule state: name-d"));
  EXPECT_TRUE(log->Contains("Adding batch instance to queue: name-d"));
  Pass(*sync, "2024/05/06 09:00:01");
  EXPECT_EQ(log->Count("Next run 2024/05/07 09:00:00 UTC: name-d"), 1);

  // After a run handed over on a recomputing pass, the next pass is not one and logs the next run.
  log->Clear();
  Pass(*sync, "2024/05/07 09:00:00");
  Pass(*sync, "2024/05/07 09:00:01");
  EXPECT_EQ(log->Count("Next run 2024/05/08 09:00:00 UTC: name-d"), 1);

  // A new document on a recomputing pass: computed, not logged.
  log->Clear();
  sync->SetSchedules(Automations({daily}));
  Pass(*sync, "2024/05/07 10:00:00");
  EXPECT_EQ(log->Count("Next run"), 0);
}

TEST_F(BatchSchedulerSyncTest, RefusedScheduleIsLoggedOncePerRecomputationAndSparesTheOthers) {
  const qxtest::LogCapture log;
  const auto sync = MakeSync();
  sync->SetSchedules(Automations({
      Item({.id = "bad", .settings = "ENABLED WEEKLY:Mon AT:24-00-00"}),
      Item({.id = "zone", .settings = "ENABLED WEEKLY:Mon AT:09-00-00", .zone = "Europe/Berlin"}),
      Item({.id = "good", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
  }));
  Pass(*sync, "2024/05/06 08:59:30");
  Pass(*sync, "2024/05/06 09:00:00");
  EXPECT_EQ(Starts(), (std::vector<std::string>{"good@2024/05/06 09:00:00"}));
  EXPECT_EQ(log->Count("Failed to calculate next run for name-bad. AT:hour must be between 0 and 23."), 1);
  EXPECT_EQ(log->Count("Failed to calculate next run for name-zone. Invalid schedule timezone."), 1);
  Pass(*sync, "2024/05/06 09:00:40");
  EXPECT_EQ(log->Count("Failed to calculate next run for name-bad"), 2);
  EXPECT_EQ(log->Count("Failed to calculate next run for name-zone"), 2);
}

TEST_F(BatchSchedulerSyncTest, RunsBeforeTheInstallationAreNeverMadeUp) {
  const qxtest::LogCapture log;
  // Installed on Monday at 09:10, after the 09:00 run whose window lasts until 10:00.
  const auto sync = MakeSync(SchedulerAt("2024/05/06 09:10:00"));
  const Json weekly =
      Item({.id = "w", .settings = "ENABLED WEEKLY:Mon AT:09-00-00", .last_modified = "2024/04/01 00:00:00"});
  sync->SetSchedules(Automations({weekly}));
  sync->SetSchedules(Automations({weekly}));
  EXPECT_EQ(
      log->Count(
          "Schedule was last modified on 2024/04/01 00:00:00 UTC before the agent was installed on 2024/05/06 09:10:00 UTC."),
      2);
  Pass(*sync, "2024/05/06 09:15:00");
  Pass(*sync, "2024/05/13 09:00:00");
  EXPECT_EQ(Starts(), (std::vector<std::string>{"w@2024/05/13 09:00:00"}));
}

TEST_F(BatchSchedulerSyncTest, StateWritesDropLongGoneSchedulesAndKeepFutureOnes) {
  const qxtest::LogCapture log;
  const Json state(Json::object{
      {"old", Json::object{{"previous_start", "2024/03/27 09:00:00"}, {"retry_minutes", "60"}}},
      {"long", Json::object{{"previous_start", "2024/03/27 09:00:00"}, {"retry_minutes", "86400"}}},
      {"future", Json::object{{"previous_start", "2024/05/07 09:00:00"}, {"retry_minutes", "60"}}},
  });
  MakeFileStorage(dir_.path() / "schedule_state.json")->Write(state);
  const auto sync = MakeSync();
  sync->SetSchedules(Automations({Item({.id = "w", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
                                  Item({.id = "future", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"})}));
  Pass(*sync, "2024/05/06 09:00:00");  // 40 days after the old runs
  // The future previous start holds its automation: its run now is not later than it.
  EXPECT_EQ(Starts(), (std::vector<std::string>{"w@2024/05/06 09:00:00"}));
  const Json stored = State();
  EXPECT_TRUE(stored["old"].is_null());
  EXPECT_EQ(stored["long"], state["long"]);
  EXPECT_EQ(stored["future"], state["future"]);
  EXPECT_TRUE(log->Contains("The previous start of batch schedule \"future\" is in the future"));
}

// A stored previous start later than now is the clock having gone back: each schedule goes on from now,
// and says so once. A run handed over again under the same batch instance id (09:00 after the clock
// came back to it) is the pool's to refuse.
TEST_F(BatchSchedulerSyncTest, ClockSetBackSchedulesFromNowAndSaysSoOnce) {
  const qxtest::LogCapture log;
  const auto sync = MakeSync();
  sync->SetSchedules(
      Automations({Item({.id = "e", .settings = "ENABLED EVERY:30 AT:00-00-00 DATE:2024-05-01"}),
                   Item({.id = "o", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
                   Item({.id = "x", .settings = "ENABLED WEEKLY:Mon AT:08-30-00", .retry = Json("0")})}));
  Pass(*sync, "2024/05/06 09:00:00");
  Pass(*sync, "2024/05/06 09:00:01");
  EXPECT_EQ(Starts(), (std::vector<std::string>{"e@2024/05/06 09:00:00", "o@2024/05/06 09:00:00"}));

  // Set back by an hour: the pass recomputes at once although no minute has passed, and "x", which had
  // no window left at 09:00, now runs at 08:30; so does "e", whose stored start no longer holds it.
  for (const char* time : {"2024/05/06 08:00:02", "2024/05/06 08:29:30", "2024/05/06 08:30:00",
                           "2024/05/06 08:59:30", "2024/05/06 09:00:00", "2024/05/06 09:00:40"}) {
    Pass(*sync, time);
  }
  EXPECT_EQ(Starts(), (std::vector<std::string>{"e@2024/05/06 09:00:00", "o@2024/05/06 09:00:00",
                                                "e@2024/05/06 08:30:00", "x@2024/05/06 08:30:00",
                                                "e@2024/05/06 09:00:00", "o@2024/05/06 09:00:00"}));
  for (const char* id : {"e", "o"}) {
    EXPECT_EQ(log->Count(fmt::format("of batch schedule \"{}\" is later than now", id)), 1) << id;
  }
  EXPECT_EQ(log->Count("is later than now"), 2);

  Pass(*sync, "2024/05/06 09:29:30");
  Pass(*sync, "2024/05/06 09:30:00");
  EXPECT_EQ(Starts().back(), "e@2024/05/06 09:30:00");
  EXPECT_EQ(pool_->Records().size(), 7u);
}

// A day ahead, then set back: the runs go on every minute from now (the stored start had held them for
// a day). The control leaves the clock ahead.
TEST_F(BatchSchedulerSyncTest, EveryMinuteAutomationRunsOnAfterTheClockWentBackADay) {
  for (const bool set_back : {true, false}) {
    SCOPED_TRACE(set_back ? "set back" : "left ahead");
    std::filesystem::remove(dir_.path() / "schedule_state.json");
    pool_->Clear();
    const auto sync = MakeSync();
    sync->SetSchedules(Automations(
        {Item({.id = "m", .settings = "ENABLED EVERY:1 AT:00-00-00 DATE:2024-05-01", .retry = Json("1")})}));
    const Timestamp ahead = SchedulerAt("2024/05/07 12:00:00");
    for (int second = 0; second <= 60; ++second) {
      Pass(*sync, Timestamp(ahead.Seconds() + second));
    }
    ASSERT_EQ(pool_->Records().size(), 2u);
    const Timestamp from = set_back ? SchedulerAt("2024/05/06 12:00:30") : Timestamp(ahead.Seconds() + 90);
    for (int second = 0; second < 200; ++second) {
      Pass(*sync, Timestamp(from.Seconds() + second));
    }
    EXPECT_EQ(pool_->Records().size(), 2u + 3u);
  }
}

TEST_F(BatchSchedulerSyncTest, FailedHandOverEndsThePassAndTheRestFollowInTheNext) {
  const auto sync = MakeSync();
  sync->SetSchedules(Automations({Item({.id = "a", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
                                  Item({.id = "b", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"})}));
  Pass(*sync, "2024/05/06 08:59:30");
  pool_->FailNextAdds(1);
  EXPECT_THROW(Pass(*sync, "2024/05/06 09:00:00"), std::runtime_error);
  EXPECT_TRUE(pool_->Records().empty());
  // A refused run is not stored as handed over.
  EXPECT_TRUE(State()["a"].is_null());
  EXPECT_TRUE(State()["b"].is_null());
  Pass(*sync, "2024/05/06 09:00:01");
  EXPECT_EQ(Starts(), (std::vector<std::string>{"a@2024/05/06 09:00:00", "b@2024/05/06 09:00:00"}));
}

TEST_F(BatchSchedulerSyncTest, WithThePoolGoneNothingIsHandedOverOrWritten) {
  auto pool = std::make_shared<qxtest::RecordingBatchInstancePool>();
  holder_ = std::make_shared<FirstInstallHolder>(
      dir_.path() / "first_install.json", [] { return ToWallTime(SchedulerAt("2023/01/01 00:00:00")); });
  const auto sync = MakeBatchSchedulerSync(MakeAutomationStateStorageMaker(dir_.path()),
                                           MakeTimezoneConverter, holder_, pool);
  pool.reset();
  const Json automations = Automations({Item({.id = "a", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"})});
  sync->SetSchedules(automations);
  sync->StopBatchInstance(Json(Json::object{{"batch_instance_id", "a_2024-05-06_09-00-00"}}));
  sync->RunDueSchedules(SchedulerAt("2024/05/06 09:00:00").Seconds());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "schedule_state.json"));
  EXPECT_EQ(sync->GetSchedules(), automations);
}

TEST_F(BatchSchedulerSyncTest, PassesStopRequestsAndKeepsTheDocument) {
  const auto sync = MakeSync();
  EXPECT_TRUE(sync->GetSchedules().is_null());
  sync->RunDueSchedules(SchedulerAt("2024/05/06 09:00:00").Seconds());  // nothing set: nothing due
  const Json message(Json::object{{"message_type", "STOP_BATCH_INSTANCE"}, {"batch_instance_id", "a_x"}});
  sync->StopBatchInstance(message);
  EXPECT_EQ(pool_->Stops(), std::vector<Json>{message});
  // Anything but an array of items is no item.
  const Json odd(Json::object{{"eTag", "e"}, {"batch_schedules", "ENABLED WEEKLY:Mon AT:09-00-00"}});
  sync->SetSchedules(odd);
  EXPECT_EQ(sync->GetSchedules(), odd);
  Pass(*sync, "2024/05/06 09:00:00");
  EXPECT_TRUE(pool_->Records().empty());
}

TEST_F(BatchSchedulerSyncTest, EmptyOrRepeatedIdsAreWarnedOncePerDocumentAndShareOneState) {
  const qxtest::LogCapture log;
  const auto sync = MakeSync();
  sync->SetSchedules(Automations({
      Item({.id = "", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
      Item({.id = "", .settings = "ENABLED WEEKLY:Mon AT:10-00-00"}),
      Item({.id = "twice", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
      Item({.id = "twice", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
      Item({.id = "twice", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"}),
  }));
  EXPECT_EQ(log->Count("has an empty id"), 1);
  EXPECT_EQ(log->Count("Batch schedule id \"twice\" is used by more than one schedule"), 1);
  Pass(*sync, "2024/05/06 08:59:30");
  Pass(*sync, "2024/05/06 09:00:00");
  // Equal items computed together all run; the state then holds one run for them.
  EXPECT_EQ(pool_->Records().size(), 4u);
  EXPECT_EQ(State().object_items().size(), 2u);
}

TEST_F(BatchSchedulerSyncTest, LocalTimeRunCarriesItsZoneInTheSuffix) {
  if (!qxtest::IsZoneInstalled("Etc/GMT-2")) {
    GTEST_SKIP() << "time zone Etc/GMT-2 is not installed in /usr/share/zoneinfo";
  }
  const qxtest::ScopedTimeZone zone("Etc/GMT-2");  // two hours east of UTC
  const auto sync = MakeSync();
  sync->SetSchedules(
      Automations({Item({.id = "l", .settings = "ENABLED WEEKLY:Mon AT:09-00-00", .zone = "LOCALTIME"}),
                   Item({.id = "u", .settings = "ENABLED WEEKLY:Mon AT:09-00-00", .zone = "UTC"})}));
  Pass(*sync, "2024/05/06 06:59:30");
  Pass(*sync, "2024/05/06 07:00:00");
  Pass(*sync, "2024/05/06 08:59:30");
  Pass(*sync, "2024/05/06 09:00:00");
  const auto records = pool_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["instance_start_time"].string_value(), "2024/05/06 07:00:00");
  EXPECT_EQ(records[0]["instance_id_suffix"].string_value(), "2024-05-06_09-00-00_LOCALTIME");
  EXPECT_EQ(records[1]["instance_start_time"].string_value(), "2024/05/06 09:00:00");
  EXPECT_EQ(records[1]["instance_id_suffix"].string_value(), "2024-05-06_09-00-00_UTC");
}

// Passes every second over the span, as the worker makes them, in the zone `tz`.
class BatchSchedulerDaylightSavingTest : public BatchSchedulerSyncTest {
 protected:
  void PassEverySecond(IBatchSchedulerSync& sync, Timestamp from, Timestamp to) {
    for (Timestamp t = from; t <= to; t = Timestamp(t.Seconds() + 1)) {
      Pass(sync, t);
    }
  }
};

TEST_F(BatchSchedulerDaylightSavingTest, DailyRunInTheSpringGapIsHandedOverOnce) {
  if (!qxtest::IsZoneInstalled("Europe/Dublin")) {
    GTEST_SKIP() << "time zone Europe/Dublin is not installed in /usr/share/zoneinfo";
  }
  const qxtest::ScopedTimeZone zone("Europe/Dublin");
  const auto sync = MakeSync();
  // The gap makes the run an hour late in wall-clock time, which its window must outlast.
  sync->SetSchedules(Automations({Item({.id = "d",
                                        .settings = "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:01-30-00",
                                        .retry = Json("120"),
                                        .zone = "LOCALTIME"})}));
  // 01:30 does not exist on 2024-03-31 in Dublin: clocks go from 01:00 to 02:00 (01:00 UTC).
  PassEverySecond(*sync, SchedulerAt("2024/03/30 23:00:00"), SchedulerAt("2024/03/31 03:00:00"));
  EXPECT_EQ(Starts(), (std::vector<std::string>{"d@2024/03/31 01:30:00"}));
  ASSERT_EQ(pool_->Records().size(), 1u);
  EXPECT_EQ(pool_->Records()[0]["instance_id_suffix"].string_value(), "2024-03-31_01-30-00_LOCALTIME");
}

TEST_F(BatchSchedulerDaylightSavingTest, QuarterHourRunsAcrossTheAutumnChangeAreUniqueAndRising) {
  struct Case {
    const char* zone;
    const char* from;
    const char* to;
    // A wall time of the repeated hour (2024, month 0-11, day, hour, minute 30), read by mktime as
    // standard time before the scheduler runs, so that a guess left behind by the C library would show.
    int month;
    int day;
    int hour;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2024/10/26 23:30:00", "2024/10/27 02:30:00", 9, 27, 2},
      {"America/New_York", "2024/11/03 04:30:00", "2024/11/03 07:30:00", 10, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    if (!qxtest::IsZoneInstalled(c.zone)) {
      GTEST_SKIP() << "time zone " << c.zone << " is not installed in /usr/share/zoneinfo";
    }
    std::filesystem::remove(dir_.path() / "schedule_state.json");
    pool_->Clear();
    const qxtest::ScopedTimeZone zone(c.zone);
    std::tm repeated{};
    repeated.tm_year = 124;
    repeated.tm_mon = c.month;
    repeated.tm_mday = c.day;
    repeated.tm_hour = c.hour;
    repeated.tm_min = 30;
    repeated.tm_isdst = 0;
    ASSERT_NE(std::mktime(&repeated), -1);
    const auto sync = MakeSync();
    sync->SetSchedules(Automations({Item(
        {.id = "q", .settings = "ENABLED EVERY:15 AT:00-00-00 DATE:2024-10-01", .zone = "LOCALTIME"})}));
    PassEverySecond(*sync, SchedulerAt(c.from), SchedulerAt(c.to));

    std::set<std::string> suffixes;
    Timestamp previous;
    for (const Json& record : pool_->Records()) {
      const Timestamp start = SchedulerAt(record["instance_start_time"].string_value());
      EXPECT_GT(start, previous) << record["instance_start_time"].string_value();
      previous = start;
      EXPECT_TRUE(suffixes.insert(record["instance_id_suffix"].string_value()).second)
          << record["instance_id_suffix"].string_value();
    }
    // Every quarter hour of the three hours of UTC, the ends included: EVERY steps in real time, so the
    // repeated wall-clock hour runs its four quarters twice, under ids of their own.
    EXPECT_EQ(pool_->Records().size(), 13u);
  }
}

// The scheduler with its worker: a new document is acted on at once, not after a period.
TEST(BatchSchedulerTest, WorkerActsOnNewSchedulesAtOnceAndStopsWhenReleased) {
  const qxtest::TempDir dir;
  const auto pool = std::make_shared<qxtest::RecordingBatchInstancePool>();
  const Timestamp now = SchedulerAt("2024/05/06 09:20:00");
  auto scheduler = MakeBatchScheduler(
      MakeAutomationStateStorageMaker(dir.path(), [now] { return ToWallTime(now); }), MakeTimezoneConverter,
      std::make_shared<FirstInstallHolder>(dir.path() / "first_install.json",
                                           [] { return ToWallTime(SchedulerAt("2023/01/01 00:00:00")); }),
      pool, [now] { return ToWallTime(now); }, std::chrono::hours(1));
  const Json automations = Automations({Item({.id = "w", .settings = "ENABLED WEEKLY:Mon AT:09-00-00"})});
  scheduler->SetSchedules(automations);
  ASSERT_TRUE(pool->WaitForRecords(1));
  EXPECT_EQ(pool->Records()[0]["instance_start_time"].string_value(), "2024/05/06 09:00:00");
  EXPECT_EQ(pool->Starts(), 1);
  EXPECT_EQ(scheduler->GetSchedules(), automations);
  const Json message(Json::object{{"batch_instance_id", "w_2024-05-06_09-00-00"}});
  scheduler->StopBatchInstance(message);
  EXPECT_EQ(pool->Stops(), std::vector<Json>{message});
  scheduler.reset();
  EXPECT_EQ(pool->Records().size(), 1u);
}

}  // namespace
}  // namespace qxagent
