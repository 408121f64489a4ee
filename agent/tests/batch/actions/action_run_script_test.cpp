/*
 * Runs run_script actions, mostly with real bash, and checks the lines they report and the marker
 * files their scripts leave. An action first turns the declared parameters into bash text, then
 * runs the condition script if there is one, and then the main script with the declarations in
 * front, unless the condition was met or a stop was asked. Tests that need a short limit, a small
 * cap or no process at all pass the limit, the poll and a runner of their own. The declaration
 * texts are also tested directly through BuildScriptParameterDeclarations.
 */
#include "batch/actions/action_run_script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "batch/actions/action_run_script_internal.h"
#include "fakes/batch/recording_batch_output.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"
#include "processes/script_runner.h"
#include "support/log_capture.h"
#include "support/process_watch.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::Line;
using qxtest::OutputLine;
using Lines = std::vector<OutputLine>;

// Reported when the step has written no other line. A script that prints something, or a condition
// script that already reported a line, leaves it out.
const char kScriptCompleted[] = "Script completed successfully.";
const char kScriptTerminated[] = "Script execution was terminated.";
const char kScriptTimedOut[] = "Script execution timeout.";

Json RunScriptItem(Json::object params) {
  return Json(Json::object{
      {"id", "3"}, {"name", "Run it"}, {"template_id", "run_script"}, {"params", Json(std::move(params))}});
}

// All three fields are texts. A row that needs a value of another kind has to build its object by
// hand.
Json Parameter(const std::string& name, const std::string& type, const std::string& value) {
  return Json(Json::object{{"name", name}, {"type", type}, {"value", value}});
}

// Adapts RunScript to the six arguments of a runner. RunScript also takes an output cap, and a
// default argument is not part of a function's type, so it could not be passed as a runner
// directly.
process_tools::LaunchResult RealRunScript(const std::string& engine, const std::string& script,
                                          const process_tools::EnvironmentMap& environment,
                                          std::chrono::milliseconds limit,
                                          process_tools::StopPendingFunc stop,
                                          std::chrono::milliseconds poll) {
  return process_tools::RunScript(engine, script, environment, limit, std::move(stop), poll);
}

// Scripts leave their traces in dir_. Tests that loop over cases use an output of their own for
// each round, so that lines of one round do not count in the next.
class ActionRunScriptTest : public qxtest::NoChildLeftTest {
 protected:
  // Quoted for the shell, because the path is pasted into script text.
  std::string Quoted(const std::string& name) const {
    return qxtest::ShellQuote((dir_.path() / name).string());
  }
  // A command that leaves the file `name` behind, to show that a script ran.
  std::string Touch(const std::string& name) const { return "touch " + Quoted(name) + "\n"; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.path() / name); }

  // Uses the short form of MakeActionRunScript, with its own limit, poll and runner. Without an
  // argument the stop predicate is an empty function.
  Json Perform(const Json& item, std::function<bool()> stop = nullptr) {
    return MakeActionRunScript(item, output_, std::move(stop))->Perform(Json());
  }

  qxtest::TempDir dir_;
  const std::shared_ptr<qxtest::RecordingBatchOutput> output_ =
      std::make_shared<qxtest::RecordingBatchOutput>();
};

