// The stop-signal waiter: blocks the agent core's stop-waiter thread until the process receives a stop
// signal, SIGTERM (how a service manager stops `daemon`) or SIGINT (Ctrl+C in `console`), in either mode.
//
// The caller keeps both signals blocked in every thread of the agent; the waiter installs its handler and
// only then unblocks them in its own thread, so a signal sent early waits and then completes the wait, and
// no stop signal ever meets its default action (which would end the agent without its ordered stop). When
// the wait ends the waiter blocks them again and puts back the handling it found (the default): a second
// signal during the stop stays pending and ends nothing.
//
// Threads:   the calling thread runs the wait and the completion handler; the signal may be delivered to
//            any thread of the process that has it unblocked.
// Errors:    none are raised by the real waiter; the core's seam may raise, and the core then waits
//            through a plain signal handler.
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
