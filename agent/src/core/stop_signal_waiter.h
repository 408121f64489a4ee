// The stop-signal waiter: blocks the agent core's stop-waiter thread until the process receives its stop
// signal, SIGTERM as a service (`daemon`), SIGINT in the console (`console`, Ctrl+C). Once the wait is set
// up, that signal no longer ends the process but completes the wait; the other one keeps its default
// action. When the wait ends, the signal's handling goes back to the default.
//
// Threads:   the calling thread runs the wait and the completion handler; the signal may be delivered to
//            any thread of the process.
// Errors:    a signal that cannot be registered raises boost::system::system_error out of
//            RunStopHandler; nothing here catches it.
// Blocking:  RunStopHandler returns only after the signal arrived and OnStopSignal ran; there is no other
//            way to end the wait.
#pragma once

#include <boost/system/error_code.hpp>

namespace qxagent {

// Waits for SIGTERM (serviceMode) or SIGINT and returns after it was handled.
void RunStopHandler(bool serviceMode);

// The completion handler of the wait: logs "Signal {} handled, err: {}" with the signal number and the
// error's number (0 for a wait that completed normally).
void OnStopSignal(const boost::system::error_code& error, int signalNumber);

}  // namespace qxagent