// Lines come in the order standard output, standard error, exit code. Text on standard error
// counts as an error even with exit code 0, so "echo oops >&2" gives no success line.
TEST_F(ActionRunScriptTest, OutcomesOfTheMainScriptBecomeLines) {
  struct Case {
    const char* name;
    std::string script;
    Lines lines;
  };
  const Case cases[] = {
      {"silent success", "true", {Line("Success", kScriptCompleted)}},
      {"standard output", "echo done", {Line("Success", "done\n")}},
      {"exit code", "exit 2", {Line("Error", "Script completed with error: 2")}},
      {"standard error only", "echo oops >&2", {Line("Error", "oops\n")}},
      {"every kind at once",
       "echo out; echo err >&2; exit 7",
       {Line("Success", "out\n"), Line("Error", "err\n"), Line("Error", "Script completed with error: 7")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    // The index of the row, which works because c refers to the array element itself and is not a
    // copy.
    const std::string marker = std::string("ran-") + std::to_string(&c - cases);
    // The marker comes first: a row's script may end with "exit", and nothing after that would
    // run.
    const Json item =
        RunScriptItem({{"run_script_language", "Bash"}, {"run_script_text", Touch(marker) + c.script}});
    EXPECT_EQ(MakeActionRunScript(item, output, [] { return false; })->Perform(Json()), Json());
    EXPECT_EQ(output->Lines(), c.lines);
    EXPECT_TRUE(Exists(marker));
  }
}

// The condition counts as met when the script exits with 0 and writes nothing to standard error;
// the main script is then skipped. Either a non-zero exit code or text on standard error lets it
// run.
TEST_F(ActionRunScriptTest, ConditionScriptDecidesWhetherTheMainScriptRuns) {
  struct Case {
    const char* name;
    std::string condition;
    Lines lines;
    bool main_runs;
  };
  const Case cases[] = {
      {"compliant", "echo ok", {Line("Success", "ok\n"), Line("Success", "Compliant.")}, false},
      {"silent and compliant", "true", {Line("Success", "Compliant.")}, false},
      // A line was reported already, so the silent main script adds no success line.
      {"exit code",
       "exit 1",
       {Line("Warning", "Automation condition return code: 1. Proceeding to run the automation script.")},
       true},
      {"standard error with exit code 0", "echo unsure >&2", {Line("Error", "unsure\n")}, true},
      {"output and exit code",
       "echo partly; exit 3",
       {Line("Success", "partly\n"),
        Line("Warning", "Automation condition return code: 3. Proceeding to run the automation script.")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    const std::string index = std::to_string(&c - cases);
    // The main script prints nothing, so every expected line in the rows comes from the condition
    // script or its verdict.
    const Json item = RunScriptItem({{"run_script_language", "Bash"},
                                     {"condition_script_text", Touch("condition-" + index) + c.condition},
                                     {"run_script_text", Touch("main-" + index)}});
    EXPECT_EQ(MakeActionRunScript(item, output, [] { return false; })->Perform(Json()), Json());
    EXPECT_EQ(output->Lines(), c.lines);
    EXPECT_TRUE(Exists("condition-" + index));
    EXPECT_EQ(Exists("main-" + index), c.main_runs);
  }
}

// Real bash reads what the declarations hold: a parameter of an ordinary name, in any spelling of the
// language, and an int as the decimal number it reads as, leading zeros and signs included.
TEST_F(ActionRunScriptTest, DeclaredParametersReachTheScriptInEverySpellingOfBash) {
  for (const char* language : {"Bash", "bash", "BASH"}) {
    SCOPED_TRACE(language);
    // One file for each spelling, so that a value left by an earlier round cannot pass for this
    // one.
    const std::filesystem::path value_file = dir_.path() / (std::string("value-") + language);
    // Lower-case "path" is an ordinary name, unlike PATH. E is the largest signed 64-bit number,
    // and F shows that an empty int reads as 0.
    const Json item = RunScriptItem(
        {{"run_script_language", language},
         {"run_script_params",
          Json::array{Parameter("TARGET", "text", "/srv"), Parameter("path", "text", "p"),
                      Parameter("MY_PATH", "text", "m"), Parameter("HOSTNAME", "text", "h"),
                      Parameter("A", "int", "08"), Parameter("B", "int", "-5"), Parameter("C", "int", "+7"),
                      Parameter("D", "INT", "-0009"), Parameter("E", "int", "9223372036854775807"),
                      Parameter("F", "int", "")}},
         {"run_script_text", "echo \"[${TARGET}/] $path $MY_PATH $HOSTNAME $A $B $C $D $E $F\" > " +
                                 qxtest::ShellQuote(value_file.string())}});
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    MakeActionRunScript(item, output, [] { return false; })->Perform(Json());

    // A was given as "08" and D as "-0009", and bash reads 8 and -9; the plus sign of C is gone.
    EXPECT_EQ(qxtest::ReadFile(value_file), "[/srv/] p m h 8 -5 7 -9 9223372036854775807 0\n");
    EXPECT_EQ(output->Lines(), Lines{Line("Success", kScriptCompleted)});
  }
}

// Each of these would have run the root script changed or without its parameters; real bash shows that
// neither the condition script nor the main script starts.
TEST_F(ActionRunScriptTest, RefusedParametersFailTheStepBeforeAnyScriptRuns) {
  struct Case {
    std::string language;
    Json parameter;
    std::string line;
  };
  // Builds a row whose value is harmless, so that the name alone can be the reason for the
  // refusal.
  const auto name = [](const std::string& n) {
    return Case{"Bash", Parameter(n, "text", "/tmp/x"), "Script parameter name '" + n + "' is invalid."};
  };
  const auto number = [](const std::string& value) {
    return Case{"bash", Parameter("N", "int", value),
                "Script parameter N has invalid value '" + value + "'."};
  };
  const std::vector<Case> cases = {
      name("PATH"),
      name("IFS"),
      name("HOME"),
      name("BASH_ENV"),
      name("ENV"),
      name("PS4"),
      name("LD_PRELOAD"),
      name("SHELLOPTS"),
      number("+-"),
      number("12-3+"),
      number("9223372036854775808"),
      {"sh", Parameter("TARGET", "text", "/srv"), "Script type 'sh' is unsupported."},
      {"", Parameter("TARGET", "text", "/srv"), "Script type '' is unsupported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + c.parameter.dump());
    const std::string index = std::to_string(&c - cases.data());
    // The condition script would exit with 1 and so let the main script run. A refusal that came
    // only between the two scripts would therefore leave the condition's marker behind.
    const Json item = RunScriptItem({{"run_script_language", c.language},
                                     {"run_script_params", Json::array{c.parameter}},
                                     {"condition_script_text", Touch("condition-" + index) + "exit 1"},
                                     {"run_script_text", Touch("main-" + index)}});
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    // The refusal does not leave Perform as an exception; it becomes the single Error line checked
    // below.
    EXPECT_EQ(MakeActionRunScript(item, output, [] { return false; })->Perform(Json()), Json());

    EXPECT_EQ(output->Lines(), Lines{Line("Error", c.line)});
    EXPECT_FALSE(Exists("condition-" + index));
    EXPECT_FALSE(Exists("main-" + index));
  }
}

TEST_F(ActionRunScriptTest, StopEndsTheMainScriptWithoutItsOutput) {
  // The script writes to the fifo before it sleeps, so the wait below proves that it is running. A
  // stop set earlier would take the other path, where no script starts and only one line is
  // reported.
  qxtest::Fifo started(dir_.path() / "started");
  std::atomic<bool> stop{false};
  const Json item = RunScriptItem({{"run_script_language", "Bash"},
                                   {"run_script_text", "echo printed\necho started > " + Quoted("started") +
                                                           "\nsleep 30\n" + Touch("after")}});
  // Perform blocks until the script ends, so it runs on another thread. The lambdas hold
  // references to locals; the future is declared after them, and its destructor waits for the
  // thread, so they outlive it.
  auto performed = std::async(std::launch::async, [&] { return Perform(item, [&] { return stop.load(); }); });

  ASSERT_TRUE(started.Wait().has_value());
  stop = true;
  ASSERT_EQ(performed.wait_for(60s), std::future_status::ready);

  EXPECT_EQ(performed.get(), Json());
  const Lines lines = output_->Lines();
  // The exit code and the termination, in that order. The text "printed" was written before the
  // stop and is not reported.
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "Script completed with error: ";
  EXPECT_EQ(lines[0].level, "Error");
  // rfind with position 0 tests that the line starts with the prefix. It is asserted because the
  // number is cut out right behind the prefix.
  ASSERT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
  // The exact code depends on how the shell was ended, so the test asks only that it is not zero.
  EXPECT_NE(std::stoi(lines[0].text.substr(prefix.size())), 0);
  EXPECT_EQ(lines[1], Line("Error", kScriptTerminated));
  // If the stop were ignored, the sleep would end after 30 seconds, within the wait above, and the
  // script would leave this file.
  EXPECT_FALSE(Exists("after"));
}

// A script that exited on its own keeps its outcome when the stop comes while it ends (it restarted the
// agent, say): no "terminated" line, and the stop predicate never answers "stop" to the run, so that the
// batch run does not take the step for one cut short. The poll is long, so that only the script's exit
// wakes the runner; the control is a script the stop ends while it still runs.
TEST_F(ActionRunScriptTest, ScriptThatExitedOnItsOwnIsNotJudgedTerminatedByALaterStop) {
  for (const bool exits : {true, false}) {
    SCOPED_TRACE(exits ? "exits on its own" : "stopped while it runs");
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    std::atomic<int> stop_answers{0};
    // The script itself raises the stop by creating the file. Only answers of "stop" are counted,
    // so the number stays 0 if the action asks before the file exists or not at all.
    const auto stop = [&] {
      const bool stopping = Exists("stop");
      stop_answers += stopping ? 1 : 0;
      return stopping;
    };
    // The first round leaves the file behind; without its removal the second round would be
    // stopped before its script starts.
    std::filesystem::remove(dir_.path() / "stop");
    const Json item = RunScriptItem(
        {{"run_script_language", "Bash"},
         {"run_script_text", "echo out\n" + Touch("stop") + (exits ? std::string() : "exec sleep 30\n")}});
    // The limit of 60 seconds is above the 30 seconds of sleep, so neither round can end by a
    // timeout.
    MakeActionRunScript(item, output, stop, 60s, exits ? 30s : 10ms, RealRunScript)->Perform(Json());
    if (exits) {
      EXPECT_EQ(output->Lines(), Lines{Line("Success", "out\n")});
      EXPECT_EQ(stop_answers.load(), 0);
    } else {
      ASSERT_EQ(output->Lines().size(), 2u);
      // The first line holds the exit code of the stopped script, which is not fixed, so only the
      // second is compared.
      EXPECT_EQ(output->Lines()[1], Line("Error", kScriptTerminated));
      EXPECT_GT(stop_answers.load(), 0);
    }
  }
}

// A stopped condition script must not let the server's main script start: bash's exit code after a stop
// would otherwise read as "not compliant, proceed".
TEST_F(ActionRunScriptTest, StoppedConditionScriptEndsTheActionBeforeTheMainScript) {
  // As in the test of the main script, the fifo makes sure that the stop meets a running script.
  qxtest::Fifo started(dir_.path() / "started");
  std::atomic<bool> stop{false};
  const Json item =
      RunScriptItem({{"run_script_language", "Bash"},
                     {"condition_script_text", "echo started > " + Quoted("started") + "\nsleep 30\n"},
                     {"run_script_text", Touch("main")}});
  auto performed = std::async(std::launch::async, [&] { return Perform(item, [&] { return stop.load(); }); });

  ASSERT_TRUE(started.Wait().has_value());
  stop = true;
  ASSERT_EQ(performed.wait_for(60s), std::future_status::ready);

  EXPECT_EQ(performed.get(), Json());
  // Unlike a stopped main script, a stopped condition script reports no exit code, only the
  // termination.
  EXPECT_EQ(output_->Lines(), Lines{Line("Error", kScriptTerminated)});
  EXPECT_FALSE(Exists("main"));
}

// The predicate says "stop" from its first call. One line is reported in both rounds, also when
// two scripts were due, and no exit code line since nothing ran.
TEST_F(ActionRunScriptTest, NoScriptStartsOnceTheStopIsAsked) {
  for (const bool with_condition : {false, true}) {
    SCOPED_TRACE(with_condition ? "with condition script" : "main script only");
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    Json::object params{{"run_script_language", "Bash"}, {"run_script_text", Touch("main")}};
    if (with_condition) {
      params.emplace("condition_script_text", Touch("condition"));
    }
    EXPECT_EQ(MakeActionRunScript(RunScriptItem(params), output, [] { return true; })->Perform(Json()),
              Json());
    EXPECT_EQ(output->Lines(), Lines{Line("Error", kScriptTerminated)});
    EXPECT_FALSE(Exists("main"));
    EXPECT_FALSE(Exists("condition"));
  }
}

// A timeout of the condition script alone lets the main script run, so the stop has to be looked
// at once more between the two.
TEST_F(ActionRunScriptTest, StopDuringATimedOutConditionScriptKeepsTheMainScriptFromStarting) {
  bool stop = false;
  std::vector<std::string> scripts;
  const auto runner = [&](const std::string&, const std::string& script, const process_tools::EnvironmentMap&,
                          std::chrono::milliseconds, process_tools::StopPendingFunc,
                          std::chrono::milliseconds) {
    scripts.push_back(script);
    // The stop comes while the condition script runs out of time.
    stop = true;
    process_tools::LaunchResult result;
    result.timed_out = true;
    // The exit code must not show: a result marked as timed out gives the timeout line and no
    // warning about a return code.
    result.exit_code = 130;
    return result;
  };
  const Json item = RunScriptItem(
      {{"run_script_language", "Bash"}, {"condition_script_text", "check"}, {"run_script_text", "main"}});
  MakeActionRunScript(
      item, output_, [&] { return stop; }, 1000ms, 10ms, runner)
      ->Perform(Json());
  EXPECT_EQ(scripts, std::vector<std::string>{"check"});
  // Both reasons are reported, in the order in which they came up.
  EXPECT_EQ(output_->Lines(), (Lines{Line("Error", kScriptTimedOut), Line("Error", kScriptTerminated)}));
}

TEST_F(ActionRunScriptTest, TimedOutScriptsGiveOneLine) {
  // The "x" is printed before the limit of 300 ms is reached, but the output of a timed-out script
  // is not reported.
  const Json main_times_out =
      RunScriptItem({{"run_script_language", "Bash"}, {"run_script_text", "echo x; sleep 30"}});
  MakeActionRunScript(
      main_times_out, output_, [] { return false; }, 300ms, 10ms, RealRunScript)
      ->Perform(Json());
  EXPECT_EQ(output_->Lines(), Lines{Line("Error", kScriptTimedOut)});

  // A condition script that runs out of time does not hold the main script back.
  const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
  const Json condition_times_out = RunScriptItem({{"run_script_language", "Bash"},
                                                  {"condition_script_text", "sleep 30"},
                                                  {"run_script_text", Touch("main")}});
  MakeActionRunScript(
      condition_times_out, output, [] { return false; }, 300ms, 10ms, RealRunScript)
      ->Perform(Json());
  // The main script succeeded without a word, and the timeout line already there keeps the success
  // line out.
  EXPECT_EQ(output->Lines(), Lines{Line("Error", kScriptTimedOut)});
  EXPECT_TRUE(Exists("main"));
}

// A step whose script writes past the cap keeps the first part of its output and says that it was cut,
// for the condition script as for the main one. Real bash with a small cap; the control stays under it.
TEST_F(ActionRunScriptTest, OutputPastTheCapIsReportedCutInTheLines) {
  constexpr std::size_t kCap = 1000;
  const auto capped = [](const std::string& engine, const std::string& script,
                         const process_tools::EnvironmentMap& environment, std::chrono::milliseconds limit,
                         process_tools::StopPendingFunc stop, std::chrono::milliseconds poll) {
    return process_tools::RunScript(engine, script, environment, limit, std::move(stop), poll, kCap);
  };
  // This text is fixed: it names 64 MiB also when the runner is given another cap, as here with
  // 1000 bytes.
  const std::string cut =
      "The script's output was cut: only the first 64 MiB of each stream is shown, the rest was read and dropped.";
  struct Case {
    const char* name;
    Json::object params;
    Lines lines;
  };
  // 999 bytes is one below the cap, so that row has no warning. In the others 5,000,000 bytes are
  // written and the first 1000 kept; the warning comes after the output and before the exit code.
  // The exit code 3 shows that the script still ran to its end.
  const Case cases[] = {
      {"under the cap",
       {{"run_script_text", "head -c 999 /dev/zero | tr '\\0' a"}},
       {Line("Success", std::string(999, 'a'))}},
      {"main script past the cap, exit code kept",
       {{"run_script_text", "head -c 5000000 /dev/zero | tr '\\0' a; exit 3"}},
       {Line("Success", std::string(kCap, 'a')), Line("Warning", cut),
        Line("Error", "Script completed with error: 3")}},
      {"condition script past the cap on standard error",
       {{"condition_script_text", "head -c 5000000 /dev/zero | tr '\\0' e >&2"}, {"run_script_text", "true"}},
       {Line("Error", std::string(kCap, 'e')), Line("Warning", cut)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::object params = c.params;
    // Added here for every row, since the rows list only their scripts.
    params["run_script_language"] = "Bash";
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    MakeActionRunScript(
        RunScriptItem(params), output, [] { return false; }, 60s, 10ms, capped)
        ->Perform(Json());
    EXPECT_EQ(output->Lines(), c.lines);
  }
}

// A runner that starts no process records its arguments, which shows exactly what the action
// passes for each of the two scripts.
TEST_F(ActionRunScriptTest, ScriptsReachTheRunnerAsGiven) {
  struct Call {
    std::string engine;
    std::string script;
    process_tools::EnvironmentMap environment;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds poll;
    // True when the runner got a usable stop function and that function said "go on".
    bool stop_answers;
  };
  std::vector<Call> calls;
  bool stop_asked_by_runner = false;
  const auto runner = [&](const std::string& engine, const std::string& script,
                          const process_tools::EnvironmentMap& environment, std::chrono::milliseconds limit,
                          process_tools::StopPendingFunc stop, std::chrono::milliseconds poll) {
    calls.push_back({engine, script, environment, limit, poll, stop && !stop()});
    process_tools::LaunchResult result;
    // The call has been recorded by now, so a size of 1 means the condition script. Its exit code
    // 1 is what lets the main script follow.
    result.exit_code = calls.size() == 1 ? 1 : 0;
    return result;
  };
  const Json item = RunScriptItem({{"run_script_language", "Bash"},
                                   {"run_script_params", Json::array{Parameter("N", "int", "5")}},
                                   {"condition_script_text", "check"},
                                   {"run_script_text", "main"}});
  qxtest::LogCapture log;
  // Two different and unusual times, so that a swapped limit and poll or a default value would be
  // noticed.
  MakeActionRunScript(
      item, output_, [&] { return stop_asked_by_runner; }, 1234ms, 56ms, runner)
      ->Perform(Json());

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].engine, "Bash");
  EXPECT_EQ(calls[0].script, "check");
  // The declarations stand in front of the main script, each on a line of its own; the condition
  // script above gets its text unchanged.
  EXPECT_EQ(calls[1].script, "declare -i N=5\nmain");
  for (const Call& call : calls) {
    // Parameters travel in the script text, not through the environment.
    EXPECT_TRUE(call.environment.empty());
    // Both scripts get the full limit: the time used by the condition script is not taken off the
    // main script's.
    EXPECT_EQ(call.limit, 1234ms);
    EXPECT_EQ(call.poll, 56ms);
    EXPECT_TRUE(call.stop_answers);
  }
  EXPECT_TRUE(log->Contains("Run condition script:\n\tcheck"));
  // The log shows the server's script, not the declarations with their values.
  EXPECT_TRUE(log->Contains("Run script:\n\tmain"));
  EXPECT_FALSE(log->Contains("declare"));
}

// No parameters are declared, so the building of declarations has no reason to refuse the
// language. The error comes from the runner and leaves Perform as an exception, without a line; a
// refused parameter is reported as a line instead.
TEST_F(ActionRunScriptTest, EngineTheRunnerRefusesLeavesPerform) {
  const Json item = RunScriptItem({{"run_script_language", "zsh"}, {"run_script_text", Touch("main")}});
  EXPECT_QX_ERROR(Perform(item), qxerrors::kUnsupportedScriptType);
  EXPECT_TRUE(output_->Lines().empty());
}

TEST(ScriptParameterDeclarationsTest, ExactTexts) {
  struct Case {
    const char* name;
    Json params;
    std::string expected;
  };
  // Wraps a parameter list with the language, the two fields that the building of declarations
  // reads.
  const auto bash = [](Json::array parameters) {
    return Json(Json::object{{"run_script_language", "Bash"}, {"run_script_params", std::move(parameters)}});
  };
  // An int loses its plus sign and leading zeros, so "+0080" becomes 80 and "-000" becomes 0. A
  // text is put in double quotes with a backslash before $, ", ` and \, and other bytes stay as
  // they are. A value that is not a string becomes an empty text. Every declaration ends with a
  // line feed, so the next one, or the script, starts on its own line.
  const Case cases[] = {
      {"int in capitals", bash({Parameter("N", "INT", "12")}), "declare -i N=12\n"},
      {"int mixed case", bash({Parameter("N", "Int", "-4")}), "declare -i N=-4\n"},
      // Bash would read a leading zero as octal.
      {"int with leading zeros", bash({Parameter("N", "int", "+0080")}), "declare -i N=80\n"},
      {"negative zero", bash({Parameter("N", "int", "-000")}), "declare -i N=0\n"},
      {"smallest int", bash({Parameter("N", "int", "-9223372036854775808")}),
       "declare -i N=-9223372036854775808\n"},
      {"empty int", bash({Parameter("N", "int", "")}), "declare -i N=\n"},
      {"text with the four escaped characters", bash({Parameter("T", "text", "a$b\"c`d\\e")}),
       "T=\"a\\$b\\\"c\\`d\\\\e\"\n"},
      {"quote, line feed and other bytes unchanged", bash({Parameter("T", "", "it's\na\tb\xff")}),
       "T=\"it's\na\tb\xff\"\n"},
      {"any other type is text", bash({Parameter("_x1", "number", "010")}), "_x1=\"010\"\n"},
      {"value that is not a string",
       bash({Json(Json::object{{"name", "V"}, {"type", "text"}, {"value", 5}})}), "V=\"\"\n"},
      {"in order", bash({Parameter("A", "int", "1"), Parameter("B", "text", "2")}),
       "declare -i A=1\nB=\"2\"\n"},
      {"language bash",
       Json(Json::object{{"run_script_language", "bash"},
                         {"run_script_params", Json::array{Parameter("A", "int", "1")}}}),
       "declare -i A=1\n"},
      {"no parameter list", Json(Json::object{{"run_script_language", "Bash"}}), ""},
      // Nothing to declare, so another language is no reason to refuse.
      {"empty parameter list in another language",
       Json(Json::object{{"run_script_language", "zsh"}, {"run_script_params", Json::array{}}}), ""},
      {"parameters not an array",
       Json(Json::object{{"run_script_language", "Bash"}, {"run_script_params", Parameter("A", "int", "1")}}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildScriptParameterDeclarations(c.params), c.expected);
  }
}

// A parsed list of plain parameters is held packed, and read in place: each declared in order, a bad one
// raising its error, and no parameter kept made beside the list for as long as the step holds it.
TEST(ScriptParameterDeclarationsTest, ParsedListIsReadInPlace) {
  // Parsed from text because the test is about the form a parsed list is held in.
  const Json params = Json::parse(R"({"run_script_language": "Bash", "run_script_params": [
      {"name": "A", "type": "int", "value": "1"}, {"name": "B", "type": "text", "value": "b"},
      {"name": "C", "type": "int", "value": "3"}, {"name": "D", "type": "text", "value": "$d"}]})");
  // Guards the rest of the test: with a list that is not packed, the later checks would show
  // nothing about reading in place.
  ASSERT_TRUE(HoldsItemsPacked(params["run_script_params"]));
  EXPECT_EQ(BuildScriptParameterDeclarations(params),
            "declare -i A=1\nB=\"b\"\ndeclare -i C=3\nD=\"\\$d\"\n");
  // The bad name is the fourth, so three good parameters are read before the error is raised.
  const Json bad = Json::parse(R"({"run_script_language": "Bash", "run_script_params": [
      {"name": "A", "type": "int", "value": "1"}, {"name": "B", "type": "text", "value": "b"},
      {"name": "C", "type": "int", "value": "3"}, {"name": "D;", "type": "text", "value": "d"}]})");
  ASSERT_TRUE(HoldsItemsPacked(bad["run_script_params"]));
  EXPECT_QX_ERROR(BuildScriptParameterDeclarations(bad), qxerrors::kInvalidScriptParameterName);
  // Asked after both builds, so it covers the one that ended with an exception as well.
  EXPECT_FALSE(KeepsPackedItemsMade(params["run_script_params"]));
  EXPECT_FALSE(KeepsPackedItemsMade(bad["run_script_params"]));
}

// Each pair of parameters is tested twice: built directly it raises an error with the expected
// code, and performed as an action it gives that error's text as one line.
TEST_F(ActionRunScriptTest, BadParametersGiveTheirErrorLineAndNoScriptRuns) {
  struct Case {
    std::string name;
    std::string type;
    std::string value;
    int code;
    std::string text;
  };
  std::vector<Case> cases;
  // Malformed names, and names that bash or the loader gives meaning to (lower case is another name).
  for (const std::string name : {"1abc",
                                 "my-var",
                                 "",
                                 "\xc3\xa9",
                                 "a b",
                                 "a;b",
                                 "A=1",
                                 "PATH",
                                 "IFS",
                                 "HOME",
                                 "BASH_ENV",
                                 "ENV",
                                 "SHELLOPTS",
                                 "BASHOPTS",
                                 "PS4",
                                 "CDPATH",
                                 "GLOBIGNORE",
                                 "BASH_XTRACEFD",
                                 "PROMPT_COMMAND",
                                 "BASH_",
                                 "BASH_ANYTHING",
                                 "LD_PRELOAD",
                                 "LD_LIBRARY_PATH",
                                 "LD_",
                                 "LC_ALL",
                                 "GLIBC_TUNABLES",
                                 "TMPDIR",
                                 "UID",
                                 "RANDOM",
                                 "_"}) {
    cases.push_back({name, "text", "v", qxerrors::kInvalidScriptParameterName,
                     "Script parameter name '" + name + "' is invalid."});
  }
  // The last two are one above the largest and one below the smallest signed 64-bit number. "0x10"
  // and "10#8" are numbers to bash, but only plain decimal digits with at most one leading sign
  // are taken.
  for (const std::string value : {"1.5", "0x10", " 1", "1 ", "$(id)", "+-", "12-3+", "--1", "+", "-", "1+",
                                  "10#8", "9223372036854775808", "-9223372036854775809"}) {
    cases.push_back({"N", "int", value, qxerrors::kInvalidScriptParameterValue,
                     "Script parameter N has invalid value '" + value + "'."});
  }
  // Counts over all rows and is compared once at the end; one run for any row would make it fail.
  int runs = 0;
  const auto runner = [&runs](const std::string&, const std::string&, const process_tools::EnvironmentMap&,
                              std::chrono::milliseconds, process_tools::StopPendingFunc,
                              std::chrono::milliseconds) {
    ++runs;
    return process_tools::LaunchResult{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "', value '" + c.value + "'");
    // The first bad parameter ends the building, also after a good one.
    const Json params(Json::object{
        {"run_script_language", "Bash"},
        {"run_script_params", Json::array{Parameter("ok", "int", "1"), Parameter(c.name, c.type, c.value)}},
        {"condition_script_text", "check"},
        {"run_script_text", "main"}});
    // Uses the same params object as the action below, so both ways of calling meet identical
    // input.
    EXPECT_QX_ERROR(BuildScriptParameterDeclarations(params), c.code);
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    EXPECT_EQ(MakeActionRunScript(
                  RunScriptItem(params.object_items()), output, [] { return false; }, 1000ms, 10ms, runner)
                  ->Perform(Json()),
              Json());
    EXPECT_EQ(output->Lines(), Lines{Line("Error", c.text)});
  }
  EXPECT_EQ(runs, 0);
}

// Text values reach the script byte for byte (bash drops NUL bytes from a script it reads), and nothing
// in them runs.
TEST_F(ActionRunScriptTest, HostileTextValuesStayData) {
  // The file that a command hidden in a value would create if bash ran it.
  const std::string pwned = (dir_.path() / "pwned").string();
  std::string large;
  // Grows to at least 1 MiB, 1,048,576 bytes, by repeating a piece with all four escaped
  // characters, a quote, a line feed and bytes that are not valid text.
  while (large.size() < (1u << 20)) {
    large += "$(touch " + pwned + ")`\"\\'\n\x01\xfe";
  }
  struct Case {
    const char* name;
    std::string value;
  };
  // The values with a NUL byte are built with a length or from parts, because a string made from a
  // plain literal would end at the NUL. In "quote breakout" the value starts with \" and must
  // become \\\": escaping the quote alone would give \\", which closes the string and lets the
  // rest run.
  const Case cases[] = {
      {"double quote", "\""},
      {"command substitution", "$(touch " + pwned + ")"},
      {"backticks", "`touch " + pwned + "`"},
      {"variable", "${HOME}"},
      {"arithmetic", "$((1+1))"},
      {"trailing backslash", "end\\"},
      {"quote breakout", "\\\"; touch " + pwned + " #"},
      {"single quote", "'"},
      {"line feed", "a\nb\n"},
      {"carriage return", "a\rb"},
      {"tab", "a\tb"},
      {"history", "!!"},
      {"invalid UTF-8", "\xff\xfe\xc3("},
      {"NUL inside", std::string("a\0b", 3)},
      {"NUL just before the closing quote", std::string("ab\0", 3)},
      {"NUL before a double quote", std::string("x") + '\0' + "\"; touch " + pwned + " #"},
      {"one MiB", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = std::to_string(&c - cases);
    const std::filesystem::path value_file = dir_.path() / ("value-" + index);
    // printf '%s' adds no line feed and does not interpret the value, and the quotes around $P
    // prevent splitting, so the file holds just what bash has in the variable. The marker shows
    // that the script went on behind the declaration.
    const Json item =
        RunScriptItem({{"run_script_language", "Bash"},
                       {"run_script_params", Json::array{Parameter("P", "text", c.value)}},
                       {"run_script_text", "printf '%s' \"$P\" > " + qxtest::ShellQuote(value_file.string()) +
                                               "\n" + Touch("marker-" + index)}});
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    MakeActionRunScript(item, output, [] { return false; })->Perform(Json());

    std::string expected = c.value;
    // For "a", NUL, "b" the file is expected to hold "ab"; the bytes around the NUL must stay in
    // place.
    std::erase(expected, '\0');
    EXPECT_EQ(qxtest::ReadFile(value_file), expected);
    EXPECT_TRUE(Exists("marker-" + index));
    EXPECT_FALSE(std::filesystem::exists(pwned));
    // The script's output goes to files, so this single line also means that bash wrote nothing to
    // standard error about the value.
    EXPECT_EQ(output->Lines(), Lines{Line("Success", kScriptCompleted)});
  }
}

}  // namespace
}  // namespace qxagent
