#include "processes/linux/child_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/log/logger.h"
#include "processes/linux/process_group.h"
#include "processes/linux/steady_deadline.h"

namespace process_tools::unix_like {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a stop looks whether the rest of a group has ended; no event announces it.
constexpr milliseconds kGroupCheckPeriod{10};
constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGKILL};
constexpr std::size_t kStopSteps = std::size(kStopSignals);

std::string ErrnoText(int error) {
  return std::system_category().message(error);
}

// Sends `signal_number` to the child's group and sets `group_signalled` to it (left as it is when only
// the child itself was signalled); false when nothing was sent (the child is reaped, gone, or the call
// failed).
bool SignalChild(ChildIoPump& pump, pid_t pid, int signal_number, pid_t& group_signalled) {
  return pump.SignalUnlessEnded(pid, [&] {
    const pid_t group = ::getpgid(pid);
    if (group < 0) {
      if (errno != ESRCH) {
        QXLOG(qxlogger::TL::Error, "getpgid({}) failed. {}", pid, ErrnoText(errno));
      }
      return false;
    }
    // The child sets its own group before it runs anything; should it still share the agent's group,
    // only the child itself is signalled.
    const bool own_group = group == ::getpgrp();
    const pid_t target = own_group ? pid : -group;
    if (::kill(target, signal_number) != 0) {
      if (errno != ESRCH) {
        QXLOG(qxlogger::TL::Error, "kill({}) failed. {}", signal_number, ErrnoText(errno));
      }
      return false;
    }
    if (!own_group) {
      group_signalled = group;
    }
    return true;
  });
}

// True when the child is still unreaped after `wait`.
bool WaitForExit(ChildIoPump& pump, milliseconds wait) {
  return !pump.WaitForReap(SaturatingAdd(Clock::now(), wait));
}

// True once `group` holds no live process, false after `wait`.
bool WaitForGroupEnd(pid_t group, milliseconds wait) {
  const Clock::time_point deadline = SaturatingAdd(Clock::now(), wait);
  for (;;) {
    if (!GroupHasLiveMembers(group)) {
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kGroupCheckPeriod, deadline - now));
  }
}

// Goes on with the escalation from step `next` on `group`, whose leader has been reaped; true once no
// live member is left or a signal cannot be sent (logged), false when members outlive the last step.
// The group's id cannot pass to another group while any member is left, and the group was found
// populated just before each signal.
bool StopRestOfGroup(pid_t group, std::size_t next, const milliseconds (&waits)[kStopSteps]) {
  if (next == kStopSteps) {
    // SIGKILL has reached every member already; they only have to finish ending.
    return WaitForGroupEnd(group, waits[kStopSteps - 1]);
  }
  for (std::size_t step = next; step < kStopSteps; ++step) {
    if (!GroupHasLiveMembers(group)) {
      return true;
    }
    QXLOG(qxlogger::TL::Info, "Process group {} outlived its leader; sending it signal {}", group,
          kStopSignals[step]);
    if (::kill(-group, kStopSignals[step]) != 0) {
      if (errno != ESRCH) {
        QXLOG(qxlogger::TL::Error, "kill({}) failed. {}", kStopSignals[step], ErrnoText(errno));
      }
      return true;
    }
    if (WaitForGroupEnd(group, waits[step])) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool StopChildGroup(pid_t pid, ChildIoPump& pump, const milliseconds (&waits)[3]) {
  if (pid == -1) {
    return false;
  }
  pid_t group = -1;
  std::size_t steps_sent = 0;
  bool ended = false;
  while (steps_sent < kStopSteps && !ended) {
    if (!SignalChild(pump, pid, kStopSignals[steps_sent], group)) {
      ended = true;
      break;
    }
    ended = !WaitForExit(pump, waits[steps_sent]);
    ++steps_sent;
  }
  if (ended && group != -1) {
    // The child has ended (perhaps just now, and not reaped yet) after its group was signalled.
    pump.WaitForReap(Clock::time_point::max());
    ended = StopRestOfGroup(group, steps_sent, waits);
  }
  if (!ended) {
    QXLOG(qxlogger::TL::Error, "Stop child was not succeeded.");
  }
  pump.WaitForReap(Clock::time_point::max());
  return steps_sent > 0;
}

bool StopGroupLeftBehind(pid_t pid, const milliseconds (&waits)[3]) {
  if (pid <= 1 || pid == ::getpgrp() || !GroupHasLiveMembers(pid)) {
    return false;
  }
  if (!StopRestOfGroup(pid, 0, waits)) {
    QXLOG(qxlogger::TL::Error, "Stop child was not succeeded.");
  }
  return true;
}

}  // namespace process_tools::unix_like
