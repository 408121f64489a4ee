// Default_notification_handler: the event gate of a message handler. The owning handler embeds one,
// subscribes it to the three named events (its GetEventNames) and passes every OnSetEvent/OnResetEvent
// on to it, so that its flags mirror the processor's events. The gate then applies one of two patterns
// with the owner's handling function:
// - deferring (ACK, COMMAND, BATCH_SCHEDULES, RULES): while any event is set, messages are kept in a
//   temporary queue of at most 100 and replayed in arrival order once a reset leaves every event clear.
//   The 100 bound holds only while an event is awaited: a message that comes with every event clear
//   while others are still held (a replay under way, or messages a reset left held) joins them whatever
//   their number, since nothing stands in its way but their turn. An owner may count what it holds by
//   other means too (HoldHooks: COMMAND counts bytes);
// - dropping (DMP_REQUEST, UNINSTALL, ADVANCED_SETTINGS): while "WaitHandshake" is set, messages are
//   dropped.
// The owner (GatedMessageHandler, around the roster's handlers) writes the handler's own log lines
// ("X::Process", "X::OnResetEvent. name: {}") before calling in.
//
// Threads:   messages arrive on the reader thread while events may be reset on another thread (the
//            self-updater's download thread). The gate's mutex guards the flags, the queue and the
//            replaying mark, and is held only for short steps, never while a message is handled. While a
//            replay runs, new messages join the queue behind the held ones, so each message is handled
//            once, in arrival order.
// Errors:    an error from a replayed message is logged (as InvokeSafely does) and the replay goes on;
//            an error from a message handled at once passes to the caller. A message that must be held
//            while an event is awaited and 100 are held, or that the hold hook refuses, is not held:
//            logged, and handed to the refuse hook (after the gate's mutex is let go) when there is one.
// Blocking:  nothing waits but the handling function.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/system/mutex.h"
#include "messages/message_handler.h"

namespace qxagent {

class Default_notification_handler final : public IMessageHandler {
 public:
  using HandleFunc = std::function<bool(const Json& message)>;

  static constexpr std::size_t kMaxQueuedMessages = 100;

  // How a deferring owner counts what the gate holds for it; each may be empty. `hold` is asked, under
  // the gate's mutex, before a message joins the queue (false: it is not held); `release` is told, under
  // it too, when a held message leaves the queue; `refuse` gets every message that was not held, without
  // the gate's mutex, so that its owner can answer it.
  struct HoldHooks {
    std::function<bool(const Json&)> hold;
    std::function<void(const Json&)> release;
    std::function<void(const Json&)> refuse;
  };

  // Flags as the processor starts: "WaitHandshake" and "WaitForAdvancedSettings" set,
  // "WaitForAgentUpgrade" clear.
  explicit Default_notification_handler(HoldHooks hooks = {});
  ~Default_notification_handler() override;

  // Logs and returns true; the gate itself handles nothing.
  bool Process(const Json& message) override;
  // Empty.
  std::vector<std::string> GetMessageTypes() override;
  // The three event names.
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

  // The flag of `name`; false for an unknown name.
  bool IsEventSet(const std::string& name);
  // Whether any flag is set.
  bool IsWaiting();
  // Appends to the queue; false (the message dropped) when an event is awaited and 100 are held, or the
  // hold hook refuses it (the refuse hook is not called).
  bool PushMessage(const Json& message);
  // Takes the oldest held message; false when none is held.
  bool PopMessage(Json& out);

  // Deferring pattern, Process: holds the message while an event is set or a replay runs (true). With no
  // event set and messages still held (a reset that requested data instead of replaying), appends it
  // behind them and replays the queue on this thread (true). Otherwise returns handle(message), whose
  // error passes to the caller.
  bool DeferOrHandle(const Json& message, const HandleFunc& handle);
  // Deferring pattern, OnResetEvent: passes the reset on and, when no event is left set and no replay
  // runs, replays the held messages through `handle`; their results are not looked at and their errors
  // are logged. While a replay runs (an outer call on this thread, or another thread) only the flag
  // changes and that replay goes on. A replay stops when an event is set again, leaving the rest held.
  void ResetAndReplay(const std::string& name, const HandleFunc& handle);
  // Dropping pattern, Process: drops the message while "WaitHandshake" is set (true), else returns
  // handle(message).
  bool DropOrHandle(const Json& message, const HandleFunc& handle);

 private:
  bool AnyFlagSet() const QX_REQUIRES(mutex_);
  // AnyFlagSet, logging "{}=true" for the first set flag as IsWaiting does.
  bool IsWaitingLocked() const QX_REQUIRES(mutex_);
  // `bounded`: whether the 100 bound applies (an event is awaited).
  bool PushLocked(const Json& message, bool bounded) QX_REQUIRES(mutex_);
  // PushLocked; a message not held goes to the refuse hook once `lock` (on mutex_) is let go.
  void HoldOrRefuse(UniqueLock& lock, const Json& message, bool bounded) QX_REQUIRES(mutex_);
  bool PopLocked(Json& out) QX_REQUIRES(mutex_);
  // Handles held messages one at a time, without mutex_, until none is left or an event is set again;
  // ends the replaying mark. Called by the caller that set the mark.
  void Replay(const HandleFunc& handle);

  // Constant after construction.
  const std::vector<std::string> event_names_;
  const HoldHooks hooks_;

  Mutex mutex_;
  std::map<std::string, bool> flags_ QX_GUARDED_BY(mutex_);
  std::deque<Json> queue_ QX_GUARDED_BY(mutex_);
  // Set by the caller that starts a replay, ended by that replay when it finds the queue empty (or an
  // event set); while set, fresh messages join the queue.
  bool replaying_ QX_GUARDED_BY(mutex_) = false;
};

}  // namespace qxagent
