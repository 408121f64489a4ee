/*
 * Runs scripted batches through the instance code and checks both traces a run leaves: the
 * progress messages sent and the documents stored under the run's directory. Each test sets up a
 * world and a script, makes one or more attempts, then reads back messages, perform counts and
 * stored documents. An attempt that reaches the end returns the completed status; one that is
 * stopped returns a null Json, and the next attempt on the same run continues from what was
 * stored. The later tests depend on that: they stop or crash an attempt at a chosen moment and
 * compare the resumed run with an undisturbed one.
 */
#include "batch/batch_instance.h"

#include <gtest/gtest.h>

#include "batch/batch_run_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using qxtest::Outcome;
using qxtest::ScriptedAction;

// Holds the state the tests share: world_ carries the script, the hooks and the record of what
// happened, while run_ makes the attempts against storage in the temporary directory. Both outlive
// a single attempt, so perform counts and sent messages add up over a stop and its resumption.
class BatchInstanceTest : public qxtest::TempDirTest {
 protected:
  // The run is built on the world_ of that moment, so a test that wants a fresh world has to
  // replace world_ first and call this afterwards.
  void Script(std::vector<ScriptedAction> script, std::string type = "") {
    world_->script = std::move(script);
    run_ = std::make_unique<qxtest::ScriptedRun>(world_, dir_.path(), std::move(type));
  }

  // (status number, description) of every message sent.
  std::vector<std::pair<int, std::string>> Summary() const {
    std::vector<std::pair<int, std::string>> out;
    for (const Json& message : world_->sent) {
      out.emplace_back(message["status"].int_value(), message["description"].string_value());
    }
    return out;
  }

  // Needs at least one sent message, because back() on an empty container is undefined; where a
  // run might send nothing, assert on the size first.
  const Json& Final() const { return world_->sent.back(); }

  // Reads the counters through a new state object over the same storage, so it shows what was
  // written to disk rather than what a finished attempt held in memory.
  Json::object Counters() const {
    return BatchInstanceState(MakeInstanceStorageMaker(run_->Record(), dir_.path())->Make("instance_state"))
        .GetLineCounters();
  }

  std::shared_ptr<qxtest::RunWorld> world_ = std::make_shared<qxtest::RunWorld>();
  std::unique_ptr<qxtest::ScriptedRun> run_;
};

// The result of an attempt that ran to its end. Stopped attempts give Json() instead, which is how
// the tests tell the two apart.
const Json kCompleted = Json::object{{"status", "completed"}};

// With no action there is nothing to announce, so no start message goes out either; the one
// message carries an empty action id because it speaks for the whole run.
TEST_F(BatchInstanceTest, AutomationWithoutActionsSendsOnlyTheFinalStatus) {
  Script({});
  EXPECT_EQ(run_->Attempt(), kCompleted);
  ASSERT_EQ(world_->sent.size(), 1u);
  EXPECT_EQ(Final()["status"], Json(1));
  EXPECT_EQ(Final()["description"], Json("The action completed successfully."));
  EXPECT_EQ(Final()["percent_completed"], Json(100));
  EXPECT_EQ(Final()["action_id"], Json(""));
}

