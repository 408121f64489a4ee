/*
 * Pins the path from the words of a command line to an exit code, first piece by piece and then
 * through AgentMain. SplitArgument and ParseCommandLine turn words into a map of names to values,
 * CmdlineProcessor picks and runs a registered handler from such a map, and ReadCommandLineRequest
 * judges the words as a run, a help request or a usage error. Expected usage and error texts are
 * compared whole, so a change of wording or spacing there has to be made here too.
 */
#include "agent/command_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"

namespace {

using qxagent::ArgumentMap;
using qxagent::CmdlineProcessor;

// Either "=" or ":" separates, whichever comes first: "cfg=/etc/a:b" keeps its colon in the value,
// and "a:b=c" gives "a" the value "b=c". A word without a separator becomes a name with an empty
// value, and that still counts as the first value, so a later "cfg=b" does not fill it. Names keep
// their case and their dashes.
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
    // Takes the first argument as the label, so a case needs at least one.
    SCOPED_TRACE(c.arguments.front());
    ArgumentMap arguments;
    for (const std::string& argument : c.arguments) {
      // The words of one case go into the same map, which is how a repeated name meets its earlier
      // value.
      qxagent::SplitArgument(arguments, argument);
    }
    EXPECT_EQ(arguments, c.expected);
  }
}

TEST(ParseCommandLineTest, SkipsTheProgramName) {
  const char* argv[] = {"quorvex_agent", "console", "cfg=/tmp/a.cfg"};
  EXPECT_EQ(qxagent::ParseCommandLine(3, argv), (ArgumentMap{{"console", ""}, {"cfg", "/tmp/a.cfg"}}));
  // The program name alone leaves the map empty.
  EXPECT_TRUE(qxagent::ParseCommandLine(1, argv).empty());
}

// A processor with three commands that record their call and answer with their position.
class CmdlineProcessorTest : public ::testing::Test {
 protected:
  // Returns 1 for version, 2 for daemon, 3 for console, or -1 when the map names none of them. The
  // handler's text is appended to out_, which the caller has to empty between calls.
  int Execute(const ArgumentMap& arguments) {
    qxagent::CmdlineProcessor processor(arguments, out_);
    int position = 0;
    for (const char* name : {"version", "daemon", "console"}) {
      // A copy for each handler: capturing position by reference would leave the handlers with a
      // dangling reference to one shared counter.
      const int result = ++position;
      processor.AddCommand(name, [result](const std::string& command_name, std::string& value,
                                          std::ostream& out, const qxagent::GetParamFunc& get_param) {
        std::string cfg;
        // The result tells a given parameter from a defaulted one, which the value alone cannot:
        // "cfg=" is given and stays empty rather than becoming default.cfg.
        const bool found = get_param("cfg", cfg, "default.cfg");
        out << command_name << "(" << value << ") cfg=" << cfg << (found ? " given" : " default");
        return result;
      });
    }
    return processor.Execute();
  }

  std::ostringstream out_;
};

// With console and daemon both named, daemon runs because it was registered second and console
// third. A single handler runs, as the output holds one call. "--daemon" and "Console" match
// nothing.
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
    // The stream belongs to the fixture, so without this the output of earlier cases would be
    // compared as well.
    out_.str("");
    EXPECT_EQ(Execute(c.arguments), c.result);
    EXPECT_EQ(out_.str(), c.output);
  }
}

// AgentMain over one command "run" that does what the test gives it.
int MainWith(const std::function<int()>& command, std::vector<const char*> argv = {"quorvex_agent", "run"}) {
  // The vector carries no closing null pointer, so the count is the sole bound on argv.
  return qxagent::AgentMain(
      static_cast<int>(argv.size()), argv.data(), [&](qxagent::CmdlineProcessor& processor) {
        // Captures by reference are enough here, since the handler runs before AgentMain returns
        // and command outlives that call.
        processor.AddCommand("run", [&](const std::string&, std::string&, std::ostream&,
                                        const qxagent::GetParamFunc&) { return command(); });
      });
}

