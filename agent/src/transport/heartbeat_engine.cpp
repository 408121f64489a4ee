#include "transport/heartbeat_engine.h"

#include <limits>
#include <string>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"

namespace qxagent {

namespace {

using std::chrono::steady_clock;

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// Wide enough for the difference of any two nanosecond counts.
__extension__ typedef __int128 WideInt;

std::int64_t Nanoseconds(steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// `time` plus `seconds`, held at the largest count rather than wrapping: a period of 4294967295 s from
// a late clock reading would otherwise overflow, and a deadline at the end of time is never passed.
std::int64_t AddSeconds(std::int64_t time, std::uint32_t seconds) {
  // At most 4294967295 * 10^9, which fits an int64_t.
  const std::int64_t span = static_cast<std::int64_t>(seconds) * kNanosecondsPerSecond;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(time, span, &sum)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

// Whole seconds from `from` to `to`, cut toward zero; exact for any two counts.
std::int64_t SecondsBetween(std::int64_t from, std::int64_t to) {
  return static_cast<std::int64_t>((static_cast<WideInt>(to) - from) / kNanosecondsPerSecond);
}

}  // namespace

HeartbeatEngine::HeartbeatEngine(std::shared_ptr<IdHolder> agent_id_holder, SteadyClock clock,
                                 std::chrono::seconds read_wait)
    : ReadWait(read_wait), agent_id_holder_(std::move(agent_id_holder)), clock_(std::move(clock)) {}

void HeartbeatEngine::SetParams(int timeout, int period) {
  MutexLock lock(mutex_);
  // The server's numbers are taken as unsigned, so a negative one is a huge one.
  timeout_ = static_cast<std::uint32_t>(timeout);
  if (timeout_ < 10) {
    timeout_ = 0;
  }
  period_ = static_cast<std::uint32_t>(period);
  if (period_ < 60) {
    period_ = 0;
  }
  if (period_ != 0 && period_ <= timeout_) {
    period_ = 2 * timeout_;
  }
  if (timeout_ == 0) {
    period_ = 0;
  }
  QXLOG(qxlogger::TL::Info, "Heartbeat params: timeout={}, period={}", timeout_, period_);
}

bool HeartbeatEngine::Check(Json& out) {
  MutexLock lock(mutex_);
  out = Json();
  if (timeout_ == 0) {
    return false;
  }
  if (last_heartbeat_time_ == steady_clock::time_point{}) {
    out = MakeHeartbeat();
    return true;
  }
  const std::int64_t now = Nanoseconds(clock_());
  const std::int64_t last = Nanoseconds(last_heartbeat_time_);
  const std::int64_t deadline = AddSeconds(last, timeout_);
  if (now > deadline && !ack_received_) {
    QXLOG(qxlogger::TL::Info, "No heartbeat ACK: now is {}, the deadline was {} (timeout: {} sec)", now,
          deadline, timeout_);
    Reset();
    return false;
  }
  const std::int64_t next = AddSeconds(last, period_);
  if (now > next) {
    QXLOG(qxlogger::TL::Info,
          "Time to send a new heartbeat: now is {}, new heartbeat time is {} (period: {} sec)", now, next,
          period_);
    out = MakeHeartbeat();
  }
  return true;
}

bool HeartbeatEngine::OnAck(const Json& ack) {
  // The timestamp only feeds the log line: any acknowledgement answers the last heartbeat.
  const std::int64_t ts = ack["timestamp"].int64_value();
  const std::int64_t now = Nanoseconds(clock_());
  std::int64_t last = 0;
  {
    MutexLock lock(mutex_);
    last = Nanoseconds(last_heartbeat_time_);
    ack_received_ = true;
  }
  QXLOG(qxlogger::TL::Debug,
        "Heartbeat ACK timestamp={}, seconds_elapsed={}, m_LastHeartbeatTime={}, ack_ts={}, equal={}", ts,
        SecondsBetween(ts, now), last, ts, last == ts);
  return true;
}

void HeartbeatEngine::OnConnectionStarted() {
  MutexLock lock(mutex_);
  Reset();
  timeout_ = 0;
  period_ = 0;
}

Json HeartbeatEngine::MakeHeartbeat() {
  last_heartbeat_time_ = clock_();
  ack_received_ = false;
  const std::int64_t ts = Nanoseconds(last_heartbeat_time_);
  QXLOG(qxlogger::TL::Debug, "Sending heartbeat: {}", ts);
  return Json(Json::object{
      {"agent_id", agent_id_holder_->GetId()},
      {"message_type", "HEARTBEAT"},
      {"timestamp", static_cast<double>(ts)},
  });
}

void HeartbeatEngine::Reset() {
  last_heartbeat_time_ = steady_clock::time_point{};
  ack_received_ = false;
}

}  // namespace qxagent
