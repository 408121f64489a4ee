// RecordingConnectionConsumer: an IConnectionConsumer that records every call as one event text, in order,
// and answers as the test tells it. The events:
//   "OnConnected <local address> <MAC address>"
//   "Receive <line>"
//   "OnWaitIncomingMessageTimeout"
//   "OnDisconnected"
// An answer is a function run on the calling thread, outside the consumer's lock (it may call the
// transport, or block); each defaults to true. The call is recorded before its answer runs.
//
// Threads: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/connection_consumer.h"

namespace qxtest {

class RecordingConnectionConsumer : public qxagent::IConnectionConsumer {
 public:
  bool Receive(const std::string& line) override;
  bool OnConnected(const std::string& local_address, const std::string& mac_address) override;
  void OnDisconnected() override;
  bool OnWaitIncomingMessageTimeout() override;

  // The answers. `on_connected` gets the number of the call, from 1.
  void AnswerConnected(std::function<bool(int call)> on_connected);
  void AnswerLine(std::function<bool(const std::string& line)> on_line);
  void AnswerTimeout(std::function<bool()> on_timeout);

  // Every event so far, in order.
  std::vector<std::string> Events() const;
  // The lines received so far, in order.
  std::vector<std::string> Lines() const;
  // How many events begin with `prefix`.
  int Count(std::string_view prefix) const;
  // Waits until at least `count` events begin with `prefix`; false after `timeout`.
  bool WaitFor(std::string_view prefix, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void Record(std::string event);
  int CountLocked(std::string_view prefix) const;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  int connected_calls_ = 0;
  std::function<bool(int)> on_connected_;
  std::function<bool(const std::string&)> on_line_;
  std::function<bool()> on_timeout_;
};

}  // namespace qxtest
