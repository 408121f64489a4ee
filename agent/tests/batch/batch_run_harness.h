// A scripted automation run for the batch instance tests: scripted actions and skip checks behind makers
// that wrap them as the real makers do (ApplyActionDecorators, WrapSkipCheckSafely), a capturing output
// maker, the run's real documents in a temporary states folder, and an injector that counts the events of
// an attempt (document write, output line, action or skip-check Perform) and crashes at the k-th.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/actions/action_chain.h"
#include "batch/actions/generic_action.h"
#include "batch/actions/generic_output.h"
#include "batch/actions/skip_check_wrapper.h"
#include "batch/batch_instance.h"
#include "batch/batch_instance_id.h"
#include "batch/instance_state.h"
#include "fakes/batch/fake_batch_action_maker.h"
#include "fakes/foundation/fake_storage.h"

namespace qxtest {

// What a crash of the agent looks like to the run: not a std::exception, so the safe wrappers let it pass.
struct InjectedCrash {};

enum class Outcome {
  kSuccess,           // one "Success" line, completed
  kFail,              // a failed result, no line of its own
  kWarning,           // one "Warning" line, completed
  kTwoWarnings,       // two "Warning" lines, completed
  kPerformAgainOnce,  // "perform_again" unless its stored state says it already asked
  kThrow,             // throws a std::runtime_error
  kEmptyError,        // an "Error" line without text, completed
  kSilent,            // no line, completed
  kErrorLine,         // one "Error" line with a text, completed
  kWarnThenAgain,     // a "Warning" line and "perform_again", then a "Success" line on the second pass
};

struct ScriptedAction {
  ScriptedAction() = default;
  ScriptedAction(std::string id_in, Outcome outcome_in = Outcome::kSuccess, bool skipped_by_check_in = false,
                 std::string depends_on_in = "", std::string template_id_in = "run_script")
      : id(std::move(id_in)),
        outcome(outcome_in),
        skipped_by_check(skipped_by_check_in),
        depends_on(std::move(depends_on_in)),
        template_id(std::move(template_id_in)) {}

  std::string id;
  Outcome outcome = Outcome::kSuccess;
  bool skipped_by_check = false;
  std::string depends_on;
  std::string template_id = "run_script";
};

class RunWorld {
 public:
  // Events counted since Arm; the k-th (1-based) throws InjectedCrash. k = 0 never crashes.
  void Arm(int k) {
    crash_at_ = k;
    events_ = 0;
  }
  void Tick() {
    if (++events_ == crash_at_) {
      crash_at_ = 0;
      throw InjectedCrash{};
    }
  }
  int events() const { return events_; }

  std::vector<ScriptedAction> script;
  std::map<std::string, int> performs;
  // The input of each action's last Perform.
  std::map<std::string, qxagent::Json> inputs;
  int checks = 0;
  std::vector<qxagent::Json> sent;
  // Called at every Perform of an action and of a skip check (either may throw), and for every message
  // sent.
  std::function<void(const std::string& id)> on_perform;
  std::function<void(const std::string& id)> on_check;
  std::function<void(const qxagent::Json& message)> on_send;
  // Set by each attempt: the stop as the makers hand it to actions and checks (a "stop" answer is seen
  // by the run's witness), and whether the agent's stop now tells an action to end. An action or check
  // whose on_perform or on_check throws asks the stop first, as one that ends because it was stopped; an
  // action asks agent_stop_ends after each line and ends "terminated" when it says so.
  std::function<bool()> ask_stop;
  std::function<bool()> agent_stop_ends;

  const ScriptedAction& Find(const std::string& id) const {
    for (const ScriptedAction& action : script) {
      if (action.id == id) {
        return action;
      }
    }
    throw std::logic_error("unknown action " + id);
  }

