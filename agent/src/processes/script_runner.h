// Script runner: runs a script text through a script engine in a child process and returns what the run
// produced. On this platform only bash runs: the interpreter reads the script from its standard input,
// which Wait feeds as bash reads (IChildProcess::FeedStdin), so that the time limit and the stop
// predicate hold while bash is still reading a long script. An empty script closes the input at once.
//
// Threads:   a runner is used by one thread (Start, then Wait once); Stop may come from any other thread
//            and reaches the running child. A run starts no thread of its own.
// Ownership: the runner owns its child; destroying it stops a child that still runs.
// Errors:    quorvex_error kUnsupportedScriptType for an engine that is not bash or an unknown name
//            ("PowerShell" and "cmd" log "Unsupported engine type {} for Windows" first);
//            kDataSourceEngineUnsupported when no runner could be made; the child's launch errors
//            (kLaunchPreparationFailed to kFailedToCreatePipes) from Start; kProcessStdinWriteFailed from
//            Wait when writing the script failed and bash ended by itself. A run that ends by its time limit
//            or a stop request is not an error: the result carries the exit code and the timed-out flag, and
//            no output.
// Blocking:  Wait blocks for the whole run (see IChildProcess::Wait and ReadOutput).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "processes/launch_preparation.h"
#include "processes/launch_result.h"
#include "processes/script_engine_type.h"
#include "processes/shell_script_runner_params.h"

namespace process_tools {

class IScriptRunner {
 public:
  // Launches the interpreter and starts feeding it the script; a second Start drops the first child.
  virtual void Start(const std::string& script, const EnvironmentMap& environment) = 0;
  // Stops the running child, if any (its process group, as IChildProcess::Stop).
  virtual void Stop() = 0;
  // Waits for the run (time limit counted from the launch; `stop` asked every `poll`), then drops the
  // child. The output is read only when bash ended by itself. Without a child (never started, or Wait
  // already ran) returns exit code -1 and nothing else.
  virtual LaunchResult Wait(std::chrono::milliseconds timeout, StopPendingFunc stop,
                            std::chrono::milliseconds poll) = 0;
  virtual ~IScriptRunner() = default;
};

// `output_cap` bounds each of the script's standard output and error (IChildProcess); a run past it has
// LaunchResult::output_cut set. Tests give a small one. `past_cap` says whether such a run goes on to its
// end (draining) or is stopped at once (its result then has output_cut set and no output).
std::shared_ptr<IScriptRunner> MakeScriptRunner(ScriptEngineType type,
                                                std::size_t output_cap = kChildOutputCap,
                                                OutputPastCap past_cap = OutputPastCap::kDrain);
std::shared_ptr<IScriptRunner> MakeScriptRunner(const std::string& name);
// A runner with the given params (tests give another interpreter).
std::shared_ptr<IScriptRunner> MakeShellScriptRunner(ScriptEngineType type,
                                                     std::shared_ptr<IShellScriptRunnerParams> params,
                                                     std::size_t output_cap = kChildOutputCap,
                                                     OutputPastCap past_cap = OutputPastCap::kDrain);

std::shared_ptr<IScriptRunner> StartScriptRunner(ScriptEngineType type, const std::string& script,
                                                 const EnvironmentMap& environment,
                                                 std::size_t output_cap = kChildOutputCap,
                                                 OutputPastCap past_cap = OutputPastCap::kDrain);
std::shared_ptr<IScriptRunner> StartScriptRunner(const std::string& name, const std::string& script,
                                                 const EnvironmentMap& environment,
                                                 std::size_t output_cap = kChildOutputCap,
                                                 OutputPastCap past_cap = OutputPastCap::kDrain);

LaunchResult RunScript(ScriptEngineType type, const std::string& script, const EnvironmentMap& environment,
                       std::chrono::milliseconds timeout, StopPendingFunc stop,
                       std::chrono::milliseconds poll, std::size_t output_cap = kChildOutputCap,
                       OutputPastCap past_cap = OutputPastCap::kDrain);
LaunchResult RunScript(const std::string& name, const std::string& script, const EnvironmentMap& environment,
                       std::chrono::milliseconds timeout, StopPendingFunc stop,
                       std::chrono::milliseconds poll, std::size_t output_cap = kChildOutputCap,
                       OutputPastCap past_cap = OutputPastCap::kDrain);

}  // namespace process_tools
