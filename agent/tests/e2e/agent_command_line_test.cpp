// The executable's command line as a user meets it: the usage when no command is named or help is asked
// for, and the refusal of a configuration file that does not exist, with the exit codes a service file or
// a script sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "support/shell_command.h"
#include "support/text_lines.h"

namespace qxtest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class AgentCommandLineTest : public TempDirTest {
 protected:
  // Runs the executable with `arguments` on `home` and waits for its end.
  int Run(const AgentHome& home, const std::vector<std::string>& arguments) {
    return RunProgram(home, AgentPath(), arguments);
  }

  int RunProgram(const AgentHome& home, const std::string& program,
                 const std::vector<std::string>& arguments) {
    process_ = std::make_unique<AgentProcess>(program, arguments, home);
    const std::optional<int> status = process_->WaitForExit(kAgentTimeout);
    EXPECT_TRUE(status) << "the command did not end";
    return status.value_or(-1);
  }

  // Runs the executable with `arguments` in a mount namespace of its own in which /usr/bin/apt-get is a
  // stand-in that appends its arguments to `record`, so that a removal it starts removes nothing from this
  // machine. Needs root and unshare.
  int RunWithStandInAptGet(const AgentHome& home, const std::filesystem::path& record,
                           const std::vector<std::string>& arguments) {
    const std::filesystem::path stub =
        dir_.Write("apt-get", "#!/bin/sh\necho \"$@\" >> " + record.string() + "\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    std::vector<std::string> all = {"--mount",
                                    "--propagation",
                                    "private",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "mount --bind \"$0\" /usr/bin/apt-get && exec \"$@\"",
                                    stub.string(),
                                    AgentPath()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram(home, "/usr/bin/unshare", all);
  }

  // The whole usage's lines: the heading, one line per command in registration order, the help line and
  // the note on the parameters.
  static void ExpectUsage(const std::vector<std::string>& lines) {
    EXPECT_THAT(
        lines,
        ElementsAre("Usage: quorvex_agent <command> [name=value ...]", StartsWith("  version "),
                    StartsWith("  daemon [cfg=<file>] "), StartsWith("  console [cfg=<file>] "),
                    StartsWith("  compress zip=<archive> file=<file> | folder=<folder> [cfg=<file>] "),
                    StartsWith("  uninstall [cfg=<file>] "), StartsWith("  notify-uninstall [cfg=<file>] "),
                    StartsWith("  help | --help | -h [<command>] "), kUsageNote));
  }
  static void ExpectUsage(const std::string& text) { ExpectUsage(SplitLines(text)); }

  static constexpr char kUsageNote[] =
      "cfg=<file> names the configuration file (default /var/opt/quorvex/agent.cfg); name:value is the same as name=value.";

  std::unique_ptr<AgentProcess> process_;
};

TEST_F(AgentCommandLineTest, NoCommandPrintsTheUsageOnStandardErrorAndExitsWithTwo) {
  const AgentHome home(dir_.path() / "agent");
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{home.CfgArgument()}, ""},
      {{"deamon", home.CfgArgument()}, "unknown command \"deamon\""},
      {{"--daemon"}, "unknown command \"--daemon\""},
      {{"Version"}, "unknown command \"Version\""},
      {{"daemon", "console", home.CfgArgument()}, "unexpected argument \"console\""},
      {{"version", "daemon"}, "unexpected argument \"daemon\""},
      {{"daemon", "now", home.CfgArgument()}, "unexpected argument \"now\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(Run(home, c.arguments), 2);
    EXPECT_EQ(process_->StandardOutput(), "");
    std::vector<std::string> lines = SplitLines(process_->StandardError());
    if (!c.error.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), c.error);
      lines.erase(lines.begin());
    }
    ExpectUsage(lines);
  }
  EXPECT_FALSE(std::filesystem::exists(home.LogFile()));
}

TEST_F(AgentCommandLineTest, HelpPrintsTheUsageOnStandardOutputAndExitsWithZero) {
  const AgentHome home(dir_.path() / "agent");
  for (const char* word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Run(home, {word}), 0);
    ExpectUsage(process_->StandardOutput());
    EXPECT_EQ(process_->StandardError(), "");
  }
  // A request for help never starts the service it names.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"daemon", "--help", home.CfgArgument()},
        {"help", "console", home.CfgArgument()}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(Run(home, arguments), 0);
    EXPECT_THAT(SplitLines(process_->StandardOutput()),
                ElementsAre(StartsWith("Usage: quorvex_agent " + arguments[arguments[0] == "help" ? 1 : 0] +
                                       " [cfg=<file>] "),
                            kUsageNote));
    EXPECT_EQ(process_->StandardError(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(home.LogFile()));
  // The control: the command alone still runs.
  EXPECT_EQ(Run(home, {"version"}), 0);
  EXPECT_THAT(SplitLines(process_->StandardOutput()),
              ElementsAre(::testing::MatchesRegex("[0-9]+(\\.[0-9]+)+")));
}