 private:
  int crash_at_ = 0;
  int events_ = 0;
};

inline qxagent::Json RunScripted(RunWorld& world, const std::string& id, const qxagent::Json& input,
                                 const std::shared_ptr<IBatchOutput>& line_output) {
  using qxagent::Json;
  const auto output = qxagent::MakeGenericOutput(
      [&world, line_output](const std::string& level, const std::string& text, Json data) {
        line_output->Output(level, text, std::move(data));
        if (world.agent_stop_ends && world.agent_stop_ends()) {
          throw std::runtime_error("terminated");
        }
      });
  world.Tick();
  ++world.performs[id];
  world.inputs[id] = input;
  if (world.on_perform) {
    try {
      world.on_perform(id);
    } catch (const std::exception&) {
      if (world.ask_stop) {
        world.ask_stop();
      }
      throw;
    }
  }
  switch (world.Find(id).outcome) {
    case Outcome::kSuccess:
      output->Output("Success", "done " + id, Json());
      return Json::object{{"status", "completed"}};
    case Outcome::kFail:
      return Json::object{{"status", "completed"}, {"result", "failed"}, {"description", id + " broke"}};
    case Outcome::kWarning:
      output->Output("Warning", "careful " + id, Json());
      return Json::object{{"status", "completed"}};
    case Outcome::kTwoWarnings:
      output->Output("Warning", "careful " + id, Json());
      output->Output("Warning", "careful again " + id, Json());
      return Json::object{{"status", "completed"}};
    case Outcome::kPerformAgainOnce:
      if (input["action_state"]["status"].string_value() == "perform_again") {
        output->Output("Success", "second pass " + id, Json());
        return Json::object{{"status", "completed"}};
      }
      return Json::object{{"status", "perform_again"}, {"pass", 1}};
    case Outcome::kThrow:
      throw std::runtime_error("boom " + id);
    case Outcome::kEmptyError:
      output->Output("Error", "", Json());
      return Json::object{{"status", "completed"}};
    case Outcome::kSilent:
      return Json::object{{"status", "completed"}};
    case Outcome::kErrorLine:
      output->Output("Error", "bad " + id, Json());
      return Json::object{{"status", "completed"}};
    case Outcome::kWarnThenAgain:
      if (input["action_state"]["status"].string_value() == "perform_again") {
        output->Output("Success", "second pass " + id, Json());
        return Json::object{{"status", "completed"}};
      }
      output->Output("Warning", "first pass " + id, Json());
      return Json::object{{"status", "perform_again"}};
  }
  return Json();
}

// The scripted actions of `world`, decorated as the real maker decorates its actions.
inline std::shared_ptr<FakeBatchActionMaker> MakeScriptedActionMaker(std::shared_ptr<RunWorld> world) {
  return std::make_shared<FakeBatchActionMaker>(
      [world = std::move(world)](const qxagent::Json& action, std::shared_ptr<IBatchOutput> output) {
        auto error_seen = std::make_shared<bool>(false);
        auto flagged = qxagent::MakeGenericOutput(
            [output, error_seen](const std::string& level, const std::string& text, qxagent::Json data) {
              *error_seen = *error_seen || level == "Error";
              output->Output(level, text, std::move(data));
            });
        const std::string id = action["id"].string_value();
        auto inner = qxagent::MakeGenericAction(
            [world, id, flagged](qxagent::Json input) { return RunScripted(*world, id, input, flagged); });
        return qxagent::ApplyActionDecorators(action, inner, flagged, [error_seen] { return *error_seen; });
      });
}

// The scripted skip checks of `world`, wrapped as the real maker wraps its checks.
inline std::shared_ptr<FakeBatchActionMaker> MakeScriptedSkipCheckMaker(std::shared_ptr<RunWorld> world) {
  return std::make_shared<FakeBatchActionMaker>(
      [world = std::move(world)](const qxagent::Json& action, std::shared_ptr<IBatchOutput> output) {
        const std::string id = action["id"].string_value();
        auto check = qxagent::MakeGenericAction([world, id](qxagent::Json) -> qxagent::Json {
          world->Tick();
          ++world->checks;
          if (world->on_check) {
            try {
              world->on_check(id);
            } catch (const std::exception&) {
              if (world->ask_stop) {
                world->ask_stop();
              }
              throw;
            }
          }
          if (world->Find(id).skipped_by_check) {
            return qxagent::Json::object{
                {"status", "skip"}, {"reason", "not_applicable"}, {"description", "Not needed"}};
          }
          return qxagent::Json::object{{"status", "perform"}};
        });
        return qxagent::WrapSkipCheckSafely(action, check, output);
      });
}

// The run's documents, with an event counted (and maybe a crash injected) before each write.
inline std::shared_ptr<FakeStorageMaker> MakeInjectingStorageMaker(
    std::shared_ptr<qxagent::IStorageMaker> inner, std::shared_ptr<RunWorld> world) {
  FakeStorage::Hooks hooks;
  hooks.before_write = [world = std::move(world)](const qxagent::Json& /*value*/) { world->Tick(); };
  return std::make_shared<FakeStorageMaker>(std::move(inner),
                                            FakeStorageMaker::ForEveryKey(std::move(hooks)));
}

inline const qxagent::Timestamp kRunStart = qxagent::MakeTimestamp(2026, 3, 1, 10, 0, 0);

inline qxagent::Json MakeRecord(const std::vector<ScriptedAction>& script, const std::string& type = "") {
  qxagent::Json::array actions;
  for (const ScriptedAction& action : script) {
    actions.push_back(qxagent::Json::object{{"id", action.id},
                                            {"name", "Step " + action.id},
                                            {"template_id", action.template_id},
                                            {"depends_on", action.depends_on}});
  }
  return qxagent::Json::object{{"id", "sched-9"},
                               {"name", "Scripted automation"},
                               {"type", type},
                               {"instance_start_time", qxagent::FormatDateTime(kRunStart)},
                               {"instance_id_suffix", "2026-03-01_10-00-00"},
                               {"instance_completion_deadline", "2026/03/02 10:00:00"},
                               {"actions", std::move(actions)}};
}

// One attempt's makers over `world`, the states folder and the stop predicate.
class ScriptedRun {
 public:
  ScriptedRun(std::shared_ptr<RunWorld> world, std::filesystem::path states_folder, std::string type = "")
      : world_(std::move(world)), states_folder_(std::move(states_folder)), type_(std::move(type)) {}

