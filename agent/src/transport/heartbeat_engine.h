// HeartbeatEngine: the heartbeat of the server connection. After every read wait without incoming data
// the message processor asks Check whether the connection still counts as alive and whether a HEARTBEAT
// is due; the HANDSHAKE answer sets the timeout and period (SetParams) and each HEARTBEAT_ACK is reported
// through OnAck. One engine is shared by the agent and outlives connections, but its state belongs to one
// connection: OnConnectionStarted forgets the heartbeat outstanding and the values of the previous
// HANDSHAKE answer, so a new connection sends no heartbeat before its own HANDSHAKE is answered and is
// never judged by a deadline of the connection before.
//
// Timing: with a timeout in force, a heartbeat is made at the first check after a reset, and again once
// more than `period` seconds have passed since the last one; a heartbeat not acknowledged within more
// than `timeout` seconds makes the check answer false and resets the engine. Without a timeout (0, the
// state until a HANDSHAKE answer brings one of 10 or more) every check answers false.
//
// Threads:   every operation may run on any thread; one mutex guards the state. ReadWait never changes.
// Ownership: made by the agent core (and by the uninstall acknowledgement for its own transport); shared.
// Errors:    nothing raises; any server value is accepted.
// Blocking:  nothing waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/json/json.h"
#include "foundation/settings/id_holder.h"
#include "foundation/system/mutex.h"
#include "foundation/time/clocks.h"

namespace qxagent {

class HeartbeatEngine {
 public:
  static constexpr std::chrono::seconds kDefaultReadWait{120};

  // `agent_id_holder` and `clock` must be set.
  explicit HeartbeatEngine(std::shared_ptr<IdHolder> agent_id_holder,
                           SteadyClock clock = std::chrono::steady_clock::now,
                           std::chrono::seconds read_wait = kDefaultReadWait);

  // The read wait of every session.
  const std::chrono::seconds ReadWait;

  // Stores the server's values as unsigned 32-bit numbers: a timeout below 10 and a period below 60 count
  // as 0; a period not above the timeout becomes twice the timeout; no timeout means no period.
  void SetParams(int timeout, int period);
  // True while the connection counts as alive; `out` is a HEARTBEAT to send, or null when none is due.
  bool Check(Json& out);
  // Marks the last heartbeat acknowledged, whatever the ack's "timestamp" holds. Always true.
  bool OnAck(const Json& ack);
  // A new connection is up and its HANDSHAKE not yet answered: no heartbeat is outstanding, and there is
  // no timeout until SetParams brings this connection's values.
  void OnConnectionStarted();

 private:
  Json MakeHeartbeat() QX_REQUIRES(mutex_);
  void Reset() QX_REQUIRES(mutex_);

  // Constant after construction.
  const std::shared_ptr<IdHolder> agent_id_holder_;
  const SteadyClock clock_;

  Mutex mutex_;
  // The clock's zero point: no heartbeat since construction or the last reset.
  std::chrono::steady_clock::time_point last_heartbeat_time_ QX_GUARDED_BY(mutex_){};
  bool ack_received_ QX_GUARDED_BY(mutex_) = false;
  std::uint32_t timeout_ QX_GUARDED_BY(mutex_) = 0;
  std::uint32_t period_ QX_GUARDED_BY(mutex_) = 0;
};

}  // namespace qxagent