// With three actions the percentage is the share finished before the current one, rounded down: 0,
// 100/3 = 33, 200/3 = 66. The increment is the difference from the message before, so the last one
// is 100 - 66 = 34 and the increments add up to 100.
TEST_F(BatchInstanceTest, PercentagesAndIncrementsFollowTheActions) {
  Script({{"a"}, {"b"}, {"c"}});
  EXPECT_EQ(run_->Attempt(), kCompleted);
  const struct {
    const char* description;
    const char* action_id;
    int percent;
    int incremental;
  } expected[] = {{"Starting the action.", "a", 0, 0},
                  {"done a", "a", 0, 0},
                  {"done b", "b", 33, 33},
                  {"done c", "c", 66, 33},
                  {"The action completed successfully.", "", 100, 34}};
  // Must be an ASSERT: the loop below indexes sent with the positions of the expected table.
  ASSERT_EQ(world_->sent.size(), std::size(expected));
  Timestamp last(0);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].description);
    const Json& message = world_->sent[i];
    EXPECT_EQ(message["description"], Json(expected[i].description));
    EXPECT_EQ(message["action_id"], Json(expected[i].action_id));
    EXPECT_EQ(message["percent_completed"], Json(expected[i].percent));
    EXPECT_EQ(message["percent_completed_incremental"], Json(expected[i].incremental));
    EXPECT_EQ(message["agent_id"], Json("agent-1"));
    const Timestamp stamp = ParseDateTime(message["time_GMT"].string_value());
    // Strictly greater, not equal: messages sent within the same second still have to carry
    // different, rising times.
    EXPECT_GT(stamp, last);
    last = stamp;
  }
  EXPECT_EQ(world_->sent[1]["action_name"], Json("Step a"));
}

// The start message belongs to the first action that is really performed. With a skipped and b
// performed the order is "a:Not needed", "b:Starting the action.", "b:done b"; when both are
// skipped there is no start message at all.
TEST_F(BatchInstanceTest, StartMessageGoesWithTheFirstActionThatIsNotSkipped) {
  const struct {
    const char* name;
    std::vector<bool> skipped;
    int start_before;  // index into the performed actions' "done" lines; -1: no start message
  } cases[] = {{"first performed", {false, false}, 0},
               {"first skipped", {true, false}, 1},
               {"all skipped", {true, true}, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<qxtest::RunWorld>();
    // Without removing the stored instance, the next case would resume the finished run of the
    // case before and perform nothing.
    std::filesystem::remove_all(dir_.path() / "instance");
    Script({{"a", Outcome::kSuccess, c.skipped[0]}, {"b", Outcome::kSuccess, c.skipped[1]}});
    EXPECT_EQ(run_->Attempt(), kCompleted);
    std::vector<std::string> descriptions;
    for (const Json& message : world_->sent) {
      descriptions.push_back(message["action_id"].string_value() + ":" +
                             message["description"].string_value());
    }
    // Builds the expected lines from the case itself: the start line goes directly before the line
    // of the action at start_before, and -1 matches no index.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string id = i == 0 ? "a" : "b";
      if (static_cast<int>(i) == c.start_before) {
        expected.push_back(id + ":Starting the action.");
      }
      expected.push_back(id + (c.skipped[i] ? ":Not needed" : ":done " + id));
    }
    expected.push_back(":The action completed successfully.");
    EXPECT_EQ(descriptions, expected);
  }
}

