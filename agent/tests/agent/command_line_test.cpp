#include "agent/command_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"

namespace {

using qxagent::ArgumentMap;
using qxagent::CmdlineProcessor;

TEST(SplitArgumentTest, SplitsAtTheFirstSeparatorAndKeepsTheFirstValueOfAName) {
  struct Case {
    std::vector<std::string> arguments;
    ArgumentMap expected;
  };
  const std::vector<Case> cases = {
      {{"daemon"}, {{"daemon", ""}}},
      {{"cfg=/etc/a:b"}, {{"cfg", "/etc/a:b"}}},
      {{"a:b=c"}, {{"a", "b=c"}}},
      {{"cfg=a", "cfg=b"}, {{"cfg", "a"}}},
      {{"cfg", "cfg=b"}, {{"cfg", ""}}},
      {{"=x"}, {{"", "x"}}},
      {{":"}, {{"", ""}}},
      {{"--daemon"}, {{"--daemon", ""}}},
      {{"zip:"}, {{"zip", ""}}},
      {{"version:1", "Version"}, {{"version", "1"}, {"Version", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ArgumentMap arguments;
    for (const std::string& argument : c.arguments) {
      qxagent::SplitArgument(arguments, argument);
    }
    EXPECT_EQ(arguments, c.expected);
  }
}

TEST(ParseCommandLineTest, SkipsTheProgramName) {
  const char* argv[] = {"quorvex_agent", "console", "cfg=/tmp/a.cfg"};
  EXPECT_EQ(qxagent::ParseCommandLine(3, argv), (ArgumentMap{{"console", ""}, {"cfg", "/tmp/a.cfg"}}));
  EXPECT_TRUE(qxagent::ParseCommandLine(1, argv).empty());
}

// A processor with three commands that record their call and answer with their position.
class CmdlineProcessorTest : public ::testing::Test {
 protected:
  int Execute(const ArgumentMap& arguments) {
    qxagent::CmdlineProcessor processor(arguments, out_);
    int position = 0;
    for (const char* name : {"version", "daemon", "console"}) {
      const int result = ++position;
      processor.AddCommand(name, [result](const std::string& commandName, std::string& value,
                                          std::ostream& out, const qxagent::GetParamFunc& getParam) {
        std::string cfg;
        const bool found = getParam("cfg", cfg, "default.cfg");
        out << commandName << "(" << value << ") cfg=" << cfg << (found ? " given" : " default");
        return result;
      });
    }
    return processor.Execute();
  }

  std::ostringstream out_;
};

TEST_F(CmdlineProcessorTest, RunsTheFirstRegisteredCommandNamedWhateverTheArgumentOrder) {
  struct Case {
    ArgumentMap arguments;
    int result;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{{"console", ""}, {"daemon", ""}}, 2, "daemon() cfg=default.cfg default"},
      {{{"daemon", ""}, {"version", ""}}, 1, "version() cfg=default.cfg default"},
      {{{"version", "1"}}, 1, "version(1) cfg=default.cfg default"},
      {{{"console", ""}, {"cfg", "a.cfg"}}, 3, "console() cfg=a.cfg given"},
      {{{"console", ""}, {"cfg", ""}}, 3, "console() cfg= given"},
      {{{"--daemon", ""}, {"Console", ""}}, -1, ""},
      {{}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    out_.str("");
    EXPECT_EQ(Execute(c.arguments), c.result);
    EXPECT_EQ(out_.str(), c.output);
  }
}

// AgentMain over one command "run" that does what the test gives it.
int MainWith(const std::function<int()>& command, std::vector<const char*> argv = {"quorvex_agent", "run"}) {
  return qxagent::AgentMain(
      static_cast<int>(argv.size()), argv.data(), [&](qxagent::CmdlineProcessor& processor) {
        processor.AddCommand("run", [&](const std::string&, std::string&, std::ostream&,
                                        const qxagent::GetParamFunc&) { return command(); });
      });
}

// The usage of MainWith's processor: its one command registered without a usage line of its own.
std::string RunUsage() {
  return "Usage: quorvex_agent <command> [name:value ...]\n  run\n  " +
         fmt::format("{:<64} {}", "help | --help", "print this text") + "\n";
}

TEST(AgentMainTest, MapsTheOutcomeToTheExitCode) {
  struct Case {
    const char* name;
    std::function<int()> command;
    std::vector<const char*> argv;
    int exitCode;
    std::string standardError;
    std::string logLine;
  };
  const qxerrors::quorvex_error sslError(qxerrors::kSslLibraryInitFailed);
  const std::vector<Case> cases = {
      {"result passes", [] { return 7; }, {"quorvex_agent", "run"}, 7, "", ""},
      {"no command named", [] { return 7; }, {"quorvex_agent", "other"}, 2, RunUsage(), ""},
      {"no arguments", [] { return 7; }, {"quorvex_agent"}, 2, RunUsage(), ""},
      {"help is no error", [] { return 7; }, {"quorvex_agent", "help"}, 0, "", ""},
      {"quorvex_error",
       [&]() -> int { throw sslError; },
       {"quorvex_agent", "run"},
       1,
       std::string(sslError.what()) + "\n",
       "EXCEPTION. OPENSSL_init_ssl failed. Code: 781"},
      {"other error",
       []() -> int { throw std::runtime_error("plain"); },
       {"quorvex_agent", "run"},
       1,
       "",
       "EXCEPTION. plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    testing::internal::CaptureStderr();
    const int exitCode = MainWith(c.command, c.argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standardError);
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(log->Contains("EXCEPTION."), !c.logLine.empty());
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log->Contains(c.logLine));
    }
  }
  EXPECT_EQ(std::string(sslError.what()), "OPENSSL_init_ssl failed");
}

// A typo in a service file or a script must not pass for success: without a command the usage goes to
// standard error with exit code 2; asked for, it goes to standard output with 0. A named command runs
// as before, "help" beside it or not.
TEST(AgentMainTest, UsageGoesToStandardErrorUnlessAskedFor) {
  struct Case {
    std::vector<const char*> argv;
    int exitCode;
    bool usageOnOutput;
    bool usageOnError;
  };
  const std::vector<Case> cases = {
      {{"quorvex_agent"}, 2, false, true},
      {{"quorvex_agent", "deamon", "cfg=/etc/x.cfg"}, 2, false, true},
      {{"quorvex_agent", "--run"}, 2, false, true},
      {{"quorvex_agent", "Run"}, 2, false, true},
      {{"quorvex_agent", "help"}, 0, true, false},
      {{"quorvex_agent", "--help"}, 0, true, false},
      {{"quorvex_agent", "--help", "other"}, 0, true, false},
      {{"quorvex_agent", "--help", "run"}, 7, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int exitCode = MainWith([] { return 7; }, c.argv);
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(output, c.usageOnOutput ? RunUsage() : "");
    EXPECT_EQ(error, c.usageOnError ? RunUsage() : "");
  }
}

TEST(CmdlineProcessorUsageTest, ListsEachCommandOnItsLineInRegistrationOrder) {
  const ArgumentMap arguments;
  std::ostringstream unused;
  CmdlineProcessor processor(arguments, unused);
  const qxagent::CommandHandler nothing = [](const std::string&, std::string&, std::ostream&,
                                             const qxagent::GetParamFunc&) { return 0; };
  processor.AddCommand("b", nothing, "b <x>  does b");
  processor.AddCommand("a", nothing, "a      does a");
  processor.AddCommand("c", nothing);
  std::ostringstream usage;
  processor.PrintUsage(usage);
  EXPECT_EQ(usage.str(),
            "Usage: quorvex_agent <command> [name:value ...]\n  b <x>  does b\n  a      does a\n  c\n  " +
                fmt::format("{:<64} {}", "help | --help", "print this text") + "\n");
  EXPECT_EQ(processor.Execute(), -1);
}

}  // namespace
