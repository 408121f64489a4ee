#include "batch/batch_instance.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "batch/actions/action_result.h"
#include "batch/actions/generic_output.h"
#include "batch/automation_records.h"
#include "batch/batch_dependencies.h"
#include "batch/batch_progress.h"
#include "batch/instance_state.h"
#include "foundation/errors/message_texts.h"
#include "foundation/log/logger.h"

namespace qxagent {
namespace {

constexpr char kInstanceState[] = "instance_state";
constexpr char kSkipStatuses[] = "skip_statuses";
constexpr char kFailedActions[] = "failed_actions";
constexpr char kActionStates[] = "action_states";
// Member of the "action_states" document: the counters and the failed mark as they were when the pass of
// a step now under way began; it leaves the document in the write that stores the pass's result.
constexpr char kStepStart[] = "step_start";
constexpr char kStepIndex[] = "index";
constexpr char kStepCounters[] = "counters";
constexpr char kStepFailed[] = "failed";
// How many passes of the step the agent's stop cut short; absent in documents of older agents, read as 0.
constexpr char kStepAgentStops[] = "agent_stops";
// A step cut short by the agent's stop this many times (its script stops the agent and waits, say) ends
// failed rather than looping through restarts.
constexpr int kMaxAgentStopsOfStep = 3;
constexpr char kStepStopsExhaustedText[] =
    "The step was cut short by the agent's stop {} times; it is not performed again.";
// The value of a set mark in "failed_actions" and in a step start's "failed".
constexpr char kYes[] = "yes";

using FailedMarks = std::vector<int>;

// True for a key of only decimal digits that names an index below `count`.
bool ReadIndex(const std::string& key, std::size_t count, std::size_t& index) {
  if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  index = std::stoul(key);
  return index < count;
}

class BatchInstance final : public IBatchAction {
 public:
  BatchInstance(Json instance, std::shared_ptr<IStorageMaker> storage_maker,
                std::shared_ptr<IBatchActionMaker> action_maker,
                std::shared_ptr<IBatchActionMaker> skip_check_maker,
                std::shared_ptr<IBatchOutputMaker> output_maker, std::function<std::string()> agent_id,
                RunStopPredicate stop, WallClock clock, std::shared_ptr<RunStopWitness> witness)
      : instance_(std::move(instance)),
        storage_maker_(std::move(storage_maker)),
        action_maker_(std::move(action_maker)),
        skip_check_maker_(std::move(skip_check_maker)),
        output_maker_(std::move(output_maker)),
        agent_id_(std::move(agent_id)),
        stop_(std::move(stop)),
        clock_(std::move(clock)),
        witness_(std::move(witness)) {}

  Json Perform(Json /*input*/) const override {
    const std::optional<Attempt> attempt = BeginAttempt();
    if (!attempt) {
      return Json();
    }
    for (std::size_t i = 0; i < attempt->actions.size();) {
      const StepPass pass = PerformStepPass(*attempt, i);
      if (pass == StepPass::kStop) {
        return Json();
      }
      if (pass == StepPass::kDone) {
        ++i;
      }
    }
    ReportFinalStatus(IsNoUpdateApplicable(attempt->actions, attempt->skip_statuses));
    return Json::object{{result_keys::kStatus, result_values::kCompleted}};
  }

 private:
  // What the step passes of one attempt share.
  struct Attempt {
    std::shared_ptr<IBatchOutput> batch_output;
    // One record and one set of marks for the attempt, shared with every action output: a copy would
    // rewrite the document from stale memory and lose the other's counts.
    std::shared_ptr<BatchInstanceState> state;
    Json::array actions;
    Json::array skip_statuses;
    std::shared_ptr<FailedMarks> failed;
  };

  // How a pass of a step ends: the run goes on to the next step, performs the same step again, or stops.
  enum class StepPass { kDone, kPerformAgain, kStop };

