// RunStop: why the batch instance pool asks a run to stop, as its stop predicate tells the run.
//
// A server's stop and a passed deadline end the run for good: what the stop cut short is reported and the
// run leaves the queue. An agent shutdown (service stop, reboot, the agent's own upgrade) only pauses it:
// nothing the shutdown cut short is stored, and the run resumes from its stored state after the restart.
//
// Threads:  the predicate may be asked from the run's thread and any thread it starts; it never blocks
//           for long (it takes the pool's queue mutex briefly).
#pragma once

#include <functional>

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

}  // namespace qxagent
