#include "processes/script_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "processes/script_engine_type.h"
#include "support/log_capture.h"
#include "support/process_memory.h"
#include "support/process_watch.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kScriptTimeout = 60s;

LaunchResult RunBash(const std::string& script, std::chrono::milliseconds timeout = kScriptTimeout,
                     StopPendingFunc stop = nullptr, const EnvironmentMap& environment = {}) {
  return RunScript("bash", script, environment, timeout, std::move(stop), 10ms);
}

class ScriptRunnerTest : public qxtest::NoChildLeftTest {
 protected:
  qxtest::TempDir dir_;
};

TEST(ScriptEngineTest, NamesAndNumbers) {
  ScriptEngineType type = ScriptEngineType::Cmd;
  for (const char* name : {"bash", "BASH", "Bash"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(GetEngineType(name, type, true));
    EXPECT_EQ(type, ScriptEngineType::Bash);
  }
  EXPECT_TRUE(GetEngineType("powershell", type, true));
  EXPECT_EQ(type, ScriptEngineType::PowerShell);
  EXPECT_FALSE(GetEngineType("BASH", type, false));
  EXPECT_FALSE(GetEngineType("zsh", type, true));
  EXPECT_EQ(type, ScriptEngineType::Bash);
  EXPECT_EQ(GetEngineName(static_cast<ScriptEngineType>(7)), "bash");
  EXPECT_EQ(GetEngineName(ScriptEngineType::Cmd), "cmd");
}

TEST(ScriptEngineTest, OtherEnginesAreRefusedWithTheirNames) {
  struct Case {
    const char* name;
    bool logged;
  };
  const Case cases[] = {{"sh", false}, {"PowerShell", true}, {"cmd", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    try {
      RunScript(c.name, "echo never", {}, kScriptTimeout, nullptr, 10ms);
      ADD_FAILURE() << "nothing thrown";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), qxerrors::kUnsupportedScriptType);
      EXPECT_NE(std::string(error.what()).find(std::string("'") + c.name + "'"), std::string::npos);
    }
    const std::string line = std::string("Unsupported engine type ") + c.name + " for Windows";
    EXPECT_EQ(log->Contains(line), c.logged);
    if (c.logged) {
      EXPECT_EQ(log->Records().back().level, qxlogger::TL::Error);
    }
  }
  EXPECT_QX_ERROR(MakeScriptRunner(static_cast<ScriptEngineType>(7)), qxerrors::kUnsupportedScriptType);
}

TEST_F(ScriptRunnerTest, OutputIsTextAndJsonWhenItParses) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> out;
    bool is_json;
  };
  const Case cases[] = {
      {"prints nothing", "true", std::nullopt, false},
      {"JSON object", "echo '{\"columns\": [\"a\"], \"n\": 2}'", "{\"columns\": [\"a\"], \"n\": 2}\n", true},
      {"plain words", "echo plain words here", "plain words here\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchResult result = RunBash(c.script);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.std_out, c.out);
    EXPECT_EQ(result.std_out_json.has_value(), c.is_json);
  }
  const LaunchResult failing = RunBash("echo oops >&2; exit 4");
  EXPECT_EQ(failing.exit_code, 4);
  EXPECT_EQ(failing.std_err, std::optional<std::string>("oops\n"));
}

TEST_F(ScriptRunnerTest, StoppedRunsReturnNoTexts) {
  const LaunchResult timed_out = RunBash("echo printed; sleep 1000", 200ms);
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_EQ(timed_out.exit_code, 130);
  EXPECT_FALSE(timed_out.std_out.has_value());

  std::atomic<int> asked{0};
  const LaunchResult stopped =
      RunBash("echo printed; sleep 1000", kScriptTimeout, [&] { return ++asked > 2; });
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_FALSE(stopped.std_out.has_value());
  EXPECT_FALSE(stopped.std_err.has_value());
}