  bool IsStopRequested() const { return stop_ && stop_() != RunStop::kNone; }
  bool IsAgentStopping() const { return stop_ && stop_() == RunStop::kAgentShutdown; }

  // Forgets the stops the witness saw so far, before a check phase or a step begins.
  void ClearWitness() const {
    if (witness_) {
      witness_->TakeSeen();
    }
  }

  // Whether the agent's stop cut short what ran since ClearWitness: the agent is stopping and told it to
  // stop. What returned on its own while the agent was stopping was not cut short.
  bool IsCutShortByAgentStop() const {
    if (!IsAgentStopping()) {
      return false;
    }
    return witness_ ? witness_->TakeSeen() : true;
  }

  // The attempt's output, record, skip verdicts and failed marks; none when the agent began to stop
  // while the verdicts were settled.
  std::optional<Attempt> BeginAttempt() const {
    Attempt attempt;
    attempt.batch_output = output_maker_->MakeBatchOutput(Json());
    attempt.state = std::make_shared<BatchInstanceState>(storage_maker_->Make(kInstanceState));
    attempt.actions = ReadActionItems(instance_);
    if (!CalculateSkipStatuses(attempt.actions.size(), attempt.skip_statuses)) {
      return std::nullopt;
    }
    attempt.failed = std::make_shared<FailedMarks>(CalculateFailedActions(attempt.actions.size()));
    return attempt;
  }

  // One pass of step `index`: its share of the percent, its input, the start message of the run, then
  // the action itself unless its stored result is "completed".
  StepPass PerformStepPass(const Attempt& attempt, std::size_t index) const {
    const Json& action = attempt.actions[index];
    attempt.state->SetPercentCompleted(static_cast<int>((index * 100) / attempt.actions.size()));
    if (IsAgentStopping()) {
      return StepPass::kStop;
    }
    const std::shared_ptr<IBatchOutput> output =
        MakeActionOutput(index, action, attempt.batch_output, attempt.state, attempt.failed);
    Json::object input = MakeActionInput(index, attempt.skip_statuses[index], *attempt.failed);
    SendStartMessageOnce(input[record_keys::kSkipStatus], action, *attempt.batch_output, *attempt.state);
    const Json stored = GetActionState(index);
    if (stored[result_keys::kStatus].string_value() != result_values::kCompleted) {
      const StepPass pass = PerformAction(attempt, index, std::move(input), stored, output);
      if (pass != StepPass::kDone) {
        return pass;
      }
    }
    return IsStopRequested() ? StepPass::kStop : StepPass::kDone;
  }

  // The action input record without the members of a performed action: the step's skip status (a skip
  // for the failure of an earlier step outweighs the settled verdict) and the policy flag.
  Json::object MakeActionInput(std::size_t index, const Json& skip_status, const FailedMarks& failed) const {
    Json::object input;
    const bool skip_by_failure = SkipOnFailure(instance_, static_cast<unsigned>(index),
                                               [&failed](unsigned earlier) { return failed[earlier] != 0; });
    input[record_keys::kSkipStatus] =
        skip_by_failure ? Json(Json::object{{result_keys::kStatus, result_values::kSkip},
                                            {record_keys::kReason, record_values::kReasonPreviousFailed}})
                        : skip_status;
    if (IsPolicyAutomation(instance_)) {
      input[record_keys::kIsPolicy] = record_values::kYes;
    }
    return input;
  }

