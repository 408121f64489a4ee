// A states folder that is not a folder the agent may write into (a dangling link, a link into another
// user's link, a regular file, a FIFO): the agent starts, answers the server, names the entry once at
// level Error and makes nothing through it, neither at the start nor at the stop. Control: an
// administrator's link to a real folder is written through.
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

constexpr uid_t kOtherUser = 65534;

class AgentStatesFolderTest : public AgentEndToEndTest {
 protected:
  // One run of the agent on the states entry as it is: it must start, answer a COMMAND and stop in order.
  // The log of the run is the only one in the logs folder.
  void RunOnce(int run) {
    fs::remove(home_.LogFile());
    StartAgent("daemon");
    WaitUntilSettled(run);
    const std::string id = "states-" + std::to_string(run);
    ASSERT_TRUE(server_->Send(MakeCommand(id, "echo 'Name: alive'")));
    const std::optional<ReceivedLine> output = WaitForCommandOutput(id);
    ASSERT_TRUE(output) << "the agent did not answer the server";
    EXPECT_EQ(output->message["command_result"], qxagent::Json("ok")) << output->text;
    WaitUntilArmed();
    ExpectOrderedStop(SIGTERM);
  }

  // Everything below `folder`, as relative paths.
  static std::vector<std::string> Contents(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      names.push_back(fs::relative(it->path(), folder).string());
    }
    return names;
  }
};

TEST_F(AgentStatesFolderTest, AStatesEntryThatIsNoUsableFolderIsNamedOnceAndNothingIsMadeThroughIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a link of another user needs root";
  }
  const fs::path states = home_.StatesFolder();
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const fs::path missing = elsewhere / "missing-states";
  const fs::path chosen = elsewhere / "chosen";
  const fs::path middle = elsewhere / "middle";
  struct Case {
    std::string name;
    std::function<void()> plant;
    // The part of the one Error line that names the entry.
    std::string named;
  };
  const std::vector<Case> cases = {
      {"dangling link of root", [&] { fs::create_directory_symlink(missing, states); },
       "Not writing into folder " + states.string() + ": " + states.string() + " is a symbolic link to " +
           missing.string() + ", which does not exist"},
      {"dangling link of another user",
       [&] {
         fs::create_directory_symlink(missing, states);
         ASSERT_EQ(::lchown(states.c_str(), kOtherUser, kOtherUser), 0);
       },
       "Not writing into folder " + states.string() + ": " + states.string() +
           " is a symbolic link of user " + std::to_string(kOtherUser)},
      {"root link to another user's link",
       [&] {
         fs::create_directory_symlink(chosen, middle);
         ASSERT_EQ(::lchown(middle.c_str(), kOtherUser, kOtherUser), 0);
         fs::create_directory_symlink(middle, states);
       },
       "Not writing into folder " + states.string() + ": " + middle.string() +
           " is a symbolic link of user " + std::to_string(kOtherUser)},
      {"regular file", [&] { std::ofstream(states) << "kept"; },
       "Cannot make the states folder " + states.string() + ": Not a directory"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(states.c_str(), 0600), 0); },
       "Cannot make the states folder " + states.string() + ": Not a directory"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(states);
    fs::remove_all(elsewhere);
    fs::create_directories(chosen);
    c.plant();
    const fs::file_type planted = fs::symlink_status(states).type();
    RunOnce(++run);
    EXPECT_EQ(home_.CountLog(c.named), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)))
        << "a folder was made at the dangling link's target";
    EXPECT_EQ(Contents(chosen), std::vector<std::string>()) << "written through another user's link";
    EXPECT_EQ(fs::symlink_status(states).type(), planted);
  }

  // Control: the same chain of links, all root's, is followed and written through.
  fs::remove(states);
  fs::create_directory_symlink(chosen, middle);
  fs::create_directory_symlink(middle, states);
  RunOnce(++run);
  EXPECT_TRUE(fs::exists(chosen / "first_install.json"));
  EXPECT_TRUE(fs::exists(chosen / "rules.json"));
  EXPECT_EQ(home_.CountLog("Not writing into folder"), 0u);
}

}  // namespace
}  // namespace qxtest
