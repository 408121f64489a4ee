// What the shipped agent reads as its own, and the lines it writes about what it found. Found from
// outside: another user's configuration file (or one every user may write) was trusted by every command,
// another user's lock file was locked and written, a dump packed a hard link to a root-only file and
// another user's log, the file sink's own retention line wrote a file name's line break and ESC raw into
// the log, `compress` echoed its zip= argument raw, and a foreign zip run folder touched lately was left
// without a word. Each case beside a control that behaves.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "support/access_acl.h"
#include "support/shell_command.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;
using qxagent::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNotTheAgentsUser = 65534;

class AgentOwnInputsTest : public AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "giving files to another user needs root";
    }
  }

  // Runs `arguments` on the home and returns the exit status (-1 when it did not end).
  int Run(const std::vector<std::string>& arguments) {
    agent_ = std::make_unique<AgentProcess>(AgentPath(), arguments, home_);
    return agent_->WaitForExit(kAgentTimeout).value_or(-1);
  }

  static void Put(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.flush()) << file;
  }

  std::string RawLog() const { return ReadWholeTextFile(home_.LogFile()); }
};

// Every command that reads the configuration refuses one that another user could have chosen, with one
// line and before anything is written; "version" reads none. Control: the agent's own file starts the
// agent, and one readable by every user only says so, as before.
TEST_F(AgentOwnInputsTest, AConfigurationFileAnotherUserCouldChooseStopsEveryCommandThatReadsIt) {
  const fs::path cfg = home_.ConfigFile();
  const fs::path own = home_.root() / "own.cfg";
  fs::copy_file(cfg, own);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const auto copy_with = [&](mode_t mode, uid_t owner, gid_t group) {
    fs::copy_file(own, cfg);
    ASSERT_EQ(::chown(cfg.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), mode), 0);
  };
  const fs::path theirs = home_.root() / "theirs.cfg";
  const std::vector<Case> cases = {
      {"another user's file, 0600", [&] { copy_with(0600, kNotTheAgentsUser, kNotTheAgentsUser); },
       "it is owned by user 65534"},
      {"the agent's file, every user may write", [&] { copy_with(0666, 0, 0); },
       "every user may write it (mode 0666)"},
      {"the agent's file, another group may write", [&] { copy_with(0660, 0, kNotTheAgentsUser); },
       "the users of group 65534 may write it (mode 0660)"},
      {"the agent's link to another user's file",
       [&] {
         fs::copy_file(own, theirs, fs::copy_options::overwrite_existing);
         ASSERT_EQ(::chown(theirs.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);
         fs::create_symlink(theirs, cfg);
       },
       "it is owned by user 65534"},
      {"another user's link to the agent's file",
       [&] {
         fs::create_symlink(own, cfg);
         ASSERT_EQ(::lchown(cfg.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);
       },
       cfg.string() + " is a symbolic link of user 65534"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"daemon"},
      {"console"},
      {"compress", "zip=" + (home_.root() / "c.zip").string(), "file=" + own.string()},
      {"uninstall"},
      {"notify-uninstall"},
  };
  for (const Case& c : cases) {
    for (std::vector<std::string> command : commands) {
      SCOPED_TRACE(c.name + ", " + command[0]);
      fs::remove(cfg);
      c.plant();
      command.insert(command.begin() + 1, home_.CfgArgument());
      EXPECT_EQ(Run(command), 1);
      EXPECT_EQ(agent_->StandardError(),
                "Configuration file \"" + cfg.string() + "\" cannot be used: " + c.reason + "\n");
      EXPECT_FALSE(fs::exists(home_.LogFile()));
      EXPECT_FALSE(fs::exists(home_.root() / "c.zip"));
    }
  }
  EXPECT_EQ(server_->OpenedConnections(), 0);

  // The agent's own file in a folder every user may write, without the sticky bit: another user could
  // rename it away and put theirs in its place. Control: with the sticky bit, the same file is used.
  const fs::path open_folder = home_.root() / "open";
  fs::create_directory(open_folder);
  const fs::path open_cfg = open_folder / "agent.cfg";
  fs::copy_file(own, open_cfg);
  ASSERT_EQ(::chmod(open_cfg.c_str(), 0600), 0);
  const auto compress_with_open_cfg = [&] {
    fs::remove(home_.root() / "c.zip");
    return Run({"compress", "cfg=" + open_cfg.string(), "zip=" + (home_.root() / "c.zip").string(),
                "file=" + own.string()});
  };
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  EXPECT_EQ(compress_with_open_cfg(), 1);
  EXPECT_EQ(agent_->StandardError(), "Configuration file \"" + open_cfg.string() +
                                         "\" cannot be used: every user may write the folder \"" +
                                         open_folder.string() + "\" above it (mode 0777)\n");
  EXPECT_FALSE(fs::exists(home_.root() / "c.zip"));
  // Another user's folder: its owner may rename what is in it, whatever its mode.
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(open_folder.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);
  EXPECT_EQ(compress_with_open_cfg(), 1);
  EXPECT_EQ(agent_->StandardError(), "Configuration file \"" + open_cfg.string() +
                                         "\" cannot be used: the folder \"" + open_folder.string() +
                                         "\" above it is owned by user 65534\n");
  EXPECT_FALSE(fs::exists(home_.root() / "c.zip"));
  ASSERT_EQ(::chown(open_folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  EXPECT_EQ(compress_with_open_cfg(), 0) << agent_->StandardError();
  EXPECT_TRUE(fs::exists(home_.root() / "c.zip"));

  // Control: the agent's own file, readable by every user, starts and is named as open to every user.
  fs::remove(cfg);
  copy_with(0644, 0, 0);
  StartAgent("daemon");
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog("Secret file " + cfg.string() + " is open to every user (mode 0644)"), 1u);
  EXPECT_EQ(agent_->StandardError(), "");
}

// An ACL entry letting another user or group write the configuration, or a folder above it, lets them
// choose it as surely as the mode would: `compress` refuses it with one line naming who. Control: an ACL
// entry that gives only read, and the same folder's entry that gives only read, are used.
TEST_F(AgentOwnInputsTest, AnAclEntryLettingAnotherUserWriteTheConfigurationStopsTheCommand) {
  const fs::path folder = home_.root() / "acl-folder";
  fs::create_directory(folder);
  const fs::path cfg = folder / "agent.cfg";
  fs::copy_file(home_.ConfigFile(), cfg);
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  if (const std::error_code unsupported = SetAccessAcl(cfg, AccessAclNaming(kAclUser, 0, 06, 06))) {
    GTEST_SKIP() << "the file system of " << cfg << " keeps no ACL: " << unsupported.message();
  }
  const fs::path zip = home_.root() / "c.zip";
  const auto compress = [&] {
    fs::remove(zip);
    return Run(
        {"compress", "cfg=" + cfg.string(), "zip=" + zip.string(), "file=" + home_.ConfigFile().string()});
  };
  const auto folder_acl = [](std::uint16_t group_perm) {
    return AccessAclValue({{kAclUserObject, 07},
                           {kAclGroupObject, 05},
                           {kAclGroup, group_perm, kNotTheAgentsUser},
                           {kAclMask, 07},
                           {kAclOther, 05}});
  };
  struct Case {
    std::string name;
    std::string file_acl;
    std::string folder_acl;
    // What the one line says after "cannot be used: "; "" when the file is used.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a named user may write the file", AccessAclNaming(kAclUser, kNotTheAgentsUser, 06, 06),
       folder_acl(05), "user 65534 may write it by its ACL (mode 0660)"},
      {"a named group may write the file", AccessAclNaming(kAclGroup, kNotTheAgentsUser, 06, 06),
       folder_acl(05), "the users of group 65534 may write it by its ACL (mode 0660)"},
      {"a named group may write the folder above", AccessAclNaming(kAclUser, kNotTheAgentsUser, 04, 04),
       folder_acl(07),
       "the users of group 65534 may write the folder \"" + folder.string() +
           "\" above it by its ACL (mode 0775)"},
      {"control: read only, by the mask too", AccessAclNaming(kAclUser, kNotTheAgentsUser, 06, 04),
       folder_acl(05), ""},
      {"control: read only", AccessAclNaming(kAclGroup, kNotTheAgentsUser, 04, 04), folder_acl(05), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(SetAccessAcl(cfg, c.file_acl));
    ASSERT_FALSE(SetAccessAcl(folder, c.folder_acl));
    if (c.reason.empty()) {
      EXPECT_EQ(compress(), 0) << agent_->StandardError();
      EXPECT_TRUE(fs::exists(zip));
      continue;
    }
    EXPECT_EQ(compress(), 1);
    EXPECT_EQ(agent_->StandardError(),
              "Configuration file \"" + cfg.string() + "\" cannot be used: " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(zip));
  }
}

// Another user's lock file at the lock's name stops the start with one line, and is neither locked nor
// written. Control: the agent's own lock from an earlier run is taken again.
TEST_F(AgentOwnInputsTest, AnotherUsersLockFileStopsTheStartAndTheAgentsOwnIsReused) {
  const fs::path lock = home_.DataFolder() / "quorvex_agent.lock";
  Put(lock, "theirs\n");
  ASSERT_EQ(::chown(lock.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);
  StartAgent("daemon");
  EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
  EXPECT_EQ(agent_->StandardError(),
            "The lock file \"" + lock.string() +
                "\" cannot be used: it is owned by user 65534, not by the agent's user\n");
  EXPECT_EQ(ReadWholeTextFile(lock), "theirs\n");
  EXPECT_EQ(server_->OpenedConnections(), 0);

  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  StartAgent("daemon");
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(agent_->StandardError(), "");
}

// A process that opened the lock file while others still could (before the agent narrowed it to its own
// user) may hold the lock through that descriptor after the last agent has ended: the refusal named that
// agent's pid as "another agent". Now it says that no running agent holds it and names the file, which
// stays as it is; a holder that named no pid at all is said to be one. Control: a holder whose pid runs is
// named as the holder; once it lets go, the agent starts.
TEST_F(AgentOwnInputsTest, ALockHeldByAProcessThatIsNoRunningAgentIsNamedSo) {
  const fs::path lock = home_.DataFolder() / "quorvex_agent.lock";
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  fs::create_directories(lock.parent_path());
  Put(lock, std::to_string(ended) + "\n");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);
  const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  StartAgent("daemon");
  EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
  EXPECT_EQ(agent_->StandardError(), "The lock file \"" + lock.string() +
                                         "\" is held by another process that is not a running agent: the pid "
                                         "it names, " +
                                         std::to_string(ended) + ", does not run\n");
  struct stat after {};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the lock file was replaced";
  EXPECT_EQ(ReadWholeTextFile(lock), std::to_string(ended) + "\n");
  EXPECT_EQ(server_->OpenedConnections(), 0);

  // An empty lock file names no holder at all: no agent is named either.
  Put(lock, "");
  StartAgent("daemon");
  EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
  EXPECT_EQ(agent_->StandardError(),
            "The lock file \"" + lock.string() + "\" is held by another process that named no pid\n");
  EXPECT_EQ(ReadWholeTextFile(lock), "");

  Put(lock, std::to_string(::getpid()) + "\n");
  StartAgent("daemon");
  EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
  EXPECT_EQ(agent_->StandardError(), "The data folder \"" + home_.DataFolder().string() +
                                         "\" is in use by another agent (pid " + std::to_string(::getpid()) +
                                         ")\n");
  ::close(holder);
  StartAgent("daemon");
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(agent_->StandardError(), "");
}

// A dump takes only the agent's own regular files with one name: a hard link to a root-only file and
// another user's log are named once, over two dumps, and left out. Control: the agent's own log and state
// files are packed.
TEST_F(AgentOwnInputsTest, ADumpLeavesOutAHardLinkAndAnotherUsersLogNamingEachOnce) {
  const fs::path secret = dir_.path() / "secret.txt";
  Put(secret, "SECRET\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::create_directories(home_.StatesFolder());
  const fs::path linked = home_.StatesFolder() / "rule_state.json";
  fs::create_hard_link(secret, linked);
  const fs::path their_log = home_.LogsFolder() / "nob.log";
  Put(their_log, "NOBODY\n");
  ASSERT_EQ(::chown(their_log.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);

  StartAgent("daemon");
  WaitUntilSettled();
  for (const std::string name : {"one.zip", "two.zip"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server_->Send(Json(Json::object{
        {"message_type", "DOWNLOAD_DMP_REQUEST"}, {"file", name}, {"start_offset", 0}, {"length", 0}})));
    const auto dump = server_->WaitForMessage(
        "DOWNLOAD_DMP_RESPONSE", [&](const ReceivedLine& line) { return line.message["file"] == Json(name); },
        kAgentTimeout);
    ASSERT_TRUE(dump);
    ASSERT_EQ(dump->message["result"], Json("ok")) << dump->text;
    const ShellResult listing =
        RunShell("unzip -Z1 " + ShellQuote((home_.DataFolder() / "dump_requests" / name).string()));
    ASSERT_EQ(listing.exit_code, 0) << listing.output;
    EXPECT_THAT(listing.output, Not(HasSubstr("rule_state")));
    EXPECT_THAT(listing.output, Not(HasSubstr("nob.")));
    EXPECT_THAT(listing.output, HasSubstr("logs/quorvex_agent.zip"));
    EXPECT_THAT(listing.output, HasSubstr("states/first_install.zip"));
  }
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog("Not putting " + linked.string() +
                           " into the dump: it has another name (a hard link); it is left out"),
            1u);
  EXPECT_EQ(
      home_.CountLog("Not putting " + their_log.string() +
                     " into the dump: it is owned by user 65534, not by the agent's user; it is left out"),
      1u);
  EXPECT_EQ(ReadWholeTextFile(secret), "SECRET\n");
}

// A file name holding a line break, ESC and BEL reaches the log only escaped, also in a line the file sink
// writes itself (its retention pass), and `compress` escapes its own argument on standard error. Control:
// the foreign file is named, escaped.
TEST_F(AgentOwnInputsTest, AFileNameWithControlBytesIsEscapedInTheSinksOwnLinesAndOnStandardError) {
  const std::string name = "x\nFORGED 09:00:00.000+0000[1-1-1] \x1b[31mRED\x07.archive";
  const fs::path planted = home_.LogsFolder() / name;
  Put(planted, "{}");
  ASSERT_EQ(::chown(planted.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);
  StartAgent("daemon");
  WaitUntilSettled();
  const std::string escaped = "x\\nFORGED 09:00:00.000+0000[1-1-1] \\x1b[31mRED\\x07.archive";
  // Named by the sink's retention or by the packer, whichever meets it first.
  EXPECT_TRUE(home_.WaitForLog(escaped + " was not "));
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  const std::string log = RawLog();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  EXPECT_TRUE(fs::exists(planted));

  // The caller's arguments on standard error: a line break in them forges no line either.
  const std::string zip = (dir_.path() / "new\x1b[31m\nFORGED" / "sub" / "h.zip").string();
  EXPECT_EQ(Run({"compress", home_.CfgArgument(), "zip=" + zip, "file=" + home_.ConfigFile().string()}), 1);
  std::string error = agent_->StandardError();
  EXPECT_THAT(error, HasSubstr("new\\x1b[31m\\nFORGED/sub/h.zip"));
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  EXPECT_EQ(error.find("\nFORGED"), std::string::npos) << error;
  const std::string missing_cfg = (dir_.path() / "none\nFORGED.cfg").string();
  EXPECT_EQ(Run({"daemon", "cfg=" + missing_cfg}), 1);
  error = agent_->StandardError();
  EXPECT_THAT(error, HasSubstr("none\\nFORGED.cfg"));
  EXPECT_EQ(error.find("\nFORGED"), std::string::npos) << error;
}

// A zip run folder's look-alike in the logs folder, touched lately, is named once when it is not the
// agent's (another user's, holding what no zip run makes, or a symbolic link). Control: one of the
// agent's making, as a run going on leaves it, is neither named nor removed.
TEST_F(AgentOwnInputsTest, AFreshZipRunLookAlikeInTheLogsFolderIsNamedOnceAndARunOfTheAgentsIsNot) {
  const auto make_run = [&](const std::string& hex, const std::string& member) {
    const fs::path run = home_.LogsFolder() / (".zip-" + hex + ".tmp");
    fs::create_directory(run);
    EXPECT_EQ(::chmod(run.c_str(), 0700), 0);
    Put(run / member, "part");
    return run;
  };
  const fs::path theirs = make_run("0123456789abcdef", "ziQWERTY");
  ASSERT_EQ(::chown(theirs.c_str(), kNotTheAgentsUser, kNotTheAgentsUser), 0);
  const fs::path alien = make_run("1123456789abcdef", "precious.db");
  const fs::path own = make_run("2123456789abcdef", "ziAb12Cd");
  // A link at a run's name, to a folder holding what a run holds: a link is called one, as every removal
  // names it, whatever it leads to.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  Put(elsewhere / "ziZx98Yw", "part");
  const fs::path link = home_.LogsFolder() / ".zip-3123456789abcdef.tmp";
  fs::create_directory_symlink(elsewhere, link);
  StartAgent("daemon");
  WaitUntilSettled();
  const std::string their_line = "Not removing " + theirs.string() +
                                 ": it belongs to user 65534, not to the agent's user; it is left as it is";
  const std::string alien_line =
      "Not removing " + alien.string() +
      ": it does not hold what a zip run folder of the agent holds; it is left as it is";
  EXPECT_TRUE(home_.WaitForLog(their_line));
  const std::string link_line =
      "Not removing " + link.string() + ": it is a symbolic link; it is left as it is";
  EXPECT_TRUE(home_.WaitForLog(alien_line));
  EXPECT_TRUE(home_.WaitForLog(link_line));
  WaitUntilArmed();
  // The stop waits for the packer's pass, which judged the agent's own folder too.
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog(their_line), 1u);
  EXPECT_EQ(home_.CountLog(alien_line), 1u);
  EXPECT_EQ(home_.CountLog(link_line), 1u);
  EXPECT_EQ(home_.CountLog(own.string()), 0u);
  for (const fs::path& run : {theirs, alien, own, link, elsewhere / "ziZx98Yw"}) {
    EXPECT_TRUE(fs::exists(run)) << run;
  }
}

}  // namespace
}  // namespace qxtest