// Asking for the help of `uninstall` once removed the agent. The executable runs in a mount namespace of
// its own in which the package manager is a stand-in that records its arguments, so that a fault here
// removes nothing from this machine; the control, `uninstall` itself, reaches that stand-in.
TEST_F(AgentCommandLineTest, HelpOfUninstallRemovesNothing) {
  if (::geteuid() != 0 || !HasProgram("unshare")) {
    GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  }
  const AgentHome home(dir_.path() / "agent");
  const std::filesystem::path record = dir_.path() / "apt-get.args";
  const auto in_private_mounts = [&](const std::vector<std::string>& arguments) {
    return RunWithStandInAptGet(home, record, arguments);
  };
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"uninstall", "--help"},
                                                    {"uninstall", "-h"},
                                                    {"help", "uninstall"},
                                                    {"--help", "uninstall"},
                                                    {"uninstall", "help", home.CfgArgument()},
                                                    {"uninstall:--help"},
                                                    {"uninstall=help", home.CfgArgument()}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(in_private_mounts(arguments), 0);
    EXPECT_THAT(SplitLines(process_->StandardOutput()),
                ElementsAre(StartsWith("Usage: quorvex_agent uninstall [cfg=<file>] "), kUsageNote));
    EXPECT_EQ(process_->StandardError(), "");
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  EXPECT_EQ(in_private_mounts({"uninstall", home.CfgArgument()}), 0) << process_->StandardError();
  EXPECT_EQ(ReadWholeTextFile(record), "remove -y quorvex-agent\n");
}

// Every entry below `folder` but the outputs of the commands run, as paths relative to it, sorted.
std::vector<std::string> EntriesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // The outputs of the commands the test runs are the test's.
    if (!entry.path().filename().string().starts_with("run-")) {
      entries.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Another user's file at the removal log's name was named three times by one `uninstall`: by the removal
// rule, by the failure's own line and by the command's last word. It is named once, by the rule, and left;
// nothing new is left behind, not even an empty log when the refused file is the status file beside it;
// the control, the agent's own stale log there, is replaced without a line and the removal runs.
TEST_F(AgentCommandLineTest, AnotherUsersFileAtTheRemovalLogsNameIsNamedOnce) {
  if (::geteuid() != 0 || !HasProgram("unshare")) {
    GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  }
  const AgentHome home(dir_.path() / "agent");
  const std::filesystem::path log = home.LogsFolder() / "agent_deb_uninstall.log";
  const std::filesystem::path record = dir_.path() / "apt-get.args";
  const auto lines_naming = [&](const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : SplitLines(process_->StandardOutput() + process_->StandardError())) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  };
  dir_.Write(log, "theirs\n");
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  const std::vector<std::string> before = EntriesBelow(home.root());
  EXPECT_EQ(RunWithStandInAptGet(home, record, {"uninstall", home.CfgArgument()}), 1);
  // A refused removal leaves nothing new behind.
  EXPECT_EQ(EntriesBelow(home.root()), before);
  EXPECT_EQ(lines_naming(log.string()), 1u) << process_->StandardOutput() << process_->StandardError();
  EXPECT_EQ(lines_naming("Not removing " + log.string() + ": it belongs to user 65534"), 1u);
  EXPECT_EQ(lines_naming("Uninstall failed: Cannot remove the old removal log"), 1u);
  EXPECT_EQ(ReadWholeTextFile(log), "theirs\n");
  EXPECT_FALSE(std::filesystem::exists(record));

  // Another user's file at the status file's name beside it: refused too, before a new log is made there.
  std::filesystem::remove(log);
  const std::filesystem::path status = home.LogsFolder() / "agent_deb_uninstall.status";
  dir_.Write(status, "theirs\n");
  ASSERT_EQ(::chown(status.c_str(), 65534, 65534), 0);
  const std::vector<std::string> without_log = EntriesBelow(home.root());
  EXPECT_EQ(RunWithStandInAptGet(home, record, {"uninstall", home.CfgArgument()}), 1);
  EXPECT_EQ(EntriesBelow(home.root()), without_log);
  EXPECT_EQ(lines_naming("Not removing " + status.string() + ": it belongs to user 65534"), 1u);
  EXPECT_EQ(ReadWholeTextFile(status), "theirs\n");
  EXPECT_FALSE(std::filesystem::exists(record));
  std::filesystem::remove(status);

  // The control: the agent's own stale log goes without a word, and the removal writes a new one.
  dir_.Write(log, "an earlier removal's output\n");
  EXPECT_EQ(RunWithStandInAptGet(home, record, {"uninstall", home.CfgArgument()}), 0)
      << process_->StandardError();
  EXPECT_EQ(lines_naming("Not removing"), 0u) << process_->StandardOutput();
  EXPECT_EQ(lines_naming("Cannot remove"), 0u) << process_->StandardOutput();
  EXPECT_EQ(ReadWholeTextFile(log), "");
  EXPECT_EQ(ReadWholeTextFile(record), "remove -y quorvex-agent\n");
}

