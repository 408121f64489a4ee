#include "batch/automation_manager.h"

#include <mutex>
#include <string>
#include <utility>

#include "foundation/file_storage.h"
#include "foundation/logger.h"

namespace qxagent {

namespace {

const std::string& ETagOf(const Json& automations) {
  return automations["eTag"].string_value();
}

// A missing or non-numeric "timestamp" reads as 0.
double TimestampOf(const Json& automations) {
  return automations["timestamp"].number_value();
}

// Whether `candidate` replaces `current`: a non-empty eTag other than the current one and a timestamp
// that is not lower.
bool Supersedes(const Json& candidate, const Json& current) {
  return !ETagOf(candidate).empty() && ETagOf(candidate) != ETagOf(current) &&
         !(TimestampOf(candidate) < TimestampOf(current));
}

class AutomationStorage : public IStorage {
 public:
  explicit AutomationStorage(std::shared_ptr<IStorage> inner) : inner_(std::move(inner)) {}

  Json Read() override { return inner_->Read(); }

  void Write(const Json& value) override {
    QXLOG(qxlogger::TL::Info, "Saving automations: {}", value.dump());
    inner_->Write(value);
  }

 private:
  // Constant after construction.
  const std::shared_ptr<IStorage> inner_;
};

class AutomationManager : public IAutomationManager {
 public:
  AutomationManager(std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchScheduler> scheduler,
                    std::chrono::milliseconds errorBackoff)
      : storage_(std::move(storage)), scheduler_(std::move(scheduler)), error_backoff_(errorBackoff) {}

  // The worker's task uses this object: it is joined before any member goes.
  ~AutomationManager() override { Stop(); }

  void Start() override {
    const std::lock_guard lock(mutex_);
    if (stopped_ || worker_) {
      return;
    }
    QXLOG(qxlogger::TL::Info, "Starting AutomationManager");
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          const std::lock_guard stepLock(mutex_);
          RunStep();
          done = true;
        },
        StopPolicy::Interrupt, error_backoff_);
  }

  void Stop() override {
    QXLOG(qxlogger::TL::Info, "Stopping AutomationManager");
    std::shared_ptr<IListener> worker;
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      worker.swap(worker_);
    }
    if (worker) {
      // Released without the mutex, which the step under way needs in order to finish and be joined.
      worker->Notify();
      worker.reset();
    }
    QXLOG(qxlogger::TL::Info, "AutomationManager stopped");
  }

  void SetSchedules(const Json& automations) override {
    if (ETagOf(automations).empty()) {
      return;
    }
    if (!automations["batch_schedules"].is_array()) {
      QXLOG(qxlogger::TL::Info, "Unchanged automations received: {}", automations.dump());
      return;
    }
    std::shared_ptr<IListener> worker;
    {
      const std::lock_guard lock(mutex_);
      if (stopped_ || ETagOf(automations) == ETagOf(received_)) {
        return;
      }
      if (TimestampOf(received_) > TimestampOf(automations)) {
        QXLOG(qxlogger::TL::Info, "Automations with lower timestamp received: {} < {}",
              automations["timestamp"].int64_value(), received_["timestamp"].int64_value());
        return;
      }
      received_ = automations;
      worker = worker_;
    }
    // Before the first Start there is no worker: the document waits for the first step.
    if (worker) {
      worker->Notify();
    }
  }

  Json GetSchedules() const override { return storage_->Read(); }

  void StopBatchInstance(const Json& message) override { scheduler_->StopBatchInstance(message); }

 private:
  void RunStep() {
    if (started_) {
      OnUpdate();
    } else {
      OnStarted();
    }
  }

  // The first step: the newer of the received document and "automations.json". The step moves on only
  // when this one succeeded, so a failure runs it again.
  void OnStarted() {
    const Json stored = storage_->Read();
    if (Supersedes(received_, stored)) {
      Apply(received_);
    } else if (ETagOf(stored).empty()) {
      scheduler_->SetSchedules(Json());
    } else {
      scheduler_->SetSchedules(stored);
      applied_ = stored;
    }
    QXLOG(qxlogger::TL::Info, "AutomationManager started");
    started_ = true;
  }

  void OnUpdate() {
    if (!received_.is_null() && Supersedes(received_, applied_)) {
      Apply(received_);
    }
  }

  // Stores the document before the scheduler sees it, and counts it as applied only once both
  // succeeded, so that a failed step is repeated whole.
  void Apply(const Json& automations) {
    storage_->Write(automations);
    scheduler_->SetSchedules(automations);
    applied_ = automations;
  }

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<IBatchScheduler> scheduler_;
  const std::chrono::milliseconds error_backoff_;

  // Guarded by mutex_, which every step holds from start to end.
  std::mutex mutex_;
  // Whether the first step has succeeded; every later step is an update.
  bool started_ = false;
  Json received_;
  Json applied_;
  bool stopped_ = false;
  std::shared_ptr<IListener> worker_;
};

}  // namespace

std::shared_ptr<IAutomationManager> MakeAutomationManager(std::shared_ptr<IStorage> storage,
                                                          std::shared_ptr<IBatchScheduler> scheduler,
                                                          std::chrono::milliseconds errorBackoff) {
  return std::make_shared<AutomationManager>(std::move(storage), std::move(scheduler), errorBackoff);
}

std::shared_ptr<IStorage> MakeAutomationStorage(const std::filesystem::path& folder) {
  return std::make_shared<AutomationStorage>(MakeFileStorage(folder / "automations.json"));
}

}  // namespace qxagent
