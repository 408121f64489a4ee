// The log file and the cfg folder as the shipped agent meets them. Found from outside: in a logs folder
// every user may write (sticky), another user's file planted at the log's name was written into, the
// whole log for that user to read and to add forged lines to; a pipe there turned the log off with only
// "Invalid argument"; a root log left readable by others by an older run stayed so; and a cfg folder every
// user may write, where agent_id.txt lives, got no start-up line. Now the planted entry is refused with
// one line naming it and why, and left as it was; the agent's own log is narrowed to 0600; the cfg folder
// is named as the data and logs folders are. Controls: the agent's own 0600 log, a cfg folder of 0755.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kLogPlanterUser = 65534;

class AgentLogFileOwnerTest : public AgentEndToEndTest {
 protected:
  // One run that starts, answers a COMMAND and is stopped by SIGTERM.
  void RunOnce(int run) {
    StartAgent("daemon");
    WaitUntilSettled(run);
    const std::string id = "log-owner-" + std::to_string(run);
    ASSERT_TRUE(server_->Send(MakeCommand(id, "echo 'Name: alive'")));
    ASSERT_TRUE(WaitForCommandOutput(id)) << "the agent did not answer the server";
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    ASSERT_TRUE(agent_->WaitForExit(kAgentTimeout).has_value()) << "the agent did not stop";
  }

  static mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(AgentLogFileOwnerTest, AnEntryPlantedAtTheLogsNameIsRefusedWithItsReasonAndLeftAsItIs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  const fs::path log = home_.LogFile();
  ASSERT_EQ(::chmod(home_.LogsFolder().c_str(), 01777), 0);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another user's file",
       [&] {
         std::ofstream(log) << "nobody's\n";
         ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
         ASSERT_EQ(::chown(log.c_str(), kLogPlanterUser, kLogPlanterUser), 0);
       },
       "it is owned by user 65534, not by the agent's user"},
      {"another user's pipe",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
         ASSERT_EQ(::lchown(log.c_str(), kLogPlanterUser, kLogPlanterUser), 0);
       },
       "it is not a regular file"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(log.c_str(), &before), 0);
    RunOnce(++run);
    const std::string line =
        "Can't open log file " + log.string() + ": " + c.reason + "; the agent runs without a log file\n";
    EXPECT_EQ(Count(agent_->StandardError(), line), 1u) << agent_->StandardError();
    struct stat after {};
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kLogPlanterUser);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadWholeTextFile(log), "nobody's\n");
    }
    EXPECT_EQ(qxtest::FileNamesIn(home_.LogsFolder()), std::vector<std::string>{"quorvex_agent.log"})
        << "the planted entry was moved aside or another log was made";
  }

  // Control: the agent's own log, in the same folder, is written and says nothing on standard error.
  fs::remove(log);
  std::ofstream(log) << "earlier\n";
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  RunOnce(++run);
  EXPECT_EQ(agent_->StandardError().find("Can't open log file"), std::string::npos);
  EXPECT_EQ(ReadWholeTextFile(log).rfind("earlier\n", 0), 0u);
  EXPECT_GT(home_.CountLog("Logging started"), 0u);
}

// A root log an older run left open to others is the agent's own: it is kept, appended to and narrowed to
// 0600. Control: a 0600 log stays 0600.
TEST_F(AgentLogFileOwnerTest, TheAgentsOwnLogThatOthersMayReadOrWriteIsNarrowed) {
  const fs::path log = home_.LogFile();
  int run = 0;
  for (const mode_t mode : {0666, 0644, 0600}) {
    SCOPED_TRACE(mode);
    fs::remove(log);
    std::ofstream(log) << "earlier\n";
    ASSERT_EQ(::chmod(log.c_str(), mode), 0);
    RunOnce(++run);
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_EQ(ReadWholeTextFile(log).rfind("earlier\n", 0), 0u);
    EXPECT_GT(home_.CountLog("Logging started"), 0u);
  }
}

// The folder of the identity files and certificates gets the start-up line of a written folder that
// others may change. Control: the same folder at 0755 is not named.
TEST_F(AgentLogFileOwnerTest, ACfgFolderOthersMayWriteIsNamedAtTheStart) {
  const fs::path cfg = home_.CfgFolder();
  const std::string line = "Folder " + cfg.string() + " that the agent writes into is open to other users";
  ASSERT_EQ(::chmod(cfg.c_str(), 0777), 0);
  RunOnce(1);
  EXPECT_EQ(home_.CountLog(line + " (owner " + std::to_string(::geteuid()) + ", mode 0777)"), 1u);

  ASSERT_EQ(::chmod(cfg.c_str(), 0755), 0);
  fs::remove(home_.LogFile());
  RunOnce(2);
  EXPECT_EQ(home_.CountLog(line), 0u);
  EXPECT_GT(home_.CountLog("Logging started"), 0u);
}

}  // namespace
}  // namespace qxtest
