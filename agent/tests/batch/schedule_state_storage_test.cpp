#include "batch/schedule_state_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/storage/file_storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

const Timestamp kStorageNow = ParseDateTime("2024/06/01 12:00:00");

// A state entry that started `seconds_ago` before kStorageNow.
Json Entry(std::int64_t seconds_ago, const std::string& retry_minutes = "") {
  Json::object entry{{"previous_start", FormatDateTime(Timestamp(kStorageNow.Seconds() - seconds_ago))}};
  if (!retry_minutes.empty()) {
    entry.emplace("retry_minutes", retry_minutes);
  }
  return Json(entry);
}

constexpr std::int64_t kStorageDay = 86400;
constexpr std::int64_t kKeep = 35 * kStorageDay;

TEST(ScheduleStatePruneTest, KeepsEntriesStartedWithinTheLongerOfTheKeepAndRetryPeriods) {
  struct Case {
    const char* name;
    Json entry;
    bool kept;
  };
  const Case cases[] = {
      {"started an hour ago", Entry(3600), true},
      {"one second before the keep period ends", Entry(kKeep - 1), true},
      {"exactly the keep period ago", Entry(kKeep), false},
      {"long ago", Entry(400 * kStorageDay), false},
      {"retry period longer than the keep period", Entry(40 * kStorageDay, "100000"), true},
      {"retry period over", Entry(70 * kStorageDay, "100000"), false},
      {"retry period shorter than the keep period", Entry(36 * kStorageDay, "60"), false},
      {"retry minutes zero", Entry(36 * kStorageDay, "0"), false},
      {"retry minutes negative", Entry(36 * kStorageDay, "-100000"), false},
      {"retry minutes not a number", Entry(36 * kStorageDay, "often"), false},
      {"retry minutes read up to the first non-digit", Entry(40 * kStorageDay, " 100000 minutes"), true},
      {"retry minutes beyond any int are the largest int", Entry(3000 * kStorageDay, "99999999999999999999"),
       true},
      {"retry minutes far below any int", Entry(36 * kStorageDay, "-99999999999999999999"), false},
      {"in the future", Entry(-3600), true},
      {"ahead by less than the keep period", Entry(-(kKeep - 1)), true},
      // A clock once set years ahead leaves no entry for good.
      {"ahead by the keep period", Entry(-kKeep), false},
      {"ahead by years", Entry(-3000 * kStorageDay), false},
      {"ahead by years within its retry period", Entry(-40 * kStorageDay, "100000"), true},
      {"started now", Entry(0), true},
      {"no previous start", Json(Json::object{{"retry_minutes", "100000"}}), false},
      {"previous start unreadable", Json(Json::object{{"previous_start", "yesterday"}}), false},
      {"previous start before 1970", Json(Json::object{{"previous_start", "1969/12/31 23:59:59"}}), false},
      {"previous start as a number", Json(Json::object{{"previous_start", 1717243200}}), false},
      {"entry not an object", Json("2024/06/01 11:00:00"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = CheckSchedulePreviousStart(Json(Json::object{{"s", c.entry}}), kStorageNow);
    EXPECT_EQ(result, c.kept ? Json(Json::object{{"s", c.entry}}) : Json(Json::object{}));
  }
}

TEST(ScheduleStatePruneTest, FutureStartsAreKeptAndLoggedByKey) {
  const qxtest::LogCapture log;
  const Json result = CheckSchedulePreviousStart(
      Json(Json::object{{"nightly", Entry(-60)}, {"weekly", Entry(60)}}), kStorageNow);
  EXPECT_EQ(result.object_items().size(), 2u);
  ASSERT_EQ(log->Records().size(), 1u);
  EXPECT_EQ(log->Records()[0].level, qxlogger::TL::Info);
  EXPECT_EQ(log->Records()[0].text, "The previous start of batch schedule \"nightly\" is in the future");
}

TEST(ScheduleStatePruneTest, KeepPeriodIsAParameter) {
  const Json states(Json::object{{"s", Entry(2 * kStorageDay)}});
  EXPECT_TRUE(CheckSchedulePreviousStart(states, kStorageNow, std::chrono::hours(24)).object_items().empty());
  EXPECT_EQ(CheckSchedulePreviousStart(states, kStorageNow, std::chrono::hours(72)), states);
}

TEST(ScheduleStateStorageTest, WritingOneScheduleDropsTheStaleOnesOfTheWholeFile) {
  qxtest::TempDir dir;
  Timestamp now = kStorageNow;
  const auto maker = MakeAutomationStateStorageMaker(dir.path(), [&now] { return ToWallTime(now); });
  maker->Make("old")->Write(Entry(30 * kStorageDay));
  maker->Make("recent")->Write(Entry(kStorageDay));
  EXPECT_EQ(MakeFileStorage(dir.path() / "schedule_state.json")->Read().object_items().size(), 2u);

  // Ten days later "old" is past the keep period; a write of another key drops it.
  now = Timestamp(kStorageNow.Seconds() + 10 * kStorageDay);
  const Json fresh(Json::object{{"previous_start", FormatDateTime(now)}, {"retry_minutes", "5"}});
  maker->Make("new")->Write(fresh);
  const Json stored = MakeFileStorage(dir.path() / "schedule_state.json")->Read();
  EXPECT_EQ(stored, Json(Json::object{{"new", fresh}, {"recent", Entry(kStorageDay)}}));
  EXPECT_TRUE(maker->Make("old")->Read().is_null());

  // A value without a valid start is not stored at all.
  maker->Make("broken")->Write(Json(Json::object{{"retry_minutes", "5"}}));
  EXPECT_TRUE(maker->Make("broken")->Read().is_null());
}

// The whole-document storage that the scheduler uses: one write merges a pass's states into the file,
// prunes as a key's write does, and leaves a file that the key storages read alike.
TEST(ScheduleStateStorageTest, WholeWriteMergesSeveralStatesPrunesAndKeepsTheKeyLayout) {
  qxtest::TempDir dir;
  Timestamp now = kStorageNow;
  const auto states = MakeScheduleStateStorage(dir.path(), [&now] { return ToWallTime(now); });
  EXPECT_EQ(states->Read(), Json(Json::object{}));
  // A file that holds no object holds no state, and the next write replaces it.
  MakeFileStorage(dir.path() / "schedule_state.json")->Write(Json(Json::array{1, 2}));
  EXPECT_EQ(states->Read(), Json(Json::object{}));

  states->Write({{"old", Entry(30 * kStorageDay)}, {"kept", Entry(kStorageDay)}});
  now = Timestamp(kStorageNow.Seconds() + 10 * kStorageDay);
  const Json fresh(Json::object{{"previous_start", FormatDateTime(now)}, {"retry_minutes", "5"}});
  states->Write({{"a", fresh}, {"b", fresh}, {"broken", Json(Json::object{{"retry_minutes", "5"}})}});

  const Json expected(Json::object{{"a", fresh}, {"b", fresh}, {"kept", Entry(kStorageDay)}});
  EXPECT_EQ(states->Read(), expected);
  const auto keys = MakeAutomationStateStorageMaker(dir.path(), [&now] { return ToWallTime(now); });
  EXPECT_EQ(keys->Make("a")->Read(), fresh);
  EXPECT_EQ(keys->Make("kept")->Read(), Entry(kStorageDay));
  EXPECT_TRUE(keys->Make("old")->Read().is_null());
  // Written by a key storage, the file still reads whole.
  keys->Make("c")->Write(fresh);
  EXPECT_EQ(states->Read()["c"], fresh);
  EXPECT_EQ(states->Read().object_items().size(), 4u);
}

// A hand-over keeps the start before it, and a withdrawal of the run handed over gives that start back,
// once: a state that names another run as its previous start stays as it is.
TEST(ScheduleStateWithdrawalTest, WithdrawnRunGivesItsAutomationsPreviousStartBack) {
  const Json ran_before = HandedOverScheduleState(Json(), ParseDateTime("2024/05/05 09:00:00"), 60);
  EXPECT_EQ(ran_before,
            Json(Json::object{{"previous_start", "2024/05/05 09:00:00"}, {"retry_minutes", "60"}}));
  const Json handed_over = HandedOverScheduleState(ran_before, ParseDateTime("2024/05/06 09:00:00"), 30);
  EXPECT_EQ(handed_over, Json(Json::object{{"previous_start", "2024/05/06 09:00:00"},
                                           {"retry_minutes", "30"},
                                           {"earlier_start", "2024/05/05 09:00:00"}}));

  struct Case {
    std::string name;
    Json state;
    std::string withdrawn_start;
    // Null: the state stays as it is.
    Json given_back;
  };
  const std::vector<Case> cases = {
      {"the run handed over last", handed_over, "2024/05/06 09:00:00",
       Json::object{{"previous_start", "2024/05/05 09:00:00"}, {"retry_minutes", "30"}}},
      {"the first run of its automation", ran_before, "2024/05/05 09:00:00",
       Json::object{{"retry_minutes", "60"}}},
      // A state that an earlier agent wrote knows nothing before its previous start.
      {"a state without the earlier start",
       Json::object{{"previous_start", "2024/05/06 09:00:00"}, {"retry_minutes", "60"}},
       "2024/05/06 09:00:00", Json::object{{"retry_minutes", "60"}}},
      // A run handed over after the withdrawn one (the pool refused it while the withdrawn one waited).
      {"a later run handed over since", handed_over, "2024/05/05 09:00:00", Json()},
      {"given back already", Json::object{{"previous_start", "2024/05/05 09:00:00"}, {"retry_minutes", "30"}},
       "2024/05/06 09:00:00", Json()},
      {"no state", Json(), "2024/05/06 09:00:00", Json()},
      {"a withdrawn run without a start", handed_over, "", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithdrawnRunScheduleState(c.state, ParseDateTime(c.withdrawn_start)), c.given_back);
  }
}

// A state given back to no previous start leaves the file at its next write, in either layout.
TEST(ScheduleStateWithdrawalTest, StateWithoutPreviousStartIsDroppedAtTheWrite) {
  const qxtest::TempDir dir;
  const auto whole = MakeScheduleStateStorage(dir.path(), [] { return ToWallTime(kStorageNow); });
  const Json kept = HandedOverScheduleState(Json(), Timestamp(kStorageNow.Seconds() - 60), 60);
  whole->Write(Json::object{{"a", kept}, {"b", kept}});
  whole->Write(Json::object{{"a", WithdrawnRunScheduleState(kept, Timestamp(kStorageNow.Seconds() - 60))}});
  EXPECT_EQ(whole->Read(), Json(Json::object{{"b", kept}}));
  const auto keys = MakeAutomationStateStorageMaker(dir.path(), [] { return ToWallTime(kStorageNow); });
  keys->Make("b")->Write(WithdrawnRunScheduleState(kept, Timestamp(kStorageNow.Seconds() - 60)));
  EXPECT_EQ(whole->Read(), Json(Json::object{}));
}

}  // namespace
}  // namespace qxagent
