/*
 * Judges a server's time against a set of bounds and corrects the stored install time and the
 * system clock from it. Bounds start from the build time and are narrowed by the connection's
 * certificate; FindServerTimeFault only reports, so the caller has to act on its text.
 * CheckServerTime and SyncTime test validity but no bounds themselves. Both take the agent's time
 * as an argument, so one reading can serve both corrections.
 */
#include "messages/handlers/clock_sync.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"

namespace qxagent {

namespace {

using qxlogger::TL;

constexpr std::uint64_t kMaxDifferenceSeconds = 300;

// The absolute difference, computed without overflow whatever the two values are.
std::uint64_t AbsoluteDifference(std::int64_t left, std::int64_t right) {
  const auto l = static_cast<std::uint64_t>(left);
  const auto r = static_cast<std::uint64_t>(right);
  // Unsigned subtraction of the smaller from the larger is exact even where the signed one would
  // overflow: INT64_MAX and INT64_MIN give 2^64 - 1.
  return left >= right ? l - r : r - l;
}

// `install + (server - agent)`, held to the int64 range: a damaged stored time must not overflow.
std::int64_t MovedInstallTime(std::int64_t install, std::int64_t server, std::int64_t agent) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t correction = 0;
  if (__builtin_sub_overflow(server, agent, &correction)) {
    // The correction alone is out of range here, so the result goes to the limit on its side and
    // `install` is not added.
    return server > agent ? kMax : kMin;
  }
  std::int64_t moved = 0;
  if (__builtin_add_overflow(install, correction, &moved)) {
    // The sum can only overflow in the direction of the correction, so its sign picks the limit.
    return correction > 0 ? kMax : kMin;
  }
  return moved;
}

}  // namespace

ServerTimeBounds AgentServerTimeBounds() {
  return {AgentBuildTime(), Timestamp(), Timestamp(), Timestamp()};
}

ServerTimeBounds ConnectionServerTimeBounds(const std::optional<CertificateValidity>& certificate) {
  ServerTimeBounds bounds = AgentServerTimeBounds();
  if (certificate) {
    const auto seconds = [](std::chrono::system_clock::time_point time) {
      // The cast drops fractions of a second, so certificate times compare in whole seconds like
      // the others.
      return Timestamp(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
    };
    bounds.certificate_not_before = seconds(certificate->not_before);
    bounds.certificate_not_after = seconds(certificate->not_after);
  }
  return bounds;
}

std::string FindServerTimeFault(const Timestamp& server_time, const ServerTimeBounds& bounds) {
  // Unlike the other three bounds, `earliest` is compared without a validity test, so it must be
  // filled in. All comparisons are strict: a time equal to a bound passes.
  if (server_time < bounds.earliest) {
    return fmt::format("it is earlier than the agent's build time {}", FormatDateTime(bounds.earliest));
  }
  if (bounds.latest.IsValid() && server_time > bounds.latest) {
    return fmt::format("it is later than {}", FormatDateTime(bounds.latest));
  }
  if (bounds.certificate_not_before.IsValid() && server_time < bounds.certificate_not_before) {
    return fmt::format("it is before the server certificate's notBefore {}",
                       FormatDateTime(bounds.certificate_not_before));
  }
  if (bounds.certificate_not_after.IsValid() && server_time > bounds.certificate_not_after) {
    return fmt::format("it is after the server certificate's notAfter {}",
                       FormatDateTime(bounds.certificate_not_after));
  }
  return "";
}

int SetRealtimeClock(const timespec& time) {
  return ::clock_settime(CLOCK_REALTIME, &time) == 0 ? 0 : errno;
}

void SetSystemTime(const Timestamp& time, const ClockSetter& set_clock) {
  QXLOG(TL::Info, "set time");
  timespec value{};
  value.tv_sec = static_cast<time_t>(time.Seconds());
  value.tv_nsec = 0;
  const int error = set_clock(value);
  if (error == 0) {
    return;
  }
  QXLOG(TL::Info, "set time failed: {}", error);
  // The setter's result is read as an errno value, so EPERM (1) gives "Operation not permitted(1)"
  // on Linux.
  const std::error_code code(error, std::generic_category());
  throw qxerrors::quorvex_error(qxerrors::kFailedToSetSystemTime,
                                fmt::format("{}({})", code.message(), error));
}

void SyncTime(const Timestamp& agent_time, const Timestamp& server_time, const ClockSetter& set_clock) {
  if (!server_time.IsValid()) {
    QXLOG(TL::Info, "Server time is invalid: {}", FormatDateTime(server_time));
    return;
  }
  const std::uint64_t difference = AbsoluteDifference(server_time.Seconds(), agent_time.Seconds());
  QXLOG(TL::Info, "Server/agent time diff: {} sec", static_cast<unsigned long long>(difference));
  if (difference > kMaxDifferenceSeconds) {
    SetSystemTime(server_time, set_clock);
  }
}

void CheckServerTime(std::shared_ptr<FirstInstallHolder> holder, const Timestamp& agent_time,
                     const Timestamp& server_time) {
  if (!server_time.IsValid() || holder == nullptr) {
    return;
  }
  const std::int64_t install_time = holder->GetInstallTime().Seconds();
  if (server_time.Seconds() >= install_time) {
    return;
  }
  // Keeps the time elapsed since installation: install 5000, agent 5100 and server 4000 give a
  // correction of -1100 and a new install time of 3900, still 100 s back.
  holder->SetTimestamp(
      std::to_string(MovedInstallTime(install_time, server_time.Seconds(), agent_time.Seconds())));
  // Read back from the holder, so the line shows what it now reports, not the value computed
  // above.
  const Timestamp stored = holder->GetInstallTime();
  QXLOG(TL::Info, "CheckServerTime: agent install time: {}", FormatDateTime(stored));
}

}  // namespace qxagent
