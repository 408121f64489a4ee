// Message handlers for the messages tests: a handler that records every call, and the Trace in which a
// test writes its own steps and what its handlers did in one list (the handlers' tests build on both).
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
#include "messages/message_handler.h"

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

}  // namespace qxtest
