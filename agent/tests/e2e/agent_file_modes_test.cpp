// The modes of what the executable's commands make, run as shipped under the widest umask a caller may
// have: every file and folder keeps the agent's own modes (no right for other users, no write right for
// the group), and an archive is as private as the most private file it holds.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "support/scoped_umask.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;

using qxagent::Json;

class AgentFileModesTest : public AgentEndToEndTest {
 protected:
  // What the test made itself below the home before the first run (its folders, configuration and
  // certificates, by inode: a file the agent writes anew in its place is the agent's) and the runs'
  // outputs, whose modes the test's own umask decides.
  void RememberTheTestsEntries() {
    for (const fs::path& path : Walk()) {
      test_made_.insert(InodeOf(path));
    }
  }

  bool MadeByTheTest(const fs::path& path) const {
    static const std::set<std::string> kOutputs = {".stdout", ".stderr"};
    return test_made_.contains(InodeOf(path)) ||
           (path.parent_path() == home_.root() && kOutputs.contains(path.extension().string()));
  }

  std::vector<fs::path> Walk() const {
    std::vector<fs::path> paths;
    std::error_code error;
    for (fs::recursive_directory_iterator it(home_.root(), error), end; !error && it != end;
         it.increment(error)) {
      paths.push_back(it->path());
    }
    EXPECT_FALSE(error) << error.message();
    return paths;
  }

  static std::pair<dev_t, ino_t> InodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? std::pair{status.st_dev, status.st_ino}
                                               : std::pair<dev_t, ino_t>{0, 0};
  }

  // Every entry the agent made below the home, links not followed, that another user may read, write or
  // enter, or the group may write, with its mode.
  std::vector<std::string> OpenEntries() const {
    std::vector<std::string> open;
    for (const fs::path& path : Walk()) {
      struct stat status {};
      if (MadeByTheTest(path) || ::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
        continue;
      }
      if ((status.st_mode & 027) != 0) {
        open.push_back(path.string() + " " + ModeText(status.st_mode));
      }
    }
    return open;
  }

  // How many entries the agent made, so that an empty answer above means something.
  std::size_t CountAgentEntries() const {
    std::size_t count = 0;
    for (const fs::path& path : Walk()) {
      count += MadeByTheTest(path) ? 0 : 1;
    }
    return count;
  }

  static std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
  }

  static mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
  }

  std::set<std::pair<dev_t, ino_t>> test_made_;
};

TEST_F(AgentFileModesTest, EveryFileTheCommandsMakeUnderUmaskZeroHasTheAgentsModes) {
  RememberTheTestsEntries();
  const ScopedUmask widest(0);

  // The daemon: its identity, states, queue, log, a query's script and a dump archive.
  StartAgent("daemon");
  WaitUntilSettled();
  ASSERT_TRUE(server_->Send(MakeCommand("modes-1", "echo one")));
  ASSERT_TRUE(WaitForCommandOutput("modes-1"));
  ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "DOWNLOAD_DMP_REQUEST"},
                                              {"file", "diagnostics.zip"},
                                              {"start_offset", 0},
                                              {"length", 0}})));
  const auto dump = server_->WaitForMessage("DOWNLOAD_DMP_RESPONSE", {}, kAgentTimeout);
  ASSERT_TRUE(dump);
  ASSERT_EQ(dump->message["result"], Json("ok")) << dump->text;
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  const fs::path archive = home_.DataFolder() / "dump_requests" / "diagnostics.zip";
  ASSERT_TRUE(fs::is_regular_file(archive));

  // The console: the same agent, its log also on standard output.
  StartAgent("console");
  WaitUntilSettled(2);
  WaitUntilArmed(2);
  ExpectOrderedStop(SIGINT);

  StartAgent("notify-uninstall");
  const std::optional<int> notified = agent_->WaitForExit(kAgentTimeout);
  ASSERT_TRUE(notified) << "notify-uninstall did not return";
  EXPECT_EQ(*notified, 0);

  // compress of the logs folder, which holds the live log kept 0600: the archive is no more open.
  const fs::path logs_zip = home_.DataFolder() / "logs.zip";
  agent_ = std::make_unique<AgentProcess>(
      AgentPath(),
      std::vector<std::string>{"compress", home_.CfgArgument(), "zip=" + logs_zip.string(),
                               "folder=" + home_.LogsFolder().string()},
      home_);
  const std::optional<int> compressed = agent_->WaitForExit(kAgentTimeout);
  ASSERT_TRUE(compressed) << "compress did not return";
  EXPECT_EQ(*compressed, 0) << agent_->StandardError();
  EXPECT_EQ(ModeOf(home_.LogFile()), 0600u);
  EXPECT_EQ(ModeOf(logs_zip), 0600u);

  EXPECT_THAT(OpenEntries(), ::testing::IsEmpty());
  // Control: the walk saw what the agent made (states, identity, queue folder, log, archives).
  EXPECT_GE(CountAgentEntries(), 8u);
}

}  // namespace
}  // namespace qxtest
