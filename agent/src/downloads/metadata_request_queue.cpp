#include "downloads/metadata_request_queue.h"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/logger.h"
#include "foundation/system/async_processor.h"
#include "messages/message_policy.h"
#include "messages/message_queue_storage.h"
#include "messages/sync_message_queue.h"

namespace qxagent {
namespace {

int ToInterval(std::chrono::milliseconds interval) {
  if (interval.count() < std::numeric_limits<int>::min() ||
      interval.count() > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("the metadata resend interval must fit an int of milliseconds");
  }
  return static_cast<int>(interval.count());
}

unsigned int ToWorkerPeriod(std::chrono::milliseconds period) {
  if (period.count() < 0 || period.count() >= kNoPeriod) {
    throw std::invalid_argument("the metadata queue worker's period is out of range");
  }
  return static_cast<unsigned int>(period.count());
}

class MetadataRequestQueue : public IMessageQueue {
 public:
  MetadataRequestQueue(MessageSendFunction send, MetadataRequestQueueParams params)
      : clock_(std::move(params.clock)) {
    const std::vector<int> intervals = {ToInterval(params.resend_interval)};
    const unsigned int worker_period = ToWorkerPeriod(params.worker_period);
    QXLOG(qxlogger::TL::Info, "Metadata request queue resend intervals: count={}, first={}, last={}",
          intervals.size(), intervals.front(), intervals.back());
    engine_ = MakeSyncMessageQueue(
        MakeMessageQueueStorageStub(), MakeSpecifiedIntervalsPolicy(intervals, params.maximum_age.count()),
        params.sweep_period.count(), std::move(send), [this] { return stopping_.load(); },
        UnsentEntries::kExpireByAge);
    // Started last: its first pass runs at once and uses the engine and the clock.
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          engine_->Process(ToMilliseconds(clock_()));
          done = true;
        },
        worker_period, StopPolicy::Interrupt, kDefaultErrorBackoff, "qx-metadata");
    QXLOG(qxlogger::TL::Info, "MetadataRequestQueue created");
  }

  ~MetadataRequestQueue() override {
    // First, so that a pass under way ends before its next send instead of running to its end.
    stopping_ = true;
    QXLOG(qxlogger::TL::Info, "MetadataRequestQueue destroyed");
    // The worker's task uses the engine: the worker goes (and its thread is joined) first.
    worker_.reset();
    engine_.reset();
  }

  void Enqueue(Json message, const std::string& id) override {
    QXLOG(qxlogger::TL::Info, "Enqueue metadata request {}", id);
    engine_->Enqueue(std::move(message), id, ToMilliseconds(clock_()));
    worker_->Notify();
  }

  void Dequeue(const std::string& id) override {
    QXLOG(qxlogger::TL::Info, "Dequeue metadata request {}", id);
    engine_->Remove(id);
    worker_->Notify();
  }

  void Wake() override { worker_->Notify(); }

 private:
  // Constant after construction.
  const WallClock clock_;

  // Written by the destroying thread, read by the worker through the engine's stop predicate.
  std::atomic<bool> stopping_{false};
  // Set in the constructor and released in the destructor, in the order that keeps the worker's task
  // safe; in between they do not change.
  std::shared_ptr<ISyncMessageQueue> engine_;
  std::shared_ptr<IListener> worker_;
};

}  // namespace

std::shared_ptr<IMessageQueue> MakeMetadataRequestQueue(MessageSendFunction send,
                                                        MetadataRequestQueueParams params) {
  return std::make_shared<MetadataRequestQueue>(std::move(send), std::move(params));
}

}  // namespace qxagent
