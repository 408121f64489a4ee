// RunStop: why the batch instance pool asks a run to stop, as its stop predicate tells the run.
//
// A server's stop and a passed deadline end the run for good: what the stop cut short is reported and the
// run leaves the queue. An agent shutdown (service stop, reboot, the agent's own upgrade) only pauses it:
// nothing the shutdown cut short is stored, and the run resumes from its stored state after the restart.
//
// Threads:  the predicate may be asked from the run's thread and any thread it starts; it never blocks
//           for long (it takes the pool's queue mutex briefly).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace qxagent {

enum class RunStop {
  kNone,
  kServerStop,
  kDeadline,
  kAgentShutdown,
};

using RunStopPredicate = std::function<RunStop()>;

// The plain question the actions and checks ask: should the run end now, whatever the reason.
inline std::function<bool()> AnyRunStop(RunStopPredicate stop) {
  return [stop = std::move(stop)] { return stop && stop() != RunStop::kNone; };
}

// Remembers whether the stop predicate it hands out told anyone to stop: the run's actions and checks get
// WitnessedRunStop(witness), and the run asks TakeSeen() after each step, so that it can tell a step the stop
// cut short from one that returned on its own while the agent was stopping.
//
// Threads: Ask may be called from any thread; TakeSeen from the run's thread.
class RunStopWitness {
 public:
  explicit RunStopWitness(RunStopPredicate stop) : stop_(std::move(stop)) {}

  // The plain question of AnyRunStop, remembered when its answer is "stop".
  bool Ask() {
    const bool stopping = stop_ && stop_() != RunStop::kNone;
    if (stopping) {
      seen_.store(true);
    }
    return stopping;
  }

  // Whether a stop was answered since the last call.
  bool TakeSeen() { return seen_.exchange(false); }

 private:
  // Constant after construction.
  const RunStopPredicate stop_;
  std::atomic<bool> seen_{false};
};

inline std::function<bool()> WitnessedRunStop(std::shared_ptr<RunStopWitness> witness) {
  return [witness = std::move(witness)] { return witness->Ask(); };
}

}  // namespace qxagent
