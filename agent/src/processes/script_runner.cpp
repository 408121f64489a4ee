/*
 * Runs a script by launching its interpreter as a child process, feeding the script to the child's
 * standard input and collecting what it prints. Start creates and launches the child, Wait blocks
 * until it ends and turns its state and output into a LaunchResult, and Stop may cut the run short
 * from another thread. They share one child pointer, whose mutex is held to swap, fetch or stop
 * the child but not across the launch or the wait. The free functions pick a runner by engine
 * number or name, and the shortest path chains Start and Wait in one call.
 */
#include "processes/script_runner.h"

#include <chrono>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/system/mutex.h"
#include "processes/child_process.h"

namespace process_tools {

namespace {

// Holds at most one child at a time. Start replaces the previous child and Wait drops its own when
// it returns, so a runner can be started again afterwards. Start must not overlap a Wait, which
// still uses the earlier child through a plain pointer.
class ShellScriptRunner final : public IScriptRunner {
 public:
  ShellScriptRunner(ScriptEngineType type, std::shared_ptr<IShellScriptRunnerParams> params,
                    std::size_t output_cap, OutputPastCap past_cap)
      : type_(type), params_(std::move(params)), output_cap_(output_cap), past_cap_(past_cap) {}

  ~ShellScriptRunner() override {
    qxagent::MutexLock lock(mutex_);
    DropChild();
  }

  void Start(const std::string& script, const EnvironmentMap& environment) override {
    IChildProcess* child = nullptr;
    {
      qxagent::MutexLock lock(mutex_);
      DropChild();
      ChildProcessTimings timings;
      timings.output_cap = output_cap_;
      timings.past_cap = past_cap_;
      child_ = MakeChildProcess(timings);
      // The plain pointer lets the launch and the feeding below go on without the mutex, so that
      // Stop can take it meanwhile.
      child = child_.get();
    }
    const std::string interpreter = params_->GetInterpreterPath();
    const std::vector<std::string> arguments = params_->GetArguments();
    const EnvironmentMap run_environment = params_->GetEnvironment(environment);
    bool launched = false;
    try {
      launched = child->Launch(interpreter, arguments, run_environment, nullptr, true);
    } catch (...) {
      // Dropping the child that never ran makes a later Wait find no child and return a default
      // result at once, instead of waiting on it.
      qxagent::MutexLock lock(mutex_);
      child_.reset();
      throw;
    }
    // A launch that returns false is not raised to the caller: Start returns normally, and Wait
    // then gives a default LaunchResult.
    if (!launched) {
      qxagent::MutexLock lock(mutex_);
      child_.reset();
      return;
    }
    // bash reads the script as it runs: what the pipe does not take now is written while Wait waits, so
    // that a script larger than the pipe holds neither Start nor the time limit and stop predicate of
    // Wait. An empty script just closes the input, so bash ends at once.
    child->FeedStdin(params_->GetStdinText(script), params_->GetEncoding());
  }

  // Keeps the mutex while stopping, so that the end of a Wait cannot destroy the child halfway.
  // The child stays in place for Wait to read its exit code; without one, nothing happens.
  void Stop() override {
    qxagent::MutexLock lock(mutex_);
    if (child_) {
      child_->Stop();
    }
  }

  LaunchResult Wait(std::chrono::milliseconds timeout, StopPendingFunc stop,
                    std::chrono::milliseconds poll) override {
    LaunchResult result;
    IChildProcess* child = nullptr;
    {
      qxagent::MutexLock lock(mutex_);
      child = child_.get();
    }
    if (child == nullptr) {
      return result;
    }
    // Drops the child on every way out, including an exception from the calls below. It takes the
    // mutex itself, so no code after this point may return while holding it. A second Wait without
    // a new Start finds no child.
    struct DropAtEnd {
      ShellScriptRunner* self;
      ~DropAtEnd() {
        qxagent::MutexLock lock(self->mutex_);
        self->DropChild();
      }
    } drop{this};

    const bool ended_by_itself = child->Wait(timeout, stop, poll);
    result.timed_out = child->IsTimedOut();
    result.exit_code = child->GetExitCode();
    // On this path the result carries the exit code and flags only: output text is not read, and
    // the rest of the script input is not waited for.
    if (!ended_by_itself || result.timed_out) {
      // A run stopped at the cap says so; one that drains learns it with its output.
      result.output_cut = past_cap_ == OutputPastCap::kStopRun && !result.timed_out && child->IsOutputCut();
      return result;
    }
    // Raises the write error of a script that bash did not read whole.
    child->WaitForStdin();
    // Each stream is gathered whole before ConvertOutput sees it, so the conversion never gets a
    // partial chunk. The order between the two streams is not kept.
    std::string out;
    std::string err;
    child->ReadOutput([&](bool is_std_err, const std::string& text) { (is_std_err ? err : out) += text; },
                      params_->GetEncoding());
    result.output_cut = child->IsOutputCut();
    if (!out.empty()) {
      // One copy at a time: a capped output is up to 64 MiB. Swapped, not assigned an empty string, which
      // would keep its buffer.
      std::string converted = params_->ConvertOutput(out);
      std::string().swap(out);
      SetStdOut(result, std::move(converted));
    }
    if (!err.empty()) {
      result.std_err = params_->ConvertOutput(err);
    }
    return result;
  }

