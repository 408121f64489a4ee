// RecordingMessageQueue: an IMessageQueue that keeps every message enqueued on it, with its id, and lets
// a test wait for them. Hooks run on each call before it is recorded; a hook that raises makes the call
// raise and record nothing, as a queue whose file cannot be written or deleted does. Header-only, so that
// layers which must not link the messaging library can use it.
//
// Threads: calls and accessors are safe from any thread; hooks and failing ids are set before the code
// under test runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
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
    std::function<void(const qxagent::Json&, const std::string&)> hook;
    {
      const std::lock_guard lock(mutex_);
      hook = on_enqueue_;
    }
    if (hook) {
      hook(message, id);
    }
    {
      const std::lock_guard lock(mutex_);
      enqueued_.push_back(Enqueued{std::move(message), id});
    }
    changed_.notify_all();
  }

  // Raises for the ids given to FailDequeueOf before any hook runs.
  void Dequeue(const std::string& id) override {
    std::function<void(const std::string&)> hook;
    {
      const std::lock_guard lock(mutex_);
      if (failing_dequeues_.contains(id)) {
        throw std::runtime_error("cannot delete msg_" + id + ".json");
      }
      hook = on_dequeue_;
    }
    if (hook) {
      hook(id);
    }
    const std::lock_guard lock(mutex_);
    dequeued_.push_back(id);
  }

  void Wake() override {
    const std::lock_guard lock(mutex_);
    ++wakes_;
  }
  int Wakes() const {
    const std::lock_guard lock(mutex_);
    return wakes_;
  }

  void OnEnqueue(std::function<void(const qxagent::Json&, const std::string&)> hook) {
    const std::lock_guard lock(mutex_);
    on_enqueue_ = std::move(hook);
  }
  void OnDequeue(std::function<void(const std::string&)> hook) {
    const std::lock_guard lock(mutex_);
    on_dequeue_ = std::move(hook);
  }
  // Dequeue of any of `ids` raises, as when the message's file cannot be deleted.
  void FailDequeueOf(std::set<std::string> ids) {
    const std::lock_guard lock(mutex_);
    failing_dequeues_ = std::move(ids);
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
  std::function<void(const qxagent::Json&, const std::string&)> on_enqueue_;
  std::function<void(const std::string&)> on_dequeue_;
  std::set<std::string> failing_dequeues_;
  int wakes_ = 0;
};

}  // namespace qxtest
