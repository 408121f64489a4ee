#include "processes/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/processes/fixed_user_session.h"
#include "foundation/errors/errors.h"
#include "processes/shell_script_runner_params.h"
#include "support/log_capture.h"
#include "support/process_watch.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFake = QX_FAKE_PROGRAM_PATH;
// Bounds a failing test only.
constexpr auto kLong = std::chrono::milliseconds(60000);

struct Output {
  std::vector<std::pair<bool, std::string>> calls;
  std::string Out() const { return calls.size() > 0 ? calls[0].second : ""; }
  std::string Err() const { return calls.size() > 1 ? calls[1].second : ""; }
};

Output Read(IChildProcess& child) {
  Output output;
  child.ReadOutput(
      [&](bool is_stderr, const std::string& text) { output.calls.emplace_back(is_stderr, text); },
      Encoding::Utf8);
  return output;
}

class ChildProcessTest : public qxtest::NoChildLeftTest {
 protected:
  std::unique_ptr<IChildProcess> Launched(const std::vector<std::string>& arguments,
                                          const ChildProcessTimings& timings = {}) {
    auto child = MakeChildProcess(timings);
    EXPECT_TRUE(child->Launch(kFake, arguments, {}, nullptr, true));
    return child;
  }

  std::unique_ptr<IChildProcess> LaunchedScript(const std::string& script,
                                                const ChildProcessTimings& timings) {
    auto child = MakeChildProcess(timings);
    EXPECT_TRUE(child->Launch(kBashPath, {"-c", script}, {}, nullptr, true));
    return child;
  }

  qxtest::TempDir dir_;
};

TEST_F(ChildProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool wait_result;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"exit 0", {"exit", "0"}, true, 0},
      {"exit 3", {"exit", "3"}, true, 3},
      {"exit 261 keeps the low byte", {"exit", "261"}, true, 5},
      {"killed by SIGKILL", {"kill-self", "9"}, false, 137},
      {"killed by SIGTERM", {"kill-self", "15"}, false, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Launched(c.arguments);
    EXPECT_EQ(child->Wait(kLong, nullptr, 10ms), c.wait_result);
    EXPECT_EQ(child->GetExitCode(), c.exit_code);
    EXPECT_FALSE(child->IsTimedOut());
    EXPECT_FALSE(child->IsRunning());
  }
}

TEST_F(ChildProcessTest, DeliversStandardOutputThenStandardErrorOnce) {
  auto child = Launched({"out", "to out", "err", "to err", "exit", "3"});
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  const Output output = Read(*child);
  ASSERT_EQ(output.calls.size(), 2u);
  EXPECT_EQ(output.calls[0], std::make_pair(false, std::string("to out")));
  EXPECT_EQ(output.calls[1], std::make_pair(true, std::string("to err")));
  EXPECT_TRUE(Read(*child).calls.empty());
  EXPECT_FALSE(child->ReadOutput([](bool, const std::string&) {}, Encoding::Utf8));
}

TEST_F(ChildProcessTest, SilentChildGivesTwoEmptyTexts) {
  auto child = Launched({});
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  bool result = false;
  Output output;
  result = child->ReadOutput([&](bool e, const std::string& t) { output.calls.emplace_back(e, t); },
                             Encoding::Utf8);
  EXPECT_TRUE(result);
  ASSERT_EQ(output.calls.size(), 2u);
  EXPECT_EQ(output.Out(), "");
  EXPECT_EQ(output.Err(), "");
}

TEST_F(ChildProcessTest, SeveralMegabytesOfOutputArriveWhole) {
  constexpr long kBytes = 5 * 1024 * 1024;
  auto child = Launched({"out-bytes", std::to_string(kBytes)});
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  const std::string out = Read(*child).Out();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kBytes));
  for (std::size_t i = 0; i < out.size(); i += 65521) {
    ASSERT_EQ(out[i], static_cast<char>('a' + (i % 65536) % 26)) << "byte " << i;
  }
}

