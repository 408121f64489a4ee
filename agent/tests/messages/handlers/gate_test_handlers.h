// Handlers built on the event gate the way the agent's own handlers use it: log the "X::Process" line,
// then let the gate defer, drop or handle. Each writes what it handles into a shared Trace, so that a test
// sees the order of its own steps and the handling in one list.
//
// Threads: the trace is safe from any thread. Hooks are set before the handler is registered and not
// changed afterwards.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/log/logger.h"
#include "messages/handlers/default_notification_handler.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "messages/test_handlers.h"

namespace qxtest {

// The parts the two gate users share: a name for the log lines, one message type, and the handling,
// which adds "h<n>" to the trace and then runs the hook.
class GateTestHandler : public qxagent::IMessageHandler {
 public:
  GateTestHandler(std::string name, std::string type, Trace& trace)
      : name_(std::move(name)), type_(std::move(type)), trace_(trace) {}

  std::vector<std::string> GetMessageTypes() override { return {type_}; }
  std::vector<std::string> GetEventNames() override { return gate_.GetEventNames(); }

  // Runs after "h<n>" was traced; it may raise, or set and reset events.
  std::function<void(const qxagent::Json&)> on_handle;

 protected:
  bool Handle(const qxagent::Json& message) {
    trace_.Add("h" + std::to_string(MessageNumber(message)));
    if (on_handle) {
      on_handle(message);
    }
    return true;
  }
  qxagent::Default_notification_handler::HandleFunc HandleFunc() {
    return [this](const qxagent::Json& message) { return Handle(message); };
  }

  // Constant after construction.
  const std::string name_;
  const std::string type_;
  Trace& trace_;
  qxagent::Default_notification_handler gate_;
};

// Defers its messages while any event is set, as the ACK and COMMAND handlers do. With
// `replayOnAdvancedSettings` false it behaves as the schedules and rules handlers: the reset of
// "WaitForAdvancedSettings" makes it request its data (traced as "request") instead of replaying.
class DeferringTestHandler : public GateTestHandler {
 public:
  DeferringTestHandler(std::string name, std::string type, Trace& trace, bool replayOnAdvancedSettings = true)
      : GateTestHandler(std::move(name), std::move(type), trace),
        replay_on_advanced_settings_(replayOnAdvancedSettings) {}

  bool Process(const qxagent::Json& message) override {
    QXLOG(qxlogger::TL::Info, "{}::Process", name_);
    return gate_.DeferOrHandle(message, HandleFunc());
  }
  void OnSetEvent(const std::string& name) override { gate_.OnSetEvent(name); }
  void OnResetEvent(const std::string& name) override {
    QXLOG(qxlogger::TL::Debug, "{}::OnResetEvent. name: {}", name_, name);
    if (!replay_on_advanced_settings_ && name == qxagent::kWaitForAdvancedSettings) {
      gate_.OnResetEvent(name);
      trace_.Add("request");
      return;
    }
    gate_.ResetAndReplay(name, HandleFunc());
  }

 private:
  const bool replay_on_advanced_settings_;
};

// Drops its messages while "WaitHandshake" is set, as the dump-request and uninstall handlers do.
class DroppingTestHandler : public GateTestHandler {
 public:
  using GateTestHandler::GateTestHandler;

  bool Process(const qxagent::Json& message) override {
    QXLOG(qxlogger::TL::Info, "{}::Process.", name_);
    return gate_.DropOrHandle(message, HandleFunc());
  }
  void OnSetEvent(const std::string& name) override {
    QXLOG(qxlogger::TL::Debug, "{}::OnSetEvent. name: {}", name_, name);
    gate_.OnSetEvent(name);
  }
  void OnResetEvent(const std::string& name) override {
    QXLOG(qxlogger::TL::Debug, "{}::OnResetEvent. name: {}", name_, name);
    gate_.OnResetEvent(name);
  }
};

}  // namespace qxtest
