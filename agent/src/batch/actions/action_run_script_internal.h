// The parts of the run-script action that tests reach directly: the action over another script runner
// and other intervals, and the building of the parameter declarations.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"
#include "processes/launch_preparation.h"
#include "processes/launch_result.h"

namespace qxagent {

// The limit and poll interval of each script run of the action.
inline constexpr std::chrono::milliseconds kRunScriptTimeLimit = std::chrono::hours(3);
inline constexpr std::chrono::milliseconds kRunScriptPoll{100};

// The signature of process_tools::RunScript by engine name.
using RunScriptFunction = std::function<process_tools::LaunchResult(
    const std::string& engine_name, const std::string& script,
    const process_tools::EnvironmentMap& environment, std::chrono::milliseconds limit,
    process_tools::StopPendingFunc stop, std::chrono::milliseconds poll)>;

// MakeActionRunScript with the limit and poll interval of every script run and the function that runs
// each script.
std::shared_ptr<IBatchAction> MakeActionRunScript(Json action, std::shared_ptr<IBatchOutput> output,
                                                  std::function<bool()> stop, std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll,
                                                  RunScriptFunction run_script);

// The declarations put ahead of the main script for the action item's "params": empty unless
// "run_script_params" is a non-empty array. Each parameter gives one line: "declare -i NAME=VALUE" for the
// type "int" in any letter case (the value an optional sign and decimal digits, written without '+' and
// leading zeros, so that bash never reads it as octal; an empty value stays empty), else NAME="VALUE" with
// '"', '`', '\' and '$' escaped by a backslash and every other byte as it is. A "value" that is not a string
// reads as "". Raises quorvex_error kUnsupportedScriptType with the language when there are parameters and
// "run_script_language" is not "bash" in some letter case (the script would run without them),
// kInvalidScriptParameterName for a name that is empty, begins with a digit, holds anything but ASCII
// letters, digits and '_', or is reserved (IsReservedScriptParameterName), and kInvalidScriptParameterValue
// for an "int" value that is no decimal number of 64 bits; the first bad parameter ends the building.
std::string BuildScriptParameterDeclarations(const Json& params);

// Whether `name` is one of the variables that bash or the loader gives meaning to, which no parameter
// may be declared as: PATH, IFS, HOME, ENV, PS4, SHELLOPTS, CDPATH, GLOBIGNORE, PROMPT_COMMAND, TMPDIR and
// the like, and every name beginning with BASH_, LC_ or LD_. Case matters, as it does to bash.
bool IsReservedScriptParameterName(std::string_view name);

}  // namespace qxagent