// Each stream keeps at most the cap; what comes past it is still read, so the child is never held by a
// full pipe and ends by itself (after the cap, bash goes on to write its last line and exits 7).
TEST_F(ChildProcessTest, OutputPastTheCapIsDrainedAndDroppedAndTheCutIsReported) {
  constexpr std::size_t kCap = 256 * 1024;
  struct Case {
    const char* name;
    std::string script;
    std::size_t out_size;
    std::size_t err_size;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"well under the cap", "head -c 1000 /dev/zero; head -c 10 /dev/zero >&2", 1000, 10, false},
      {"exactly the cap", "head -c 262144 /dev/zero", kCap, 0, false},
      {"one byte past the cap", "head -c 262145 /dev/zero", kCap, 0, true},
      {"many times the cap on standard output", "head -c 20000000 /dev/zero; echo tail >&2", kCap, 5, true},
      {"many times the cap on standard error", "head -c 20000000 /dev/zero >&2; echo tail", 5, kCap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcessTimings timings;
    timings.output_cap = kCap;
    const qxtest::LogCapture log;
    auto child = LaunchedScript(c.script + "; exit 7", timings);
    ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
    EXPECT_EQ(child->GetExitCode(), 7);
    const Output output = Read(*child);
    EXPECT_EQ(output.Out().size(), c.out_size);
    EXPECT_EQ(output.Err().size(), c.err_size);
    EXPECT_EQ(child->IsOutputCut(), c.cut);
    EXPECT_EQ(log->Contains("bytes on standard"), c.cut) << testing::PrintToString(log->Texts());
  }
  // The flag belongs to one launch.
  ChildProcessTimings timings;
  timings.output_cap = 4;
  auto child = LaunchedScript("echo 12345", timings);
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(Read(*child).Out(), "1234");
  EXPECT_TRUE(child->IsOutputCut());
  ASSERT_TRUE(child->Launch(kBashPath, {"-c", "echo 12"}, {}, nullptr, true));
  EXPECT_FALSE(child->IsOutputCut());
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(Read(*child).Out(), "12\n");
  EXPECT_FALSE(child->IsOutputCut());
}

TEST_F(ChildProcessTest, TimeLimitStopsTheWholeGroupWithSigint) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"grandchild", "notify", fifo.path().string(), "sleep"});
  // The first question of the stop predicate waits until the child has started its grandchild.
  bool reached = false;
  const auto wait_for_child = [&] { return reached = reached || fifo.Wait().has_value(), false; };
  EXPECT_FALSE(child->Wait(200ms, wait_for_child, 10ms));
  ASSERT_TRUE(reached);
  EXPECT_TRUE(child->IsTimedOut());
  EXPECT_EQ(child->GetExitCode(), 130);
  const std::string grandchild = qxtest::FieldOf(Read(*child).Out(), "grandchild");
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(qxtest::WaitForProcessEnd(std::stoi(grandchild)));
}

TEST_F(ChildProcessTest, TimeLimitCountsFromTheLaunch) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"sleep-ms", "300", "notify", fifo.path().string(), "sleep"});
  ASSERT_TRUE(fifo.Wait());
  // 300 ms have passed since the launch: a 100 ms limit is over before the wait begins.
  int asked = 0;
  EXPECT_FALSE(child->Wait(
      100ms, [&] { return ++asked, false; }, 10ms));
  EXPECT_TRUE(child->IsTimedOut());
  EXPECT_EQ(asked, 1);
}

TEST_F(ChildProcessTest, StopEscalatesToSigkillWhenTheChildSurvivesSigintAndSigterm) {
  ChildProcessTimings timings;
  timings.stop_waits[0] = 50ms;
  timings.stop_waits[1] = 100ms;
  qxtest::Fifo fifo(dir_.path() / "fifo");
  const fs::path record = dir_.path() / "signals";
  auto child =
      Launched({"record-signals", record.string(), "notify", fifo.path().string(), "sleep"}, timings);
  ASSERT_TRUE(fifo.Wait());
  const auto start = std::chrono::steady_clock::now();
  child->Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_FALSE(child->IsRunning());
  EXPECT_EQ(child->GetExitCode(), 137);
  EXPECT_EQ(qxtest::ReadFile(record), "INT\nTERM\n");
}