  // The run's start message goes out with its first step that is not skipped, once per run. It is stored,
  // and counted as a line of the step, before it is sent: a send repeated after a crash is the same
  // message under the same "progress_id", which the server takes once.
  void SendStartMessageOnce(const Json& skip_status, const Json& action, IBatchOutput& batch_output,
                            BatchInstanceState& state) const {
    if (state.IsStartMessageSent() ||
        skip_status[result_keys::kStatus].string_value() == result_values::kSkip) {
      return;
    }
    std::string message = state.GetStartMessage();
    if (message.empty()) {
      const Timestamp start = ParseDateTime(instance_[record_keys::kInstanceStartTime].string_value());
      const Timestamp time =
          NextProgressTimestamp(ToTimestamp(clock_()), state.GetLastProgressTimestamp(), start);
      message =
          MakeBatchInstanceProgress(instance_, time, action, output_levels::kSuccess,
                                    GetMessageText(qxerrors::kMsgStartingAction), state.GetPercentCompleted(),
                                    state.GetIncrementalPercent(), agent_id_(), Json())
              .dump();
      state.StoreStartMessage(message, time, output_levels::kSuccess);
    }
    batch_output.Output(output_levels::kSuccess, message, Json());
    state.ResetIncrementalPercent();
    state.SetStartMessageSent();
  }

  // Performs the step's action and stores its result; kStop when the agent's stop cut it short, which
  // stores nothing but the count of such passes.
  StepPass PerformAction(const Attempt& attempt, std::size_t index, Json::object input, const Json& stored,
                         const std::shared_ptr<IBatchOutput>& output) const {
    const Json& action = attempt.actions[index];
    input[record_keys::kActionState] = stored;
    input[record_keys::kInstanceCompletionDeadline] = instance_[record_keys::kInstanceCompletionDeadline];
    const int agent_stops = BeginStepPass(index, action, *attempt.state, *attempt.failed);
    Json result;
    if (agent_stops >= kMaxAgentStopsOfStep) {
      QXLOG(qxlogger::TL::Warning,
            "Step {} of batch instance {} was cut short by the agent's stop {} times; it ends failed",
            action[record_keys::kId].string_value(), instance_[record_keys::kName].string_value(),
            agent_stops);
      result = Json::object{{result_keys::kStatus, result_values::kCompleted},
                            {result_keys::kResult, result_values::kFailed},
                            {result_keys::kDescription, fmt::format(kStepStopsExhaustedText, agent_stops)}};
    } else {
      const auto held = std::make_shared<std::vector<HeldLine>>();
      ClearWitness();
      result = action_maker_->MakeBatchAction(action, HoldWhileAgentStops(output, held))
                   ->Perform(Json(std::move(input)));
      if (IsCutShortByAgentStop()) {
        QXLOG(
            qxlogger::TL::Info,
            "Step {} of batch instance {} was cut short by the agent's stop; it runs again ({} lines not reported)",
            action[record_keys::kId].string_value(), instance_[record_keys::kName].string_value(),
            held->size());
        CountAgentStop(index);
        return StepPass::kStop;
      }
      // It returned on its own: what it reported while the agent was stopping is its own.
      for (HeldLine& line : *held) {
        output->Output(line.level, line.text, std::move(line.data));
      }
    }
    if (result[result_keys::kResult].string_value() == result_values::kFailed) {
      // The failed mark and the error count are stored before the result, so that a crash in between
      // performs the action again rather than leaving a completed step that never failed.
      output->Output(output_levels::kError, result[result_keys::kDescription].string_value(), Json());
      SetActionState(index, result);
      return StepPass::kDone;
    }
    SetActionState(index, result);
    if (result[result_keys::kStatus].string_value() == result_values::kPerformAgain && !IsStopRequested()) {
      return StepPass::kPerformAgain;
    }
    return StepPass::kDone;
  }

  // Adds one to the stored start's count of passes the agent's stop cut short.
  void CountAgentStop(std::size_t index) const {
    const std::shared_ptr<IStorage> storage = storage_maker_->Make(kActionStates);
    const Json document = storage->Read();
    Json::object start = document[kStepStart].object_items();
    if (start[kStepIndex].string_value() != std::to_string(index)) {
      return;
    }
    start[kStepAgentStops] = std::to_string(ReadAgentStops(Json(start)) + 1);
    Json::object items = document.object_items();
    items[kStepStart] = Json(std::move(start));
    storage->Write(Json(std::move(items)));
  }

