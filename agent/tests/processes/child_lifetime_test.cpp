// Children that die with the agent: a zip run (and every child started kDiesWithAgent) is killed by the
// kernel when the agent is killed (SIGKILL), though it runs in a process group of its own; a child started
// kMayOutliveAgent runs on (control). Both are seen with a real kill -9 of a real process that started them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "processes/launch_process.h"
#include "processes/zip_archive.h"
#include "support/helper_process.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the agent: starts the program of QX_CHILD_PROGRAM in the folder QX_CHILD_FOLDER as zip
// (through CompressFile) or, with QX_CHILD_LIFETIME=outlives, as a child that may outlive the agent, and
// waits until the test kills this process. Run by the test below, skipped in an ordinary run.
TEST(ChildLifetimeSubject, DISABLED_StartsAChildUntilKilled) {
  const char* program = std::getenv("QX_CHILD_PROGRAM");
  const char* folder = std::getenv("QX_CHILD_FOLDER");
  const char* lifetime = std::getenv("QX_CHILD_LIFETIME");
  if (program == nullptr || folder == nullptr || lifetime == nullptr) {
    GTEST_SKIP() << "run by ChildLifetimeTest";
  }
  if (std::string(lifetime) == "outlives") {
    process_tools::LaunchProcess(program, {}, {}, 600s, nullptr, process_tools::Encoding::Utf8, 10ms);
  } else {
    qxagent::CompressFile(fs::path(folder) / "input.log", fs::path(folder) / "input.zip", {},
                          qxagent::ZipProgram{program, 600s});
  }
}

class ChildLifetimeTest : public qxtest::TempDirTest {
 protected:
  // Orphans of the killed subject come to this process, which reaps them and so sees how they ended.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Runs the subject with the `lifetime`, waits until its child (a stub that writes its pid and sleeps)
  // runs, kills the subject with SIGKILL and reaps it; returns the child's pid.
  pid_t KillTheSubjectOfAChild(const std::string& lifetime) {
    const fs::path started = dir_.path() / (lifetime + ".pid");
    dir_.Write("input.log", "a log line\n");
    const fs::path program =
        qxtest::WriteStubProgram(dir_.path() / lifetime, "zip",
                                 "echo $$ > " + qxtest::ShellQuote(started.string() + ".new") + " && mv " +
                                     qxtest::ShellQuote(started.string() + ".new") + " " +
                                     qxtest::ShellQuote(started.string()) + "\nexec sleep 600\n");
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      environment.emplace_back(*variable);
    }
    environment.push_back("QX_CHILD_PROGRAM=" + program.string());
    environment.push_back("QX_CHILD_FOLDER=" + dir_.path().string());
    environment.push_back("QX_CHILD_LIFETIME=" + lifetime);
    qxtest::HelperProcess subject(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=ChildLifetimeSubject.DISABLED_StartsAChildUntilKilled"},
        environment);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fs::exists(started));
    EXPECT_EQ(::kill(subject.pid(), SIGKILL), 0);
    EXPECT_EQ(subject.Wait(), 128 + SIGKILL);
    return fs::exists(started) ? std::stoi(qxtest::ReadFile(started)) : -1;
  }
};

TEST_F(ChildLifetimeTest, AZipRunDiesWithTheProcessThatStartedIt) {
  const pid_t zip = KillTheSubjectOfAChild("dies");
  ASSERT_GT(zip, 0);
  // The subject's end sent the signal before this process could reap the subject; the orphan is ours.
  int status = 0;
  ASSERT_EQ(::waitpid(zip, &status, 0), zip);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(fs::exists(dir_.path() / "input.zip"));
}

TEST_F(ChildLifetimeTest, AChildThatMayOutliveTheAgentRunsOn) {
  const pid_t child = KillTheSubjectOfAChild("outlives");
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  EXPECT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