TEST_F(ChildProcessTest, StopPredicateEndsTheRunWithoutTimingOut) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"out", "partial", "notify", fifo.path().string(), "sleep"});
  EXPECT_FALSE(child->Wait(
      kLong, [&] { return fifo.Wait().has_value(); }, 1ms));
  EXPECT_FALSE(child->IsTimedOut());
  EXPECT_EQ(child->GetExitCode(), 130);
  EXPECT_EQ(Read(*child).Out(), "partial");
}

TEST_F(ChildProcessTest, StopFromAnotherThreadReachesAChildWhoseOwnerWaits) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"notify", fifo.path().string(), "sleep"});
  auto waited = std::async(std::launch::async, [&] { return child->Wait(kLong, nullptr, 1h); });
  ASSERT_TRUE(fifo.Wait());
  child->Stop();
  ASSERT_EQ(waited.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(child->IsTimedOut());
  EXPECT_EQ(child->GetExitCode(), 130);
}

TEST_F(ChildProcessTest, LaunchIsRefusedWhileTheChildRunsAndWorksAfterItEnded) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"notify", fifo.path().string(), "echo-stdin", "exit", "4"});
  ASSERT_TRUE(fifo.Wait());
  EXPECT_FALSE(child->Launch(kFake, {"exit", "9"}, {}, nullptr, true));
  EXPECT_TRUE(child->IsRunning());
  child->SendStdin("first", Encoding::Utf8);
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(child->GetExitCode(), 4);

  qxtest::Fifo second_fifo(dir_.path() / "fifo2");
  ASSERT_TRUE(child->Launch(kFake, {"notify", second_fifo.path().string(), "echo-stdin", "exit", "5"}, {},
                            nullptr, true));
  ASSERT_TRUE(second_fifo.Wait());
  EXPECT_EQ(child->GetExitCode(), -1);
  child->SendStdin("second", Encoding::Utf8);
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(child->GetExitCode(), 5);
  EXPECT_EQ(Read(*child).Out(), "second");
}

TEST_F(ChildProcessTest, SendStdinWritesEverythingAndClosesTheInput) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 7 + i / 251);
  }
  const std::vector<Case> cases = {{"empty input ends at once", ""}, {"larger than the pipe", large}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Launched({"echo-stdin"});
    // The child echoes while the input is written, so nothing waits for the other.
    std::thread writer([&] { child->SendStdin(c.text, Encoding::Utf8); });
    const std::string out = Read(*child).Out();
    writer.join();
    EXPECT_TRUE(child->Wait(kLong, nullptr, 10ms));
    EXPECT_TRUE(out == c.text) << "got " << out.size() << " bytes of " << c.text.size();
  }
}

TEST_F(ChildProcessTest, InputIsNotClosedUntilSent) {
  auto child = Launched({"echo-stdin"});
  EXPECT_FALSE(child->Wait(100ms, nullptr, 10ms));
  EXPECT_TRUE(child->IsTimedOut());
}

TEST_F(ChildProcessTest, WritingToAChildThatClosedItsInputRaises1804) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"close-stdin", "notify", fifo.path().string(), "sleep"});
  ASSERT_TRUE(fifo.Wait());
  EXPECT_QX_ERROR(child->SendStdin("data", Encoding::Utf8), qxerrors::kProcessStdinWriteFailed);
  child->Stop();
}