TEST_F(ScriptRunnerTest, TrapsSeeSigintFirst) {
  const std::string record = (dir_.path() / "trap").string();
  qxtest::Fifo fifo(dir_.path() / "fifo");
  // The predicate's first question waits until the trap is set; then the limit runs out.
  bool reached = false;
  const LaunchResult result =
      // The background sleep ignores SIGINT (bash runs it so), so the trap ends it itself.
      RunBash("trap 'echo INT >> " + record + "; kill $!; exit 9' INT\necho ready > " + fifo.path().string() +
                  "\nsleep 1000 & wait",
              300ms, [&] { return reached = reached || fifo.Wait().has_value(), false; });
  EXPECT_TRUE(reached);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, 9);
  EXPECT_EQ(qxtest::ReadFile(record), "INT\n");
}

TEST_F(ScriptRunnerTest, TimeLimitAndStopLeaveNothingOfTheScriptsGroup) {
  // bash dies at SIGINT; its background job, which bash starts with SIGINT ignored, must not outlive it.
  struct Case {
    const char* name;
    bool by_time_limit;
  };
  const Case cases[] = {{"time limit", true}, {"Stop", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::Fifo fifo(dir_.path() / (std::string("fifo-") + (c.by_time_limit ? "limit" : "stop")));
    // The job announces itself once it runs with the signals bash gave it.
    const std::string script = qxtest::ShellQuote(QX_FAKE_PROGRAM_PATH) + " notify " +
                               qxtest::ShellQuote(fifo.path().string()) + " sleep & wait";
    qxtest::GroupCleanup cleanup;
    std::string started;
    const auto job_started = [&] {
      if (started.empty()) {
        started = fifo.Wait().value_or("?");
      }
      return false;
    };
    LaunchResult result;
    if (c.by_time_limit) {
      // The predicate's first question waits until the job runs; then the limit is over.
      result = RunBash(script, 100ms, job_started);
    } else {
      auto runner = StartScriptRunner("bash", script, {});
      job_started();
      auto waited =
          std::async(std::launch::async, [&] { return runner->Wait(kScriptTimeout, nullptr, 10ms); });
      runner->Stop();
      ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
      result = waited.get();
    }
    const std::string group = qxtest::FieldOf(started, "pgid");
    ASSERT_FALSE(group.empty()) << started;
    cleanup.group = std::stoi(group);
    EXPECT_TRUE(qxtest::LiveMembersOfGroup(cleanup.group).empty());
    EXPECT_EQ(result.timed_out, c.by_time_limit);
    EXPECT_EQ(result.exit_code, 130);
  }
}

TEST_F(ScriptRunnerTest, ScriptLeavingAJobOnItsOutputReturnsItsOutputWhole) {
  // As an init script's "daemon &": the run must not wait out its time limit for the job.
  qxtest::LogCapture log;
  qxtest::Fifo fifo(dir_.path() / "fifo");
  const std::string script =
      "echo before; sleep 1000 & echo \"group=$$ job=$!\" > " + fifo.path().string() + "; echo after";
  qxtest::GroupCleanup cleanup;
  auto run = std::async(std::launch::async, [&] { return RunBash(script, 24h); });
  const std::string started = fifo.Wait().value_or("");
  const std::string group = qxtest::FieldOf(started, "group");
  const std::string job = qxtest::FieldOf(started, "job");
  ASSERT_FALSE(group.empty() || job.empty()) << started;
  cleanup.group = std::stoi(group);
  if (run.wait_for(60s) != std::future_status::ready) {
    // Ends the run, so that the test can end.
    ::kill(-cleanup.group, SIGKILL);
    FAIL() << "the run waited for the job";
  }
  const LaunchResult result = run.get();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.std_out, std::optional<std::string>("before\nafter\n"));
  EXPECT_TRUE(log->Contains("by a process of its group " + group));
  // The job was left running; the test ends it.
  const auto job_stat = qxtest::ReadProcessStat(std::stoi(job));
  ASSERT_TRUE(job_stat.has_value());
  EXPECT_NE(job_stat->state, 'Z');
  ::kill(-cleanup.group, SIGKILL);
  EXPECT_TRUE(qxtest::WaitForProcessEnd(std::stoi(job)));
}

