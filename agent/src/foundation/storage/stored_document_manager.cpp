#include "foundation/storage/stored_document_manager.h"

#include <utility>

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"

namespace qxagent {

namespace {

const std::string& ETagOf(const Json& document) {
  return document["eTag"].string_value();
}

// A missing or non-numeric "timestamp" reads as 0.
double TimestampOf(const Json& document) {
  return document["timestamp"].number_value();
}

// Whether `candidate` replaces `current`: a non-empty eTag other than the current one, and a timestamp
// that is not lower.
bool Supersedes(const Json& candidate, const Json& current) {
  return !ETagOf(candidate).empty() && ETagOf(candidate) != ETagOf(current) &&
         !(TimestampOf(candidate) < TimestampOf(current));
}

class SavingLoggedStorage : public IStorage {
 public:
  SavingLoggedStorage(std::shared_ptr<IStorage> inner, std::string saving_text)
      : inner_(std::move(inner)), saving_text_(std::move(saving_text)) {}

  Json Read() override { return inner_->Read(); }
  bool IsUnreadable() override { return inner_->IsUnreadable(); }

  void Write(const Json& value) override {
    QXLOG(qxlogger::TL::Info, saving_text_, qxlogger::MessageLogExcerpt(value));
    inner_->Write(value);
  }

 private:
  // Constant after construction.
  const std::shared_ptr<IStorage> inner_;
  const std::string saving_text_;
};

class StoredDocumentManager : public IStoredDocumentManager {
 public:
  StoredDocumentManager(std::shared_ptr<IStorage> storage, StoredDocumentOptions options)
      : storage_(std::move(storage)), options_(std::move(options)) {}

  // The worker's task uses this object: it is joined before any member goes.
  ~StoredDocumentManager() override { Stop(); }

  void Start() override {
    MutexLock lock(mutex_);
    if (stopped_ || worker_) {
      return;
    }
    QXLOG(qxlogger::TL::Info, options_.texts.starting);
    worker_ = MakeAsyncProcessor(
        [this](bool& done) {
          MutexLock step_lock(mutex_);
          RunStep();
          done = true;
        },
        StopPolicy::Interrupt, options_.error_backoff, options_.thread_name);
  }

  void Stop() override {
    QXLOG(qxlogger::TL::Info, options_.texts.stopping);
    std::shared_ptr<IListener> worker;
    {
      MutexLock lock(mutex_);
      stopped_ = true;
      worker.swap(worker_);
    }
    if (worker) {
      // Released without the mutex, which the step under way needs in order to finish and be joined.
      worker->Notify();
      worker.reset();
    }
    QXLOG(qxlogger::TL::Info, options_.texts.stopped);
  }

  void Offer(Json document) override {
    if (ETagOf(document).empty()) {
      return;
    }
    if (document[options_.list_key].type() != options_.list_type) {
      QXLOG(qxlogger::TL::Info, options_.texts.unchanged, qxlogger::MessageLogExcerpt(document));
      return;
    }
    std::shared_ptr<IListener> worker;
    {
      MutexLock lock(mutex_);
      if (stopped_ || ETagOf(document) == ETagOf(received_)) {
        return;
      }
      if (TimestampOf(received_) > TimestampOf(document)) {
        QXLOG(qxlogger::TL::Info, options_.texts.lower_timestamp, document["timestamp"].int64_value(),
              received_["timestamp"].int64_value());
        return;
      }
      received_ = std::move(document);
      worker = worker_;
    }
    // Before the first Start there is no worker: the document waits for the first step.
    if (worker) {
      worker->Notify();
    }
  }

 private:
  void RunStep() QX_REQUIRES(mutex_) {
    if (started_) {
      OnUpdate();
    } else {
      OnStarted();
    }
  }

  // The first step: the newer of the received and the stored document. The step moves on only when this
  // one succeeded, so a failure runs it again.
  void OnStarted() QX_REQUIRES(mutex_) {
    const Json stored = storage_->Read();
    if (Supersedes(received_, stored)) {
      Apply(received_);
    } else if (ETagOf(stored).empty()) {
      options_.apply(Json());
    } else {
      options_.apply(stored);
      applied_ = stored;
    }
    QXLOG(qxlogger::TL::Info, options_.texts.started);
    started_ = true;
  }

  void OnUpdate() QX_REQUIRES(mutex_) {
    if (!received_.is_null() && Supersedes(received_, applied_)) {
      Apply(received_);
    }
  }

  // Stores the document before the consumer sees it, and counts it as applied only once both succeeded,
  // so that a failed step is repeated whole and nothing unstored is ever applied.
  void Apply(const Json& document) QX_REQUIRES(mutex_) {
    storage_->Write(document);
    options_.apply(document);
    applied_ = document;
  }

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  const StoredDocumentOptions options_;

  // Every step holds it from start to end.
  Mutex mutex_;
  // Whether the first step has succeeded; every later step is an update.
  bool started_ QX_GUARDED_BY(mutex_) = false;
  Json received_ QX_GUARDED_BY(mutex_);
  Json applied_ QX_GUARDED_BY(mutex_);
  bool stopped_ QX_GUARDED_BY(mutex_) = false;
  std::shared_ptr<IListener> worker_ QX_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<IStoredDocumentManager> MakeStoredDocumentManager(std::shared_ptr<IStorage> storage,
                                                                  StoredDocumentOptions options) {
  return std::make_shared<StoredDocumentManager>(std::move(storage), std::move(options));
}

std::shared_ptr<IStorage> MakeSavingLoggedStorage(std::shared_ptr<IStorage> inner, std::string saving_text) {
  return std::make_shared<SavingLoggedStorage>(std::move(inner), std::move(saving_text));
}

}  // namespace qxagent
