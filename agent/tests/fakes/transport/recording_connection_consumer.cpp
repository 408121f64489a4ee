/*
 * Writes down each callback as one line of text in a shared list, then answers it with the
 * function the test installed, or true when there is none. Callbacks and test may run on different
 * threads: mutex_ guards the list, the answers and the call counter. Recording an event wakes the
 * waiters, which count events by prefix.
 */
#include "fakes/transport/recording_connection_consumer.h"

#include <utility>

namespace qxtest {

namespace {

constexpr std::string_view kReceivePrefix = "Receive ";

}  // namespace

bool RecordingConnectionConsumer::Receive(const std::string& line) {
  std::function<bool(const std::string&)> answer;
  {
    const std::lock_guard lock(mutex_);
    // Copied so that the answer runs without mutex_ held: it may itself read the events or install
    // another answer, which applies from the next call.
    answer = on_line_;
  }
  // Recorded before the answer runs, so a waiter can wake while the answer is still running.
  Record(std::string(kReceivePrefix) + line);
  return answer ? answer(line) : true;
}

bool RecordingConnectionConsumer::OnConnected(const std::string& local_address,
                                              const std::string& mac_address) {
  std::function<bool(int)> answer;
  int call = 0;
  {
    const std::lock_guard lock(mutex_);
    answer = on_connected_;
    // Calls are numbered from 1, so an answer can refuse call 1 and accept call 2.
    call = ++connected_calls_;
  }
  Record("OnConnected " + local_address + " " + mac_address);
  return answer ? answer(call) : true;
}

void RecordingConnectionConsumer::OnDisconnected() {
  Record("OnDisconnected");
}

bool RecordingConnectionConsumer::OnWaitIncomingMessageTimeout() {
  std::function<bool()> answer;
  {
    const std::lock_guard lock(mutex_);
    answer = on_timeout_;
  }
  Record("OnWaitIncomingMessageTimeout");
  return answer ? answer() : true;
}

void RecordingConnectionConsumer::AnswerConnected(std::function<bool(int call)> on_connected) {
  const std::lock_guard lock(mutex_);
  on_connected_ = std::move(on_connected);
}

void RecordingConnectionConsumer::AnswerLine(std::function<bool(const std::string& line)> on_line) {
  const std::lock_guard lock(mutex_);
  on_line_ = std::move(on_line);
}

void RecordingConnectionConsumer::AnswerTimeout(std::function<bool()> on_timeout) {
  const std::lock_guard lock(mutex_);
  on_timeout_ = std::move(on_timeout);
}

std::vector<std::string> RecordingConnectionConsumer::Events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingConnectionConsumer::Lines() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& event : events_) {
    if (event.starts_with(kReceivePrefix)) {
      // "Receive abc" gives "abc"; an empty line was recorded as "Receive " and gives "".
      lines.push_back(event.substr(kReceivePrefix.size()));
    }
  }
  return lines;
}

int RecordingConnectionConsumer::Count(std::string_view prefix) const {
  const std::lock_guard lock(mutex_);
  return CountLocked(prefix);
}

bool RecordingConnectionConsumer::WaitFor(std::string_view prefix, int count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count covers events recorded before the wait began; false when the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(prefix) >= count; });
}

void RecordingConnectionConsumer::Record(std::string event) {
  {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

// Call with mutex_ held. An empty prefix matches every event.
int RecordingConnectionConsumer::CountLocked(std::string_view prefix) const {
  int count = 0;
  for (const std::string& event : events_) {
    if (event.starts_with(prefix)) {
      ++count;
    }
  }
  return count;
}

}  // namespace qxtest
