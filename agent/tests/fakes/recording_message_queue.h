// RecordingMessageQueue: an IMessageQueue that keeps every message enqueued on it, with its id, and lets
// a test wait for them. Header-only, so that layers which must not link the messaging library can use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "messages/message_queue.h"

namespace qxtest {

class RecordingMessageQueue : public qxagent::IMessageQueue {
 public:
  struct Enqueued {
    qxagent::Json message;
    std::string id;
  };

  void Enqueue(qxagent::Json message, const std::string& id) override {
    {
      const std::lock_guard lock(mutex_);
      enqueued_.push_back(Enqueued{std::move(message), id});
    }
    changed_.notify_all();
  }

  void Dequeue(const std::string& id) override {
    const std::lock_guard lock(mutex_);
    dequeued_.push_back(id);
  }

  std::vector<Enqueued> Messages() const {
    const std::lock_guard lock(mutex_);
    return enqueued_;
  }

  std::vector<std::string> Dequeued() const {
    const std::lock_guard lock(mutex_);
    return dequeued_;
  }

  std::size_t Count() const {
    const std::lock_guard lock(mutex_);
    return enqueued_.size();
  }

  // Waits until `done` holds for the messages enqueued so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Enqueued>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(enqueued_); });
  }

  // Waits until at least `count` messages were enqueued; false after `timeout`.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return enqueued_.size() >= count; });
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Enqueued> enqueued_;
  std::vector<std::string> dequeued_;
};

}  // namespace qxtest
