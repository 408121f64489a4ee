/*
 * Starts real child programs through LaunchProcess and checks the LaunchResult: exit code,
 * optional output texts, parsed JSON and the timed-out flag. Most tests use a helper program whose
 * arguments are a list of actions, such as writing text, signalling a fifo, sleeping or exiting
 * with a code. Where timing matters, the fifo tells the test that the child has already written,
 * so the stop or time limit cannot come too early. A failed start is also reported as a result,
 * with its reason in the error text.
 */
#include "processes/launch_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakeToLaunch = QX_FAKE_PROGRAM_PATH;
// An upper bound for a child that hangs, not an expected duration; runs that end by themselves
// return sooner.
constexpr auto kLongLaunchWait = std::chrono::milliseconds(60000);

LaunchResult RunFake(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout = kLongLaunchWait, StopPendingFunc stop = nullptr,
                     const EnvironmentMap& environment = {}) {
  return LaunchProcess(kFakeToLaunch, arguments, environment, timeout, std::move(stop), Encoding::Utf8, 10ms);
}

class LaunchProcessTest : public qxtest::NoChildLeftTest {};

TEST_F(LaunchProcessTest, OutputIsKeptAsTextAndParsedWhenItIsOneJsonDocument) {
  struct Case {
    const char* name;
    std::string out;
    bool is_json;
  };
  // The whole output must be one JSON document, with white space allowed around it. "1 2" starts
  // with a valid number but has a second one after it, so it stays text.
  const Case cases[] = {
      {"array and newline", "[1, \"two\", {\"a\": null}]\n", true},
      {"object in white space", "  {\"k\": 1}\n\n", true},
      {"plain word", "hello\n", false},
      {"two numbers", "1 2", false},
      {"two documents", "{} {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchResult result = RunFake({"out", c.out, "err", "warning", "exit", "0"});
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_TRUE(result.std_out.has_value());
    // The text is kept exactly, including outer white space, even when it was also parsed.
    EXPECT_EQ(*result.std_out, c.out);
    EXPECT_EQ(result.std_out_json.has_value(), c.is_json);
    EXPECT_EQ(result.GetStdErr(), "warning");
  }
  const LaunchResult array = RunFake({"out", "[1, 2]\n"});
  ASSERT_TRUE(array.std_out_json.has_value());
  EXPECT_EQ(array.std_out_json->array_items().size(), 2u);

  // An array of small values costs tens of times its text as a tree: past the bound it stays text.
  std::string at_bound = "[0";
  // Leaves room for ",0" and the closing bracket, so the finished text is as long as the bound or
  // one byte shorter. With a bound of 10 it ends at 9 bytes, with 11 at 11.
  while (at_bound.size() + 3 <= kStdOutJsonMaxBytes) {
    at_bound += ",0";
  }
  at_bound += "]";
  LaunchResult parsed;
  SetStdOut(parsed, at_bound);
  EXPECT_TRUE(parsed.std_out_json.has_value());
  LaunchResult past;
  // Two newlines are needed: if the text is one byte short of the bound, a single one would only
  // reach it. They are valid JSON white space, so size alone prevents the parse.
  SetStdOut(past, at_bound + "\n\n");
  EXPECT_FALSE(past.std_out_json.has_value());
  EXPECT_EQ(past.std_out->size(), at_bound.size() + 2);
}

TEST_F(LaunchProcessTest, SilentProgramLeavesEveryTextAbsent) {
  const LaunchResult result = RunFake({"exit", "7"});
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_FALSE(result.std_out.has_value());
  EXPECT_FALSE(result.std_out_json.has_value());
  EXPECT_FALSE(result.std_err.has_value());
  // The getters turn an absent text into an empty one; callers that must tell the two apart have
  // to look at the optional.
  EXPECT_EQ(result.GetStdOut(), "");
  EXPECT_EQ(result.GetStdErr(), "");
}

TEST_F(LaunchProcessTest, StoppedRunsKeepTheOutputWrittenBeforeTheStop) {
  qxtest::TempDir dir;
  {
    // The predicate's first question waits until the program has written; then the limit runs out.
    qxtest::Fifo fifo(dir.path() / "limit");
    bool reached = false;
    // The comma makes the predicate answer false, so it never asks for a stop and the 200 ms limit
    // has to end the run. Once reached is true, later calls skip the fifo.
    const LaunchResult timed_out =
        RunFake({"out", "before the limit", "notify", fifo.path().string(), "sleep"}, 200ms,
                [&] { return reached = reached || fifo.Wait().has_value(), false; });
    EXPECT_TRUE(reached);
    EXPECT_TRUE(timed_out.IsTimedOut());
    EXPECT_EQ(timed_out.GetStdOut(), "before the limit");
  }
  {
    qxtest::Fifo fifo(dir.path() / "stop");
    // Here the predicate answers true as soon as the child has signalled, so the stop ends the run
    // long before the limit.
    const LaunchResult stopped = RunFake({"out", "before the stop", "notify", fifo.path().string(), "sleep"},
                                         kLongLaunchWait, [&] { return fifo.Wait().has_value(); });
    EXPECT_FALSE(stopped.IsTimedOut());
    // 130 is 128 + 2, the shell convention for an end by SIGINT.
    EXPECT_EQ(stopped.GetExitCode(), 130);
    EXPECT_EQ(stopped.GetStdOut(), "before the stop");
  }
}

TEST_F(LaunchProcessTest, ProgramThatCannotStartGivesAResultNotAnError) {
  qxtest::LogCapture log;
  qxtest::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const LaunchResult result = LaunchProcess(missing, {}, {}, kLongLaunchWait, nullptr, Encoding::Utf8, 10ms);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.std_out.has_value());
  ASSERT_TRUE(result.std_err.has_value());
  const std::string expected =
      qxerrors::quorvex_error(qxerrors::kLaunchPreparationFailed,
                              qxerrors::quorvex_error(qxerrors::kFileDoesNotExist, missing.string()).what())
          .what();
  EXPECT_EQ(*result.std_err, expected);
  EXPECT_TRUE(log->Contains("Failed to launch process " + missing.string() + ". " + expected));
}

