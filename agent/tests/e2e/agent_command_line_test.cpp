// The executable's command line as a user meets it: the usage when no command is named or help is asked
// for, and the refusal of a configuration file that does not exist, with the exit codes a service file or
// a script sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "support/text_lines.h"

namespace qxtest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class AgentCommandLineTest : public TempDirTest {
 protected:
  // Runs the executable with `arguments` on `home` and waits for its end.
  int Run(const AgentHome& home, const std::vector<std::string>& arguments) {
    process_ = std::make_unique<AgentProcess>(AgentPath(), arguments, home);
    const std::optional<int> status = process_->WaitForExit(kAgentTimeout);
    EXPECT_TRUE(status) << "the command did not end";
    return status.value_or(-1);
  }

  // The usage's lines: the heading, one line per command in registration order, the help line.
  static void ExpectUsage(const std::string& text) {
    EXPECT_THAT(
        SplitLines(text),
        ElementsAre("Usage: quorvex_agent <command> [name:value ...]", StartsWith("  version "),
                    StartsWith("  daemon [cfg:<file>] "), StartsWith("  console [cfg:<file>] "),
                    StartsWith("  compress zip:<archive> file:<file> | folder:<folder> [cfg:<file>] "),
                    StartsWith("  uninstall "), StartsWith("  notify-uninstall [cfg:<file>] "),
                    StartsWith("  help | --help ")))
        << text;
  }

  std::unique_ptr<AgentProcess> process_;
};

TEST_F(AgentCommandLineTest, NoCommandPrintsTheUsageOnStandardErrorAndExitsWithTwo) {
  const AgentHome home(dir_.path() / "agent");
  const std::vector<std::vector<std::string>> cases = {
      {}, {"deamon", home.cfgArgument()}, {"--daemon"}, {"Version"}, {home.cfgArgument()}};
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(Run(home, arguments), 2);
    EXPECT_EQ(process_->StandardOutput(), "");
    ExpectUsage(process_->StandardError());
  }
  EXPECT_FALSE(std::filesystem::exists(home.logFile()));
}

TEST_F(AgentCommandLineTest, HelpPrintsTheUsageOnStandardOutputAndExitsWithZero) {
  const AgentHome home(dir_.path() / "agent");
  for (const char* word : {"help", "--help"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Run(home, {word}), 0);
    ExpectUsage(process_->StandardOutput());
    EXPECT_EQ(process_->StandardError(), "");
  }
  // A named command still runs as it always has.
  EXPECT_EQ(Run(home, {"--help", "version"}), 0);
  EXPECT_THAT(SplitLines(process_->StandardOutput()),
              ElementsAre(::testing::MatchesRegex("[0-9]+(\\.[0-9]+)+")));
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
  EXPECT_FALSE(std::filesystem::exists(home_.logFile()));

  StartAgent("daemon");
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(agent_->StandardError(), "");
}

}  // namespace
}  // namespace qxtest
