// A batch run must survive a crash of the agent at any point: these tests crash attempts at chosen events
// (document writes, output lines, action and skip-check Perform) and check the resumed run against the
// same run without crashes. Their folders are in memory: a run writes its documents durably dozens of
// times, and these tests make thousands of runs, where a crash of the process loses nothing a disk flush
// would keep.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "batch/batch_run_harness.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using qxtest::Outcome;
using qxtest::ScriptedAction;

struct RunOutcome {
  std::map<std::string, int> performs;
  Json failed;
  int final_status = -1;
  int finals = 0;
  int starts = 0;
  int crashes = 0;
  // The progress ids that the start and the final messages went out under: a send repeated after a
  // crash carries its first send's id.
  std::set<std::string> start_ids;
  std::set<std::string> final_ids;
  int events = 0;  // of the first attempt
  // What the run's lines added up, as stored at its end.
  Json counters;
};

// Runs `script` to completion in `folder`: one attempt per entry of `crash_at` armed to crash at that
// event, then attempts without crash. Checks what must hold at every attempt.
RunOutcome RunWithCrashes(const std::vector<ScriptedAction>& script, const std::filesystem::path& folder,
                          const std::vector<int>& crash_at) {
  auto world = std::make_shared<qxtest::RunWorld>();
  world->script = script;
  qxtest::ScriptedRun run(world, folder);
  const std::size_t count = script.size();
  RunOutcome outcome;
  bool completed = false;
  for (std::size_t attempt = 0; attempt < crash_at.size() + 3 && !completed; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const Json states = run.ReadDocument("action_states")["action_states"];
    const bool checks_settled =
        run.ReadDocument("skip_statuses")["skip_statuses"].array_items().size() == count &&
        run.ReadDocument("skip_statuses")["skip_statuses"].is_array();
    const std::map<std::string, int> performs_before = world->performs;
    const int checks_before = world->checks;
    world->Arm(attempt < crash_at.size() ? crash_at[attempt] : 0);
    try {
      completed = run.Attempt() == Json(Json::object{{"status", "completed"}});
      EXPECT_TRUE(completed);
    } catch (const qxtest::InjectedCrash&) {
      ++outcome.crashes;
    }
    if (attempt == 0) {
      outcome.events = world->events();
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (states[std::to_string(i)]["status"].string_value() == "completed") {
        const std::string& id = script[i].id;
        EXPECT_EQ(world->performs[id], performs_before.count(id) ? performs_before.at(id) : 0)
            << "completed action " << id << " performed again";
      }
    }
    if (checks_settled) {
      EXPECT_EQ(world->checks, checks_before) << "skip checks ran again";
    }
    if (std::filesystem::exists(run.RunFolder())) {
      for (const auto& entry : std::filesystem::directory_iterator(run.RunFolder())) {
        std::string error;
        Json::parse(qxtest::ReadFile(entry.path()), error);
        EXPECT_EQ(error, "") << entry.path().string();
      }
    }
  }
  EXPECT_TRUE(completed);
  outcome.performs = world->performs;
  outcome.failed = run.ReadDocument("failed_actions");
  const BatchInstanceState state(MakeInstanceStorageMaker(run.Record(), folder)->Make("instance_state"));
  outcome.counters = Json::object{{"errors", state.GetErrorsCount()}, {"warnings", state.GetWarningsCount()}};
  Timestamp last(0);
  std::map<std::string, Json> by_id;
  for (const Json& message : world->sent) {
    const std::string id = message["progress_id"].string_value();
    if (message["description"] == Json("Starting the action.")) {
      ++outcome.starts;
      outcome.start_ids.insert(id);
    }
    if (message["action_id"] == Json("")) {
      ++outcome.finals;
      outcome.final_status = message["status"].int_value();
      outcome.final_ids.insert(id);
    }
    // A message sent again under its id is the same message, stamp and all.
    if (const auto first = by_id.find(id); first != by_id.end()) {
      EXPECT_EQ(first->second, message);
      continue;
    }
    by_id.emplace(id, message);
    const Timestamp stamp = ParseDateTime(message["time_GMT"].string_value());
    EXPECT_GT(stamp, last) << message.dump();
    last = stamp;
  }
  return outcome;
}

void ExpectLikeCrashFree(const RunOutcome& crashed, const RunOutcome& clean) {
  int extra = 0;
  for (const auto& [id, performs] : crashed.performs) {
    const int expected = clean.performs.count(id) ? clean.performs.at(id) : 0;
    EXPECT_GE(performs, expected) << id;
    extra += performs - expected;
  }
  EXPECT_LE(extra, crashed.crashes);
  EXPECT_EQ(crashed.failed, clean.failed);
  EXPECT_EQ(crashed.final_status, clean.final_status);
  // A step that a crash cut short runs again and counts its lines once.
  EXPECT_EQ(crashed.counters, clean.counters);
  EXPECT_GE(crashed.finals, clean.finals);
  EXPECT_LE(crashed.finals, clean.finals + crashed.crashes);
  EXPECT_GE(crashed.starts, clean.starts);
  EXPECT_LE(crashed.starts, clean.starts + crashed.crashes);
  EXPECT_EQ(crashed.start_ids.size(), clean.start_ids.size());
  EXPECT_EQ(crashed.final_ids.size(), clean.final_ids.size());
}