TEST_F(LaunchProcessTest, ProgramStartsInTheGivenWorkingFolderWhileTheAgentStaysWhereItIs) {
  qxtest::LogCapture log;
  qxtest::TempDir dir;
  // Holds spaces, quotes and shell syntax, so a path that was split or expanded on its way to the
  // child would not match.
  const fs::path folder = dir.path() / "a b;$(x) 'q' -d";
  fs::create_directories(folder);
  const fs::path agent_folder = fs::current_path();
  const LaunchResult result =
      LaunchProcess("/bin/pwd", {}, {}, kLongLaunchWait, nullptr, Encoding::Utf8, 10ms, folder);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.GetStdOut(), folder.string() + "\n");
  // The working folder belongs to the whole process, so changing it in the agent, even briefly,
  // would affect its other threads.
  EXPECT_EQ(fs::current_path(), agent_folder);
  EXPECT_EQ(LaunchProcess("/bin/pwd", {}, {}, kLongLaunchWait, nullptr, Encoding::Utf8, 10ms).GetStdOut(),
            agent_folder.string() + "\n");

  const LaunchResult missing = LaunchProcess("/bin/pwd", {}, {}, kLongLaunchWait, nullptr, Encoding::Utf8,
                                             10ms, dir.path() / "missing");
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.std_out.has_value());
  EXPECT_NE(missing.GetStdErr().find(std::strerror(ENOENT)), std::string::npos) << missing.GetStdErr();
  // The program itself exists, so the log has to name chdir as the step that failed; ENOENT alone
  // could also mean a missing program.
  EXPECT_TRUE(log->Contains("failed at chdir"));
}

TEST_F(LaunchProcessTest, ProgramGetsTheAgentsEnvironmentWithTheCallersEntriesAndTheLocale) {
  const LaunchResult result =
      RunFake({"env"}, kLongLaunchWait, nullptr, {{"QX_CALLER", "given"}, {"LC_NUMERIC", "C"}});
  // The added newline lets the first line match too, and searching for a newline before a name
  // rules out longer names that merely end in it.
  const std::string out = "\n" + result.GetStdOut();
  EXPECT_NE(out.find("\nQX_CALLER=given\n"), std::string::npos);
  EXPECT_NE(out.find("\nLC_NUMERIC=en_US.UTF-8\n"), std::string::npos);
  EXPECT_NE(out.find("\nPATH="), std::string::npos);  // inherited from the agent
}

TEST_F(LaunchProcessTest, ProgramsRunAtTheSameTimeFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing is reallocated.
  std::vector<LaunchResult> results(6);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      results[i] = RunFake({"out", std::to_string(i), "exit", std::to_string(i)});
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Code and text both carry the index, so output or exit status mixed up between parallel runs
    // would show.
    EXPECT_EQ(results[i].exit_code, static_cast<int>(i));
    EXPECT_EQ(results[i].GetStdOut(), std::to_string(i));
  }
}

}  // namespace
}  // namespace process_tools