TEST_F(ScriptRunnerTest, LocaleIsForcedWhateverTheCallerGave) {
  const LaunchResult result =
      RunBash("env", kScriptTimeout, nullptr, {{"LANG", "C"}, {"LC_CTYPE", "POSIX"}, {"QX_GIVEN", "kept"}});
  const std::string out = "\n" + result.GetStdOut();
  for (const char* name : kForcedLocaleNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(out.find(std::string("\n") + name + "=en_US.UTF-8\n"), std::string::npos);
  }
  EXPECT_NE(out.find("\nQX_GIVEN=kept\n"), std::string::npos);
}

TEST_F(ScriptRunnerTest, SecondWaitReturnsTheDefaultResult) {
  auto runner = StartScriptRunner(ScriptEngineType::Bash, "echo once", {});
  EXPECT_EQ(runner->Wait(kScriptTimeout, nullptr, 10ms).GetStdOut(), "once\n");
  const LaunchResult again = runner->Wait(kScriptTimeout, nullptr, 10ms);
  EXPECT_EQ(again.exit_code, -1);
  EXPECT_FALSE(again.std_out.has_value());
}

TEST_F(ScriptRunnerTest, EmptyScriptEndsAtOnce) {
  // Without closing the input, bash would wait for a script until the limit.
  const LaunchResult result = RunBash("", std::chrono::milliseconds::max());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ScriptRunnerTest, LongScriptRunsWhole) {
  std::string script;
  for (int i = 0; i < 3000; ++i) {
    script += "x=" + std::to_string(i) + "  # filler to make the script larger than a pipe\n";
  }
  script += "echo last $x\n";
  const LaunchResult result = RunBash(script);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.GetStdOut(), "last 2999\n");
}

TEST_F(ScriptRunnerTest, TimeLimitHoldsWhileBashHasNotReadTheWholeScript) {
  // bash runs the first line and reads no further: the rest of the script stays unwritten.
  std::string script = "sleep 1000\n";
  script += std::string(2 * 1024 * 1024, '#') + "\n";
  const LaunchResult result = RunBash(script, 300ms);
  EXPECT_TRUE(result.timed_out);
}

TEST_F(ScriptRunnerTest, ScriptThatBashStopsReadingRaisesTheWriteErrorFromWait) {
  std::string script = "exit 3\n";
  script += std::string(2 * 1024 * 1024, '#') + "\n";
  EXPECT_QX_ERROR(RunBash(script), qxerrors::kProcessStdinWriteFailed);
}

TEST_F(ScriptRunnerTest, SecondStartDoesNotInheritTheWriteErrorOfTheFirstRun) {
  // The first bash never reads its whole script; the second Start stops it, which fails the feeding of
  // that script. The second run, with an empty script, has nothing to do with that failure.
  auto runner = MakeScriptRunner(ScriptEngineType::Bash);
  runner->Start("sleep 1000\n" + std::string(2 * 1024 * 1024, '#') + "\n", {});
  runner->Start("", {});
  LaunchResult result;
  ASSERT_NO_THROW(result = runner->Wait(kScriptTimeout, nullptr, 10ms));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ScriptRunnerTest, StopFromAnotherThreadEndsTheRun) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  // The program announces itself once it runs: a SIGINT that came while bash started it could miss it.
  auto runner = StartScriptRunner("bash",
                                  qxtest::ShellQuote(QX_FAKE_PROGRAM_PATH) + " notify " +
                                      qxtest::ShellQuote(fifo.path().string()) + " sleep",
                                  {});
  auto waited = std::async(std::launch::async, [&] { return runner->Wait(kScriptTimeout, nullptr, 10ms); });
  ASSERT_TRUE(fifo.Wait());
  runner->Stop();
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
  const LaunchResult result = waited.get();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 130);
}

