/*
 * Turns the agent's argument words into one command run, a usage text or a usage error, and maps
 * the outcome to an exit code. AgentMain passes the words to RunCommandLine, which splits them
 * into an argument map, lets the caller register its commands, and only then has
 * ReadCommandLineRequest judge the words against the registered names and parameter lists. The
 * check reads the raw words, which keep their order and repeats, while Execute and the handlers
 * read the map. Registration must therefore come before the check, and the check before Execute,
 * which does not validate anything itself.
 */
#include "agent/command_line.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <iostream>

#include "foundation/errors/errors.h"
#include "foundation/log/log_escape.h"
#include "foundation/log/logger.h"

namespace qxagent {

// Keeps pointers, not copies: the map and the stream must outlive the processor.
CmdlineProcessor::CmdlineProcessor(const ArgumentMap& arguments, std::ostream& out)
    : arguments_(&arguments), out_(&out) {}

void CmdlineProcessor::AddCommand(const std::string& name, CommandHandler handler) {
  AddCommand(name, std::move(handler), name);
}

void CmdlineProcessor::AddCommand(const std::string& name, CommandHandler handler, const std::string& usage) {
  // Without a parameter list the command is left out of CommandParameterLists, and
  // ReadCommandLineRequest then accepts whatever name=value words come with it.
  commands_.push_back(Command{name, std::move(handler), usage, std::nullopt});
}

void CmdlineProcessor::AddCommand(const std::string& name, CommandHandler handler, const std::string& usage,
                                  CommandParameters parameters) {
  commands_.push_back(Command{name, std::move(handler), usage, std::move(parameters)});
}

std::map<std::string, CommandParameters> CmdlineProcessor::CommandParameterLists() const {
  std::map<std::string, CommandParameters> lists;
  for (const Command& command : commands_) {
    if (command.parameters) {
      // On a name registered twice emplace keeps the first list, which matches Execute, where the
      // first registered command of that name runs.
      lists.emplace(command.name, *command.parameters);
    }
  }
  return lists;
}

void CmdlineProcessor::AddUsageNote(const std::string& line) {
  notes_.push_back(line);
}

std::vector<std::string> CmdlineProcessor::CommandNames() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const Command& command : commands_) {
    names.push_back(command.name);
  }
  return names;
}

void CmdlineProcessor::PrintUsage(std::ostream& out) const {
  out << "Usage: quorvex_agent <command> [name=value ...]\n";
  for (const Command& command : commands_) {
    out << "  " << command.usage << "\n";
  }
  out << fmt::format("  {:<64} {}\n", "help | --help | -h [<command>]", "print this text, or a command's");
  PrintNotes(out);
}

void CmdlineProcessor::PrintUsage(std::ostream& out, const std::string& name) const {
  const auto command = std::find_if(commands_.begin(), commands_.end(),
                                    [&name](const Command& candidate) { return candidate.name == name; });
  // An empty or unregistered name falls back to the full usage; RunCommandLine relies on this when
  // help was asked for without one clear command.
  if (command == commands_.end()) {
    PrintUsage(out);
    return;
  }
  out << "Usage: quorvex_agent " << command->usage << "\n";
  PrintNotes(out);
}

void CmdlineProcessor::PrintNotes(std::ostream& out) const {
  for (const std::string& note : notes_) {
    out << note << "\n";
  }
  out.flush();
}

// Walks the commands in registration order, not in the order of the words, and runs the first
// whose name is in the map. After ReadCommandLineRequest has answered kRun there is exactly one
// command word, so the two orders cannot disagree. Returns -1 when no registered name was given.
int CmdlineProcessor::Execute() const {
  const GetParamFunc get_param = [arguments = arguments_](const std::string& name, std::string& value,
                                                          const std::string& default_value) {
    const auto found = arguments->find(name);
    // A missing parameter still sets the value, to the default; only the returned bool tells a
    // given parameter from a defaulted one.
    value = found != arguments->end() ? found->second : default_value;
    return found != arguments->end();
  };
  for (const Command& command : commands_) {
    std::string value;
    if (get_param(command.name, value, "")) {
      return command.handler(command.name, value, *out_, get_param);
    }
  }
  return -1;
}