TEST_F(ChildProcessTest, ExecFailureRaises1803AndLeavesTheObjectReusable) {
  qxtest::LogCapture log;
  const fs::path not_a_program = dir_.Write("garbage", "\x01\x02 this is not a program\n");
  fs::permissions(not_a_program, fs::perms::owner_all);
  auto child = MakeChildProcess();
  try {
    child->Launch(not_a_program, {}, {}, nullptr, true);
    ADD_FAILURE() << "nothing thrown";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kProcessLaunchFailed);
    EXPECT_NE(std::string(error.what()).find(std::system_category().message(ENOEXEC)), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(qxtest::ChildrenOfThisProcess().empty()) << "the failed child must be reaped at once";
  EXPECT_FALSE(child->IsRunning());
  EXPECT_EQ(child->GetExitCode(), -1);
  EXPECT_FALSE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_FALSE(child->ReadOutput([](bool, const std::string&) {}, Encoding::Utf8));

  ASSERT_TRUE(child->Launch(kFake, {"out", "after", "exit", "2"}, {}, nullptr, true));
  EXPECT_TRUE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(child->GetExitCode(), 2);
  EXPECT_EQ(Read(*child).Out(), "after");
}

TEST_F(ChildProcessTest, ProgramThatCannotBeFoundRaises1801) {
  auto child = MakeChildProcess();
  EXPECT_QX_ERROR(child->Launch(dir_.path() / "absent", {}, {}, nullptr, true),
                  qxerrors::kLaunchPreparationFailed);
  EXPECT_FALSE(child->IsRunning());
}

TEST_F(ChildProcessTest, ChildLeadsItsOwnGroupAndGetsDefaultSignals) {
  // The agent ignores SIGPIPE, and a launching thread may block signals: neither reaches the child.
  auto child = MakeChildProcess();
  std::thread launcher([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    ASSERT_TRUE(child->Launch(kFake, {"pgid", "signals"}, {}, nullptr, true));
  });
  launcher.join();
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  const std::string out = Read(*child).Out();
  const std::string pid = qxtest::FieldOf(out, "pid");
  EXPECT_EQ(qxtest::FieldOf(out, "pgid"), pid);
  EXPECT_NE(qxtest::FieldOf(out, "pgid"), std::to_string(getpgrp()));
  EXPECT_EQ(qxtest::FieldOf(out, "ignored"), "");
  EXPECT_EQ(qxtest::FieldOf(out, "blocked"), "");
}

// The descriptors of this process that a child inherits: 0-2 and whatever the test runner left open.
std::string InheritableDescriptors() {
  std::string text = "fds=0,1,2";
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      text += "," + std::to_string(fd);
    }
  }
  return text + "\n";
}

TEST_F(ChildProcessTest, ChildHoldsNoDescriptorOfAnotherLaunch) {
  const std::string inherited = InheritableDescriptors();
  // A runs while B starts: B must not inherit A's pipe ends, or A would never see the end of its input.
  auto first = Launched({"echo-stdin"});
  auto second = Launched({"fds"});
  ASSERT_TRUE(second->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(Read(*second).Out(), inherited);
  first->SendStdin("", Encoding::Utf8);
  EXPECT_TRUE(first->Wait(kLong, nullptr, 10ms));
}

TEST_F(ChildProcessTest, StoppedAndContinuedChildIsNotTakenAsEnded) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"notify", fifo.path().string(), "sleep"});
  const std::string pid_text = qxtest::FieldOf(fifo.Wait().value_or(""), "pid");
  ASSERT_FALSE(pid_text.empty());
  const int pid = std::stoi(pid_text);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(qxtest::WaitForProcessState(pid, 'T'));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(qxtest::WaitForProcessState(pid, 'S'));
  EXPECT_TRUE(child->IsRunning());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_FALSE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_EQ(child->GetExitCode(), 143);
}

TEST_F(ChildProcessTest, StopAfterTheChildEndedSignalsNothing) {
  // The child leaves a member of its group behind; once the child is reaped, Stop must send nothing.
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"grandchild", "notify", fifo.path().string(), "exit", "0"});
  const std::string pid = qxtest::FieldOf(fifo.Wait().value_or(""), "pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  child->Stop();
  const auto group = qxtest::ProcessesInGroup(std::stoi(pid));
  ASSERT_EQ(group.size(), 1u);
  EXPECT_NE(group[0].state, 'Z');
  kill(group[0].pid, SIGKILL);
  EXPECT_TRUE(qxtest::WaitForProcessEnd(group[0].pid));
}