TEST_F(ScriptRunnerTest, InterpreterThatCannotStartRaisesFromStart) {
  auto runner =
      MakeShellScriptRunner(ScriptEngineType::Bash, MakeBashScriptRunnerParams(dir_.path() / "no-such-bash"));
  EXPECT_QX_ERROR(runner->Start("echo x", {}), qxerrors::kLaunchPreparationFailed);
  EXPECT_EQ(runner->Wait(kScriptTimeout, nullptr, 10ms).exit_code, -1);
}

TEST_F(ScriptRunnerTest, DestroyingAStartedRunnerStopsItsChild) {
  auto runner = StartScriptRunner(ScriptEngineType::Bash, "sleep 1000", {});
  runner.reset();
}

TEST_F(ScriptRunnerTest, ScriptThatClosesItsOutputEarlyIsStillFedWhole) {
  // bash closes its standard output at the first line while more than a megabyte of the script is still
  // to be written: the end of that output must not end the feeding, nor the run.
  std::string script = "exec 1>&-\n";
  const std::string filler = "# filler: the script goes on well past its closed output\n";
  while (script.size() < (1u << 20)) {
    script += filler;
  }
  script += "echo \"read all\" >&2\nexit 7\n";
  const LaunchResult result = RunBash(script);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_FALSE(result.std_out.has_value());
  EXPECT_EQ(result.std_err, std::optional<std::string>("read all\n"));
}

TEST_F(ScriptRunnerTest, OutputPastTheCapIsCutAndSaidSo) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t cap;
    std::size_t out_size;
    bool cut;
  };
  const Case cases[] = {
      {"under the cap", "head -c 4096 /dev/zero", 65536, 4096, false},
      {"past the cap, and the script still ends by itself", "head -c 5000000 /dev/zero; exit 0", 65536, 65536,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchResult result = RunScript("bash", c.script, {}, kScriptTimeout, nullptr, 10ms, c.cap);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.GetStdOut().size(), c.out_size);
    EXPECT_EQ(result.output_cut, c.cut);
  }
}

// A run whose output is its answer is stopped, its whole group, as soon as the output passes the cap:
// an endless writer (and a second one in the background) ends within a poll, not at its limit. A run
// that drains (an automation step's) goes on to its own end; the control is the same script both ways.
TEST_F(ScriptRunnerTest, OutputPastTheCapStopsTheRunOnlyWhenAskedTo) {
  constexpr std::size_t kCap = 65536;
  const auto started = std::chrono::steady_clock::now();
  const LaunchResult endless =
      RunScript("bash", "yes & exec yes", {}, kScriptTimeout, nullptr, 10ms, kCap, OutputPastCap::kStopRun);
  EXPECT_FALSE(endless.timed_out);
  EXPECT_TRUE(endless.output_cut);
  EXPECT_FALSE(endless.std_out.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kScriptTimeout / 2);

  const std::string ends_by_itself = "yes | head -c 5000000; exit 0";
  const LaunchResult drained = RunScript("bash", ends_by_itself, {}, kScriptTimeout, nullptr, 10ms, kCap);
  EXPECT_EQ(drained.exit_code, 0);
  EXPECT_TRUE(drained.output_cut);
  EXPECT_EQ(drained.GetStdOut().size(), kCap);
  const LaunchResult stopped =
      RunScript("bash", ends_by_itself, {}, kScriptTimeout, nullptr, 10ms, kCap, OutputPastCap::kStopRun);
  EXPECT_NE(stopped.exit_code, 0);
  EXPECT_TRUE(stopped.output_cut);
  EXPECT_FALSE(stopped.std_out.has_value());
  // Under the cap nothing changes.
  const LaunchResult small = RunScript("bash", "head -c 4096 /dev/zero", {}, kScriptTimeout, nullptr, 10ms,
                                       kCap, OutputPastCap::kStopRun);
  EXPECT_EQ(small.exit_code, 0);
  EXPECT_FALSE(small.output_cut);
  EXPECT_EQ(small.GetStdOut().size(), 4096u);
}

