// The agent's command line: arguments split into names and values, the processor that runs the first
// registered command named among them, and the process entry that turns the outcome into the exit code.
//
// An argument is split at its first ':' or '=' (whichever comes first) into a name and a value; an
// argument without either is a name with an empty value. The first argument that gives a name decides its
// value. Nothing is stripped ("--daemon" is its own name) and names match exactly.
//
// Threads:   the main thread only.
// Errors:    InitOpenSsl raises quorvex_error 781; AgentMain turns every error that reaches it into exit
//            code 1 (a quorvex_error's text also on standard error).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qxagent {

using ArgumentMap = std::map<std::string, std::string>;

// (name, value, defaultValue) -> whether `name` was among the arguments; `value` gets its value, or
// `defaultValue` when it was not.
using GetParamFunc =
    std::function<bool(const std::string& name, std::string& value, const std::string& defaultValue)>;

// (command name, the value given with it, output stream, parameter lookup) -> the command's result.
using CommandHandler = std::function<int(const std::string& name, std::string& value, std::ostream& out,
                                         const GetParamFunc& getParam)>;

class CmdlineProcessor {
 public:
  // Keeps pointers to both; neither is owned.
  CmdlineProcessor(const ArgumentMap& arguments, std::ostream& out);

  void AddCommand(const std::string& name, CommandHandler handler);
  // `usage`: the command with its parameters and what it does, one line, shown by PrintUsage.
  void AddCommand(const std::string& name, CommandHandler handler, const std::string& usage);

  // Runs the first command, in registration order, whose name is among the arguments and returns its
  // result; -1, printing nothing, when none is.
  int Execute() const;

  // "Usage: quorvex_agent <command> [name:value ...]", then each command's usage line in registration
  // order, then the line of "help".
  void PrintUsage(std::ostream& out) const;

 private:
  struct Command {
    std::string name;
    CommandHandler handler;
    std::string usage;
  };

  // Constant after construction.
  std::vector<Command> commands_;
  const ArgumentMap* arguments_;
  std::ostream* out_;
};

// Adds one argument to `arguments`; a name already there keeps its value.
void SplitArgument(ArgumentMap& arguments, const std::string& argument);

// argv[1] to argv[argc - 1], in order.
ArgumentMap ParseCommandLine(int argc, const char* const* argv);

// Loads the TLS library's error strings and keeps it from reading its configuration file; raises
// quorvex_error 781 ("OPENSSL_init_ssl failed") when that fails.
void InitOpenSsl();

using RegisterCommandsFunc = std::function<void(CmdlineProcessor& processor)>;

// The exit code when no command was named: the usage went to standard error.
inline constexpr int kUsageExitCode = 2;

// InitOpenSsl, then a processor on `arguments` and standard output with the commands that
// `registerCommands` adds; the command's result. When no command is named, the usage: on standard output
// with 0 when "help" or "--help" is among the arguments, otherwise on standard error with
// kUsageExitCode, so that a typo in a service file or a script does not pass for success.
int RunCommandLine(const ArgumentMap& arguments, const RegisterCommandsFunc& registerCommands);

// The process entry: RunCommandLine on the parsed arguments. An error that reaches it gives exit code 1,
// logged as "EXCEPTION. {}. Code: {}" with its text also on standard error for a quorvex_error, as
// "EXCEPTION. {}" (nothing on standard error) for another std::exception.
int AgentMain(int argc, const char* const* argv, const RegisterCommandsFunc& registerCommands);

}  // namespace qxagent