// The usage of MainWith's processor: its one command registered without a usage line of its own.
std::string RunUsage() {
  // The help column is filled to 64 characters: its text has 30, so 34 spaces follow and then the
  // one from the format. "run" stands bare because a command without a usage line is listed by its
  // name.
  return "Usage: quorvex_agent <command> [name=value ...]\n  run\n  " +
         fmt::format("{:<64} {}", "help | --help | -h [<command>]", "print this text, or a command's") + "\n";
}

// A handler's result passes through unchanged, a command line that cannot be run gives 2, help
// gives 0 and an exception gives 1. An exception's text goes to standard error and to the log,
// where a quorvex_error also shows its code.
TEST(AgentMainTest, MapsTheOutcomeToTheExitCode) {
  struct Case {
    const char* name;
    std::function<int()> command;
    std::vector<const char*> argv;
    int exit_code;
    std::string standard_error;
    std::string log_line;
  };
  // Declared before the cases because one of them captures it by reference and throws it later, in
  // the loop.
  const qxerrors::quorvex_error ssl_error(qxerrors::kSslLibraryInitFailed);
  const std::vector<Case> cases = {
      {"result passes", [] { return 7; }, {"quorvex_agent", "run"}, 7, "", ""},
      {"no command named",
       [] { return 7; },
       {"quorvex_agent", "other"},
       2,
       "unknown command \"other\"\n" + RunUsage(),
       ""},
      {"no arguments", [] { return 7; }, {"quorvex_agent"}, 2, RunUsage(), ""},
      {"help is no error", [] { return 7; }, {"quorvex_agent", "help"}, 0, "", ""},
      {"quorvex_error",
       [&]() -> int { throw ssl_error; },
       {"quorvex_agent", "run"},
       1,
       std::string(ssl_error.what()) + "\n",
       "EXCEPTION. OPENSSL_init_ssl failed. Code: 781"},
      {"other error",
       []() -> int { throw std::runtime_error("plain"); },
       {"quorvex_agent", "run"},
       1,
       "plain\n",
       "EXCEPTION. plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    // googletest allows one capture of a stream at a time, so each turn has to end its own with
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    const int exit_code = MainWith(c.command, c.argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standard_error);
    EXPECT_EQ(exit_code, c.exit_code);
    // An empty log_line means that no exception may be logged at all, not that the log goes
    // unchecked.
    EXPECT_EQ(log->Contains("EXCEPTION."), !c.log_line.empty());
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log->Contains(c.log_line));
    }
  }
  // The standard error expected above is read from what() itself and would follow a changed text;
  // this line holds the words fixed.
  EXPECT_EQ(std::string(ssl_error.what()), "OPENSSL_init_ssl failed");
}