  static int ReadAgentStops(const Json& start) {
    const std::string& text = start[kStepAgentStops].string_value();
    std::size_t unused = 0;
    return ReadIndex(text, 1000000, unused) ? static_cast<int>(unused) : 0;
  }

  // A pass of a step that stored no result (an agent stop, a crash or an error cut it short) is
  // performed again and sends its lines again: what its lines added up is put back to the pass's start,
  // so that they count once, as in a run that was never cut short. The lines already sent stay sent.
  // Otherwise the pass's start is stored. Putting back only rewrites values taken from the stored start,
  // which stays until the pass's result is stored: a crash in the middle puts them back again.
  // Returns how many earlier passes of the step the agent's stop cut short.
  int BeginStepPass(std::size_t index, const Json& action, BatchInstanceState& state,
                    FailedMarks& failed) const {
    const std::shared_ptr<IStorage> storage = storage_maker_->Make(kActionStates);
    const Json document = storage->Read();
    const Json& start = document[kStepStart];
    if (start[kStepIndex].string_value() == std::to_string(index) && start[kStepCounters].is_object()) {
      RollBackToStepStart(index, action, start, state, failed);
      return ReadAgentStops(start);
    }
    Json::object items = document.object_items();
    items[kStepStart] = Json::object{{kStepIndex, std::to_string(index)},
                                     {kStepCounters, state.GetLineCounters()},
                                     {kStepFailed, failed[index] != 0 ? kYes : ""}};
    storage->Write(Json(std::move(items)));
    return 0;
  }

  void RollBackToStepStart(std::size_t index, const Json& action, const Json& start,
                           BatchInstanceState& state, FailedMarks& failed) const {
    const int mark = start[kStepFailed].string_value() == kYes ? 1 : 0;
    const Json::object& counters = start[kStepCounters].object_items();
    if (failed[index] == mark && state.GetLineCounters() == counters) {
      return;
    }
    QXLOG(qxlogger::TL::Info,
          "Step {} of batch instance {} runs again: the counts of its cut-short pass are put back ({} to {})",
          action[record_keys::kId].string_value(), instance_[record_keys::kName].string_value(),
          Json(state.GetLineCounters()).dump(), start[kStepCounters].dump());
    if (failed[index] != mark) {
      failed[index] = mark;
      SaveFailedActions(failed);
    }
    state.SetLineCounters(counters);
  }

  struct HeldLine {
    std::string level;
    std::string text;
    Json data;
  };

  // Once the agent stops, the step's lines are held back until it returns: a step told to stop runs
  // again after the restart, and its lines tell of the stop, so they are neither sent nor counted and
  // mark no failure; a step that returned on its own gets them sent.
  std::shared_ptr<IBatchOutput> HoldWhileAgentStops(std::shared_ptr<IBatchOutput> output,
                                                    std::shared_ptr<std::vector<HeldLine>> held) const {
    return MakeGenericOutput(
        [this, output, held](const std::string& level, const std::string& text, Json data) {
          if (IsAgentStopping()) {
            QXLOG(qxlogger::TL::Debug, "Line of a step under way while the agent stops held back. {}: {}",
                  level, text);
            held->push_back(HeldLine{level, text, std::move(data)});
            return;
          }
          output->Output(level, text, std::move(data));
        });
  }

  static bool IsNoUpdateApplicable(const Json::array& actions, const Json::array& skip_statuses) {
    bool any = false;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (actions[i][record_keys::kTemplateId].string_value() != record_values::kTemplateDeployUpdate) {
        continue;
      }
      any = true;
      if (skip_statuses[i][result_keys::kStatus].string_value() != result_values::kSkip) {
        return false;
      }
    }
    return any;
  }

  Timestamp StoreNextTimestamp(BatchInstanceState& state) const {
    const Timestamp start = ParseDateTime(instance_[record_keys::kInstanceStartTime].string_value());
    const Timestamp time =
        NextProgressTimestamp(ToTimestamp(clock_()), state.GetLastProgressTimestamp(), start);
    state.SetLastProgressTimestamp(time);
    return time;
  }