TEST_F(ChildProcessTest, StopGoesOnWithTheRestOfTheGroupOnceTheChildHasDied) {
  // bash dies at SIGINT, but starts its background jobs with SIGINT ignored: the later signals of the
  // escalation must reach them through the group. The job announces itself once it runs as it will be
  // signalled.
  struct Case {
    const char* name;
    std::vector<std::string> job;
    bool by_time_limit;
    bool needs_sigkill;
  };
  const Case cases[] = {
      {"job ignoring SIGINT, time limit", {}, true, false},
      {"job ignoring SIGINT, Stop", {}, false, false},
      {"job ignoring SIGINT and SIGTERM, time limit", {"ignore-stop"}, true, true},
      {"job ignoring SIGINT and SIGTERM, Stop", {"ignore-stop"}, false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    // bash always dies at SIGINT and, in the first cases, its job at SIGTERM: those waits only bound a
    // failing test. Only the job that ignores SIGTERM makes the escalation wait it out.
    ChildProcessTimings timings;
    timings.stop_waits[0] = kLong;
    timings.stop_waits[1] = c.needs_sigkill ? 100ms : kLong;
    timings.stop_waits[2] = kLong;
    qxtest::Fifo fifo(dir_.path() / ("fifo" + std::to_string(index++)));
    std::string job = qxtest::ShellQuote(kFake.string());
    for (const std::string& action : c.job) {
      job += " " + action;
    }
    job += " notify " + qxtest::ShellQuote(fifo.path().string()) + " sleep";
    auto child = LaunchedScript(job + " & wait", timings);
    qxtest::GroupCleanup cleanup;
    std::string started;
    const auto job_started = [&] {
      if (started.empty()) {
        started = fifo.Wait().value_or("?");
      }
      return false;
    };
    if (c.by_time_limit) {
      // The predicate's first question waits until the job runs; then the limit is over.
      EXPECT_FALSE(child->Wait(100ms, job_started, 10ms));
    } else {
      job_started();
      auto waited = std::async(std::launch::async, [&] { return child->Wait(kLong, nullptr, 1h); });
      child->Stop();
      ASSERT_EQ(waited.wait_for(kLong), std::future_status::ready);
      EXPECT_FALSE(waited.get());
    }
    const std::string group = qxtest::FieldOf(started, "pgid");
    ASSERT_FALSE(group.empty()) << started;
    cleanup.group = std::stoi(group);
    EXPECT_TRUE(qxtest::LiveMembersOfGroup(cleanup.group).empty());
    EXPECT_EQ(child->IsTimedOut(), c.by_time_limit);
    EXPECT_EQ(child->GetExitCode(), 130);
    EXPECT_TRUE(log->Contains("Process group " + group + " outlived its leader; sending it signal 15"));
    EXPECT_EQ(log->Contains("Process group " + group + " outlived its leader; sending it signal 9"),
              c.needs_sigkill);
    EXPECT_FALSE(log->Contains("Stop child was not succeeded."));
  }
}

TEST_F(ChildProcessTest, OutputHeldByAJobTheChildLeftArrivesWithinTheGrace) {
  // An init script's "daemon &": the child ends by itself, its job keeps the output open and runs on.
  qxtest::LogCapture log;
  ChildProcessTimings timings;
  timings.output_grace = 200ms;
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = LaunchedScript("echo before; sleep 1000 & echo \"group=$$ job=$!\" | tee " +
                                  fifo.path().string() + "; echo after; echo error >&2",
                              timings);
  qxtest::GroupCleanup cleanup;
  const std::string started = fifo.Wait().value_or("");
  const std::string group = qxtest::FieldOf(started, "group");
  const std::string job = qxtest::FieldOf(started, "job");
  ASSERT_FALSE(group.empty() || job.empty()) << started;
  cleanup.group = std::stoi(group);
  // A limit far beyond the test's: the output must not wait for it.
  ASSERT_TRUE(child->Wait(24h, nullptr, 10ms));
  auto read = std::async(std::launch::async, [&] { return Read(*child); });
  if (read.wait_for(kLong) != std::future_status::ready) {
    // Ends the reading, so that the test can end.
    ::kill(-cleanup.group, SIGKILL);
    FAIL() << "ReadOutput waited for the job";
  }
  const Output output = read.get();
  EXPECT_EQ(output.Out(), "before\n" + started + "\nafter\n");
  EXPECT_EQ(output.Err(), "error\n");
  EXPECT_TRUE(log->Contains("is still held open after it ended, by a process of its group " + group));
  // Left running: the child ended by itself, so neither ReadOutput nor a later Stop touches its job.
  child->Stop();
  const auto job_stat = qxtest::ReadProcessStat(std::stoi(job));
  ASSERT_TRUE(job_stat.has_value());
  EXPECT_NE(job_stat->state, 'Z');
  EXPECT_EQ(job_stat->pgid, cleanup.group);
  ::kill(-cleanup.group, SIGKILL);
  EXPECT_TRUE(qxtest::WaitForProcessEnd(std::stoi(job)));
}

TEST_F(ChildProcessTest, BackgroundServiceHoldingTheOutputCannotBlockReadOutput) {
  // A background process in a session of its own survives the stop of the child's group and keeps the
  // output open for ever; the output written before still arrives.
  struct Case {
    const char* name;
    bool timed_out_run;
  };
  const Case cases[] = {{"time limit already over", true}, {"grace period without a limit", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    ChildProcessTimings timings;
    timings.output_grace = 200ms;
    qxtest::Fifo fifo(dir_.path() / (std::string(c.timed_out_run ? "a" : "b") + "fifo"));
    auto child = Launched({"daemon", "out", "written before", "notify", fifo.path().string(),
                           c.timed_out_run ? "sleep" : "exit"},
                          timings);
    if (c.timed_out_run) {
      bool reached = false;
      EXPECT_FALSE(child->Wait(
          100ms, [&] { return reached = reached || fifo.Wait().has_value(), false; }, 10ms));
      EXPECT_TRUE(child->IsTimedOut());
    } else {
      ASSERT_TRUE(fifo.Wait());
    }
    const std::string out = Read(*child).Out();
    EXPECT_NE(out.find("written before"), std::string::npos) << out;
    EXPECT_TRUE(log->Contains("is still held open after it ended"));
    const std::string daemon = qxtest::FieldOf(out, "daemon");
    ASSERT_FALSE(daemon.empty());
    kill(std::stoi(daemon), SIGKILL);
    EXPECT_TRUE(qxtest::WaitForProcessEnd(std::stoi(daemon)));
  }
}

TEST_F(ChildProcessTest, CallsWithoutALaunchReturnAtOnce) {
  auto child = MakeChildProcess();
  EXPECT_FALSE(child->Wait(kLong, nullptr, 10ms));
  child->Stop();
  EXPECT_FALSE(child->IsRunning());
  EXPECT_EQ(child->GetExitCode(), -1);
  EXPECT_FALSE(child->ReadOutput([](bool, const std::string&) {}, Encoding::Utf8));
  child->SendStdin("ignored", Encoding::Utf8);
}

TEST_F(ChildProcessTest, HugeTimeLimitDoesNotOverflow) {
  auto child = Launched({"exit", "0"});
  EXPECT_TRUE(child->Wait(std::chrono::milliseconds::max(), nullptr, std::chrono::milliseconds::max()));
}

TEST_F(ChildProcessTest, DestroyingTheObjectStopsAndReapsARunningChild) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"notify", fifo.path().string(), "sleep"});
  const std::string pid = qxtest::FieldOf(fifo.Wait().value_or(""), "pid");
  ASSERT_FALSE(pid.empty());
  child.reset();
  EXPECT_FALSE(qxtest::ReadProcessStat(std::stoi(pid)).has_value());
}