// A typo in a service file or a script must not pass for success: without a command the usage goes to
// standard error with exit code 2, after the word that was not understood; asked for, it goes to standard
// output with 0, and the command named beside the request never runs.
TEST(AgentMainTest, UsageGoesToStandardErrorUnlessAskedForAndHelpNeverRuns) {
  const std::string run_usage = "Usage: quorvex_agent run\n";
  struct Case {
    std::vector<const char*> argv;
    int exit_code;
    std::string output;
    std::string error;
  };
  // Control characters of an unknown word are printed as escapes, the escape byte as \x1b and the
  // line break as \n, so the word can neither colour the terminal nor start a line of its own. A
  // second "run" is refused like any other stray word.
  const std::vector<Case> cases = {
      {{"quorvex_agent"}, 2, "", RunUsage()},
      {{"quorvex_agent", "cfg=/etc/x.cfg"}, 2, "", RunUsage()},
      {{"quorvex_agent", "deamon", "cfg=/etc/x.cfg"}, 2, "", "unknown command \"deamon\"\n" + RunUsage()},
      {{"quorvex_agent", "--run"}, 2, "", "unknown command \"--run\"\n" + RunUsage()},
      {{"quorvex_agent", "Run"}, 2, "", "unknown command \"Run\"\n" + RunUsage()},
      {{"quorvex_agent", "bogus\x1b[31m\nFORGED"},
       2,
       "",
       "unknown command \"bogus\\x1b[31m\\nFORGED\"\n" + RunUsage()},
      {{"quorvex_agent", "run", "run"}, 2, "", "unexpected argument \"run\"\n" + RunUsage()},
      {{"quorvex_agent", "run", "now"}, 2, "", "unexpected argument \"now\"\n" + RunUsage()},
      {{"quorvex_agent", "help"}, 0, RunUsage(), ""},
      {{"quorvex_agent", "--help"}, 0, RunUsage(), ""},
      {{"quorvex_agent", "-h"}, 0, RunUsage(), ""},
      {{"quorvex_agent", "--help", "other"}, 0, RunUsage(), ""},
      {{"quorvex_agent", "--help", "run"}, 0, run_usage, ""},
      {{"quorvex_agent", "run", "--help"}, 0, run_usage, ""},
      {{"quorvex_agent", "run", "-h"}, 0, run_usage, ""},
      {{"quorvex_agent", "help", "run"}, 0, run_usage, ""},
      {{"quorvex_agent", "run", "cfg=/etc/x.cfg", "help"}, 0, run_usage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Shows directly that the handler stayed idle, which the exit code would not if its result
    // were dropped.
    bool ran = false;
    const int exit_code = MainWith(
        [&ran] {
          ran = true;
          return 7;
        },
        c.argv);
    // Both captures end before the first expectation, so that a failure message reaches the real
    // output instead of the captured text.
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_FALSE(ran);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(error, c.error);
  }
  // The control: the command alone, and with parameters in either spelling, runs.
  for (std::vector<const char*> argv :
       {std::vector<const char*>{"quorvex_agent", "run"}, {"quorvex_agent", "cfg:/a", "run", "zip=/b.zip"}}) {
    // 7 differs from the 0, 1 and 2 that AgentMain gives by itself, so it can come from the
    // handler alone.
    EXPECT_EQ(MainWith([] { return 7; }, argv), 7);
  }
}

// Help wins over any mistake beside it: "uninstall stray help=1" is help for uninstall. Without
// help, a stray word is "unexpected" when a command is named, even one after it, and "unknown"
// when none is.
TEST(ReadCommandLineRequestTest, NamesExactlyOneCommandOrTheFirstWordThatIsNeitherCommandNorParameter) {
  using Kind = qxagent::CommandLineRequest::Kind;
  const std::vector<std::string> commands = {"version", "daemon", "uninstall", "compress"};
  struct Case {
    std::vector<std::string> words;
    Kind kind;
    std::string command;
    std::string error;
  };
  // A command may end in a bare separator, as "version:" does, but takes no value, except that a
  // help word as its value asks for its help. As a parameter's value, "help" is plain text.
  // Repeats are found by name, whatever the separator or value, and of two parameters that exclude
  // each other the later one is blamed.
  const std::vector<Case> cases = {
      {{"daemon"}, Kind::kRun, "daemon", ""},
      {{"cfg=/a", "uninstall", "x:y", "=z", ":"}, Kind::kRun, "uninstall", ""},
      {{"version:"}, Kind::kRun, "version", ""},
      {{"version:1"}, Kind::kUsageError, "", "the command \"version\" takes no value: \"version:1\""},
      {{"daemon=/a/agent.cfg"},
       Kind::kUsageError,
       "",
       "the command \"daemon\" takes no value: \"daemon=/a/agent.cfg\""},
      {{"daemon:cfg=/a"}, Kind::kUsageError, "", "the command \"daemon\" takes no value: \"daemon:cfg=/a\""},
      {{}, Kind::kUsageError, "", ""},
      {{"cfg=/a"}, Kind::kUsageError, "", ""},
      {{"daemon", "version"}, Kind::kUsageError, "", "unexpected argument \"version\""},
      {{"daemon", "daemon:x"}, Kind::kUsageError, "", "unexpected argument \"daemon:x\""},
      {{"stray", "daemon"}, Kind::kUsageError, "", "unexpected argument \"stray\""},
      {{"daemon", ""}, Kind::kUsageError, "", "unexpected argument \"\""},
      {{"Daemon", "--daemon"}, Kind::kUsageError, "", "unknown command \"Daemon\""},
      {{"uninstall", "--help"}, Kind::kHelp, "uninstall", ""},
      {{"uninstall", "-h"}, Kind::kHelp, "uninstall", ""},
      {{"help", "uninstall"}, Kind::kHelp, "uninstall", ""},
      {{"--help", "uninstall", "uninstall"}, Kind::kHelp, "uninstall", ""},
      {{"--help", "uninstall", "daemon"}, Kind::kHelp, "", ""},
      {{"uninstall", "stray", "help=1"}, Kind::kHelp, "uninstall", ""},
      {{"-h"}, Kind::kHelp, "", ""},
      {{"uninstall:--help"}, Kind::kHelp, "uninstall", ""},
      {{"uninstall=help"}, Kind::kHelp, "uninstall", ""},
      {{"version:-h"}, Kind::kHelp, "version", ""},
      {{"daemon", "cfg=help"}, Kind::kRun, "daemon", ""},
      // Parameters are checked only against the list of the command named.
      {{"daemon", "cfg=/a"}, Kind::kRun, "daemon", ""},
      {{"daemon", "cfgg=/a"}, Kind::kUsageError, "", "unknown parameter \"cfgg\""},
      {{"daemon", "Cfg=/a"}, Kind::kUsageError, "", "unknown parameter \"Cfg\""},
      {{"cfg=/a", "daemon", "cfg=/b"}, Kind::kUsageError, "", "repeated parameter \"cfg\""},
      {{"daemon", "cfg=/a", "cfg:/a"}, Kind::kUsageError, "", "repeated parameter \"cfg\""},
      {{"version", "cfg=/a"}, Kind::kUsageError, "", "unknown parameter \"cfg\""},
      {{"uninstall", "zip=/z"}, Kind::kRun, "uninstall", ""},
      {{"compress", "zip=/z", "file=/f"}, Kind::kRun, "compress", ""},
      {{"compress", "file=/f", "folder=/d", "zip=/z"},
       Kind::kUsageError,
       "",
       "parameter \"folder\" cannot be given with \"file\""},
      {{"compress", "folder=/d", "zip=/z", "file=/f"},
       Kind::kUsageError,
       "",
       "parameter \"file\" cannot be given with \"folder\""},
  };
  // "uninstall" has no list: its parameters are not judged here.
  const std::map<std::string, qxagent::CommandParameters> parameters = {
      {"daemon", {{"cfg"}, {}}},
      {"version", {}},
      {"compress", {{"cfg", "zip", "file", "folder"}, {{"file", "folder"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const qxagent::CommandLineRequest request =
        qxagent::ReadCommandLineRequest(c.words, commands, parameters);
    // A usage error leaves command empty and may leave error empty too: with no words, or
    // parameters alone, there is no word to blame.
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.command, c.command);
    EXPECT_EQ(request.error, c.error);
  }
}

// Registered as b, a, c, so a list sorted by name would fail.
TEST(CmdlineProcessorUsageTest, ListsEachCommandOnItsLineInRegistrationOrder) {
  const ArgumentMap arguments;
  std::ostringstream unused;
  CmdlineProcessor processor(arguments, unused);
  const qxagent::CommandHandler nothing = [](const std::string&, std::string&, std::ostream&,
                                             const qxagent::GetParamFunc&) { return 0; };
  processor.AddCommand("b", nothing, "b <x>  does b");
  processor.AddCommand("a", nothing, "a      does a");
  processor.AddCommand("c", nothing);
  processor.AddUsageNote("note one");
  const std::string help =
      fmt::format("{:<64} {}", "help | --help | -h [<command>]", "print this text, or a command's");
  std::ostringstream usage;
  processor.PrintUsage(usage);
  EXPECT_EQ(usage.str(),
            "Usage: quorvex_agent <command> [name=value ...]\n  b <x>  does b\n  a      does a\n  c\n  " +
                help + "\nnote one\n");
  std::ostringstream one;
  // The usage of one command leaves out the help line but keeps the notes.
  processor.PrintUsage(one, "a");
  EXPECT_EQ(one.str(), "Usage: quorvex_agent a      does a\nnote one\n");
  std::ostringstream unknown;
  // A name that is not registered falls back to the whole usage.
  processor.PrintUsage(unknown, "d");
  EXPECT_EQ(unknown.str(), usage.str());
  // The map is empty, so no handler runs; one that did would give 0.
  EXPECT_EQ(processor.Execute(), -1);
}

}  // namespace
