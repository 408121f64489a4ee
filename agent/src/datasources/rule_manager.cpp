#include "datasources/rule_manager.h"

#include <mutex>
#include <string>
#include <utility>

#include "foundation/async_processor.h"
#include "foundation/file_storage.h"
#include "foundation/logger.h"

namespace qxagent {

namespace {

const std::string& ETagOf(const Json& message) {
  return message["eTag"].string_value();
}

double TimestampOf(const Json& message) {
  return message["timestamp"].number_value();
}

// Whether `candidate` replaces `current`: a non-empty eTag other than the current one, and a timestamp
// that is not lower.
bool Supersedes(const Json& candidate, const Json& current) {
  return !ETagOf(candidate).empty() && ETagOf(candidate) != ETagOf(current) &&
         !(TimestampOf(candidate) < TimestampOf(current));
}

class RuleStorage : public IStorage {
 public:
  explicit RuleStorage(std::shared_ptr<IStorage> inner) : inner_(std::move(inner)) {}

  Json Read() override { return inner_->Read(); }

  void Write(const Json& value) override {
    QXLOG(qxlogger::TL::Info, "Saving rules: {}", value.dump());
    inner_->Write(value);
  }

 private:
  // Constant after construction.
  const std::shared_ptr<IStorage> inner_;
};

class RuleManager : public IRuleManager {
 public:
  RuleManager(std::shared_ptr<IStorage> storage, std::shared_ptr<IDataSourceManager> dataSourceManager)
      : storage_(std::move(storage)), data_source_manager_(std::move(dataSourceManager)) {}

  ~RuleManager() override { Stop(); }

  void Start() override {
    const std::lock_guard lock(mutex_);
    if (stopped_ || worker_) {
      return;
    }
    QXLOG(qxlogger::TL::Info, "Starting RuleManager");
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          const std::lock_guard stepLock(mutex_);
          RunStep();
          done = true;
        },
        StopPolicy::Interrupt);
  }

  void Stop() override {
    QXLOG(qxlogger::TL::Info, "Stopping RuleManager");
    std::shared_ptr<IListener> worker;
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      worker.swap(worker_);
    }
    if (worker) {
      // Released outside the lock, so that the step under way can finish and the thread be joined.
      worker->Notify();
      worker.reset();
    }
    QXLOG(qxlogger::TL::Info, "RuleManager stopped");
  }

  void OnRules(Json message) override {
    if (ETagOf(message).empty()) {
      return;
    }
    if (!message["alert_rules"].is_object()) {
      QXLOG(qxlogger::TL::Info, "Unchanged rules received: {}", message.dump());
      return;
    }
    std::shared_ptr<IListener> worker;
    {
      const std::lock_guard lock(mutex_);
      if (stopped_ || ETagOf(message) == ETagOf(received_)) {
        return;
      }
      if (TimestampOf(received_) > TimestampOf(message)) {
        QXLOG(qxlogger::TL::Info, "Rules with lower timestamp received: {} < {}",
              message["timestamp"].int64_value(), received_["timestamp"].int64_value());
        return;
      }
      received_ = std::move(message);
      worker = worker_;
    }
    if (worker) {
      worker->Notify();
    }
  }

  Json GetRules() override { return storage_->Read(); }

 private:
  void RunStep() {
    if (started_) {
      OnUpdate();
    } else {
      OnStarted();
    }
  }

  // The first step: the newer of the received message and "rules.json".
  void OnStarted() {
    const Json stored = storage_->Read();
    if (Supersedes(received_, stored)) {
      Apply(received_);
    } else if (ETagOf(stored).empty()) {
      data_source_manager_->SetRules(Json());
    } else {
      data_source_manager_->SetRules(stored);
      applied_ = stored;
    }
    QXLOG(qxlogger::TL::Info, "RuleManager started");
    started_ = true;
  }

  void OnUpdate() {
    if (!received_.is_null() && Supersedes(received_, applied_)) {
      Apply(received_);
    }
  }

  // Stores the message first: rules that could not be stored are not run.
  void Apply(const Json& message) {
    storage_->Write(message);
    data_source_manager_->SetRules(message);
    applied_ = message;
  }

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<IDataSourceManager> data_source_manager_;

  // Guarded by mutex_.
  std::mutex mutex_;
  // Whether the first step has run; every later step is an update.
  bool started_ = false;
  Json received_;
  Json applied_;
  bool stopped_ = false;
  std::shared_ptr<IListener> worker_;
};

}  // namespace

std::shared_ptr<IRuleManager> MakeRuleManager(std::shared_ptr<IDataSourceManager> dataSourceManager,
                                              const std::filesystem::path& statesFolder) {
  return std::make_shared<RuleManager>(MakeRulesStorage(statesFolder), std::move(dataSourceManager));
}

std::shared_ptr<IStorage> MakeRulesStorage(const std::filesystem::path& statesFolder) {
  return std::make_shared<RuleStorage>(MakeFileStorage(statesFolder / "rules.json"));
}

std::shared_ptr<IStorageMaker> MakeRuleStateStorageMaker(const std::filesystem::path& statesFolder) {
  return MakeFileStorageMaker(statesFolder / "rule_state.json");
}

}  // namespace qxagent
