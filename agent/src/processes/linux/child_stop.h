// Stopping a child and its process group: SIGINT, then SIGTERM, then SIGKILL, each followed by a wait
// for the child's end. When the child dies during the stop while other members of its group go on (bash
// starts background jobs with SIGINT ignored), the later signals go to the group, each waiting as long
// for no live member to be left. A child that has ended by itself is not signalled, nor is what it left
// in its group: it may have meant to leave it. Nothing is ever sent to the agent's own process group.
//
// Threads:   any thread; the waits pump the child's descriptors through `pump` (linux/child_io_pump.h)
//            whenever no other thread does, so a stop from another thread reaches a child whose owner is
//            blocked in a wait, and the child is reaped while the stop waits.
// Ownership: borrows the pump for the call; the child is signalled only through
//            ChildIoPump::SignalUnlessEnded, so no signal reaches the id of a reaped child.
// Errors:    none raised; a failed getpgid or kill is logged, and a child that outlives the whole
//            escalation is logged "Stop child was not succeeded.".
// Blocking:  returns once the child has been reaped: after the sum of the waits at most, plus as much
//            again for a group that outlived its leader, unless the child cannot die at all.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "processes/linux/child_io_pump.h"

namespace process_tools::unix_like {

// Stops child `pid` (-1: nothing launched) with `waits` after SIGINT, SIGTERM and SIGKILL. Returns whether
// any signal was sent.
bool StopChildGroup(pid_t pid, ChildIoPump& pump, const std::chrono::milliseconds (&waits)[3]);

// Stops what the reaped child `pid` left in the group it led (whose id is its process id), with the same
// escalation: for a run whose end was settled against its will (its output passed the cap) while the child
// itself had already ended. Nothing is sent when no live member is left, nor to the agent's own group.
// Returns whether any member was left.
bool StopGroupLeftBehind(pid_t pid, const std::chrono::milliseconds (&waits)[3]);

}  // namespace process_tools::unix_like
