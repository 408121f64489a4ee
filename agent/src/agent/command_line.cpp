#include "agent/command_line.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <exception>
#include <iostream>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"

namespace qxagent {

CmdlineProcessor::CmdlineProcessor(const ArgumentMap& arguments, std::ostream& out)
    : arguments_(&arguments), out_(&out) {}

void CmdlineProcessor::AddCommand(const std::string& name, CommandHandler handler) {
  AddCommand(name, std::move(handler), name);
}

void CmdlineProcessor::AddCommand(const std::string& name, CommandHandler handler, const std::string& usage) {
  commands_.push_back(Command{name, std::move(handler), usage});
}

void CmdlineProcessor::PrintUsage(std::ostream& out) const {
  out << "Usage: quorvex_agent <command> [name:value ...]\n";
  for (const Command& command : commands_) {
    out << "  " << command.usage << "\n";
  }
  out << fmt::format("  {:<64} {}\n", "help | --help", "print this text");
  out.flush();
}

int CmdlineProcessor::Execute() const {
  const GetParamFunc getParam = [arguments = arguments_](const std::string& name, std::string& value,
                                                         const std::string& defaultValue) {
    const auto found = arguments->find(name);
    value = found != arguments->end() ? found->second : defaultValue;
    return found != arguments->end();
  };
  for (const Command& command : commands_) {
    std::string value;
    if (getParam(command.name, value, "")) {
      return command.handler(command.name, value, *out_, getParam);
    }
  }
  return -1;
}

void SplitArgument(ArgumentMap& arguments, const std::string& argument) {
  const std::size_t separator = argument.find_first_of(":=");
  if (separator == std::string::npos) {
    arguments.emplace(argument, std::string());
  } else {
    arguments.emplace(argument.substr(0, separator), argument.substr(separator + 1));
  }
}

ArgumentMap ParseCommandLine(int argc, const char* const* argv) {
  ArgumentMap arguments;
  for (int i = 1; i < argc; ++i) {
    SplitArgument(arguments, argv[i]);
  }
  return arguments;
}

void InitOpenSsl() {
  if (OPENSSL_init_ssl(
          OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
          nullptr) == 0) {
    throw qxerrors::quorvex_error(qxerrors::kSslLibraryInitFailed);
  }
}

int RunCommandLine(const ArgumentMap& arguments, const RegisterCommandsFunc& registerCommands) {
  InitOpenSsl();
  CmdlineProcessor processor(arguments, std::cout);
  registerCommands(processor);
  const int result = processor.Execute();
  if (result != -1) {
    return result;
  }
  if (arguments.count("help") != 0 || arguments.count("--help") != 0) {
    processor.PrintUsage(std::cout);
    return 0;
  }
  processor.PrintUsage(std::cerr);
  return kUsageExitCode;
}

int AgentMain(int argc, const char* const* argv, const RegisterCommandsFunc& registerCommands) {
  try {
    const ArgumentMap arguments = ParseCommandLine(argc, argv);
    return RunCommandLine(arguments, registerCommands);
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
    std::cerr << error.what() << std::endl;
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}", error.what());
  }
  return 1;
}

}  // namespace qxagent
