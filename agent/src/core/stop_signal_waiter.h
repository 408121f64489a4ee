// The stop-signal waiter: blocks the agent core's stop-waiter thread until the process receives a stop
// signal, in either mode: SIGTERM (how a service manager stops `daemon`), SIGINT (Ctrl+C in `console`),
// SIGHUP (the terminal of a `console` closed) or SIGQUIT (Ctrl+\). Each of them once ended the agent at
// once, leaving a running script behind and a COMMAND unanswered; every catchable one now stops in order.
//
// The caller keeps the signals blocked in every thread of the agent, and the waiter keeps them blocked
// in its own: it takes a pending one from a signal descriptor, so a signal sent early completes the wait
// and no stop signal ever meets its default action (which would end the agent without its ordered stop).
// While it waits, a handler is in place for any thread that has them unblocked; it reports the signal to
// the wait. When the wait ends the waiter puts back the handling it found (the default): a second signal
// during the stop stays pending and ends nothing.
//
// Threads:   the calling thread runs the wait and the completion handler; a thread that has the signal
//            unblocked runs the handler, which only writes to a pipe the wait reads.
// Errors:    a pipe or signal descriptor that cannot be made leaves as boost::system::system_error,
//            before any handler is in place; the core then waits through a plain signal handler.
// Blocking:  RunStopHandler returns only after the signal arrived and OnStopSignal ran; there is no other
//            way to end the wait.
#pragma once

#include <signal.h>

#include <boost/system/error_code.hpp>

namespace qxagent {

// The signals that stop the agent in order.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// The signals a running agent ignores: nothing in it uses the user signals, and a write to a closed pipe
// or socket is reported by the write itself. Their default action would end the agent without its stop.
inline constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2, SIGPIPE};

// Waits for one of kStopSignals and returns after it was handled. `service_mode` only names the caller's
// mode.
void RunStopHandler(bool service_mode);

// The completion handler of the wait: logs "Signal {} handled, err: {}" with the signal number and the
// error's number (0 for a wait that completed normally).
void OnStopSignal(const boost::system::error_code& error, int signal_number);

}  // namespace qxagent
