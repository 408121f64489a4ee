// CountingStateStorage: a schedule state storage that passes every call to the one it wraps (the real
// file storage, in the tests) and counts the writes, so that a test sees how many a pass cost.
//
// Threads: calls and Writes from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "batch/schedule_state_storage.h"
#include "foundation/json/json.h"

namespace qxtest {

class CountingStateStorage final : public qxagent::IScheduleStateStorage {
 public:
  explicit CountingStateStorage(std::shared_ptr<qxagent::IScheduleStateStorage> inner)
      : inner_(std::move(inner)) {}
  qxagent::Json Read() override { return inner_->Read(); }
  // Counts only the writes that the wrapped storage took.
  void Write(const qxagent::Json::object& states) override {
    inner_->Write(states);
    ++writes_;
  }
  int Writes() const { return writes_; }

 private:
  // Constant after construction.
  const std::shared_ptr<qxagent::IScheduleStateStorage> inner_;
  std::atomic<int> writes_{0};
};

}  // namespace qxtest
