// RecordingHandler: an IMessageHandler that takes the given types and events and records every call: the
// messages, and the events as "set:X" or "reset:X". Hooks decide what Process answers and run after each
// event, and may raise.
//
// Threads: the recordings are safe from any thread. Hooks are set before the handler is registered and
// not changed afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "messages/message_handler.h"

namespace qxtest {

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
  // The last thing told about the event `name`: "set", "reset" or "".
  std::string LastOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (auto it = told_.rbegin(); it != told_.rend(); ++it) {
      const std::size_t colon = it->find(':');
      if (it->substr(colon + 1) == name) {
        return it->substr(0, colon);
      }
    }
    return "";
  }
  // Forgets the messages and events recorded so far.
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    told_.clear();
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
