// What the messages tests share: the recording handler, and the Trace in which a test writes its own
// steps and what its handlers did in one list (the handlers' tests build on both).
//
// Threads: the trace is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/messages/recording_handler.h"
#include "foundation/json/json.h"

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

}  // namespace qxtest
