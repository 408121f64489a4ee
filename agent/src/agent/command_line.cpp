#include "agent/command_line.h"

#include <openssl/ssl.h>

#include <exception>
#include <iostream>

#include "foundation/errors.h"
#include "foundation/logger.h"

namespace qxagent {

CmdlineProcessor::CmdlineProcessor(const ArgumentMap& arguments, std::ostream& out)
    : arguments_(&arguments), out_(&out) {}

void CmdlineProcessor::AddCommand(const std::string& name, CommandHandler handler) {
  commands_.emplace_back(name, std::move(handler));
}

int CmdlineProcessor::Execute() const {
  const GetParamFunc getParam = [arguments = arguments_](const std::string& name, std::string& value,
                                                         const std::string& defaultValue) {
    const auto found = arguments->find(name);
    value = found != arguments->end() ? found->second : defaultValue;
    return found != arguments->end();
  };
  for (const auto& [name, handler] : commands_) {
    std::string value;
    if (getParam(name, value, "")) {
      return handler(name, value, *out_, getParam);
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
  return result == -1 ? 0 : result;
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
