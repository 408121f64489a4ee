/*
 * Gives a script run its bash settings: script and output pass through unchanged, and only the
 * environment is altered. The factory by engine type returns these settings for bash and throws
 * for every other engine.
 */
#include "processes/shell_script_runner_params.h"

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "processes/script_engine_type.h"

namespace process_tools {

namespace {

class BashScriptRunnerParams final : public IShellScriptRunnerParams {
 public:
  explicit BashScriptRunnerParams(std::filesystem::path interpreter) : interpreter_(std::move(interpreter)) {}

  std::string GetInterpreterPath() override { return interpreter_.string(); }
  // Without arguments bash takes its commands from standard input, which is why GetStdinText
  // returns the whole script.
  std::vector<std::string> GetArguments() override { return {}; }
  // Works on a copy, so the caller's map stays as it was. The forced names are written last and
  // therefore win: a caller's LANG of "de_DE.UTF-8" is replaced, while its other variables are
  // kept.
  EnvironmentMap GetEnvironment(const EnvironmentMap& environment) override {
    EnvironmentMap result = environment;
    for (const char* name : kForcedLocaleNames) {
      result[name] = kForcedLocaleValue;
    }
    return result;
  }
  Encoding GetEncoding() override { return Encoding::Utf8; }
  std::string GetStdinText(const std::string& script) override { return script; }
  std::string ConvertOutput(const std::string& text) override { return text; }

 private:
  // Constant after construction.
  const std::filesystem::path interpreter_;
};

}  // namespace

std::shared_ptr<IShellScriptRunnerParams> MakeBashScriptRunnerParams(
    const std::filesystem::path& interpreter) {
  return std::make_shared<BashScriptRunnerParams>(interpreter);
}

std::shared_ptr<IShellScriptRunnerParams> MakeShellScriptRunnerParams(ScriptEngineType type) {
  if (type == ScriptEngineType::Bash) {
    return MakeBashScriptRunnerParams();
  }
  QXLOG(qxlogger::TL::Error, "Unsupported engine type {} for Windows", GetEngineName(type));
  throw qxerrors::quorvex_error(qxerrors::kUnsupportedScriptType, GetEngineName(type));
}

}  // namespace process_tools
