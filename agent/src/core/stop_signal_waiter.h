// The stop-signal waiter: blocks the agent core's stop-waiter thread until the process receives a stop
// signal, SIGTERM (how a service manager stops `daemon`) or SIGINT (Ctrl+C in `console`), in either mode.
// Once the wait is set up, neither signal ends the process but the first completes the wait. When the
// wait ends, the signals' handling goes back to the default.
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

// Waits for SIGTERM or SIGINT and returns after it was handled. `serviceMode` only names the caller's mode.
void RunStopHandler(bool serviceMode);

// The completion handler of the wait: logs "Signal {} handled, err: {}" with the signal number and the
// error's number (0 for a wait that completed normally).
void OnStopSignal(const boost::system::error_code& error, int signalNumber);

}  // namespace qxagent
