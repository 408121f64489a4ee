#include "messages/message_queue.h"

#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/system/async_processor.h"

namespace qxagent {
namespace {

std::vector<int> ToIntervals(const std::vector<std::chrono::milliseconds>& durations) {
  std::vector<int> intervals;
  for (const std::chrono::milliseconds duration : durations) {
    if (duration.count() < std::numeric_limits<int>::min() ||
        duration.count() > std::numeric_limits<int>::max()) {
      throw std::invalid_argument("a resend interval must fit an int of milliseconds");
    }
    intervals.push_back(static_cast<int>(duration.count()));
  }
  return intervals;
}

unsigned int ToWorkerPeriod(std::chrono::milliseconds period) {
  if (period.count() < 0 || period.count() >= kNoPeriod) {
    throw std::invalid_argument("the queue worker's period is out of range");
  }
  return static_cast<unsigned int>(period.count());
}

class MessageQueue : public IMessageQueue {
 public:
  MessageQueue(AgentSettingsManager::Ptr settings, MessageSendFunction send, MessageQueueParams params)
      : clock_(std::move(params.clock)), settings_(std::move(settings)) {
    const std::vector<int> intervals = ToIntervals(params.resend_intervals);
    const unsigned int worker_period = ToWorkerPeriod(params.worker_period);
    if (!intervals.empty()) {
      QXLOG(qxlogger::TL::Info, "Message queue resend intervals: count={}, first={}, last={}",
            intervals.size(), intervals.front(), intervals.back());
    }
    std::shared_ptr<IMessagePolicy> policy =
        MakeSpecifiedIntervalsPolicy(intervals, params.maximum_age.count());
    engine_ =
        MakeSyncMessageQueue(MakeMessageQueueStorage(settings_->GetAppFolders()), std::move(policy),
                             params.sweep_period.count(), std::move(send), [this] { return stop_.load(); });
    // Started last: its first pass runs at once and uses the engine and the clock.
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          engine_->Process(ToMilliseconds(clock_()));
          done = true;
        },
        worker_period, StopPolicy::Interrupt, kDefaultErrorBackoff, "qx-msg-queue");
    QXLOG(qxlogger::TL::Info, "MessageQueue created");
  }

  ~MessageQueue() override {
    // First, so that a pass under way ends before its next message instead of running to its end.
    stop_ = true;
    QXLOG(qxlogger::TL::Info, "MessageQueue destroyed");
    settings_.reset();
    // The worker's task uses the engine: the worker goes (and its thread is joined) first.
    worker_.reset();
    StoreUnsentForRestart();
    engine_.reset();
  }

  void Enqueue(Json message, const std::string& id) override {
    QXLOG(qxlogger::TL::Info, "Enqueue message {}", id);
    engine_->Enqueue(std::move(message), id, ToMilliseconds(clock_()));
    worker_->Notify();
  }

  void Dequeue(const std::string& id) override {
    QXLOG(qxlogger::TL::Info, "Dequeue message {}", id);
    engine_->Remove(id);
    worker_->Notify();
  }

  void Wake() override { worker_->Notify(); }

 private:
  // A message without id that has not been written whole to the server (a COMMAND's answer cut by the
  // stop's end of the connection, say) would go with the process, and nobody would ever learn of it.
  void StoreUnsentForRestart() {
    std::size_t lost = 0;
    std::size_t stored = 0;
    try {
      stored = engine_->StoreUnsentForRestart(ToMilliseconds(clock_()), lost);
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Error, "Cannot store the unsent messages for the restart: {}", error.what());
      return;
    }
    if (stored + lost > 0) {
      QXLOG(qxlogger::TL::Warning,
            "The stop left {} messages unsent: {} stored to be sent after the restart, {} lost",
            stored + lost, stored, lost);
    }
  }

  // Constant after construction.
  const WallClock clock_;

  // Written by the destroying thread, read by the worker through the engine's stop predicate.
  std::atomic<bool> stop_{false};
  // Set in the constructor and released in the destructor, in the order that keeps the worker's task
  // safe; in between they do not change.
  std::shared_ptr<ISyncMessageQueue> engine_;
  std::shared_ptr<IListener> worker_;
  AgentSettingsManager::Ptr settings_;
};

}  // namespace

std::shared_ptr<IMessageQueue> MakeMessageQueue(AgentSettingsManager::Ptr settings, MessageSendFunction send,
                                                MessageQueueParams params) {
  return std::make_shared<MessageQueue>(std::move(settings), std::move(send), std::move(params));
}

}  // namespace qxagent
