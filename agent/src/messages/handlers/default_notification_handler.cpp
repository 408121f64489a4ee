#include "messages/handlers/default_notification_handler.h"

#include <utility>

#include "foundation/errors/invoke_safely.h"
#include "foundation/log/logger.h"
#include "messages/message_processor.h"

namespace qxagent {

// The gate logs while it holds its mutex, so that the queue sizes in the log lines are the ones the
// step saw; log sinks never call back into the gate.

Default_notification_handler::Default_notification_handler(HoldHooks hooks)
    : event_names_{kWaitHandshake, kWaitForAdvancedSettings, kWaitForAgentUpgrade},
      hooks_(std::move(hooks)),
      flags_{{kWaitHandshake, true}, {kWaitForAdvancedSettings, true}, {kWaitForAgentUpgrade, false}} {
  QXLOG(qxlogger::TL::Info, "Default_notification_handler created");
}

Default_notification_handler::~Default_notification_handler() {
  QXLOG(qxlogger::TL::Info, "Default_notification_handler destroyed");
}

bool Default_notification_handler::Process(const Json& /*message*/) {
  QXLOG(qxlogger::TL::Info, "Default_notification_handler::Process");
  return true;
}

std::vector<std::string> Default_notification_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "Default_notification_handler::GetMessageTypes");
  return {};
}

std::vector<std::string> Default_notification_handler::GetEventNames() {
  return event_names_;
}

void Default_notification_handler::OnSetEvent(const std::string& name) {
  MutexLock lock(mutex_);
  flags_[name] = true;
}

void Default_notification_handler::OnResetEvent(const std::string& name) {
  MutexLock lock(mutex_);
  flags_[name] = false;
}

bool Default_notification_handler::IsEventSet(const std::string& name) {
  MutexLock lock(mutex_);
  const auto flag = flags_.find(name);
  if (flag == flags_.end()) {
    return false;
  }
  QXLOG(qxlogger::TL::Debug, "{}={}", name, flag->second);
  return flag->second;
}

bool Default_notification_handler::IsWaiting() {
  MutexLock lock(mutex_);
  return IsWaitingLocked();
}

bool Default_notification_handler::PushMessage(const Json& message) {
  MutexLock lock(mutex_);
  return PushLocked(message, AnyFlagSet());
}

bool Default_notification_handler::PopMessage(Json& out) {
  MutexLock lock(mutex_);
  return PopLocked(out);
}

bool Default_notification_handler::DeferOrHandle(const Json& message, const HandleFunc& handle) {
  bool replay = false;
  bool held = true;
  {
    UniqueLock lock(mutex_);
    const bool waiting = IsWaitingLocked();
    if (waiting || replaying_) {
      // During a replay the message joins the queue behind the held ones, which the replay reaches in
      // turn; handling it at once would overtake them.
      QXLOG(qxlogger::TL::Info, "Waiting for some event before start processing messages");
      HoldOrRefuse(lock, message, waiting);
      return true;
    }
    if (!queue_.empty()) {
      // Messages left held by a reset that did not replay (the schedules and rules handlers request
      // their data instead) go first, on this thread, rather than wait for the next reset. The fresh
      // message goes behind them whatever their number: nothing is awaited.
      held = PushLocked(message, false);
      replaying_ = true;
      replay = true;
    }
  }
  if (replay) {
    if (!held && hooks_.refuse) {
      hooks_.refuse(message);
    }
    Replay(handle);
    return true;
  }
  return handle(message);
}

void Default_notification_handler::ResetAndReplay(const std::string& name, const HandleFunc& handle) {
  {
    MutexLock lock(mutex_);
    flags_[name] = false;
    if (replaying_) {
      // The running replay (an outer call on this thread, or another thread) goes on with the queue.
      return;
    }
    if (IsWaitingLocked()) {
      return;
    }
    replaying_ = true;
  }
  Replay(handle);
}

bool Default_notification_handler::DropOrHandle(const Json& message, const HandleFunc& handle) {
  if (IsEventSet(kWaitHandshake)) {
    QXLOG(qxlogger::TL::Info, "Waiting for handshake event before start processing messages");
    return true;
  }
  return handle(message);
}

bool Default_notification_handler::AnyFlagSet() const {
  for (const auto& [name, set] : flags_) {
    if (set) {
      return true;
    }
  }
  return false;
}

bool Default_notification_handler::IsWaitingLocked() const {
  for (const auto& [name, set] : flags_) {
    if (set) {
      QXLOG(qxlogger::TL::Debug, "{}={}", name, true);
      return true;
    }
  }
  return false;
}

bool Default_notification_handler::PushLocked(const Json& message, bool bounded) {
  QXLOG(qxlogger::TL::Info, "Add message to queue. Queue size is {}", queue_.size());
  if (bounded && queue_.size() >= kMaxQueuedMessages) {
    QXLOG(qxlogger::TL::Info, "Temporary queue already at max size, skip message");
    return false;
  }
  if (hooks_.hold && !hooks_.hold(message)) {
    QXLOG(qxlogger::TL::Info, "Message is not held: its owner refused it");
    return false;
  }
  queue_.push_back(message);
  return true;
}

// The analysis does not follow a lock object handed in, so it is told nothing here: `lock` holds mutex_ on
// entry and may have let it go on return, which the caller's only step after it (its return) allows.
void Default_notification_handler::HoldOrRefuse(UniqueLock& lock, const Json& message,
                                                bool bounded) QX_NO_THREAD_SAFETY_ANALYSIS {
  if (PushLocked(message, bounded) || !hooks_.refuse) {
    return;
  }
  lock.Unlock();
  hooks_.refuse(message);
}

bool Default_notification_handler::PopLocked(Json& out) {
  QXLOG(qxlogger::TL::Info, "Remove message from queue. Queue size is {}", queue_.size());
  if (queue_.empty()) {
    QXLOG(qxlogger::TL::Info, "No message in temporary queue");
    return false;
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  if (hooks_.release) {
    hooks_.release(out);
  }
  return true;
}

void Default_notification_handler::Replay(const HandleFunc& handle) {
  for (;;) {
    Json message;
    {
      MutexLock lock(mutex_);
      // An event set again mid-replay holds the rest, as it would hold a fresh message.
      if (AnyFlagSet() || !PopLocked(message)) {
        replaying_ = false;
        return;
      }
    }
    QXLOG(qxlogger::TL::Info, "Process deffered messages");
    try {
      // A replayed message's result is not looked at, and its error must not keep the ones behind it
      // held.
      InvokeSafely(false, [&] { return handle(message); });
    } catch (...) {
      // Something outside the std::exception family: end the mark so that later messages are not held
      // for good, and let it go on.
      MutexLock lock(mutex_);
      replaying_ = false;
      throw;
    }
  }
}

}  // namespace qxagent