// Errors outweigh warnings, and warnings outweigh success, in the final status. A batch of one
// action ends with an empty description when that action's own line already told the outcome; a
// silent action, or an error line without text, gets the summary sentence instead. "No updates are
// applicable." needs every update action to be skipped; a single performed one brings back the
// usual sentence.
TEST_F(BatchInstanceTest, FinalStatusWeighsErrorsWarningsAndMessages) {
  const struct {
    const char* name;
    std::vector<ScriptedAction> script;
    int status;
    const char* description;
  } cases[] = {
      {"one error in two actions",
       {{"a", Outcome::kFail}, {"b"}},
       3,
       "The action completed with 1 error(s)."},
      {"error and two warnings",
       {{"a", Outcome::kFail}, {"b", Outcome::kTwoWarnings}},
       3,
       "The action completed with 1 error(s), 2 warnings(s)."},
      {"warnings only, two actions",
       {{"a", Outcome::kWarning}, {"b"}},
       2,
       "The action completed with 1 warnings(s)."},
      {"single action whose last line was the error", {{"a", Outcome::kFail}}, 3, ""},
      {"single action with a warning", {{"a", Outcome::kWarning}}, 2, ""},
      {"single action with a message", {{"a"}}, 1, ""},
      {"single silent action", {{"a", Outcome::kSilent}}, 1, "The action completed successfully."},
      {"thrown error is a failed step",
       {{"a", Outcome::kThrow}, {"b"}},
       3,
       "The action completed with 1 error(s)."},
      // An "Error" line without text counts an error but no message: still an error run.
      {"error line without text", {{"a", Outcome::kEmptyError}}, 3, "The action completed with 1 error(s)."},
      {"all updates skipped",
       {{"a", Outcome::kSuccess, true, "", "deploy_update"},
        {"b", Outcome::kSuccess, true, "", "deploy_update"}},
       1,
       "No updates are applicable."},
      {"one update not skipped",
       {{"a", Outcome::kSilent, true, "", "deploy_update"},
        {"b", Outcome::kSilent, false, "", "deploy_update"}},
       1,
       "The action completed successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    Script(c.script);
    EXPECT_EQ(run_->Attempt(), kCompleted);
    // Guards Final(), which may not be called without a message.
    ASSERT_FALSE(world_->sent.empty());
    EXPECT_EQ(Final()["action_id"], Json(""));
    EXPECT_EQ(Final()["status"], Json(c.status));
    EXPECT_EQ(Final()["description"], Json(c.description));
    EXPECT_EQ(Final()["percent_completed"], Json(100));
  }
}

// Step b names a as the step it depends on, so a's failure keeps b from being performed and marks
// b as failed too. That makes two marks, for indexes 0 and 1, and an error count of 2, while the
// independent c still runs.
TEST_F(BatchInstanceTest, FailedStepMarksItAndSkipsItsDependants) {
  Script({{"a", Outcome::kFail}, {"b", Outcome::kSuccess, false, "a"}, {"c"}});
  EXPECT_EQ(run_->Attempt(), kCompleted);
  EXPECT_EQ(world_->performs["a"], 1);
  EXPECT_EQ(world_->performs["b"], 0);
  EXPECT_EQ(world_->performs["c"], 1);
  EXPECT_EQ(run_->ReadDocument("failed_actions"), Json(Json::object{{"0", "yes"}, {"1", "yes"}}));
  // The count is stored as text, hence "2" and not the number 2.
  EXPECT_EQ(run_->ReadDocument("instance_state")["errors_count"], Json("2"));
  const Json states = run_->ReadDocument("action_states")["action_states"];
  EXPECT_EQ(states["0"]["result"], Json("failed"));
  EXPECT_EQ(states["2"]["status"], Json("completed"));
}

// A stored mark blocks dependants only if its key is the plain index of an action in the batch and
// its value is "yes". In the junk case "7" lies beyond the two actions, "0" says "no", and the
// other keys are not plain numbers, so b runs.
TEST_F(BatchInstanceTest, StoredFailedMarksCountOnlyForWholeIndexKeysSaidYes) {
  const struct {
    const char* name;
    Json failed;
    bool dependant_runs;
  } cases[] = {
      {"index 0", Json::object{{"0", "yes"}}, false},
      {"junk keys",
       Json::object{{"x", "yes"}, {"-0", "yes"}, {"0a", "yes"}, {"7", "yes"}, {"0", "no"}, {" 0", "yes"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    Script({{"a"}, {"b", Outcome::kSuccess, false, "a"}});
    // Written after Script, which creates the run whose record names the storage, and before the
    // attempt, which is to find the marks already there.
    MakeInstanceStorageMaker(run_->Record(), dir_.path())->Make("failed_actions")->Write(c.failed);
    EXPECT_EQ(run_->Attempt(), kCompleted);
    EXPECT_EQ(world_->performs["b"], c.dependant_runs ? 1 : 0);
  }
}

// A step that asks to be performed again is repeated within the same attempt before b gets its
// turn. If a stop comes in between, the request stays in storage and the next attempt makes the
// second pass.
TEST_F(BatchInstanceTest, PerformAgainRepeatsWithTheStoredResultUntilDoneOrStopped) {
  Script({{"a", Outcome::kPerformAgainOnce}, {"b"}});
  EXPECT_EQ(run_->Attempt(), kCompleted);
  EXPECT_EQ(world_->performs["a"], 2);
  EXPECT_EQ(world_->performs["b"], 1);

  world_ = std::make_shared<qxtest::RunWorld>();
  std::filesystem::remove_all(dir_.path() / "instance");
  Script({{"a", Outcome::kPerformAgainOnce}, {"b"}});
  // The stop is reported from the very first question, yet a is performed once: the attempt ends
  // only after that pass, with "perform_again" stored for it.
  EXPECT_EQ(run_->Attempt([] { return RunStop::kServerStop; }), Json());
  EXPECT_EQ(world_->performs["a"], 1);
  EXPECT_EQ(run_->ReadDocument("action_states")["action_states"]["0"]["status"], Json("perform_again"));
  EXPECT_EQ(run_->Attempt(), kCompleted);
  // The world is the same for both attempts, so 2 means one pass before the stop and one after it.
  EXPECT_EQ(world_->performs["a"], 2);
}

// A stop raised while b runs lets b finish and be stored, then ends the attempt before c. The
// resumed attempt starts at c with two of four actions done, which gives 50 percent, and it
// doesn't send the start message a second time.
TEST_F(BatchInstanceTest, StopDuringSecondOfFourResumesWithTheThird) {
  Script({{"a"}, {"b"}, {"c"}, {"d"}});
  bool stop = false;
  // Once set, the flag stays set, so every later question about the stop gets the same answer.
  world_->on_perform = [&stop](const std::string& id) { stop = stop || id == "b"; };
  EXPECT_EQ(run_->Attempt([&stop] { return stop ? RunStop::kServerStop : RunStop::kNone; }), Json());
  // Comparing the whole map also shows that c and d were never reached, as they would have their
  // own entries.
  EXPECT_EQ(world_->performs, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
  const std::size_t sent_before = world_->sent.size();
  EXPECT_EQ(run_->ReadDocument("action_states")["action_states"]["1"]["status"], Json("completed"));

  world_->on_perform = nullptr;
  EXPECT_EQ(run_->Attempt(), kCompleted);
  EXPECT_EQ(world_->performs, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}));
  int starts = 0;
  for (const Json& message : world_->sent) {
    starts += message["description"] == Json("Starting the action.") ? 1 : 0;
  }
  EXPECT_EQ(starts, 1);
  // The message count taken before the second attempt is the index of the first message that
  // attempt sent.
  EXPECT_EQ(world_->sent[sent_before]["description"], Json("done c"));
  EXPECT_EQ(world_->sent[sent_before]["percent_completed"], Json(50));
}

// A check or step that the stop cuts short ends the way a stopped wait or script ends: with a
// "terminated" error. A server's stop keeps that outcome; an agent shutdown must leave nothing of it
// behind, so that the next attempt settles the checks and performs the step again, as after a crash.
struct StopCase {
  std::string name;
  RunStop stop;
  bool keeps_outcome;
};
// Both kinds of stop go through the same test body, so the server stop serves as the control for
// what the agent shutdown must leave out.
const std::vector<StopCase> kStopCases = {{"agent shutdown", RunStop::kAgentShutdown, false},
                                          {"server stop", RunStop::kServerStop, true}};

// The check throws as the stop arrives. After a server stop the verdict list is stored and action
// 0 has a state; after an agent shutdown neither exists, so the next attempt runs the checks
// afresh and performs both actions.
TEST_F(BatchInstanceTest, AgentShutdownDuringTheSkipChecksStoresNoVerdict) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    Script({{"a"}, {"b"}});
    RunStop stop = RunStop::kNone;
    // The flag is set before the throw, so the code that handles the error already sees the stop
    // and can tell a cut-short check from one that failed by itself.
    world_->on_check = [&stop, &c](const std::string&) {
      stop = c.stop;
      throw std::runtime_error("terminated");
    };
    EXPECT_EQ(run_->Attempt([&stop] { return stop; }), Json());
    EXPECT_EQ(run_->ReadDocument("skip_statuses")["skip_statuses"].is_array(), c.keeps_outcome);
    EXPECT_EQ(run_->ReadDocument("action_states")["action_states"]["0"].is_null(), !c.keeps_outcome);
    // The server's stop reports the failed check; the shutdown reports nothing.
    EXPECT_EQ(world_->sent.empty(), !c.keeps_outcome);
    EXPECT_TRUE(world_->performs.empty());
    if (c.keeps_outcome) {
      continue;
    }
    // The hook has to go before the second attempt, or the repeated check would throw again.
    world_->on_check = nullptr;
    EXPECT_EQ(run_->Attempt(), kCompleted);
    EXPECT_EQ(world_->performs, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(Final()["status"], Json(1));
    EXPECT_EQ(Final()["description"], Json("The action completed successfully."));
  }
}

// Step c depends on b, so its count shows whether the cut-short b was taken as failed. After a
// server stop b is stored as failed and c is never performed; after a shutdown b runs a second
// time, succeeds, and c follows.
TEST_F(BatchInstanceTest, AgentShutdownDuringAStepLeavesItToRunAgain) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    Script({{"a"}, {"b"}, {"c", Outcome::kSuccess, false, "b"}});
    RunStop stop = RunStop::kNone;
    world_->on_perform = [this, &stop, &c](const std::string& id) {
      // The perform count already includes the current pass when the hook is called, so only b's
      // first pass throws. That is why the hook can stay in place for the second attempt, where
      // the count is 2.
      if (id == "b" && world_->performs["b"] == 1) {
        stop = c.stop;
        throw std::runtime_error("terminated");
      }
    };
    EXPECT_EQ(run_->Attempt([&stop] { return stop; }), Json());
    const Json b_state = run_->ReadDocument("action_states")["action_states"]["1"];
    EXPECT_EQ(b_state["result"], c.keeps_outcome ? Json("failed") : Json());
    EXPECT_EQ(run_->ReadDocument("failed_actions")["1"], c.keeps_outcome ? Json("yes") : Json());
    EXPECT_EQ(
        BatchInstanceState(MakeInstanceStorageMaker(run_->Record(), dir_.path())->Make("instance_state"))
            .GetErrorsCount(),
        c.keeps_outcome ? 1 : 0);
    // The start message and step a's line went out; the stop's error only for the server's stop.
    EXPECT_EQ(world_->sent.size(), c.keeps_outcome ? 3u : 2u);

    // The lambda passed to the first attempt and the hook share this variable; it is cleared so
    // that a new attempt starts without a stop.
    stop = RunStop::kNone;
    EXPECT_EQ(run_->Attempt(), kCompleted);
    EXPECT_EQ(world_->performs["a"], 1);
    EXPECT_EQ(world_->performs["b"], c.keeps_outcome ? 1 : 2);
    EXPECT_EQ(world_->performs["c"], c.keeps_outcome ? 0 : 1);
    EXPECT_EQ(Final()["status"], c.keeps_outcome ? Json(3) : Json(1));
    if (!c.keeps_outcome) {
      EXPECT_EQ(Final()["description"], Json("The action completed successfully."));
    }
  }
}