TEST_F(ChildProcessTest, SessionLaunchRunsAsTheSessionUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "switching users needs root";
  }
  // The build folder may sit below a folder that only root may enter, so the other user gets its own copy.
  qxtest::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path fake = dir.path() / "fake_program";
  fs::copy_file(kFake, fake);
  auto session = std::make_shared<qxtest::FixedUserSession>(
      qxagent::Json(qxagent::Json::object{{"uid", "65534"}, {"name", "nobody"}, {"display", ":5"}}));
  auto child = MakeChildProcess();
  ASSERT_TRUE(child->Launch(fake, {"pgid", "env"}, {}, session, false));
  ASSERT_TRUE(child->Wait(kLong, nullptr, 10ms));
  const std::string out = Read(*child).Out();
  EXPECT_EQ(qxtest::FieldOf(out, "uid"), "65534");
  EXPECT_EQ(qxtest::FieldOf(out, "DISPLAY"), ":5");
}

TEST_F(ChildProcessTest, FailedUserSwitchRaises1801AndIsLogged) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "switching users needs root";
  }
  // Without CAP_SETGID in this thread (whose forks the child inherits) the switch fails with EPERM.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, saved), 0);
  __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
  reduced[0].effective &= ~(1u << CAP_SETGID);
  ASSERT_EQ(::syscall(SYS_capset, &header, reduced), 0);
  qxtest::LogCapture log;
  // A user of the password database, so that the launch gets as far as the switch.
  auto session = std::make_shared<qxtest::FixedUserSession>(
      qxagent::Json(qxagent::Json::object{{"uid", "65534"}, {"name", "nobody"}}));
  auto child = MakeChildProcess();
  EXPECT_QX_ERROR(child->Launch(kFake, {}, {}, session, false), qxerrors::kLaunchPreparationFailed);
  EXPECT_TRUE(log->Contains("setgid/setuid failed for 65534"));
  ASSERT_EQ(::syscall(SYS_capset, &header, saved), 0);
}

