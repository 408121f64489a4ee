// IShellScriptRunnerParams: the engine-specific rules of one script run: which interpreter starts, with
// which arguments and environment, and how the script reaches it. Only bash runs on this platform:
// "/bin/bash" with no arguments, reading the script from its standard input.
//
// Threads: the params are immutable; any thread may use them.
// Errors:  MakeShellScriptRunnerParams raises quorvex_error kUnsupportedScriptType for an engine other than
//          bash, after the log line "Unsupported engine type {} for Windows" for PowerShell and cmd.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processes/child_process.h"
#include "processes/launch_preparation.h"
#include "processes/script_engine_type.h"

namespace process_tools {

inline constexpr const char* kBashPath = "/bin/bash";

class IShellScriptRunnerParams {
 public:
  virtual std::string GetInterpreterPath() = 0;
  virtual std::vector<std::string> GetArguments() = 0;
  // The environment to start the interpreter with, made from the caller's.
  virtual EnvironmentMap GetEnvironment(const EnvironmentMap& environment) = 0;
  virtual Encoding GetEncoding() = 0;
  // The text written to the interpreter's standard input.
  virtual std::string GetStdinText(const std::string& script) = 0;
  // Applied to the collected standard output and standard error.
  virtual std::string ConvertOutput(const std::string& text) = 0;
  virtual ~IShellScriptRunnerParams() = default;
};

// Bash: the interpreter (kBashPath unless a test gives another), no arguments, the caller's environment
// with LANG and the six LC_ categories set to "en_US.UTF-8", the script on standard input unchanged.
std::shared_ptr<IShellScriptRunnerParams> MakeBashScriptRunnerParams(
    const std::filesystem::path& interpreter = kBashPath);

std::shared_ptr<IShellScriptRunnerParams> MakeShellScriptRunnerParams(ScriptEngineType type);

}  // namespace process_tools
