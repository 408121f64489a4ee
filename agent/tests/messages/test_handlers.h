// Message handlers for the messages tests: a recording handler, and handlers built on the event gate the
// way the agent's own handlers use it (log the "X::Process" line, then let the gate defer, drop or
// handle). Each writes what it handles into a shared Trace, so that a test sees the order of its own
// steps and the handling in one list.
//
// Threads: the trace and the recordings are safe from any thread. Hooks are set before the handler is
// registered and not changed afterwards.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/log/logger.h"
#include "messages/handlers/default_notification_handler.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"

namespace qxtest {

// What happened, in order.
class Trace {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The entries joined by single spaces.
  std::string Text() const {
    std::string text;
    for (const std::string& entry : Entries()) {
      text += (text.empty() ? "" : " ") + entry;
    }
    return text;
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The number a test message carries in "n".
inline int MessageNumber(const qxagent::Json& message) {
  return message["n"].int_value();
}

// {"message_type": type, "n": n} as the server would write it.
inline std::string NumberedLine(const std::string& type, int n) {
  return qxagent::Json(qxagent::Json::object{{"message_type", type}, {"n", n}}).dump();
}

// Takes the given types and events and records every call: the messages, and the events as "set:X" or
// "reset:X".
class RecordingHandler : public qxagent::IMessageHandler {
 public:
  RecordingHandler(std::vector<std::string> types, std::vector<std::string> events)
      : types_(std::move(types)), events_(std::move(events)) {}

  bool Process(const qxagent::Json& message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    return on_process ? on_process(message) : true;
  }
  std::vector<std::string> GetMessageTypes() override { return types_; }
  std::vector<std::string> GetEventNames() override { return events_; }
  void OnSetEvent(const std::string& name) override { Told(name, true); }
  void OnResetEvent(const std::string& name) override { Told(name, false); }

  std::vector<qxagent::Json> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

  // The result of Process (true when empty); it may also raise.
  std::function<bool(const qxagent::Json&)> on_process;
  // Runs after an event was recorded; it may raise.
  std::function<void(const std::string& name, bool set)> on_event;

 private:
  void Told(const std::string& name, bool set) {
    {
      std::lock_guard lock(mutex_);
      told_.push_back((set ? "set:" : "reset:") + name);
    }
    if (on_event) {
      on_event(name, set);
    }
  }

  // Constant after construction.
  const std::vector<std::string> types_;
  const std::vector<std::string> events_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<qxagent::Json> messages_;
  std::vector<std::string> told_;
};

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