// The agent begins to stop while step b runs. A step that then returns on its own (it never hears of the
// stop) keeps its result and its line, which was held back while the agent stopped; the control, a step
// the stop ends after its line, runs again after the restart and counts its line once.
TEST_F(BatchInstanceTest, StepThatReturnsOnItsOwnWhileTheAgentStopsKeepsItsResultAndLines) {
  for (const bool hears_the_stop : {false, true}) {
    SCOPED_TRACE(hears_the_stop ? "told to stop" : "returns on its own");
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    Script({{"a"}, {"b", Outcome::kWarning}, {"c", Outcome::kSuccess, false, "b"}});
    RunStop stop = RunStop::kNone;
    world_->on_perform = [this, &stop, hears_the_stop](const std::string& id) {
      if (id == "b") {
        stop = RunStop::kAgentShutdown;
        if (!hears_the_stop) {
          // Clearing this is what makes the step return on its own; left in place, the stop ends
          // the step.
          world_->agent_stop_ends = nullptr;
        }
      }
    };
    EXPECT_EQ(run_->Attempt([&stop] { return stop; }), Json());
    EXPECT_EQ(run_->ReadDocument("action_states")["action_states"]["1"]["status"],
              hears_the_stop ? Json() : Json("completed"));
    // Counted before the second attempt, so this covers only lines that left during the stopping
    // attempt: one when b's result was kept, none when b has to run again.
    int warnings = 0;
    for (const Json& message : world_->sent) {
      warnings += message["description"] == Json("careful b") ? 1 : 0;
    }
    EXPECT_EQ(warnings, hears_the_stop ? 0 : 1);

    world_->on_perform = nullptr;
    stop = RunStop::kNone;
    EXPECT_EQ(run_->Attempt(), kCompleted);
    EXPECT_EQ(world_->performs["b"], hears_the_stop ? 2 : 1);
    EXPECT_EQ(world_->performs["c"], 1);
    EXPECT_EQ(Final()["status"], Json(2));
    EXPECT_EQ(Final()["description"], Json("The action completed with 1 warnings(s)."));
  }
}

