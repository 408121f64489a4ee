/*
 * Routes each message and event change through the gate before the wrapped handler takes part.
 * Process picks the gate's deferring or dropping path by the policy fixed at construction, and
 * both paths get the same callable from Handle, as does a replay. On an event change the gate is
 * updated first and the handler told second; after a reset, the handler's answer decides whether
 * held messages are replayed.
 */
#include "messages/handlers/gated_message_handler.h"

#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {
namespace {

// Runs in the constructor's initializer list before the gate and the handler are made, so a kNone
// policy throws without `make` ever being called.
EventGate RequireGate(EventGate gate) {
  if (gate != EventGate::kDefer && gate != EventGate::kDrop) {
    throw std::invalid_argument("GatedMessageHandler: a gate must defer or drop");
  }
  return gate;
}

}  // namespace

// The hooks reach the handler through `this`: the gate is made before the handler, and no message
// reaches the gate before the constructor has returned.
GatedMessageHandler::GatedMessageHandler(std::string name, std::vector<std::string> message_types,
                                         EventGate gate,
                                         const std::function<std::unique_ptr<IGatedMessageHandler>()>& make)
    : name_(std::move(name)),
      message_types_(std::move(message_types)),
      policy_(RequireGate(gate)),
      gate_(Default_notification_handler::HoldHooks{
          [this](const Json& held) { return handler_->HoldMessage(held); },
          [this](const Json& held) { handler_->ReleaseMessage(held); },
          [this](const Json& refused) { handler_->RefuseMessage(refused); }}),
      handler_(make()) {}

GatedMessageHandler::~GatedMessageHandler() = default;

bool GatedMessageHandler::Process(const Json& message) {
  if (policy_ == EventGate::kDefer) {
    QXLOG(qxlogger::TL::Info, "{}::Process", name_);
    // A deferring handler never drops the connection, also for a message handled at once.
    gate_.DeferOrHandle(message, Handle());
    return true;
  }
  QXLOG(qxlogger::TL::Info, "{}::Process.", name_);
  // Unlike the deferring path, this one hands the gate's result back to the caller.
  return gate_.DropOrHandle(message, Handle());
}

std::vector<std::string> GatedMessageHandler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "{}::GetMessageTypes", name_);
  return message_types_;
}

std::vector<std::string> GatedMessageHandler::GetEventNames() {
  return gate_.GetEventNames();
}

void GatedMessageHandler::OnSetEvent(const std::string& name) {
  if (policy_ == EventGate::kDrop) {
    QXLOG(qxlogger::TL::Debug, "{}::OnSetEvent. name: {}", name_, name);
  }
  gate_.OnSetEvent(name);
  handler_->OnEventSet(name);
}

void GatedMessageHandler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "{}::OnResetEvent. name: {}", name_, name);
  gate_.OnResetEvent(name);
  // Asked under both policies, so a dropping handler hears of the reset too; its answer then
  // changes nothing.
  const bool replay = handler_->OnEventReset(name);
  if (policy_ == EventGate::kDefer && replay) {
    gate_.ResetAndReplay(name, Handle());
  }
}

Default_notification_handler::HandleFunc GatedMessageHandler::Handle() {
  // The callable captures the bare `this`, so it must not be used once this object is gone.
  return [this](const Json& message) { return handler_->ProcessMessage(message); };
}

}  // namespace qxagent
