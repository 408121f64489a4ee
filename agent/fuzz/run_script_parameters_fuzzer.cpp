// The parameters of a run-script step as the server sends them, through the real action: its declarations
// are put ahead of a script that hands every parameter to the argument printer ("$p0" "$p1" ...), and the
// action runs the whole through bash as it runs every "Bash" step. The printer executes nothing. Each text
// value must arrive as exactly one argument, byte for byte but for its zero bytes (bash drops them from
// any script it reads, and no argument can hold one); each "int" value as one argument, the decimal number
// that strtoll reads from the value (0 for the empty value); and a step whose parameters the builder
// refuses must report its one error line and run nothing. A parameter name from the input must be refused
// unless it is a bash identifier that bash and the loader give no meaning to.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/actions/action_run_script_internal.h"
#include "batch/actions/generic_output.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "fuzz_support.h"
#include "processes/script_runner.h"

namespace {

using qxagent::Json;
using qxfuzz::Require;

using qxfuzz::kScriptLimit;
using qxfuzz::kScriptPoll;
constexpr std::size_t kMostParameters = 4;
const std::array<const char*, 5> kTypes = {"", "text", "int", "INT", "Int"};

struct Line {
  std::string level;
  std::string text;
};

bool IsBashIdentifier(const std::string& name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

bool IsDecimal(const std::string& text) {
  const std::size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
  return text.size() > sign && text.find_first_not_of("0123456789", sign) == std::string::npos;
}

// An accepted "int" value holds only a sign and digits, so strtoll reads all of it.
bool IsSameNumber(const std::string& argument, const std::string& value) {
  return IsDecimal(argument) &&
         std::strtoll(argument.c_str(), nullptr, 10) == std::strtoll(value.c_str(), nullptr, 10);
}

Json Parameter(const std::string& name, const std::string& type, const std::string& value) {
  return Json(Json::object{{"name", name}, {"type", type}, {"value", value}});
}

Json Params(const Json::array& parameters, const std::string& script) {
  return Json(Json::object{
      {"run_script_language", "Bash"}, {"run_script_text", script}, {"run_script_params", parameters}});
}

// A name from the input: the builder takes it only when bash would take it as a variable name of no
// meaning to bash or the loader.
void CheckName(const std::string& name) {
  const bool usable = IsBashIdentifier(name) && !qxagent::IsReservedScriptParameterName(name);
  try {
    (void)qxagent::BuildScriptParameterDeclarations(Params({Parameter(name, "", "v")}, ""));
    Require(usable);
  } catch (const qxerrors::quorvex_error& error) {
    Require(error.GetCode() == qxerrors::kInvalidScriptParameterName && !usable);
  }
}

std::vector<Line> Perform(const Json& params) {
  std::vector<Line> lines;
  const auto output =
      qxagent::MakeGenericOutput([&lines](const std::string& level, const std::string& text, Json /*data*/) {
        lines.push_back({level, text});
      });
  const auto action = qxagent::MakeActionRunScript(
      Json(Json::object{{"params", params}}), output, nullptr, kScriptLimit, kScriptPoll,
      [](const std::string& engine, const std::string& script,
         const process_tools::EnvironmentMap& environment, std::chrono::milliseconds limit,
         process_tools::StopPendingFunc stop, std::chrono::milliseconds poll) {
        return process_tools::RunScript(engine, script, environment, limit, std::move(stop), poll);
      });
  (void)action->Perform(Json());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  FuzzedDataProvider provider(data, size);
  CheckName(provider.ConsumeRandomLengthString(64));

  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, kMostParameters);
  Json::array parameters;
  std::vector<std::string> types;
  std::vector<std::string> values;
  std::string script = "'" + qxfuzz::StandInProgram("printer").string() + "'";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i);
    types.push_back(kTypes[provider.ConsumeIntegralInRange<std::size_t>(0, kTypes.size() - 1)]);
    values.push_back(i + 1 == count ? provider.ConsumeRemainingBytesAsString()
                                    : provider.ConsumeRandomLengthString(512));
    parameters.push_back(Parameter(name, types.back(), values.back()));
    script += " \"$" + name + "\"";
  }
  const Json params = Params(parameters, script + "\n");

  std::string refusal;
  try {
    (void)qxagent::BuildScriptParameterDeclarations(params);
  } catch (const qxerrors::quorvex_error& error) {
    refusal = error.what();
  }
  const std::vector<Line> lines = Perform(params);
  if (!refusal.empty()) {
    Require(lines.size() == 1 && lines[0].level == "Error" && lines[0].text == refusal);
    return 0;
  }

  // The printer's output is the run's only standard output, reported whole as the first "Success" line;
  // bash's complaints about an "int" value come as "Error" lines.
  std::vector<std::string> arguments;
  for (const Line& line : lines) {
    if (line.level == "Success" && line.text != "Script completed successfully.") {
      arguments = qxfuzz::DecodePrintedArguments(line.text);
      break;
    }
  }
  Require(arguments.size() == count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool integer = types[i] == "int" || types[i] == "INT" || types[i] == "Int";
    Require(integer ? IsSameNumber(arguments[i], values[i])
                    : arguments[i] == qxfuzz::WithoutZeroBytes(values[i]));
  }
  return 0;
}
