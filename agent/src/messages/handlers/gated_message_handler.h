// GatedMessageHandler: a message handler's event gate, put around the handler. The handler itself
// (an IGatedMessageHandler) is its ProcessMessage and what it does besides when an event changes; the
// gate is the IMessageHandler the processor registers: it answers with the handler's message types,
// subscribes to the three named events, writes the handler's own lines ("X::Process",
// "X::OnResetEvent. name: {}", ...) and defers or drops messages by the handler's EventGate (the roster,
// handler_roster.h, says which).
//
// Threads:   as IMessageHandler: Process on the reader thread, OnSetEvent/OnResetEvent (and with them a
//            replay) under the processor lock on the thread that changes the event. The handler's hooks
//            run on the same threads; HoldMessage/ReleaseMessage under the gate's mutex.
// Ownership: owns the handler; the gate is made before the handler and outlives it, so that their
//            creation and destruction lines keep their order.
// Errors:    as Default_notification_handler: an error of ProcessMessage passes to the caller for a message
//            handled at once, and is logged during a replay.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/default_notification_handler.h"
#include "messages/message_handler.h"

namespace qxagent {

// How a handler follows the three named events.
enum class EventGate {
  // Follows no event: every message is handled at once (the handler is its own IMessageHandler).
  kNone,
  // While any event is set, messages are held (at most 100) and replayed in order once all are clear.
  kDefer,
  // While "WaitHandshake" is set, messages are dropped; the other events do not hold the handler back.
  kDrop,
};

// A handler behind its event gate.
class IGatedMessageHandler {
 public:
  virtual ~IGatedMessageHandler() = default;

  // Handles one message that the gate lets through, at once or in a replay (whose result is not looked
  // at). False drops the connection.
  virtual bool ProcessMessage(const Json& message) = 0;
  // Told after the gate has noted that `name` was set. Nothing by default.
  virtual void OnEventSet(const std::string& /*name*/) {}
  // Told after the gate has noted that `name` was reset. For a deferring gate, false keeps what is held
  // for a later reset (the handler took this one for itself); true lets the gate replay. True by default.
  virtual bool OnEventReset(const std::string& /*name*/) { return true; }
  // For a deferring gate, how the handler counts what the gate holds for it (Default_notification_handler::
  // HoldHooks): by default everything may be held and a message not held is not answered.
  virtual bool HoldMessage(const Json& /*message*/) { return true; }
  virtual void ReleaseMessage(const Json& /*message*/) {}
  virtual void RefuseMessage(const Json& /*message*/) {}
};

class GatedMessageHandler final : public IMessageHandler {
 public:
  // `name` is the handler's class name, which begins its lines; `gate` is kDefer or kDrop (anything else
  // raises std::invalid_argument). `make` is called once, after the gate is made.
  GatedMessageHandler(std::string name, std::vector<std::string> message_types, EventGate gate,
                      const std::function<std::unique_ptr<IGatedMessageHandler>()>& make);
  ~GatedMessageHandler() override;

  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

  // The handler behind the gate.
  const IGatedMessageHandler& Handler() const { return *handler_; }

 private:
  Default_notification_handler::HandleFunc Handle();

  // Constant after construction.
  const std::string name_;
  const std::vector<std::string> message_types_;
  const EventGate policy_;
  // The gate guards its own state; made before the handler, so that its creation line comes first.
  Default_notification_handler gate_;
  // Constant after construction.
  const std::unique_ptr<IGatedMessageHandler> handler_;
};

}  // namespace qxagent
