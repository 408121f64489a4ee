#include "batch/batch_dependencies.h"

#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch/actions/action_result.h"
#include "batch/automation_records.h"
#include "foundation/log/logger.h"

namespace qxagent {
namespace {

std::string IdOf(const Json& action) {
  return action[record_keys::kId].string_value();
}

std::string DependsOnOf(const Json& action) {
  return action[record_keys::kDependsOn].string_value();
}

std::string StatusOf(const Json& result) {
  return result[result_keys::kStatus].string_value();
}

bool IsSkip(const Json& result) {
  return StatusOf(result) == result_values::kSkip;
}

Json SkippedByDependency() {
  return Json(Json::object{{result_keys::kStatus, result_values::kSkip},
                           {record_keys::kReason, record_values::kReasonByDependency}});
}

Json PerformVerdict() {
  return Json(Json::object{{result_keys::kStatus, result_values::kPerform}});
}

// One call of CalculateDependencies: the actions, their statuses so far and the index of unique ids.
class DependencyResolver {
 public:
  DependencyResolver(const Json& instance, const std::shared_ptr<IBatchActionMaker>& skip_check_maker,
                     const std::shared_ptr<IBatchOutputMaker>& output_maker)
      : actions_(ReadActionItems(instance)),
        results_(actions_.size()),
        skip_check_maker_(skip_check_maker),
        output_maker_(output_maker) {
    IndexIds();
  }

  Json::array Resolve() {
    for (std::size_t i = 0; i < actions_.size(); ++i) {
      if (StatusOf(results_[i]).empty() && !IdOf(actions_[i]).empty()) {
        ResolveFrom(i);
      }
    }
    return std::move(results_);
  }

 private:
  // An id shared by several actions names none of them: such actions follow no "depends_on" of their
  // own, and a reference to their id is unresolved.
  void IndexIds() {
    std::map<std::string, int> counts;
    for (std::size_t i = 0; i < actions_.size(); ++i) {
      const std::string id = IdOf(actions_[i]);
      if (!id.empty()) {
        positions_[id] = i;
        ++counts[id];
      }
    }
    for (const auto& [id, count] : counts) {
      if (count > 1) {
        QXLOG(qxlogger::TL::Info, "CalculateDependencies: Duplicate reference {}", id);
        positions_.erase(id);
      }
    }
  }

  // The walk from `start` towards its deepest dependency, and the settling of the chain it found.
  void ResolveFrom(std::size_t start) {
    std::deque<std::size_t> chain{start};
    std::set<std::size_t> visited{start};
    std::size_t cycle_start = actions_.size();
    bool skip = false;
    for (;;) {
      const std::size_t current = chain.front();
      if (positions_.find(IdOf(actions_[current])) == positions_.end()) {
        break;
      }
      const std::string depends_on = DependsOnOf(actions_[current]);
      if (depends_on.empty()) {
        break;
      }
      const auto found = positions_.find(depends_on);
      if (found == positions_.end()) {
        QXLOG(qxlogger::TL::Info, "CalculateDependencies: Unresolved reference {}", depends_on);
        break;
      }
      const std::size_t dependency = found->second;
      if (visited.count(dependency) != 0) {
        QXLOG(qxlogger::TL::Info, "CalculateDependencies: Circular reference from {}",
              IdOf(actions_[current]));
        cycle_start = dependency;
        break;
      }
      if (IsSkip(results_[dependency])) {
        skip = true;
        break;
      }
      chain.push_front(dependency);
      visited.insert(dependency);
    }
    // The chain's head, down to the cycle's start, forms the cycle; the rest hangs from it.
    bool in_cycle = cycle_start != actions_.size();
    for (const std::size_t position : chain) {
      if (in_cycle) {
        SettleCycleMember(position, skip);
        in_cycle = position != cycle_start;
      } else {
        SettleChainMember(position, skip);
      }
    }
  }

  void SettleChainMember(std::size_t position, bool& skip) {
    if (skip) {
      results_[position] = SkippedByDependency();
      return;
    }
    if (!StatusOf(results_[position]).empty()) {
      return;
    }
    const Json verdict = RunSkipCheck(position);
    skip = IsSkip(verdict);
    results_[position] = StatusOf(verdict).empty() ? PerformVerdict() : verdict;
  }