void SplitArgument(ArgumentMap& arguments, const std::string& argument) {
  // Whichever separator comes first splits the word, and later ones stay in the value:
  // "zip:/tmp/a=b.zip" gives the name "zip" and the value "/tmp/a=b.zip". NameOf and ValueOf must
  // split the same way, or the check would judge other names than Execute looks up.
  const std::size_t separator = argument.find_first_of(":=");
  if (separator == std::string::npos) {
    arguments.emplace(argument, std::string());
  } else {
    arguments.emplace(argument.substr(0, separator), argument.substr(separator + 1));
  }
}

ArgumentMap ParseCommandLine(int argc, const char* const* argv) {
  ArgumentMap arguments;
  // Starts at 1 because argv[0] is the program, not an argument.
  for (int i = 1; i < argc; ++i) {
    SplitArgument(arguments, argv[i]);
  }
  return arguments;
}

std::vector<std::string> CommandLineWords(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
  }
  return words;
}

namespace {

std::string NameOf(const std::string& argument) {
  return argument.substr(0, argument.find_first_of(":="));
}

// The text after the first separator; empty for a word.
std::string ValueOf(const std::string& argument) {
  const std::size_t separator = argument.find_first_of(":=");
  return separator == std::string::npos ? std::string() : argument.substr(separator + 1);
}

// The separator alone makes a parameter: "cfg=" is one with an empty value, "cfg" is a plain word.
bool IsParameter(const std::string& argument) {
  return argument.find_first_of(":=") != std::string::npos;
}

bool IsHelpName(const std::string& name) {
  return name == "help" || name == "--help" || name == "-h";
}

// The first parameter among `words` that `command`'s list does not allow, as the error's text; "" when
// every one is allowed.
std::string FindParameterError(const std::vector<std::string>& words, const std::string& command,
                               const CommandParameters& allowed) {
  std::vector<std::string> given;
  for (const std::string& word : words) {
    const std::string name = NameOf(word);
    // The command's own word is skipped by name as well, since "daemon=" has a separator and would
    // otherwise be reported as an unknown parameter.
    if (name == command || !IsParameter(word)) {
      continue;
    }
    if (std::find(allowed.names.begin(), allowed.names.end(), name) == allowed.names.end()) {
      return fmt::format("unknown parameter \"{}\"", name);
    }
    if (std::find(given.begin(), given.end(), name) != given.end()) {
      return fmt::format("repeated parameter \"{}\"", name);
    }
    for (const auto& [first, second] : allowed.exclusive) {
      // The other half of an exclusive pair, or empty when this name is in neither half. With the
      // pair file and folder, "file:a folder:b" passes at "file", as nothing is in given yet, and
      // fails at "folder", which finds "file" there.
      const std::string& other = name == first ? second : name == second ? first : std::string();
      if (!other.empty() && std::find(given.begin(), given.end(), other) != given.end()) {
        return fmt::format("parameter \"{}\" cannot be given with \"{}\"", name, other);
      }
    }
    given.push_back(name);
  }
  return "";
}

}  // namespace