// A step cut short by an agent stop after it sent lines is performed again after the restart and sends
// them again: the run must end as the pass that finished would have ended it alone, whatever the cut-short
// pass counted, while the lines it sent stay sent.
TEST_F(BatchInstanceTest, StepCutShortByAnAgentStopCountsOnlyThePassThatFinished) {
  const Json no_failure = Json::object{};
  const struct {
    const char* name;
    Outcome cut_short;       // step b's outcome until the stop
    const char* stop_after;  // the agent stops once this line of b is sent
    Outcome rerun;           // step b's outcome after the restart
    int status;
    const char* description;
    Json failed;
    int stop_line_sent;
  } cases[] = {
      {"warning counted once", Outcome::kWarning, "careful b", Outcome::kWarning, 2,
       "The action completed with 1 warnings(s).", no_failure, 2},
      {"error line forgotten when the step then succeeds", Outcome::kErrorLine, "bad b", Outcome::kSuccess, 1,
       "The action completed successfully.", no_failure, 1},
      {"error line counted once", Outcome::kErrorLine, "bad b", Outcome::kErrorLine, 3,
       "The action completed with 2 error(s).", Json::object{{"1", "yes"}, {"2", "yes"}}, 2},
      // The first pass stored its result: its warning is no part of the pass that was cut short.
      {"second pass of a step performed again", Outcome::kWarnThenAgain, "second pass b",
       Outcome::kWarnThenAgain, 2, "The action completed with 1 warnings(s).", no_failure, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "instance");
    world_ = std::make_shared<qxtest::RunWorld>();
    Script({{"a"}, {"b", c.rerun}, {"c", Outcome::kSuccess, false, "b"}});
    ASSERT_EQ(run_->Attempt(), kCompleted);
    const Json control = Final();
    const Json::object control_counters = Counters();
    // Copied because world_ is replaced below. It isn't const, since operator[] on a map may
    // insert a missing key.
    std::map<std::string, int> control_performs = world_->performs;

    std::filesystem::remove_all(dir_.path() / "instance");
    world_ = std::make_shared<qxtest::RunWorld>();
    Script({{"a"}, {"b", c.cut_short}, {"c", Outcome::kSuccess, false, "b"}});
    RunStop stop = RunStop::kNone;
    world_->on_send = [&stop, &c](const Json& message) {
      // The stop comes as the line goes out, so the line is already sent when the pass is cut
      // short, and its effect on the counters has to be taken back later.
      if (message["description"] == Json(c.stop_after)) {
        stop = RunStop::kAgentShutdown;
      }
    };
    ASSERT_EQ(run_->Attempt([&stop] { return stop; }), Json());
    world_->on_send = nullptr;
    // Index 1 is step b. The change falls between the attempts, so the resumed pass may end
    // differently from the one that was cut short.
    world_->script[1].outcome = c.rerun;
    EXPECT_EQ(run_->Attempt(), kCompleted);

    EXPECT_EQ(Final()["status"].int_value(), c.status);
    EXPECT_EQ(Final()["description"].string_value(), c.description);
    EXPECT_EQ(Final()["description"].string_value(), control["description"].string_value());
    EXPECT_EQ(Json(run_->ReadDocument("failed_actions").object_items()).dump(), c.failed.dump());
    EXPECT_EQ(world_->performs["c"], control_performs["c"]);
    // Compares the whole set of counters, which also catches a leftover that the final description
    // wouldn't show.
    EXPECT_EQ(Json(Counters()).dump(), Json(control_counters).dump());
    // The stored start is needed only until the pass has its result; if it stayed, a later attempt
    // could put the counts back to an outdated point.
    EXPECT_TRUE(run_->ReadDocument("action_states")["step_start"].is_null());
    int stop_lines = 0;
    for (const Json& message : world_->sent) {
      stop_lines += message["description"] == Json(c.stop_after) ? 1 : 0;
    }
    // Sent lines can't be recalled: when both passes send the line it appears twice, though it is
    // counted once.
    EXPECT_EQ(stop_lines, c.stop_line_sent);
  }
}