TEST_F(ChildProcessTest, ExecFailuresRaise1803AndLeaveNoChildNorDescriptor) {
  // The program passes the agent's own checks (it exists and may be executed); the child's exec or its
  // entry into the working folder then fails.
  const fs::path no_interpreter = dir_.Write("no-interpreter", "#!/nonexistent/interpreter\necho never\n");
  fs::permissions(no_interpreter, fs::perms::owner_all);
  const fs::path not_a_folder = dir_.Write("not-a-folder", "a file");
  struct Case {
    const char* name;
    fs::path program;
    fs::path working_folder;
    int error;
    const char* step;
  };
  const Case cases[] = {
      {"interpreter missing", no_interpreter, {}, ENOENT, "failed at exec"},
      {"working folder missing", kFake, dir_.path() / "missing", ENOENT, "failed at chdir"},
      {"working folder is a file", kFake, not_a_folder, ENOTDIR, "failed at chdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::vector<int> descriptors = qxtest::OpenDescriptors();
    auto child = MakeChildProcess({}, c.working_folder);
    try {
      child->Launch(c.program, {"out", "never"}, {}, nullptr, true);
      ADD_FAILURE() << "nothing thrown";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), qxerrors::kProcessLaunchFailed);
      EXPECT_NE(std::string(error.what()).find(std::system_category().message(c.error)), std::string::npos)
          << error.what();
    }
    EXPECT_TRUE(log->Contains(c.step));
    EXPECT_TRUE(qxtest::ChildrenOfThisProcess().empty()) << "the failed child must be reaped at once";
    EXPECT_EQ(qxtest::OpenDescriptors(), descriptors) << "the failed launch must close what it opened";
    EXPECT_FALSE(child->IsRunning());
    EXPECT_FALSE(child->ReadOutput([](bool, const std::string&) {}, Encoding::Utf8));
  }
}

TEST_F(ChildProcessTest, ARunningChildCostsNoThreadOfTheAgent) {
  // A first run, so that threads that a runtime starts with the first thread of a process (as
  // ThreadSanitizer does) are there before the count.
  Launched({})->Wait(kLong, nullptr, 10ms);
  const std::size_t before = qxtest::LiveThreadsOfThisProcess();
  qxtest::Fifo fifo(dir_.path() / "fifo");
  // The child reads its input while it runs, and is fed more than the pipe holds.
  auto child = Launched({"notify", fifo.path().string(), "echo-stdin"});
  ASSERT_TRUE(fifo.Wait());
  child->FeedStdin(std::string(1024 * 1024, 'x'), Encoding::Utf8);
  EXPECT_EQ(qxtest::LiveThreadsOfThisProcess(), before);
  EXPECT_EQ(Read(*child).Out().size(), 1024u * 1024);
  EXPECT_TRUE(child->Wait(kLong, nullptr, 10ms));
}

TEST_F(ChildProcessTest, FedInputIsWrittenWhileTheCallerGoesOn) {
  // More than a pipe holds, and the child reads only once it is told to: FeedStdin must not wait for it.
  const fs::path go = dir_.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto child = Launched({"wait-fifo", go.string(), "echo-stdin"});
  std::string text(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>(i * 13 + i / 509);
  }
  child->FeedStdin(text, Encoding::Utf8);
  // Opening the FIFO waits for the child to open it too; closing it lets the child go on.
  { std::ofstream(go) << "go"; }
  const std::string out = Read(*child).Out();
  EXPECT_NO_THROW(child->WaitForStdin());
  EXPECT_TRUE(child->Wait(kLong, nullptr, 10ms));
  EXPECT_TRUE(out == text) << "got " << out.size() << " bytes of " << text.size();
}

