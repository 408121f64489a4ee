#include "agent/agent_data_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// flock locks belong to the open file, so a second Take in this same process is refused as a second agent
// would be; the lock file names the holder, and the lock ends with the object.
TEST(AgentDataLockTest, OneHolderPerDataFolderNamedByItsPid) {
  qxtest::TempDir dir;
  const std::filesystem::path data = dir.path() / "data" / "made";
  std::string failure;
  std::unique_ptr<qxagent::AgentDataLock> first = qxagent::AgentDataLock::Take(data, failure);
  ASSERT_TRUE(first) << failure;
  EXPECT_EQ(qxtest::ReadFile(data / qxagent::kAgentLockFileName), std::to_string(::getpid()) + "\n");

  EXPECT_FALSE(qxagent::AgentDataLock::Take(data, failure, 0ms));
  EXPECT_EQ(failure, "The data folder \"" + data.string() + "\" is in use by another agent (pid " +
                         std::to_string(::getpid()) + ")");
  // Another folder is another agent's.
  std::string other_failure;
  EXPECT_TRUE(qxagent::AgentDataLock::Take(dir.path() / "other", other_failure)) << other_failure;

  first.reset();
  std::unique_ptr<qxagent::AgentDataLock> second = qxagent::AgentDataLock::Take(data, failure);
  EXPECT_TRUE(second) << failure;
}

// A holder that has not written its pid yet is named "unknown" once the wait is over, never by a stale pid
// or an empty one.
// Another user who may open the lock file may hold a lock of their own on it and keep the agent from
// starting: a new lock file is the agent's user's alone, and an older one open to others is narrowed.
TEST(AgentDataLockTest, TheLockFileIsOpenToTheAgentsUserAlone) {
  qxtest::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path file = data / qxagent::kAgentLockFileName;
  const auto mode_of = [&file] {
    return std::filesystem::status(file).permissions() & std::filesystem::perms::mask;
  };
  std::string failure;
  {
    const auto fresh = qxagent::AgentDataLock::Take(data, failure);
    ASSERT_TRUE(fresh) << failure;
    EXPECT_EQ(mode_of(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  for (const auto older : {std::filesystem::perms{0644}, std::filesystem::perms{0666}}) {
    std::filesystem::permissions(file, older);
    const auto again = qxagent::AgentDataLock::Take(data, failure);
    ASSERT_TRUE(again) << failure;
    EXPECT_EQ(mode_of(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(AgentDataLockTest, HolderWithoutAPidIsNoAgentAndAFolderThatCannotBeMadeIsNamed) {
  qxtest::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::string failure;
  auto holder = qxagent::AgentDataLock::Take(data, failure);
  ASSERT_TRUE(holder) << failure;
  std::filesystem::resize_file(data / qxagent::kAgentLockFileName, 0);
  EXPECT_FALSE(qxagent::AgentDataLock::Take(data, failure, 30ms));
  EXPECT_EQ(failure, "The lock file \"" + (data / qxagent::kAgentLockFileName).string() +
                         "\" is held by another process that named no pid");

  const std::filesystem::path file = dir.Write("a-file", "x");
  EXPECT_FALSE(qxagent::AgentDataLock::Take(file / "data", failure));
  EXPECT_EQ(failure, "The data folder \"" + (file / "data").string() + "\" cannot be made: Not a directory");
}

// A lock file planted as a link to another file is refused and the file it shares is never written: a
// symbolic link by O_NOFOLLOW, a hard link by its link count. The control is a stale lock file of the
// agent's own, which is taken and rewritten.
TEST(AgentDataLockTest, LinkedLockFileIsRefusedAndItsTargetKept) {
  qxtest::TempDir dir;
  const std::filesystem::path victim = dir.Write("victim.txt", "precious content\n");
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::filesystem::path data = dir.path() / (hard ? "hard" : "symbolic");
    std::filesystem::create_directories(data);
    if (hard) {
      std::filesystem::create_hard_link(victim, data / qxagent::kAgentLockFileName);
    } else {
      std::filesystem::create_symlink(victim, data / qxagent::kAgentLockFileName);
    }
    std::string failure;
    EXPECT_FALSE(qxagent::AgentDataLock::Take(data, failure));
    EXPECT_NE(failure.find("cannot be used"), std::string::npos) << failure;
    EXPECT_EQ(qxtest::ReadFile(victim), "precious content\n");
  }
  const std::filesystem::path stale = dir.Write("stale/" + std::string(qxagent::kAgentLockFileName), "1\n");
  std::string failure;
  EXPECT_TRUE(qxagent::AgentDataLock::Take(stale.parent_path(), failure)) << failure;
  EXPECT_EQ(qxtest::ReadFile(stale), std::to_string(::getpid()) + "\n");
}

// The data folder is the first one the agent makes at the start, before any log: a dangling link on its
// path (the agent would make the link's target) or a link of another user refuses the start with the link
// named, and nothing is made through it. Control: root's link to a folder is followed.
TEST(AgentDataLockTest, DataFolderBehindALinkItMayNotFollowIsRefusedAndNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a link of another user needs root";
  }
  qxtest::TempDir dir;
  const std::filesystem::path chosen = dir.path() / "chosen";
  std::filesystem::create_directory(chosen);
  const std::filesystem::path missing = dir.path() / "missing";
  const std::filesystem::path dangling = dir.path() / "dangling";
  std::filesystem::create_directory_symlink(missing, dangling);
  const std::filesystem::path theirs = dir.path() / "theirs";
  std::filesystem::create_directory_symlink(chosen, theirs);
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dangling, dangling.string() + " is a symbolic link to " + missing.string() + ", which does not exist"},
      {theirs, theirs.string() + " is a symbolic link of user 65534"},
  };
  for (const auto& [link, named] : cases) {
    SCOPED_TRACE(link.string());
    std::string failure;
    EXPECT_FALSE(qxagent::AgentDataLock::Take(link / "data", failure));
    EXPECT_EQ(failure, "The data folder \"" + (link / "data").string() + "\" cannot be made: " + named);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_empty(chosen));

  ASSERT_EQ(::lchown(theirs.c_str(), 0, 0), 0);
  std::string failure;
  EXPECT_TRUE(qxagent::AgentDataLock::Take(theirs / "data", failure)) << failure;
  EXPECT_TRUE(std::filesystem::exists(chosen / "data" / qxagent::kAgentLockFileName));
}

}  // namespace
