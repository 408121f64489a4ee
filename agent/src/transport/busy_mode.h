// Busy mode: the window during which the agent stays away from a server that answered its HANDSHAKE with
// "busy". The HANDSHAKE handler sets a window (start now, the server's length); the connection worker
// waits after every connection cycle until the window has passed or the agent stops, then clears it.
// Times are system-clock milliseconds since the Unix epoch, so a change of the clock moves the window.
//
// Threads:   a mutable busy state may be set and asked from any thread; its mutex guards only the
//            current state, which is asked outside the mutex. The other states are immutable.
// Ownership: the agent core makes one mutable state and shares it with the transport and the handler.
// Errors:    nothing raises.
// Blocking:  only IBusyStateWaiter::Wait blocks, polling until the window has passed or stop() is true.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace busy_mode {

class IGenericBusyState {
 public:
  virtual ~IGenericBusyState() = default;
  virtual bool IsBusy(long long now) = 0;
};

class IBusyStateSetter {
 public:
  virtual ~IBusyStateSetter() = default;
  // A null state counts as never busy.
  virtual void Set(std::shared_ptr<IGenericBusyState> state) = 0;
};

class IMutableBusyState : public IGenericBusyState, public IBusyStateSetter {};

class IBusyStateWaiter {
 public:
  virtual ~IBusyStateWaiter() = default;
  // Returns once the watched state is not busy at clock(), or at once when stop() is true while busy.
  virtual void Wait() = 0;
};

// The system clock now, in whole milliseconds since the Unix epoch.
long long NowMilliseconds();

// Busy while start <= now < start + duration.
std::shared_ptr<IGenericBusyState> MakeGenericBusyState(long long start, long long duration);
// Never busy.
std::shared_ptr<IGenericBusyState> MakeBusyStateBypass();
// Starts never busy.
std::shared_ptr<IMutableBusyState> MakeMutableBusyState();
// Asks `state` afresh at each pass and sleeps `poll_milliseconds` (at least 1) between passes; `stop` is
// asked only while busy. `state`, `clock` and `stop` must be set.
std::shared_ptr<IBusyStateWaiter> MakePollingBusyStateWaiter(std::shared_ptr<IGenericBusyState> state,
                                                             std::function<long long()> clock,
                                                             std::function<bool()> stop,
                                                             int poll_milliseconds);

// The busy window in seconds for the server's "reconnect_interval_secs" text: digits only, else a
// random 1 to 840 (from ProcessRandomSource, so that agents turned away together spread out); ten or more
// characters, or a value above 2700, give 2700.
int ParseBusyModeTimeout(const std::string& text);

}  // namespace busy_mode
