// RecordingMessageProcessor: an IMessageProcessor that sends nothing. It keeps the handlers registered on
// it, in order, and the messages offered to Send_Message, which it accepts or refuses as
// the test says. A hook runs after each registration, to journal it.
//
// Threads: calls and accessors are safe from any thread; the hook runs outside the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "messages/message_processor.h"

namespace qxtest {

class RecordingMessageProcessor final : public qxagent::IMessageProcessor {
 public:
  void RegisterHandler(std::shared_ptr<qxagent::IMessageHandler> handler) override {
    std::function<void()> hook;
    {
      const std::lock_guard lock(mutex_);
      handlers_.push_back(std::move(handler));
      hook = on_register_;
    }
    if (hook) {
      hook();
    }
  }
  void SetEvent(const std::string& /*name*/) override {}
  void ResetEvent(const std::string& /*name*/) override {}

  // Answers whether the message was accepted (SetAccepting; true until told otherwise).
  bool Send_Message(const qxagent::Json& message) override {
    const std::lock_guard lock(mutex_);
    sent_.push_back(message);
    changed_.notify_all();
    return accept_;
  }
  // Recorded and answered as Send_Message.
  bool SendAndWait(const qxagent::Json& message) override { return Send_Message(message); }

  void SetAccepting(bool accept) {
    const std::lock_guard lock(mutex_);
    accept_ = accept;
  }
  void OnRegister(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    on_register_ = std::move(hook);
  }

  // The handlers registered so far, in order.
  std::vector<std::shared_ptr<qxagent::IMessageHandler>> Handlers() const {
    const std::lock_guard lock(mutex_);
    return handlers_;
  }
  // Waits until at least `count` messages were offered, or `timeout` passed; all of them so far.
  std::vector<qxagent::Json> WaitForSent(std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
    return sent_;
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<qxagent::IMessageHandler>> handlers_;
  std::vector<qxagent::Json> sent_;
  bool accept_ = true;
  std::function<void()> on_register_;
};

}  // namespace qxtest