// The counts are put back from the start the cut-short pass stored, which stays until the pass's result
// is stored: a crash before, between or after the writes that put them back puts them back again.
TEST_F(BatchInstanceTest, CrashAnywhereInTheAttemptAfterAnAgentStopStillCountsTheStepOnce) {
  // Moves the crash one event further each round and ends with the first k for which the attempt
  // runs through, so the loop needs no fixed number of events.
  for (int k = 1;; ++k) {
    SCOPED_TRACE("crash at event " + std::to_string(k));
    std::filesystem::remove_all(dir_.path() / "instance");
    world_ = std::make_shared<qxtest::RunWorld>();
    Script({{"a"}, {"b", Outcome::kErrorLine}, {"c", Outcome::kSuccess, false, "b"}});
    RunStop stop = RunStop::kNone;
    world_->on_send = [&stop](const Json& message) {
      if (message["description"] == Json("bad b")) {
        stop = RunStop::kAgentShutdown;
      }
    };
    ASSERT_EQ(run_->Attempt([&stop] { return stop; }), Json());
    world_->on_send = nullptr;
    world_->script[1].outcome = Outcome::kWarning;
    // Armed only after the stopped attempt, so the crash falls in the attempt that restores the
    // counts and repeats the step.
    world_->Arm(k);
    bool crashed = false;
    try {
      run_->Attempt();
    } catch (const qxtest::InjectedCrash&) {
      crashed = true;
    }
    if (!crashed) {
      break;
    }
    EXPECT_EQ(run_->Attempt(), kCompleted);
    // Step c runs (twice when the crash cut it short).
    EXPECT_GE(world_->performs["c"], 1);
    EXPECT_EQ(Final()["status"].int_value(), 2);
    EXPECT_EQ(Final()["description"].string_value(), "The action completed with 1 warnings(s).");
    EXPECT_TRUE(run_->ReadDocument("failed_actions").object_items().empty());
    EXPECT_EQ(Counters()["errors_count"].string_value(), "0");
  }
}