CommandLineRequest ReadCommandLineRequest(const std::vector<std::string>& words,
                                          const std::vector<std::string>& commands,
                                          const std::map<std::string, CommandParameters>& parameters) {
  const auto is_command = [&commands](const std::string& name) {
    return std::find(commands.begin(), commands.end(), name) != commands.end();
  };
  std::vector<std::string> named;
  bool help = false;
  // A full pass for help comes before any error is reported, so "daemon bogus --help" prints the
  // usage of daemon instead of refusing "bogus".
  for (const std::string& word : words) {
    const std::string name = NameOf(word);
    // "uninstall:--help" asks for help too: the value that comes with a command is no instruction to it.
    help = help || IsHelpName(name) || (is_command(name) && IsHelpName(ValueOf(word)));
    if (is_command(name)) {
      named.push_back(name);
    }
  }
  if (help) {
    // Repeats of one command still name it: "help daemon daemon" shows daemon's usage, while "help
    // daemon console" shows the full text.
    const bool one_command =
        !named.empty() &&
        std::all_of(named.begin(), named.end(), [&named](const auto& name) { return name == named.front(); });
    return {CommandLineRequest::Kind::kHelp, one_command ? named.front() : std::string(), ""};
  }
  bool command_seen = false;
  for (const std::string& word : words) {
    if (is_command(NameOf(word))) {
      // Even the same command twice is refused: "daemon daemon" fails at the second word.
      if (command_seen) {
        return {CommandLineRequest::Kind::kUsageError, "", fmt::format("unexpected argument \"{}\"", word)};
      }
      // No command reads a value of its own, so "daemon=<cfg>" or "daemon:cfg=<cfg>" is a parameter put in
      // the wrong place: run, it would take the default configuration.
      if (!ValueOf(word).empty()) {
        return {CommandLineRequest::Kind::kUsageError, "",
                fmt::format("the command \"{}\" takes no value: \"{}\"", NameOf(word), word)};
      }
      command_seen = true;
    } else if (!IsParameter(word)) {
      // The wording depends on whether a command stands anywhere in the words: "bogus" alone is an
      // unknown command, but in "bogus daemon" it is an unexpected argument.
      const char* what = named.empty() ? "unknown command" : "unexpected argument";
      return {CommandLineRequest::Kind::kUsageError, "", fmt::format("{} \"{}\"", what, word)};
    }
  }
  // Reached with no words at all or with parameters only, such as "cfg=x". The empty error makes
  // RunCommandLine print the usage without an error line.
  if (named.empty()) {
    return {CommandLineRequest::Kind::kUsageError, "", ""};
  }
  if (const auto allowed = parameters.find(named.front()); allowed != parameters.end()) {
    if (std::string error = FindParameterError(words, named.front(), allowed->second); !error.empty()) {
      return {CommandLineRequest::Kind::kUsageError, "", std::move(error)};
    }
  }
  return {CommandLineRequest::Kind::kRun, named.front(), ""};
}

void InitOpenSsl() {
  // OPENSSL_init_ssl returns 0 on failure. The no-load-config flag keeps this initialisation from
  // reading OpenSSL's configuration file.
  if (OPENSSL_init_ssl(
          OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
          nullptr) == 0) {
    throw qxerrors::quorvex_error(qxerrors::kSslLibraryInitFailed);
  }
}

int RunCommandLine(const std::vector<std::string>& words, const RegisterCommandsFunc& register_commands) {
  // Runs before the words are even looked at, so a failure here ends help and usage errors too,
  // through the exception that AgentMain turns into exit code 1.
  InitOpenSsl();
  ArgumentMap arguments;
  for (const std::string& word : words) {
    SplitArgument(arguments, word);
  }
  CmdlineProcessor processor(arguments, std::cout);
  register_commands(processor);
  const CommandLineRequest request =
      ReadCommandLineRequest(words, processor.CommandNames(), processor.CommandParameterLists());
  switch (request.kind) {
    case CommandLineRequest::Kind::kRun:
      return processor.Execute();
    case CommandLineRequest::Kind::kHelp:
      // Requested help goes to standard output with exit code 0; the usage printed after an error
      // goes to standard error with kUsageExitCode.
      processor.PrintUsage(std::cout, request.command);
      return 0;
    case CommandLineRequest::Kind::kUsageError:
      break;
  }
  if (!request.error.empty()) {
    // The error quotes the words as given: escaped, a word cannot move the terminal or start a line.
    std::cerr << qxlogger::LogEscaped(request.error) << "\n";
  }
  processor.PrintUsage(std::cerr);
  return kUsageExitCode;
}

int AgentMain(int argc, const char* const* argv, const RegisterCommandsFunc& register_commands) {
  try {
    // The handler's result is the exit code as it stands; only an exception that escapes it
    // becomes 1 below.
    return RunCommandLine(CommandLineWords(argc, argv), register_commands);
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
    std::cerr << qxlogger::LogEscaped(error.what()) << std::endl;
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}", error.what());
    // Before the log is up (a folder that cannot be made) the terminal is the only place it can be read.
    std::cerr << qxlogger::LogEscaped(error.what()) << std::endl;
  }
  return 1;
}

}  // namespace qxagent