  std::shared_ptr<IBatchOutput> MakeActionOutput(std::size_t index, const Json& action,
                                                 std::shared_ptr<IBatchOutput> batch_output,
                                                 std::shared_ptr<BatchInstanceState> state,
                                                 std::shared_ptr<FailedMarks> failed) const {
    return MakeGenericOutput([this, index, action, batch_output, state, failed](
                                 const std::string& level, const std::string& text, Json data) {
      const Timestamp time = StoreNextTimestamp(*state);
      if (level == output_levels::kError) {
        (*failed)[index] = 1;
        SaveFailedActions(*failed);
        state->IncrementErrorsCount();
      } else if (level == output_levels::kWarning) {
        state->IncrementWarningsCount();
      }
      if (!text.empty()) {
        state->CountMessage(level);
      }
      const Json message =
          MakeBatchInstanceProgress(instance_, time, action, level, text, state->GetPercentCompleted(),
                                    state->GetIncrementalPercent(), agent_id_(), data);
      batch_output->Output(level, message.dump(), Json());
      state->ResetIncrementalPercent();
    });
  }

  std::shared_ptr<IBatchOutputMaker> MakeSkipCheckOutput() const {
    return MakeGenericOutputMaker([](Json action) {
      const std::string id = action[record_keys::kId].string_value();
      return MakeGenericOutput([id](const std::string& level, const std::string& text, Json) {
        QXLOG(qxlogger::TL::Info, "Calculate skip status for {}. {}: {}", id, level, text);
      });
    });
  }

  // The stored verdicts, else new ones, stored at once. False when the agent began to stop while they
  // were settled: a check cut short by the stop gives a verdict of the stop, not of the step.
  bool CalculateSkipStatuses(std::size_t count, Json::array& statuses) const {
    const std::shared_ptr<IStorage> storage = storage_maker_->Make(kSkipStatuses);
    const Json document = storage->Read();
    const Json& stored = document[kSkipStatuses];
    if (stored.is_array() && stored.size() == count) {
      statuses.clear();
      statuses.reserve(count);
      stored.for_each_item([&statuses](const Json& status) { statuses.push_back(status); });
      return true;
    }
    ClearWitness();
    statuses = CalculateDependencies(instance_, skip_check_maker_, MakeSkipCheckOutput());
    if (IsCutShortByAgentStop()) {
      QXLOG(qxlogger::TL::Info, "Skip statuses of batch instance {} not stored: the agent is stopping",
            instance_[record_keys::kName].string_value());
      return false;
    }
    Json::object items = document.object_items();
    items[kSkipStatuses] = statuses;
    storage->Write(Json(std::move(items)));
    return true;
  }

  FailedMarks CalculateFailedActions(std::size_t count) const {
    FailedMarks marks(count, 0);
    const Json document = storage_maker_->Make(kFailedActions)->Read();
    for (const auto& [key, value] : document.object_items()) {
      std::size_t index = 0;
      if (value.string_value() == kYes && ReadIndex(key, count, index)) {
        marks[index] = 1;
      }
    }
    return marks;
  }

