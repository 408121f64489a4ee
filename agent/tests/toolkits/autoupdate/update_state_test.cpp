/*
 * Pins the rules by which the self-updater keeps its state and decides when to act: version texts,
 * state names, allowed state changes, the wait between attempts, and the stored record. The
 * version, name, transition and time tests call plain functions with fixed values. The store tests
 * run over a real file in a temporary folder, where Load comes before the state and time are read
 * or saved. What a store saves must come back from a second store over the same file, which is how
 * a restart of the agent is played.
 */
#include "toolkits/autoupdate/update_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "foundation/storage/file_storage.h"
#include "foundation/storage/memory_storage.h"
#include "package_versions/dotted_version.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "toolkits/autoupdate/agent_version.h"

namespace {

using auto_update::UpdateState;
using auto_update::UpdateStateStore;
using qxagent::Json;

// The fallback is the built-in version. The number 9 is not text, so it is passed over instead of
// converted, while "9.9" is taken although it has fewer parts than the built-in version.
TEST(AgentVersionTest, ConfigurationOverridesOnlyWithNonEmptyText) {
  struct Case {
    const char* name;
    Json config;
    std::string expected;
  } cases[] = {
      {"missing", Json(Json::object{}), "1.67.82.1"},
      {"empty", Json(Json::object{{"test_version", ""}}), "1.67.82.1"},
      {"number", Json(Json::object{{"test_version", 9}}), "1.67.82.1"},
      {"text kept as is", Json(Json::object{{"test_version", "9.9"}}), "9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetAgentVersion(qxagent::MakeConfigMgr("", c.config.dump())), c.expected);
  }
  EXPECT_EQ(GetAgentVersion(nullptr), "1.67.82.1");
}

TEST(TruncateVersionTest, KeepsFirstPartsOfValidVersions) {
  // Asking for more parts than there are gives the whole version back without padding: "2.0" cut
  // to 3 stays "2.0". One bad part voids the whole text, so "1.x" gives "" and not "1". An empty
  // result can therefore mean an invalid version or a count of 0.
  EXPECT_EQ(TruncateVersion("1.67.82.1", 3), "1.67.82");
  EXPECT_EQ(TruncateVersion("1.67.82.1", 0), "");
  EXPECT_EQ(TruncateVersion("1.67.82.1", 9), "1.67.82.1");
  EXPECT_EQ(TruncateVersion("2.0", 3), "2.0");
  EXPECT_EQ(TruncateVersion("1.x", 3), "");
  EXPECT_EQ(TruncateVersion("", 3), "");
}

TEST(UpdateStateNamesTest, OutOfTableValuesReadAsFirstRow) {
  EXPECT_EQ(auto_update::GetUpdateStateName(UpdateState::DOWNLOAD_FAILED_INITIAL), "DOWNLOAD_FAILED_INITIAL");
  // 9 is one past the last state and -1 lies before the first, so both ends of the lookup are
  // checked.
  EXPECT_EQ(auto_update::GetUpdateStateName(static_cast<UpdateState>(9)), "NONE");
  EXPECT_EQ(auto_update::GetUpdateStateName(static_cast<UpdateState>(-1)), "NONE");
  EXPECT_EQ(auto_update::GetUpdateTypeName(auto_update::UpdateType::DOWNGRADE), "DOWNGRADE");
  EXPECT_EQ(auto_update::GetUpdateTypeName(static_cast<auto_update::UpdateType>(3)), "UNKNOWN");
}

TEST(UpdateStateTransitionTest, FollowsTheTableOfRegularChanges) {
  using S = UpdateState;
  // Keyed by the state being entered; the list holds the states it may be entered from. CURRENT
  // has no key because the loop below accepts it from everywhere, and the empty list of NONE means
  // that no other state leads back to it.
  const std::map<S, std::vector<S>> regular_from = {
      {S::NONE, {}},
      {S::DOWNLOAD_PENDING_INITIAL, {S::NONE, S::DOWNLOAD_FAILED_INITIAL}},
      {S::DOWNLOAD_PENDING, {S::CURRENT, S::DOWNLOAD_FAILED, S::UPDATE_FAILED}},
      {S::DOWNLOAD_FAILED, {S::DOWNLOAD_PENDING, S::DOWNLOAD_PENDING_INITIAL}},
      {S::UPDATE_PENDING, {S::DOWNLOAD_PENDING, S::DOWNLOAD_PENDING_INITIAL, S::UPDATE_FAILED}},
      {S::UPDATE_FAILED, {S::UPDATE_PENDING, S::UPDATE_INITIATED}},
      {S::UPDATE_INITIATED, {S::UPDATE_PENDING}},
      {S::DOWNLOAD_FAILED_INITIAL, {S::DOWNLOAD_PENDING_INITIAL}},
  };
  for (int from = 0; from <= 8; ++from) {
    for (int to = 0; to <= 8; ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      const S current = static_cast<S>(from);
      const S next = static_cast<S>(to);
      // Staying in place and reaching CURRENT need no table entry. For 4 -> 3 the list of
      // DOWNLOAD_PENDING holds DOWNLOAD_FAILED, so the change is expected; for 0 -> 3 it lacks
      // NONE, so it is refused.
      bool expected = from == to || next == S::CURRENT;
      if (!expected && regular_from.count(next) != 0) {
        for (S s : regular_from.at(next)) {
          expected = expected || s == current;
        }
      }
      EXPECT_EQ(auto_update::IsValidTransition(current, next), expected);
    }
  }
  EXPECT_FALSE(auto_update::IsValidTransition(S::NONE, static_cast<S>(9)));
}

// A change saved under a clock that ran ahead must not hold every retry back until the clock passes it.
TEST(IsTimeElapsedTest, AStoredTimeLaterThanNowCountsAsElapsed) {
  const long max = std::numeric_limits<long>::max();
  EXPECT_TRUE(auto_update::IsTimeElapsed(1001, 300, 1000));
  EXPECT_TRUE(auto_update::IsTimeElapsed(2000, 7200, 1000));
  EXPECT_TRUE(auto_update::IsTimeElapsed(max, 7200, 1700000000));
  EXPECT_TRUE(auto_update::IsTimeElapsed(1700000000 + 86400L * 365, 7200, 1700000000));
}

TEST(IsTimeElapsedTest, StrictlyAfterTheWaitAndNeverOverflows) {
  // 1300 - 1000 equals the wait of 300 and is not enough; 1301 is the first second that passes.
  // With a wait of 0 one full second must still go by.
  EXPECT_FALSE(auto_update::IsTimeElapsed(1000, 300, 1300));
  EXPECT_TRUE(auto_update::IsTimeElapsed(1000, 300, 1301));
  EXPECT_FALSE(auto_update::IsTimeElapsed(1000, 300, 1000));
  EXPECT_FALSE(auto_update::IsTimeElapsed(1000, 0, 1000));
  EXPECT_TRUE(auto_update::IsTimeElapsed(1000, 0, 1001));
  const long max = std::numeric_limits<long>::max();
  const long min = std::numeric_limits<long>::min();
  // Adding the wait to the stored time would overflow here, though just 10 seconds have passed. In
  // the next two lines the plain difference, now minus stored, would overflow instead.
  EXPECT_FALSE(auto_update::IsTimeElapsed(max - 10, 7200, max));
  EXPECT_TRUE(auto_update::IsTimeElapsed(min, 7200, 1700000000));
  EXPECT_TRUE(auto_update::IsTimeElapsed(min, max, max));
}

class UpdateStateStoreTest : public qxtest::TempDirTest {};

TEST_F(UpdateStateStoreTest, LoadsStoredTextsByTheirRules) {
  // The two texts are read with different strictness. The state must be a JSON string that is a
  // number to its end, so "2x" gives NONE, though leading blanks and a plus sign pass. The time
  // takes its leading digits, so "12abc" gives 12. A bad state does not discard the time beside
  // it: state 2 as a number still loads time 5.
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    UpdateState state;
    std::time_t time;
    const char* warning;  // a line expected, or nullptr
  } cases[] = {
      {"no file", nullptr, UpdateState::NONE, 0, nullptr},
      {"not json", "{", UpdateState::NONE, 0, nullptr},
      {"regular", R"({"state":"2","last_update_time":"1700000000"})", UpdateState::DOWNLOAD_PENDING_INITIAL,
       1700000000, nullptr},
      {"state as number", R"({"state":2,"last_update_time":"5"})", UpdateState::NONE, 5, nullptr},
      {"state out of table", R"({"state":"9"})", UpdateState::NONE, 0, nullptr},
      {"state with trailing text", R"({"state":"2x"})", UpdateState::NONE, 0, nullptr},
      {"state with blanks and sign", R"({"state":" +3"})", UpdateState::DOWNLOAD_PENDING, 0, nullptr},
      {"time with trailing text", R"({"state":"1","last_update_time":"12abc"})", UpdateState::CURRENT, 12,
       nullptr},
      {"time without number", R"({"state":"4","last_update_time":"abc"})", UpdateState::DOWNLOAD_FAILED, 0,
       "ignoring the stored update time 'abc'"},
      {"time as json number", R"({"last_update_time":12})", UpdateState::NONE, 0, "ignoring the stored"},
      {"time out of range", R"({"last_update_time":"99999999999999999999"})", UpdateState::NONE, 0,
       "ignoring the stored"},
      {"time near the limit", R"({"last_update_time":"9223372036854775807"})", UpdateState::NONE,
       std::numeric_limits<long>::max(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir_.path() / "state";
    std::filesystem::remove(file);
    if (c.file != nullptr) {
      dir_.Write("state", c.file);
    }
    // Made anew for each case, so a warning logged by an earlier case cannot satisfy a later one.
    qxtest::LogCapture log;
    UpdateStateStore store(qxagent::MakeFileStorage(file));
    store.Load();
    EXPECT_EQ(store.LoadUpdateState(), c.state);
    EXPECT_EQ(store.LoadLastUpdateTime(), c.time);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log->Contains(c.warning));
    }
  }
}

TEST_F(UpdateStateStoreTest, UnreadableFileLoadsAsNoneWithAnErrorLine) {
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directories(dir_.path() / "state");
  qxtest::LogCapture log;
  UpdateStateStore store(qxagent::MakeFileStorage(dir_.path() / "state"));
  store.Load();
  EXPECT_EQ(store.LoadUpdateState(), UpdateState::NONE);
  EXPECT_EQ(store.LoadLastUpdateTime(), 0);
  // The storage names the folder at the file's name.
  EXPECT_EQ(log->Count("is a folder, not a regular file"), 1);
}

TEST_F(UpdateStateStoreTest, SaveKeepsForeignKeysAndWritesDecimalTexts) {
  dir_.Write("state", R"({"state":"1","last_update_time":"7","note":{"a":1}})");
  UpdateStateStore store(qxagent::MakeFileStorage(dir_.path() / "state"));
  store.Load();
  store.SaveUpdateState(UpdateState::UPDATE_INITIATED, 1700000123);
  const Json saved = Json::parse(qxtest::ReadFile(dir_.path() / "state"));
  // The state is stored as its number in text form, so renumbering the enum would change the
  // meaning of files already written.
  EXPECT_EQ(saved["state"], Json("7"));
  EXPECT_EQ(saved["last_update_time"], Json("1700000123"));
  EXPECT_EQ(saved["note"], Json(Json::object{{"a", 1}}));
}

// Random saves and restarts against a model of what the file must hold.
TEST_F(UpdateStateStoreTest, ModelOfSavesAndRestarts) {
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 random(2202);
  const std::filesystem::path file = dir_.path() / "state";
  auto store = std::make_unique<UpdateStateStore>(qxagent::MakeFileStorage(file));
  store->Load();
  UpdateState model_state = UpdateState::NONE;
  std::time_t model_time = 0;
  for (int step = 0; step < 300; ++step) {
    // About one step in five drops the store and loads a new one. The model stays untouched, since
    // a restart must change nothing, even before the first save.
    if (random() % 5 == 0) {
      store = std::make_unique<UpdateStateStore>(qxagent::MakeFileStorage(file));
      store->Load();
    } else {
      // States are drawn without regard to the regular changes, and times may go backwards: the
      // store must keep what it is given.
      model_state = static_cast<UpdateState>(random() % 9);
      model_time = static_cast<std::time_t>(random());
      store->SaveUpdateState(model_state, model_time);
    }
    ASSERT_EQ(store->LoadUpdateState(), model_state) << "step " << step;
    ASSERT_EQ(store->LoadLastUpdateTime(), model_time) << "step " << step;
  }
}

}  // namespace