  qxagent::Json Record() const { return MakeRecord(world_->script, type_); }

  std::filesystem::path RunFolder() const {
    return states_folder_ / "instance" / qxagent::MakeInstanceFolderName(Record());
  }

  qxagent::Json ReadDocument(const std::string& key) const {
    return qxagent::MakeInstanceStorageMaker(Record(), states_folder_)->Make(key)->Read();
  }

  // One attempt; InjectedCrash passes out.
  qxagent::Json Attempt(qxagent::RunStopPredicate stop = [] { return qxagent::RunStop::kNone; }) {
    auto world = world_;
    auto witness = std::make_shared<qxagent::RunStopWitness>(stop);
    world->ask_stop = qxagent::WitnessedRunStop(witness);
    world->agent_stop_ends = [witness, stop] {
      return stop && stop() == qxagent::RunStop::kAgentShutdown && witness->Ask();
    };
    auto output_maker = qxagent::MakeGenericOutputMaker([world](qxagent::Json) {
      return qxagent::MakeGenericOutput([world](const std::string&, const std::string& text, qxagent::Json) {
        world->Tick();
        world->sent.push_back(qxagent::Json::parse(text));
        if (world->on_send) {
          world->on_send(world->sent.back());
        }
      });
    });
    auto instance = qxagent::MakeBatchInstance(
        Record(),
        MakeInjectingStorageMaker(qxagent::MakeInstanceStorageMaker(Record(), states_folder_), world),
        MakeScriptedActionMaker(world), MakeScriptedSkipCheckMaker(world), output_maker,
        [] { return "agent-1"; }, std::move(stop),
        [] { return qxagent::ToWallTime(qxagent::Timestamp(kRunStart.Seconds() + 30)); }, witness);
    return instance->Perform(qxagent::Json());
  }

 private:
  std::shared_ptr<RunWorld> world_;
  std::filesystem::path states_folder_;
  std::string type_;
};

}  // namespace qxtest