  // Inside a cycle no member is deeper than another, so each member's check runs whatever it said before.
  void SettleCycleMember(std::size_t position, bool& skip) {
    const Json verdict = RunSkipCheck(position);
    if (IsSkip(verdict)) {
      skip = true;
      results_[position] = verdict;
    } else if (skip) {
      results_[position] = SkippedByDependency();
    }
  }

  Json RunSkipCheck(std::size_t position) const {
    const Json& action = actions_[position];
    const std::shared_ptr<IBatchOutput> output = output_maker_->MakeBatchOutput(action);
    const std::shared_ptr<IBatchAction> check = skip_check_maker_->MakeBatchAction(action, output);
    return check ? check->Perform(Json()) : Json();
  }

  // Constant after construction.
  const Json::array actions_;
  // One status per action.
  Json::array results_;
  // Position of every id that exactly one action has.
  std::map<std::string, std::size_t> positions_;
  const std::shared_ptr<IBatchActionMaker>& skip_check_maker_;
  const std::shared_ptr<IBatchOutputMaker>& output_maker_;
};

// Collects `start` and the ids that follow from it through the recorded "depends_on" into `ids`, until an
// empty id, an id without a recorded "depends_on", or an id already collected (a cycle, logged).
void CollectDependencyChain(const std::map<std::string, std::string>& depends_on, std::string next,
                            std::set<std::string>& ids) {
  while (!next.empty()) {
    if (ids.count(next) != 0) {
      QXLOG(qxlogger::TL::Info, "SkipOnFailure: Circular reference: {}", next);
      return;
    }
    ids.insert(next);
    const auto found = depends_on.find(next);
    if (found == depends_on.end()) {
      return;
    }
    next = found->second;
  }
}

// Whether the chain that starts at `next` reaches an id of `ids`; it ends without a match at an empty id,
// an id without a recorded "depends_on", or an id that it has passed already.
bool ChainReaches(const std::map<std::string, std::string>& depends_on, std::string next,
                  const std::set<std::string>& ids) {
  std::set<std::string> passed;
  while (!next.empty()) {
    if (ids.count(next) != 0) {
      return true;
    }
    if (!passed.insert(next).second) {
      return false;
    }
    const auto found = depends_on.find(next);
    if (found == depends_on.end()) {
      return false;
    }
    next = found->second;
  }
  return false;
}

}  // namespace

Json::array CalculateDependencies(const Json& instance,
                                  const std::shared_ptr<IBatchActionMaker>& skip_check_maker,
                                  const std::shared_ptr<IBatchOutputMaker>& output_maker) {
  return DependencyResolver(instance, skip_check_maker, output_maker).Resolve();
}

bool SkipOnFailure(const Json& instance, unsigned current, const std::function<bool(unsigned)>& failed) {
  const Json::array& actions = ReadActionItems(instance);
  const std::string current_id = current < actions.size() ? IdOf(actions[current]) : std::string();
  std::map<std::string, std::string> depends_on;
  std::vector<unsigned> failed_before;
  for (unsigned index = 0; index < actions.size(); ++index) {
    const std::string id = IdOf(actions[index]);
    if (const std::string dependency = DependsOnOf(actions[index]); !dependency.empty()) {
      if (depends_on.count(id) != 0) {
        QXLOG(qxlogger::TL::Info, "SkipOnFailure: Duplicate action ID: {}", id);
      }
      depends_on[id] = dependency;
    }
    if (index < current && failed(index)) {
      failed_before.push_back(index);
    }
  }
  if (current_id.empty()) {
    QXLOG(qxlogger::TL::Info, "SkipOnFailure: Current action with index {} not found", current);
  }
  const std::string current_depends_on =
      current < actions.size() ? DependsOnOf(actions[current]) : std::string();
  for (const unsigned failed_index : failed_before) {
    const std::string failed_id = IdOf(actions[failed_index]);
    std::set<std::string> tied{failed_id};
    CollectDependencyChain(depends_on, DependsOnOf(actions[failed_index]), tied);
    // The current action is one that the failed action needs.
    if (tied.count(current_id) != 0 && current != failed_index && current_id != failed_id) {
      return true;
    }
    // The current action needs the failed action or one that the failed action needs.
    if (ChainReaches(depends_on, current_depends_on, tied)) {
      return true;
    }
  }
  return false;
}

}  // namespace qxagent
