// The agent's command line: arguments split into names and values, the check that they name exactly one
// command (or ask for help), the processor that runs that command, and the process entry that turns the
// outcome into the exit code.
//
// An argument is split at its first ':' or '=' (whichever comes first) into a name and a value; an
// argument without either is a name with an empty value (a word). The first argument that gives a name
// decides its value. Nothing is stripped ("--daemon" is its own name) and names match exactly.
//
// Threads:   the main thread only.
// Errors:    InitOpenSsl raises quorvex_error kSslLibraryInitFailed; AgentMain turns every error that reaches
//            it into exit code 1 (its text also on standard error).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qxagent {

using ArgumentMap = std::map<std::string, std::string>;

// (name, value, default_value) -> whether `name` was among the arguments; `value` gets its value, or
// `default_value` when it was not.
using GetParamFunc =
    std::function<bool(const std::string& name, std::string& value, const std::string& default_value)>;

// (command name, the value given with it, output stream, parameter lookup) -> the command's result.
using CommandHandler = std::function<int(const std::string& name, std::string& value, std::ostream& out,
                                         const GetParamFunc& get_param)>;

// The parameters a command reads: any other parameter beside it is a mistake of the caller (a typo such as
// "cfgg" would otherwise run the command on its defaults), and so is a parameter given twice (only one of
// the two could be used) or two parameters that exclude each other.
struct CommandParameters {
  std::vector<std::string> names;
  // Pairs of names of which at most one may be given.
  std::vector<std::pair<std::string, std::string>> exclusive;
};

class CmdlineProcessor {
 public:
  // Keeps pointers to both; neither is owned.
  CmdlineProcessor(const ArgumentMap& arguments, std::ostream& out);

  void AddCommand(const std::string& name, CommandHandler handler);
  // `usage`: the command with its parameters and what it does, one line, shown by PrintUsage.
  void AddCommand(const std::string& name, CommandHandler handler, const std::string& usage);
  // As above, with the parameters that the command reads; the others are refused (ReadCommandLineRequest).
  void AddCommand(const std::string& name, CommandHandler handler, const std::string& usage,
                  CommandParameters parameters);

  // Runs the first command, in registration order, whose name is among the arguments and returns its
  // result; -1, printing nothing, when none is.
  int Execute() const;

  // A line printed after the commands in every usage, for what several commands share.
  void AddUsageNote(const std::string& line);

  // The registered commands' names, in registration order.
  std::vector<std::string> CommandNames() const;

  // The parameters of each command registered with them.
  std::map<std::string, CommandParameters> CommandParameterLists() const;

  // "Usage: quorvex_agent <command> [name=value ...]", then each command's usage line in registration
  // order, then the line of "help", then the notes.
  void PrintUsage(std::ostream& out) const;

  // "Usage: quorvex_agent " and the usage line of the command `name`, then the notes; the whole usage when
  // no such command is registered.
  void PrintUsage(std::ostream& out, const std::string& name) const;

 private:
  struct Command {
    std::string name;
    CommandHandler handler;
    std::string usage;
    std::optional<CommandParameters> parameters;
  };

  void PrintNotes(std::ostream& out) const;

  // Constant after construction.
  std::vector<Command> commands_;
  std::vector<std::string> notes_;
  const ArgumentMap* arguments_;
  std::ostream* out_;
};

// Adds one argument to `arguments`; a name already there keeps its value.
void SplitArgument(ArgumentMap& arguments, const std::string& argument);

// argv[1] to argv[argc - 1], in order.
ArgumentMap ParseCommandLine(int argc, const char* const* argv);

// argv[1] to argv[argc - 1] as they were given, in order.
std::vector<std::string> CommandLineWords(int argc, const char* const* argv);

// What a command line asks for, judged from its words before anything runs.
struct CommandLineRequest {
  enum class Kind { kRun, kHelp, kUsageError };
  Kind kind = Kind::kUsageError;
  // kRun: the command to run. kHelp: the command whose usage is asked for; empty for the whole usage.
  std::string command;
  // kUsageError: "unknown command \"{word}\"", "unexpected argument \"{word}\"", "unknown parameter
  // \"{name}\"", "repeated parameter \"{name}\"" or "parameter \"{name}\" cannot be given with
  // \"{other}\""; empty when no word was given at all (only parameters, or nothing).
  std::string error;
};

// "help", "--help" or "-h" anywhere (as a word, a name, or the value given with a command, as in
// "uninstall:--help") asks for help, whatever else is there: the usage
// of the one command named beside it, else the whole usage. Otherwise the words must name exactly one
// command (an argument whose name is a command, "version:1" too) and every other argument must be a
// name=value or name:value parameter: the first word that breaks this is the error, "unknown command"
// while no command is named, else "unexpected argument" (a second command word is one too). A help
// request never runs a command: "uninstall --help" must not remove anything. When `parameters` lists the
// named command's parameters, every parameter beside it must be one of them, given once, and not beside
// one it excludes; the first that is not is the error.
CommandLineRequest ReadCommandLineRequest(const std::vector<std::string>& words,
                                          const std::vector<std::string>& commands,
                                          const std::map<std::string, CommandParameters>& parameters = {});

// Loads the TLS library's error strings and keeps it from reading its configuration file; raises
// quorvex_error kSslLibraryInitFailed ("OPENSSL_init_ssl failed") when that fails.
void InitOpenSsl();

using RegisterCommandsFunc = std::function<void(CmdlineProcessor& processor)>;

// The exit code when no command was named: the usage went to standard error.
inline constexpr int kUsageExitCode = 2;

// InitOpenSsl, then a processor on the arguments of `words` and standard output with the commands that
// `register_commands` adds, then what ReadCommandLineRequest finds: the command's result; for help, the
// usage on standard output and 0; for anything else, the error's line (when there is one) and the usage
// on standard error with kUsageExitCode, so that a typo in a service file or a script does not pass for
// success and runs nothing.
int RunCommandLine(const std::vector<std::string>& words, const RegisterCommandsFunc& register_commands);

// The process entry: RunCommandLine on the words of the command line. An error that reaches it gives exit
// code 1, logged as "EXCEPTION. {}. Code: {}" for a quorvex_error and as "EXCEPTION. {}" for another
// std::exception, its text also on standard error in both cases.
int AgentMain(int argc, const char* const* argv, const RegisterCommandsFunc& register_commands);

}  // namespace qxagent