TEST_F(ChildProcessTest, FedInputThatTheChildRefusesRaises1804FromWaitForStdin) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  auto child = Launched({"close-stdin", "notify", fifo.path().string(), "sleep"});
  ASSERT_TRUE(fifo.Wait());
  child->FeedStdin("data", Encoding::Utf8);
  EXPECT_QX_ERROR(child->WaitForStdin(), qxerrors::kProcessStdinWriteFailed);
  EXPECT_QX_ERROR(child->WaitForStdin(), qxerrors::kProcessStdinWriteFailed);
  // The input is closed: a later text is not written, and nothing more is raised for it.
  EXPECT_NO_THROW(child->SendStdin("more", Encoding::Utf8));
  child->Stop();
}

TEST_F(ChildProcessTest, ConcurrentLaunchesKeepTheirOwnOutputAndDescriptors) {
  // 8 threads, 25 launches each: every child prints its own tag and the descriptors it holds, which must
  // be its 0-2 and what the test runner left open, never a pipe of a sibling started at the same time.
  const std::string inherited = InheritableDescriptors();
  constexpr int kThreads = 8;
  constexpr int kLaunches = 25;
  std::vector<std::vector<std::string>> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLaunches; ++i) {
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i) + " ";
        auto child = MakeChildProcess();
        std::string out = "not launched";
        if (child->Launch(kFake, {"out", tag, "fds", "exit", std::to_string(i)}, {}, nullptr, true) &&
            child->Wait(kLong, nullptr, 10ms) && child->GetExitCode() == i) {
          out = Read(*child).Out();
        }
        outputs[t].push_back(out);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLaunches; ++i) {
      ASSERT_EQ(outputs[t][i], "t" + std::to_string(t) + "-" + std::to_string(i) + " " + inherited)
          << "thread " << t << ", launch " << i;
    }
  }
}

TEST_F(ChildProcessTest, LaunchesWhileOtherThreadsKeepTheAllocatorBusyNeverHang) {
  // A child that allocated, or took any lock, between its creation and its exec could find the lock held
  // for ever by a thread that does not exist in the child. Other threads allocate and free without pause
  // (small blocks, and large ones that take the allocator's global locks) while programs start, through
  // the spawn road and, when this test may switch users, through the fork road of a session launch.
  std::atomic<bool> done{false};
  std::vector<std::thread> allocators;
  for (int t = 0; t < 4; ++t) {
    allocators.emplace_back([&done, t] {
      std::vector<std::unique_ptr<char[]>> blocks(64);
      for (std::size_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
        const std::size_t size = (i % 7 == 0) ? (256u << 10) + i % 4096 : 16 + (i * 37 + t) % 2000;
        blocks[i % blocks.size()] = std::make_unique<char[]>(size);
      }
    });
  }
  std::shared_ptr<IUserSession> session;
  fs::path program = kFake;
  qxtest::TempDir reachable;
  if (geteuid() == 0) {
    fs::permissions(reachable.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    program = reachable.path() / "fake_program";
    fs::copy_file(kFake, program);
    session = std::make_shared<qxtest::FixedUserSession>(
        qxagent::Json(qxagent::Json::object{{"uid", "65534"}, {"name", "nobody"}}));
  }
  constexpr int kLaunches = 40;
  int ended = 0;
  for (int i = 0; i < kLaunches; ++i) {
    auto child = MakeChildProcess();
    const bool as_user = session != nullptr && i % 2 == 1;
    if (child->Launch(program, {"out", std::to_string(i)}, {}, as_user ? session : nullptr, !as_user) &&
        child->Wait(kLong, nullptr, 10ms) && Read(*child).Out() == std::to_string(i)) {
      ++ended;
    }
  }
  done = true;
  for (auto& thread : allocators) {
    thread.join();
  }
  EXPECT_EQ(ended, kLaunches);
}

}  // namespace
}  // namespace process_tools
