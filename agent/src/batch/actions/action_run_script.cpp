#include "batch/actions/action_run_script.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "batch/actions/action_run_script_internal.h"
#include "batch/actions/generic_output.h"
#include "batch/automation_records.h"
#include "foundation/errors/errors.h"
#include "foundation/errors/message_texts.h"
#include "foundation/log/logger.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/script_runner.h"

namespace qxagent {
namespace {

namespace levels = output_levels;

constexpr char kScriptTextKey[] = "run_script_text";
constexpr char kLanguageKey[] = "run_script_language";
constexpr char kConditionScriptKey[] = "condition_script_text";
constexpr char kParametersKey[] = "run_script_params";
// The one engine whose scripts the declarations are written for; its name is compared without case, as
// the script runner compares it.
constexpr char kDeclaringLanguage[] = "bash";
// Follows the output lines of a run whose output passed the child process's cap.
constexpr char kOutputCutText[] =
    "The script's output was cut: only the first {} MiB of each stream is shown, the rest was read and dropped.";

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Names that bash or the programs a script starts give meaning to. A parameter of one of them would
// change every command of a script that runs as root (PATH the programs found, IFS the splitting of every
// word, BASH_ENV and PS4 code that runs, LD_PRELOAD a library loaded into each program), or would not
// hold its value (bash keeps UID read-only and sets RANDOM, SECONDS and "_" itself). The loader's are
// those the C library drops for set-user-id programs. Names bash only sets for information (HOSTNAME,
// OSTYPE) or reads only in an interactive shell (HISTFILE, MAILPATH) stay usable.
constexpr std::string_view kReservedNames[] = {
    // Read, set or kept read-only by bash.
    "_", "BASH", "BASHOPTS", "BASHPID", "CDPATH", "COPROC", "DIRSTACK", "ENV", "EPOCHREALTIME",
    "EPOCHSECONDS", "EUID", "EXECIGNORE", "FUNCNAME", "FUNCNEST", "GLOBIGNORE", "GLOBSORT", "GROUPS",
    "HISTCMD", "HOME", "IFS", "LANG", "LINENO", "OLDPWD", "OPTARG", "OPTERR", "OPTIND", "PATH", "PIPESTATUS",
    "POSIXLY_CORRECT", "PPID", "PROMPT_COMMAND", "PS0", "PS1", "PS2", "PS3", "PS4", "PWD", "RANDOM",
    "SECONDS", "SHELL", "SHELLOPTS", "SHLVL", "SRANDOM", "TMOUT", "TMPDIR", "UID",
    // Read by the loader and the C library of every program the script starts.
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE",
    "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TZDIR"};

// Families of such names: BASH_ENV, BASH_XTRACEFD, BASH_ARGV0 and the rest of bash's own; LC_ of the
// locale; LD_ of the loader.
constexpr std::string_view kReservedPrefixes[] = {"BASH_", "LC_", "LD_"};

}  // namespace

bool IsReservedScriptParameterName(std::string_view name) {
  for (const std::string_view reserved : kReservedNames) {
    if (name == reserved) {
      return true;
    }
  }
  for (const std::string_view prefix : kReservedPrefixes) {
    if (name.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

namespace {

// Explicit ranges rather than isalnum, whose answer for bytes above 0x7f depends on the locale.
bool IsValidParameterName(const std::string& name) {
  if (name.empty() || IsAsciiDigit(name.front()) || IsReservedScriptParameterName(name)) {
    return false;
  }
  for (const char c : name) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') {
      return false;
    }
  }
  return true;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The value of an "int" parameter as bash's arithmetic should read it: an optional sign and decimal
// digits, given back without leading zeros (bash reads "08" as a bad octal number and leaves the variable
// empty) and within bash's 64-bit range (bash wraps past it); none for anything else. The empty value
// stays empty, which bash reads as 0.
std::optional<std::string> DecimalIntegerText(const std::string& value) {
  if (value.empty()) {
    return value;
  }
  const std::size_t sign = value.front() == '+' || value.front() == '-' ? 1 : 0;
  if (sign == value.size() ||
      !std::all_of(value.begin() + static_cast<std::ptrdiff_t>(sign), value.end(), IsAsciiDigit)) {
    return std::nullopt;
  }
  // from_chars takes a '-' but no '+'.
  const char* first = value.data() + (value.front() == '+' ? 1 : 0);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(first, value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return std::to_string(number);
}

enum class ConditionOutcome { kNotCompliant, kCompliant, kStopped };

class ActionRunScript final : public IBatchAction {
 public:
  ActionRunScript(Json action, std::shared_ptr<IBatchOutput> output, std::function<bool()> stop,
                  std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                  RunScriptFunction run_script)
      : action_(std::move(action)),
        output_(std::move(output)),
        stop_(std::move(stop)),
        limit_(limit),
        poll_(poll),
        run_script_(std::move(run_script)) {}

  Json Perform(Json /*input*/) const override {
    std::size_t lines = 0;
    const std::shared_ptr<IBatchOutput> counting = MakeCountingOutput(lines);
    const Json& params = action_[record_keys::kParams];

    std::string declarations;
    try {
      declarations = BuildScriptParameterDeclarations(params);
    } catch (const qxerrors::quorvex_error& error) {
      counting->Output(levels::kError, error.what(), Json());
      return Json();
    }
    if (StoppedBeforeScript(*counting)) {
      return Json();
    }
    if (RunConditionScript(params, *counting) != ConditionOutcome::kNotCompliant) {
      return Json();
    }
    if (StoppedBeforeScript(*counting)) {
      return Json();
    }
    RunMainScript(params, declarations, *counting, lines);
    return Json();
  }

 private:
  // Every line of one Perform passes through this output, which counts them, so that a run that
  // reported nothing at all can say that it succeeded.
  std::shared_ptr<IBatchOutput> MakeCountingOutput(std::size_t& lines) const {
    return MakeGenericOutput(
        [output = output_, &lines](const std::string& level, const std::string& text, Json data) {
          if (output) {
            output->Output(level, text, std::move(data));
          }
          ++lines;
        });
  }

  bool IsStopRequested() const { return stop_ && stop_(); }

  // A script of the server never starts once the run is being stopped.
  bool StoppedBeforeScript(IBatchOutput& output) const {
    if (!IsStopRequested()) {
      return false;
    }
    output.Output(levels::kError, qxerrors::GetErrorMessage(qxerrors::kActionScriptTerminated), Json());
    return true;
  }

  // `stopped` tells whether the runner was told to stop the script; a script that exited on its own
  // while the run was being stopped has its own outcome, which the stop does not overrule.
  process_tools::LaunchResult Run(const std::string& language, const std::string& script,
                                  bool& stopped) const {
    stopped = false;
    return run_script_(
        language, script, process_tools::EnvironmentMap{}, limit_,
        [this, &stopped] {
          stopped = stopped || IsStopRequested();
          return stopped;
        },
        poll_);
  }

  static void ReportTexts(const process_tools::LaunchResult& result, IBatchOutput& output) {
    if (const std::string& out = result.GetStdOut(); !out.empty()) {
      output.Output(levels::kSuccess, out, Json());
    }
    if (const std::string& err = result.GetStdErr(); !err.empty()) {
      output.Output(levels::kError, err, Json());
    }
    if (result.output_cut) {
      output.Output(levels::kWarning, fmt::format(kOutputCutText, process_tools::kChildOutputCap >> 20),
                    Json());
    }
  }

  // A stop is tested before the exit code: a condition script ended by a stop has the exit code of its
  // signal, and must not read as "not compliant, go on with the main script".
  ConditionOutcome RunConditionScript(const Json& params, IBatchOutput& output) const {
    const std::string condition = params[kConditionScriptKey].string_value();
    if (condition.empty()) {
      return ConditionOutcome::kNotCompliant;
    }
    // The script is the server's order, which the agent runs as it stands: shown with its own lines.
    QXLOG(qxlogger::TL::Info, "Run condition script:\n{}", qxlogger::LogLines{condition});
    bool stopped = false;
    const process_tools::LaunchResult result = Run(params[kLanguageKey].string_value(), condition, stopped);
    if (result.IsTimedOut()) {
      output.Output(levels::kError, qxerrors::GetErrorMessage(qxerrors::kActionScriptTimedOut), Json());
      return ConditionOutcome::kNotCompliant;
    }
    ReportTexts(result, output);
    if (stopped) {
      output.Output(levels::kError, qxerrors::GetErrorMessage(qxerrors::kActionScriptTerminated), Json());
      return ConditionOutcome::kStopped;
    }
    if (result.GetExitCode() != 0) {
      output.Output(levels::kWarning,
                    fmt::format(fmt::runtime(qxerrors::GetMessageText(qxerrors::kMsgConditionReturnCode)),
                                result.GetExitCode()),
                    Json());
      return ConditionOutcome::kNotCompliant;
    }
    if (result.GetStdErr().empty()) {
      output.Output(levels::kSuccess, qxerrors::GetMessageText(qxerrors::kMsgCompliant), Json());
      return ConditionOutcome::kCompliant;
    }
    return ConditionOutcome::kNotCompliant;
  }

  void RunMainScript(const Json& params, const std::string& declarations, IBatchOutput& output,
                     const std::size_t& lines) const {
    const std::string script = params[kScriptTextKey].string_value();
    QXLOG(qxlogger::TL::Info, "Run script:\n{}", qxlogger::LogLines{script});
    bool stopped = false;
    const process_tools::LaunchResult result =
        Run(params[kLanguageKey].string_value(), declarations + script, stopped);
    if (result.IsTimedOut()) {
      output.Output(levels::kError, qxerrors::GetErrorMessage(qxerrors::kActionScriptTimedOut), Json());
      return;
    }
    ReportTexts(result, output);
    if (result.GetExitCode() != 0) {
      output.Output(
          levels::kError,
          fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kActionScriptCompletedWithError)),
                      result.GetExitCode()),
          Json());
    }
    if (stopped) {
      output.Output(levels::kError, qxerrors::GetErrorMessage(qxerrors::kActionScriptTerminated), Json());
    }
    if (lines == 0) {
      output.Output(levels::kSuccess, qxerrors::GetMessageText(qxerrors::kMsgScriptCompleted), Json());
    }
  }

  // Constant after construction.
  const Json action_;
  const std::shared_ptr<IBatchOutput> output_;
  const std::function<bool()> stop_;
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds poll_;
  const RunScriptFunction run_script_;
};

}  // namespace

std::string BuildScriptParameterDeclarations(const Json& params) {
  const Json& parameters = params[kParametersKey];
  if (!parameters.is_array() || parameters.size() == 0) {
    return {};
  }
  // A script that was given parameters must not run without them: it would act on empty variables.
  const std::string language = params[kLanguageKey].string_value();
  if (AsciiLower(language) != kDeclaringLanguage) {
    throw qxerrors::quorvex_error(qxerrors::kUnsupportedScriptType, language);
  }
  std::string declarations;
  // Read in place: a list of plain records is held packed, and array_items() would make and keep every
  // parameter as a value beside it for as long as the step holds its action.
  parameters.for_each_item([&declarations](const Json& parameter) {
    const std::string name = parameter["name"].string_value();
    if (!IsValidParameterName(name)) {
      throw qxerrors::quorvex_error(qxerrors::kInvalidScriptParameterName, name);
    }
    const std::string value = parameter["value"].string_value();
    if (AsciiLower(parameter["type"].string_value()) == "int") {
      // Only a decimal number passes, so bash's arithmetic sees no name, expansion or command.
      const std::optional<std::string> number = DecimalIntegerText(value);
      if (!number) {
        throw qxerrors::quorvex_error(qxerrors::kInvalidScriptParameterValue, name, value);
      }
      declarations += fmt::format("declare -i {}={}\n", name, *number);
    } else {
      declarations += fmt::format("{}=\"{}\"\n", name, EscapeForDoubleQuotes(value));
    }
  });
  return declarations;
}

std::shared_ptr<IBatchAction> MakeActionRunScript(Json action, std::shared_ptr<IBatchOutput> output,
                                                  std::function<bool()> stop, std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll,
                                                  RunScriptFunction run_script) {
  return std::make_shared<ActionRunScript>(std::move(action), std::move(output), std::move(stop), limit, poll,
                                           std::move(run_script));
}

std::shared_ptr<IBatchAction> MakeActionRunScript(Json action, std::shared_ptr<IBatchOutput> output,
                                                  std::function<bool()> stop) {
  return MakeActionRunScript(
      std::move(action), std::move(output), std::move(stop), kRunScriptTimeLimit, kRunScriptPoll,
      [](const std::string& engine_name, const std::string& script,
         const process_tools::EnvironmentMap& environment, std::chrono::milliseconds run_limit,
         process_tools::StopPendingFunc run_stop, std::chrono::milliseconds run_poll) {
        return process_tools::RunScript(engine_name, script, environment, run_limit, std::move(run_stop),
                                        run_poll);
      });
}

}  // namespace qxagent