TEST(BatchInstanceCrashTest, ResumesLikeTheCrashFreeRunFromACrashAtEveryEvent) {
  const std::vector<ScriptedAction> script = {{"a", Outcome::kSuccess},
                                              {"b", Outcome::kFail},
                                              {"c", Outcome::kSuccess, false, "b"},
                                              {"d", Outcome::kWarning},
                                              {"e", Outcome::kPerformAgainOnce},
                                              {"f", Outcome::kSuccess, true},
                                              {"g", Outcome::kThrow}};
  RunOutcome clean;
  {
    qxtest::TempDir dir(qxtest::TempDirPlace::kMemory);
    clean = RunWithCrashes(script, dir.path(), {});
  }
  EXPECT_EQ(clean.final_status, 3);
  EXPECT_EQ(clean.performs["c"], 0);
  EXPECT_EQ(clean.performs["e"], 2);
  EXPECT_EQ(clean.performs["f"], 0);
  EXPECT_EQ(clean.failed, Json(Json::object{{"1", "yes"}, {"2", "yes"}, {"6", "yes"}}));
  ASSERT_GT(clean.events, 30);
  for (int k = 1; k <= clean.events; ++k) {
    SCOPED_TRACE("crash at event " + std::to_string(k));
    qxtest::TempDir dir(qxtest::TempDirPlace::kMemory);
    const RunOutcome crashed = RunWithCrashes(script, dir.path(), {k});
    EXPECT_EQ(crashed.crashes, 1);
    ExpectLikeCrashFree(crashed, clean);
  }
}

// A kill in the moment after the start message went out, before the run stored that it did: the next
// attempt sends it again under the same progress id, so the server has one start; a clean run sends one.
TEST(BatchInstanceCrashTest, StartMessageRepeatedAfterACrashCarriesItsFirstProgressId) {
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash after the start message" : "control: no crash");
    qxtest::TempDir dir(qxtest::TempDirPlace::kMemory);
    auto world = std::make_shared<qxtest::RunWorld>();
    world->script = {{"a", Outcome::kSuccess}, {"b", Outcome::kSuccess}};
    bool crashed = false;
    world->on_send = [&](const Json& message) {
      if (crash && !crashed && message["description"] == Json("Starting the action.")) {
        crashed = true;
        throw qxtest::InjectedCrash{};
      }
    };
    qxtest::ScriptedRun run(world, dir.path());
    if (crash) {
      EXPECT_THROW(run.Attempt(), qxtest::InjectedCrash);
    }
    EXPECT_EQ(run.Attempt(), Json(Json::object{{"status", "completed"}}));
    std::vector<Json> starts;
    for (const Json& message : world->sent) {
      if (message["description"] == Json("Starting the action.")) {
        starts.push_back(message);
      }
    }
    ASSERT_EQ(starts.size(), crash ? 2u : 1u);
    EXPECT_EQ(starts.front(), starts.back());
    EXPECT_EQ(world->performs["a"], 1);
    // The start counts once among the run's messages.
    const BatchInstanceState state(
        MakeInstanceStorageMaker(run.Record(), dir.path())->Make("instance_state"));
    EXPECT_EQ(state.GetMessagesCount(), 3);
  }
}

std::vector<ScriptedAction> RandomScript(std::mt19937& random) {
  static const Outcome kOutcomes[] = {Outcome::kSuccess,          Outcome::kFail,         Outcome::kWarning,
                                      Outcome::kPerformAgainOnce, Outcome::kThrow,        Outcome::kSilent,
                                      Outcome::kErrorLine,        Outcome::kWarnThenAgain};
  const int count = std::uniform_int_distribution<int>(1, 6)(random);
  std::vector<ScriptedAction> script;
  for (int i = 0; i < count; ++i) {
    ScriptedAction action;
    action.id = std::string(1, static_cast<char>('a' + i));
    action.outcome =
        kOutcomes[std::uniform_int_distribution<int>(0, static_cast<int>(std::size(kOutcomes)) - 1)(random)];
    action.skipped_by_check = std::uniform_int_distribution<int>(0, 3)(random) == 0;
    const int dependency = std::uniform_int_distribution<int>(0, 9)(random);
    if (dependency < count) {
      action.depends_on = std::string(1, static_cast<char>('a' + dependency));  // chains, cycles, itself
    } else if (dependency == 9) {
      action.depends_on = "unknown";
    }
    script.push_back(action);
  }
  return script;
}

TEST(BatchInstanceCrashTest, RandomAutomationsWithRandomCrashesEndLikeTheirCrashFreeRuns) {
  std::mt19937 random(20260301);
  for (int round = 0; round < 200; ++round) {
    const std::vector<ScriptedAction> script = RandomScript(random);
    std::string description;
    for (const ScriptedAction& action : script) {
      description += action.id + "(" + std::to_string(static_cast<int>(action.outcome)) +
                     (action.skipped_by_check ? ",skip" : "") + ",dep=" + action.depends_on + ") ";
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + description);
    RunOutcome clean;
    {
      qxtest::TempDir dir(qxtest::TempDirPlace::kMemory);
      clean = RunWithCrashes(script, dir.path(), {});
    }
    const int crash_count = std::uniform_int_distribution<int>(0, 3)(random);
    std::vector<int> crash_at;
    for (int i = 0; i < crash_count; ++i) {
      crash_at.push_back(std::uniform_int_distribution<int>(1, clean.events)(random));
    }
    qxtest::TempDir dir(qxtest::TempDirPlace::kMemory);
    ExpectLikeCrashFree(RunWithCrashes(script, dir.path(), crash_at), clean);
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace qxagent