  void SaveFailedActions(const FailedMarks& marks) const {
    Json::object items;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i] != 0) {
        items[std::to_string(i)] = kYes;
      }
    }
    storage_maker_->Make(kFailedActions)->Write(Json(std::move(items)));
  }

  Json GetActionState(std::size_t index) const {
    return storage_maker_->Make(kActionStates)->Read()[kActionStates][std::to_string(index)];
  }

  void SetActionState(std::size_t index, const Json& result) const {
    const std::shared_ptr<IStorage> storage = storage_maker_->Make(kActionStates);
    const Json document = storage->Read();
    Json::object states = document[kActionStates].object_items();
    states[std::to_string(index)] = result;
    Json::object items = document.object_items();
    items[kActionStates] = Json(std::move(states));
    items.erase(kStepStart);
    storage->Write(Json(std::move(items)));
  }

  std::string ChooseDescription(const BatchInstanceState& state, bool no_update_applicable, std::size_t count,
                                std::string& status) const {
    const int messages = state.GetMessagesCount();
    const int errors = state.GetErrorsCount();
    const int warnings = state.GetWarningsCount();
    const std::string plain = GetMessageText(no_update_applicable ? qxerrors::kMsgNoApplicableUpdates
                                                                  : qxerrors::kMsgActionCompleted);
    // Errors and warnings weigh first: a line with an empty text counts them but not the messages.
    if (errors >= 1 || warnings >= 1) {
      status = errors > 0 ? output_levels::kError : output_levels::kWarning;
      if (count <= 1 && BatchStatusFromText(state.GetLastProgressStatus()) >= BatchStatusFromText(status)) {
        return "";
      }
      std::string list;
      if (errors > 0) {
        list = fmt::format(fmt::runtime(GetMessageText(qxerrors::kMsgErrorCount)), errors);
      }
      if (warnings > 0) {
        if (!list.empty()) {
          list += ", ";
        }
        list += fmt::format(fmt::runtime(GetMessageText(qxerrors::kMsgWarningCount)), warnings);
      }
      return fmt::format(fmt::runtime(GetMessageText(qxerrors::kMsgActionCompletedWith)), list);
    }
    status = output_levels::kSuccess;
    const int start_messages = state.IsStartMessageSent() ? 1 : 0;
    if (messages == start_messages || count > 1) {
      return plain;
    }
    return "";
  }

  void ReportFinalStatus(bool no_update_applicable) const {
    const std::shared_ptr<IBatchOutput> batch_output = output_maker_->MakeBatchOutput(Json());
    BatchInstanceState state(storage_maker_->Make(kInstanceState));
    const Timestamp time = StoreNextTimestamp(state);
    state.SetPercentCompleted(100);
    if (!state.IsFinalStatusReported()) {
      // Stored before it is sent, as the start message: a repeat after a crash is the same message.
      std::string message = state.GetFinalMessage();
      if (message.empty()) {
        std::string status;
        const std::string description =
            ChooseDescription(state, no_update_applicable, CountActionItems(instance_), status);
        message = MakeBatchInstanceProgress(instance_, time, Json(), status, description,
                                            state.GetPercentCompleted(), state.GetIncrementalPercent(),
                                            agent_id_(), Json())
                      .dump();
        state.SetFinalMessage(message);
      }
      batch_output->Output("", message, Json());
      state.SetFinalStatusReported();
    }
    state.ResetIncrementalPercent();
  }

  // Constant after construction.
  const Json instance_;
  const std::shared_ptr<IStorageMaker> storage_maker_;
  const std::shared_ptr<IBatchActionMaker> action_maker_;
  const std::shared_ptr<IBatchActionMaker> skip_check_maker_;
  const std::shared_ptr<IBatchOutputMaker> output_maker_;
  const std::function<std::string()> agent_id_;
  const RunStopPredicate stop_;
  const WallClock clock_;
  const std::shared_ptr<RunStopWitness> witness_;
};

}  // namespace

std::shared_ptr<IBatchAction> MakeBatchInstance(Json instance, std::shared_ptr<IStorageMaker> storage_maker,
                                                std::shared_ptr<IBatchActionMaker> action_maker,
                                                std::shared_ptr<IBatchActionMaker> skip_check_maker,
                                                std::shared_ptr<IBatchOutputMaker> output_maker,
                                                std::function<std::string()> agent_id, RunStopPredicate stop,
                                                WallClock clock, std::shared_ptr<RunStopWitness> witness) {
  return std::make_shared<BatchInstance>(
      std::move(instance), std::move(storage_maker), std::move(action_maker), std::move(skip_check_maker),
      std::move(output_maker), std::move(agent_id), std::move(stop), std::move(clock), std::move(witness));
}

}  // namespace qxagent