 private:
  // Stops and drops the child.
  void DropChild() QX_REQUIRES(mutex_) { child_.reset(); }

  // Constant after construction.
  const ScriptEngineType type_;
  const std::shared_ptr<IShellScriptRunnerParams> params_;
  const std::size_t output_cap_;
  const OutputPastCap past_cap_;

  qxagent::Mutex mutex_;
  std::unique_ptr<IChildProcess> child_ QX_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<IScriptRunner> MakeShellScriptRunner(ScriptEngineType type,
                                                     std::shared_ptr<IShellScriptRunnerParams> params,
                                                     std::size_t output_cap, OutputPastCap past_cap) {
  return std::make_shared<ShellScriptRunner>(type, std::move(params), output_cap, past_cap);
}

std::shared_ptr<IScriptRunner> MakeScriptRunner(ScriptEngineType type, std::size_t output_cap,
                                                OutputPastCap past_cap) {
  // The enum has a fixed int type, so a number outside the three cases, such as 0, is possible and
  // falls through to the throw.
  switch (type) {
    case ScriptEngineType::Bash:
    case ScriptEngineType::PowerShell:
    case ScriptEngineType::Cmd:
      return MakeShellScriptRunner(type, MakeShellScriptRunnerParams(type), output_cap, past_cap);
  }
  throw qxerrors::quorvex_error(qxerrors::kUnsupportedScriptType, GetEngineName(type));
}

std::shared_ptr<IScriptRunner> MakeScriptRunner(const std::string& name) {
  ScriptEngineType type = ScriptEngineType::Bash;
  // The result must be checked: for an unknown name GetEngineType sets bash, and the script would
  // otherwise run there. Letter case is ignored, so "BASH" is accepted.
  if (!GetEngineType(name, type, true)) {
    throw qxerrors::quorvex_error(qxerrors::kUnsupportedScriptType, name);
  }
  return MakeScriptRunner(type);
}

std::shared_ptr<IScriptRunner> StartScriptRunner(ScriptEngineType type, const std::string& script,
                                                 const EnvironmentMap& environment, std::size_t output_cap,
                                                 OutputPastCap past_cap) {
  std::shared_ptr<IScriptRunner> runner = MakeScriptRunner(type, output_cap, past_cap);
  if (!runner) {
    throw qxerrors::quorvex_error(qxerrors::kDataSourceEngineUnsupported);
  }
  runner->Start(script, environment);
  return runner;
}

std::shared_ptr<IScriptRunner> StartScriptRunner(const std::string& name, const std::string& script,
                                                 const EnvironmentMap& environment, std::size_t output_cap,
                                                 OutputPastCap past_cap) {
  ScriptEngineType type = ScriptEngineType::Bash;
  // The name is resolved first, so an unknown one throws before any process starts.
  if (!GetEngineType(name, type, true)) {
    throw qxerrors::quorvex_error(qxerrors::kUnsupportedScriptType, name);
  }
  return StartScriptRunner(type, script, environment, output_cap, past_cap);
}

LaunchResult RunScript(ScriptEngineType type, const std::string& script, const EnvironmentMap& environment,
                       std::chrono::milliseconds timeout, StopPendingFunc stop,
                       std::chrono::milliseconds poll, std::size_t output_cap, OutputPastCap past_cap) {
  // The temporary shared pointer lives until the full expression ends, which keeps the runner
  // alive throughout Wait.
  return StartScriptRunner(type, script, environment, output_cap, past_cap)
      ->Wait(timeout, std::move(stop), poll);
}

LaunchResult RunScript(const std::string& name, const std::string& script, const EnvironmentMap& environment,
                       std::chrono::milliseconds timeout, StopPendingFunc stop,
                       std::chrono::milliseconds poll, std::size_t output_cap, OutputPastCap past_cap) {
  return StartScriptRunner(name, script, environment, output_cap, past_cap)
      ->Wait(timeout, std::move(stop), poll);
}

}  // namespace process_tools