// A run whose output passed the cap is stopped as a whole group even when the script itself had ended
// before its output was read past the cap, and only a background process it left holds the output open.
// Control: a run that drains leaves that process alone (it may have meant to leave it).
TEST_F(ScriptRunnerTest, OutputPastTheCapStopsWhatTheEndedScriptLeftInItsGroup) {
  constexpr std::size_t kCap = 4096;
  for (const OutputPastCap past_cap : {OutputPastCap::kStopRun, OutputPastCap::kDrain}) {
    const bool stops = past_cap == OutputPastCap::kStopRun;
    SCOPED_TRACE(stops ? "stop at the cap" : "drain");
    const std::filesystem::path ids = dir_.path() / (stops ? "ids-stop" : "ids-drain");
    // The script ends at once; what it left writes past the cap later and holds the output open.
    const std::string script = "(sleep 0.3; head -c 8192 /dev/zero; exec sleep 600) & echo \"$$ $!\" > " +
                               qxtest::ShellQuote(ids.string()) + "; exit 0";
    const LaunchResult result = RunScript("bash", script, {}, kScriptTimeout, nullptr, 10ms, kCap, past_cap);
    EXPECT_TRUE(result.output_cut);
    int group = 0;
    int left = 0;
    ASSERT_EQ(std::sscanf(qxtest::ReadFile(ids).c_str(), "%d %d", &group, &left), 2);
    const qxtest::GroupCleanup cleanup{group};
    if (stops) {
      EXPECT_TRUE(qxtest::WaitForProcessEnd(left, 10s));
      EXPECT_TRUE(qxtest::LiveMembersOfGroup(group).empty());
    } else {
      EXPECT_FALSE(qxtest::LiveMembersOfGroup(group).empty());
    }
  }
}

// Runs `script` with a time limit in this (fresh) process and exits 0 when the rise of its resident peak
// during the run is within [least, most] KiB; the figures go to standard error either way.
[[noreturn]] void RunAndJudgePeak(const std::string& script, std::chrono::milliseconds limit, long least,
                                  long most) {
  // The start-up of the test program is not counted.
  const long base = qxtest::ResetPeakKiB();
  const LaunchResult result = RunScript("bash", script, {}, limit, nullptr, 10ms);
  const long rise = qxtest::StatusKiB("VmHWM") - base;
  std::fprintf(stderr, "peak rise %ld KiB (base %ld KiB, timed out %d)\n", rise, base, result.timed_out);
  std::fflush(stderr);
  std::_Exit(rise >= least && rise <= most ? 0 : 1);
}

// An endless writer ("yes" for three seconds, then the time limit) costs at most the two capped streams.
// The control writes 48 MiB, under the cap, and must be seen in the figure: the measure is not blind. It
// ends when its writer does, however slow the machine, so that all of it is read.
// ThreadSanitizer keeps a shadow several times the size of what is written, so under it the figures are
// only printed.
TEST(ScriptOutputMemoryTest, EndlessOutputStaysUnderTwoCaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_THREAD__)
  constexpr long kMost = std::numeric_limits<long>::max();
#else
  constexpr long kMost = 2 * static_cast<long>(kChildOutputCap / 1024);
#endif
  EXPECT_EXIT(RunAndJudgePeak("exec yes", 3s, 0, kMost), testing::ExitedWithCode(0), "peak rise");
  EXPECT_EXIT(
      RunAndJudgePeak("head -c 50331648 /dev/zero", 300s, 40 * 1024, std::numeric_limits<long>::max()),
      testing::ExitedWithCode(0), "peak rise");
}

}  // namespace
}  // namespace process_tools
