// Test handlers behind the agent's own event gate (GatedMessageHandler), deferring or dropping as the
// roster's handlers do. Each writes what it handles into a shared Trace, so that a test sees the order of
// its own steps and the handling in one list.
//
// Threads: the trace is safe from any thread. Hooks are set before the handler is registered and not
// changed afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "messages/test_handlers.h"

namespace qxtest {

// The gate and the handling the two test handlers share: a name for the log lines, one message type, and
// the handling, which adds "h<n>" to the trace and then runs the hook. With `replay_on_advanced_settings`
// false the reset of "WaitForAdvancedSettings" requests (traced as "request") instead of replaying, as the
// schedules and rules handlers do.
class GateTestHandler : public qxagent::IMessageHandler {
 public:
  GateTestHandler(std::string name, std::string type, Trace& trace, qxagent::EventGate gate,
                  bool replay_on_advanced_settings = true)
      : gated_(std::move(name), {std::move(type)}, gate,
               [&] { return std::make_unique<Handling>(*this, trace, replay_on_advanced_settings); }) {}

  bool Process(const qxagent::Json& message) override { return gated_.Process(message); }
  std::vector<std::string> GetMessageTypes() override { return gated_.GetMessageTypes(); }
  std::vector<std::string> GetEventNames() override { return gated_.GetEventNames(); }
  void OnSetEvent(const std::string& name) override { gated_.OnSetEvent(name); }
  void OnResetEvent(const std::string& name) override { gated_.OnResetEvent(name); }

  // Runs after "h<n>" was traced; it may raise, or set and reset events.
  std::function<void(const qxagent::Json&)> on_handle;

 private:
  class Handling final : public qxagent::IGatedMessageHandler {
   public:
    Handling(GateTestHandler& owner, Trace& trace, bool replay_on_advanced_settings)
        : owner_(owner), trace_(trace), replay_on_advanced_settings_(replay_on_advanced_settings) {}

    bool ProcessMessage(const qxagent::Json& message) override {
      trace_.Add("h" + std::to_string(MessageNumber(message)));
      if (owner_.on_handle) {
        owner_.on_handle(message);
      }
      return true;
    }
    bool OnEventReset(const std::string& name) override {
      if (!replay_on_advanced_settings_ && name == qxagent::kWaitForAdvancedSettings) {
        trace_.Add("request");
        return false;
      }
      return true;
    }

   private:
    GateTestHandler& owner_;
    Trace& trace_;
    const bool replay_on_advanced_settings_;
  };

  qxagent::GatedMessageHandler gated_;
};

// Defers its messages while any event is set, as the ACK and COMMAND handlers do (or, with
// `replay_on_advanced_settings` false, as the schedules and rules handlers do).
class DeferringTestHandler : public GateTestHandler {
 public:
  DeferringTestHandler(std::string name, std::string type, Trace& trace,
                       bool replay_on_advanced_settings = true)
      : GateTestHandler(std::move(name), std::move(type), trace, qxagent::EventGate::kDefer,
                        replay_on_advanced_settings) {}
};

// Drops its messages while "WaitHandshake" is set, as the dump-request and uninstall handlers do.
class DroppingTestHandler : public GateTestHandler {
 public:
  DroppingTestHandler(std::string name, std::string type, Trace& trace)
      : GateTestHandler(std::move(name), std::move(type), trace, qxagent::EventGate::kDrop) {}
};

}  // namespace qxtest