// The second attempt still answers with the completed status, but from storage: the number of
// messages, checks and performed steps stays as it was.
TEST_F(BatchInstanceTest, RestartAfterTheFinalStatusPerformsAndSendsNothing) {
  Script({{"a"}, {"b", Outcome::kWarning}});
  EXPECT_EQ(run_->Attempt(), kCompleted);
  const int checks = world_->checks;
  // One check for each of the two actions.
  EXPECT_EQ(checks, 2);
  const std::size_t sent = world_->sent.size();
  EXPECT_EQ(run_->Attempt(), kCompleted);
  EXPECT_EQ(world_->sent.size(), sent);
  EXPECT_EQ(world_->checks, checks);
  EXPECT_EQ(world_->performs, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

// The stored list has one entry for two actions, so it is not used and both checks run. Writing
// the new list replaces only its own key, which is why "other" survives.
TEST_F(BatchInstanceTest, SkipChecksRunAgainOnlyWhenTheStoredListDoesNotFit) {
  Script({{"a"}, {"b"}});
  MakeInstanceStorageMaker(run_->Record(), dir_.path())
      ->Make("skip_statuses")
      ->Write(Json::object{{"skip_statuses", Json::array{Json()}}, {"other", "kept"}});
  EXPECT_EQ(run_->Attempt(), kCompleted);
  EXPECT_EQ(world_->checks, 2);
  const Json stored = run_->ReadDocument("skip_statuses");
  EXPECT_EQ(stored["other"], Json("kept"));
  EXPECT_EQ(stored["skip_statuses"].array_items().size(), 2u);
}

// The policy mark is present only for the type "policy"; for other types the key is absent rather
// than "no".
TEST_F(BatchInstanceTest, InputCarriesPolicyMarkDeadlineSkipStatusAndStoredState) {
  for (const std::string type : {"policy", "task"}) {
    SCOPED_TRACE(type);
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    // The step is performed twice so that the second pass has a stored state to receive.
    Script({{"a", Outcome::kPerformAgainOnce}}, type);
    EXPECT_EQ(run_->Attempt(), kCompleted);
    const Json& input = world_->inputs["a"];
    EXPECT_EQ(input["is_policy"], type == "policy" ? Json("yes") : Json());
    EXPECT_EQ(input["instance_completion_deadline"], Json("2026/03/02 10:00:00"));
    EXPECT_EQ(input["skip_status"], Json(Json::object{{"status", "perform"}}));
    // This is the input of the second pass: it carries back what the first one stored, including
    // the step's own "pass" value.
    EXPECT_EQ(input["action_state"], Json(Json::object{{"status", "perform_again"}, {"pass", 1}}));
  }
}

// Wherever a crash falls around a failed step, the failure survives it: the step ends failed, its
// dependant is never performed and the run ends in "Error".
TEST_F(BatchInstanceTest, CrashAnywhereAroundAFailedStepKeepsTheFailure) {
  for (int k = 1;; ++k) {
    SCOPED_TRACE("crash at event " + std::to_string(k));
    world_ = std::make_shared<qxtest::RunWorld>();
    std::filesystem::remove_all(dir_.path() / "instance");
    Script({{"a", Outcome::kFail}, {"b", Outcome::kSuccess, false, "a"}});
    world_->Arm(k);
    bool crashed = false;
    try {
      run_->Attempt();
    } catch (const qxtest::InjectedCrash&) {
      crashed = true;
    }
    if (!crashed) {
      break;
    }
    EXPECT_EQ(run_->Attempt(), kCompleted);
    // The count spans the crashed attempt and the one after it, so b must not have slipped through
    // in either.
    EXPECT_EQ(world_->performs["b"], 0);
    EXPECT_EQ(Final()["status"], Json(3));
    EXPECT_EQ(run_->ReadDocument("failed_actions")["0"], Json("yes"));
  }
}

}  // namespace
}  // namespace qxagent