class AgentConfigArgumentTest : public AgentEndToEndTest {};

// Without the check the agent went on with the default folders and failed later on
// "/var/opt/quorvex/agent_id.txt.tmp"; the control is the same command on the home's own file, which
// starts and stops as ordered.
TEST_F(AgentConfigArgumentTest, ServiceCommandsRefuseAConfigurationFileThatDoesNotExist) {
  const std::string missing = (home_.root() / "no-such.cfg").string();
  for (const char* command : {"daemon", "console"}) {
    SCOPED_TRACE(command);
    agent_ = std::make_unique<AgentProcess>(AgentPath(), std::vector<std::string>{command, "cfg=" + missing},
                                            home_);
    EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
    EXPECT_EQ(agent_->StandardError(), "Configuration file \"" + missing + "\" does not exist\n");
    EXPECT_EQ(agent_->StandardOutput(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(home_.LogFile()));

  StartAgent("daemon");
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(agent_->StandardError(), "");
}

// A configuration the service cannot read as it was meant once made the agent run on built-in defaults
// (the default folders, the default server) or write its state into its working folder. Each is refused
// with the file and the reason, before anything is written; the control is the home's own file.
TEST_F(AgentConfigArgumentTest, ServiceCommandsRefuseAConfigurationTheyCannotUse) {
  // The home's folders, so that a configuration that was wrongly taken would still write only there.
  const std::string folders = "\"cfg_path\": \"" + home_.CfgFolder().string() + "\", \"data_path\": \"" +
                              home_.DataFolder().string() + "\"";
  const std::string logs = ", \"logs_path\": \"" + home_.LogsFolder().string() + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not JSON", "cfg_path: here", "it is not JSON: "},
      {"empty", "", "it is not JSON: "},
      {"an array", "[1,2]", "it is not a JSON object"},
      {"a path as a number", "{\"logs_path\": 5, " + folders + "}",
       "\"logs_path\" must be the path of a folder, not a number"},
      {"a level as a text", "{\"loglevel\": \"2\", " + folders + logs + "}",
       "\"loglevel\" must be a number, not a text"},
      {"the proxy as a text", "{\"proxy\": \"http://p:1\", " + folders + logs + "}",
       "\"proxy\" must be an object, not a text"},
      {"the proxy URL as a number", "{\"proxy\": {\"url\": 8080}, " + folders + logs + "}",
       "\"proxy.url\" must be a text, not a number"},
  };
  const std::filesystem::path bad = home_.root() / "bad.cfg";
  for (const Case& c : cases) {
    for (const char* command : {"daemon", "console"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      { std::ofstream(bad, std::ios::trunc) << c.text; }
      agent_ = std::make_unique<AgentProcess>(
          AgentPath(), std::vector<std::string>{command, "cfg=" + bad.string()}, home_);
      EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
      EXPECT_THAT(agent_->StandardError(),
                  StartsWith("Configuration file \"" + bad.string() + "\" cannot be used: " + c.reason));
      EXPECT_EQ(agent_->StandardOutput(), "");
    }
  }
  agent_ = std::make_unique<AgentProcess>(
      AgentPath(), std::vector<std::string>{"daemon", "cfg=" + home_.CfgFolder().string()}, home_);
  EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
  EXPECT_EQ(agent_->StandardError(),
            "Configuration file \"" + home_.CfgFolder().string() + "\" cannot be used: it is a folder\n");
  EXPECT_FALSE(std::filesystem::exists(home_.LogFile()));
  EXPECT_FALSE(std::filesystem::exists(home_.StatesFolder()));
  EXPECT_FALSE(std::filesystem::exists(home_.CfgFolder() / "agent_id.txt"));

  StartAgent("daemon");
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

// A logs folder that cannot be made once left the service running with no log anywhere, and a data folder
// that cannot be made ended it with nothing on standard error. Both now exit 1 with the reason on standard
// error before the service starts; the control is the home's own folders.
TEST_F(AgentConfigArgumentTest, FoldersThatCannotBeMadeAreNamedOnStandardError) {
  const std::filesystem::path file = home_.root() / "a-file";
  { std::ofstream(file) << "not a folder"; }
  const std::string long_path = "/" + std::string(5000, 'x');
  const std::string folders = "\"cfg_path\": \"" + home_.CfgFolder().string() + "\"";
  struct Case {
    const char* name;
    std::string data_path;
    std::string logs_path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"logs under a file", home_.DataFolder().string(), (file / "logs").string(),
       "The logs folder \"" + (file / "logs").string() + "\" cannot be made: Not a directory\n"},
      {"logs in /proc", home_.DataFolder().string(), "/proc/quorvex-logs",
       "The logs folder \"/proc/quorvex-logs\" cannot be made: "},
      {"logs path too long", home_.DataFolder().string(), long_path,
       "The logs folder \"" + long_path + "\" cannot be made: File name too long\n"},
      {"data under a file", (file / "data").string(), home_.LogsFolder().string(),
       "The data folder \"" + (file / "data").string() + "\" cannot be made: Not a directory\n"},
  };
  const std::filesystem::path cfg = home_.root() / "folders.cfg";
  for (const Case& c : cases) {
    for (const char* command : {"daemon", "console"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      {
        std::ofstream(cfg, std::ios::trunc) << "{" << folders << ", \"data_path\": \"" << c.data_path
                                            << "\", \"logs_path\": \"" << c.logs_path << "\"}";
      }
      agent_ = std::make_unique<AgentProcess>(
          AgentPath(), std::vector<std::string>{command, "cfg=" + cfg.string()}, home_);
      EXPECT_EQ(agent_->WaitForExit(kAgentTimeout), std::optional<int>(1));
      EXPECT_THAT(agent_->StandardError(), StartsWith(c.error));
      EXPECT_EQ(agent_->StandardOutput(), "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home_.LogFile()));
  EXPECT_FALSE(std::filesystem::exists(home_.StatesFolder()));
  EXPECT_FALSE(std::filesystem::exists(home_.CfgFolder() / "agent_id.txt"));

  StartAgent("daemon");
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(agent_->StandardError(), "");
}

// Each mode once stopped only on its own signal, and the other one killed it outright; both now stop in
// order on either.
TEST_F(AgentConfigArgumentTest, BothServiceCommandsStopInOrderOnSigtermAndSigint) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"daemon", SIGINT}, {"console", SIGTERM}, {"daemon", SIGTERM}, {"console", SIGINT}};
  std::size_t run = 0;
  for (const auto& [command, signal_number] : cases) {
    SCOPED_TRACE(std::string(command) + " " + std::to_string(signal_number));
    StartAgent(command);
    WaitUntilArmed(++run);
    ExpectOrderedStop(signal_number);
  }
}

// The private key and the configuration (which may hold the proxy's password) readable by every user are
// named at error level once at the start; the agent starts as before. The control: the same files closed
// to others give no such line.
TEST_F(AgentConfigArgumentTest, SecretFilesOpenToEveryoneAreNamedInTheLog) {
  const std::filesystem::path key = home_.CfgFolder() / "private_key.pem";
  ASSERT_TRUE(std::filesystem::exists(key));
  const auto mode = [](const std::filesystem::path& file, std::filesystem::perms perms) {
    std::filesystem::permissions(file, perms, std::filesystem::perm_options::replace);
  };
  using std::filesystem::perms;
  mode(key, perms::owner_read | perms::owner_write);
  mode(home_.ConfigFile(), perms::owner_read | perms::owner_write | perms::group_read);
  StartAgent("daemon");
  WaitUntilArmed(1);
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog("is open to every user"), 0u);

  mode(key, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  // Readable by every user only: one that every user may write is refused before the start.
  mode(home_.ConfigFile(), perms::owner_read | perms::owner_write | perms::others_read);
  StartAgent("daemon");
  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog("Secret file " + key.string() + " is open to every user (mode 0644)"), 1u);
  EXPECT_EQ(
      home_.CountLog("Secret file " + home_.ConfigFile().string() + " is open to every user (mode 0604)"),
      1u);
  EXPECT_EQ(home_.CountLog("is open to every user"), 2u);
}

}  // namespace
}  // namespace qxtest
