// Keeps the computer's clock in step with the management server, whose HANDSHAKE answers carry its time
// in UTC. The handler of those answers calls CheckServerTime first and SyncTime second:
// - CheckServerTime moves the stored first-install time by the clock's error when the server's time lies
//   before it (the install time was taken from a clock that ran ahead);
// - SyncTime sets the system clock to the server's time when the two differ by more than 300 s, without
//   adding the time that passed since the agent's time was taken.
//
// A server time that cannot be right is refused before either step (FindServerTimeFault): one earlier than
// the agent's own build would move the install time back and put the clock where the server's own
// certificate is not yet valid, so that no later connection could correct it; one outside the validity of
// the certificate the server presented on this connection would do the same.
//
// The clock is set through a ClockSetter so that tests never touch the real clock; the default,
// SetRealtimeClock, is for the agent itself.
//
// Threads:   called by one handler, one answer at a time; nothing here is shared. Setting the clock
//            affects every time reading and timed wait of the process at once.
// Errors:    SetSystemTime, and so SyncTime, raise quorvex_error kFailedToSetSystemTime when the clock cannot
//            be set. CheckServerTime raises nothing (the holder logs its own write failures).
#pragma once

#include <time.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/settings/first_install_holder.h"
#include "foundation/time/date_time.h"
#include "transport/certificate_validity.h"

namespace qxagent {

// Sets CLOCK_REALTIME to `time`; returns 0, or the errno value of the failure.
using ClockSetter = std::function<int(const timespec& time)>;

// clock_settime(CLOCK_REALTIME, ...): needs the privilege to set the clock.
int SetRealtimeClock(const timespec& time);

// The times a server's clock can show: not before `earliest` and, when `latest` is valid, not after it;
// when the certificate times are valid, also within the server certificate's not_before and not_after.
struct ServerTimeBounds {
  Timestamp earliest;
  Timestamp latest;
  Timestamp certificate_not_before;
  Timestamp certificate_not_after;
};

// The time this agent was built (configured), in whole seconds.
Timestamp AgentBuildTime();

// The bounds of a running agent: from its build time on, without an end.
ServerTimeBounds AgentServerTimeBounds();
// The agent's bounds, within `certificate` when there is one (the connection's server certificate).
ServerTimeBounds ConnectionServerTimeBounds(const std::optional<CertificateValidity>& certificate);

// "" when the valid `server_time` lies within `bounds`; otherwise why it cannot be right, naming the bound
// ("it is earlier than the agent's build time {}", "it is later than {}", "it is before the server
// certificate's not_before {}" or "it is after the server certificate's not_after {}").
std::string FindServerTimeFault(const Timestamp& server_time, const ServerTimeBounds& bounds);

// Sets the clock to the whole second `time` (0 nanoseconds). Logs "set time", and on failure "set time
// failed: {}" with the errno value, then raises kFailedToSetSystemTime naming the system's message and the
// errno value.
void SetSystemTime(const Timestamp& time, const ClockSetter& set_clock = SetRealtimeClock);

// Logs the difference and sets the clock to `server_time` when it exceeds 300 s (exactly 300 s changes
// nothing). A `server_time` that is not valid is logged and changes nothing.
void SyncTime(const Timestamp& agent_time, const Timestamp& server_time,
              const ClockSetter& set_clock = SetRealtimeClock);

// When `server_time` is valid and earlier than the stored install time, moves the install time by
// (server_time - agent_time), stores it through the holder and logs the new time. A missing or
// non-numeric stored time reads as 0 and is never moved. A null holder changes nothing.
void CheckServerTime(std::shared_ptr<FirstInstallHolder> holder, const Timestamp& agent_time,
                     const Timestamp& server_time);

}  // namespace qxagent
