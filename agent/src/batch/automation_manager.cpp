/*
 * Joins a storage, a batch scheduler and a generic stored document manager into one automation
 * manager. An offered document goes to the document manager, whose worker stores it and passes it
 * to the scheduler through a callback. Reading the schedules and stopping a batch instance bypass
 * that path and go straight to the storage or the scheduler.
 */
#include "batch/automation_manager.h"

#include <utility>

#include "foundation/storage/file_storage.h"
#include "foundation/storage/stored_document_manager.h"

namespace qxagent {

namespace {

class AutomationManager : public IAutomationManager {
 public:
  // The two pointers are copied before the parameters are moved from, which holds only while
  // automations_ is declared after storage_ and scheduler_: members initialize in declaration
  // order.
  AutomationManager(std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchScheduler> scheduler,
                    std::chrono::milliseconds error_backoff)
      : storage_(storage),
        scheduler_(scheduler),
        automations_(
            MakeStoredDocumentManager(std::move(storage), Options(std::move(scheduler), error_backoff))) {}

  void Start() override { automations_->Start(); }
  void Stop() override { automations_->Stop(); }
  void SetSchedules(const Json& automations) override { automations_->Offer(automations); }
  // Answers from the storage, so a document that was offered but not yet written does not show.
  Json GetSchedules() const override { return storage_->Read(); }
  void StopBatchInstance(const Json& message) override { scheduler_->StopBatchInstance(message); }

 private:
  // Static because it runs while the members are still being initialized; it may use only its
  // arguments.
  static StoredDocumentOptions Options(std::shared_ptr<IBatchScheduler> scheduler,
                                       std::chrono::milliseconds error_backoff) {
    StoredDocumentOptions options;
    options.texts = {.starting = "Starting AutomationManager",
                     .started = "AutomationManager started",
                     .stopping = "Stopping AutomationManager",
                     .stopped = "AutomationManager stopped",
                     .unchanged = "Unchanged automations received: {}",
                     .lower_timestamp = "Automations with lower timestamp received: {} < {}"};
    // The same key as record_keys::kBatchSchedules, spelled out again; the two must change
    // together.
    options.list_key = "batch_schedules";
    options.list_type = Json::Type::Array;
    // The callback holds its own share of the scheduler instead of `this`, so it does not depend
    // on this object's members. An exception from SetSchedules leaves it and fails the worker's
    // step.
    options.apply = [scheduler = std::move(scheduler)](const Json& automations) {
      scheduler->SetSchedules(automations);
    };
    options.error_backoff = error_backoff;
    options.thread_name = "qx-automations";
    return options;
  }

  // Constant after construction. automations_ is the only owner of its manager, whose destructor calls
  // Stop.
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<IBatchScheduler> scheduler_;
  const std::shared_ptr<IStoredDocumentManager> automations_;
};

}  // namespace

std::shared_ptr<IAutomationManager> MakeAutomationManager(std::shared_ptr<IStorage> storage,
                                                          std::shared_ptr<IBatchScheduler> scheduler,
                                                          std::chrono::milliseconds error_backoff) {
  return std::make_shared<AutomationManager>(std::move(storage), std::move(scheduler), error_backoff);
}

// The file name is fixed, so two storages made for one folder share the same file.
std::shared_ptr<IStorage> MakeAutomationStorage(const std::filesystem::path& folder) {
  return MakeSavingLoggedStorage(MakeFileStorage(folder / "automations.json"), "Saving automations: {}");
}

}  // namespace qxagent
