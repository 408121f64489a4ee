// FakeStorage, FakeStorageMaker: JSON storages that a test can watch and break.
//
// A FakeStorage keeps its document in an inner storage (a real file storage, say) or, with none, in
// memory. It counts the writes that reach the inner storage, fails the next writes on demand with the
// write error (storing nothing, as a full disk does), and calls the test's hooks: before_read and
// before_write before the call reaches the inner storage (a hook that throws fails the call, and a
// failed write stores nothing), after_write once the document is stored.
//
// A FakeStorageMaker makes FakeStorages with the hooks of its key: over the storages of an inner maker
// or, with none, over the members of one document in memory, as the agent's keyed state files hold
// them. That document can be rewritten after each write (a state file that prunes itself on every
// write) and read whole. As the interface asks, Make gives the same storage for a key while anyone holds
// it.
//
// Threads:   any thread; hooks run on the caller's thread, outside the fakes' locks, so a hook may block
//            or read the storage.
// Ownership: the hooks are given at construction and do not change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"

namespace qxtest {

class FakeStorage final : public qxagent::IStorage {
 public:
  struct Hooks {
    std::function<void()> before_read;
    std::function<void(const qxagent::Json& value)> before_write;
    std::function<void(const qxagent::Json& value)> after_write;
  };

  // `name` only names the storage in the errors it raises.
  explicit FakeStorage(std::shared_ptr<qxagent::IStorage> inner = nullptr, Hooks hooks = {},
                       std::string name = "fake storage")
      : inner_(std::move(inner)), hooks_(std::move(hooks)), name_(std::move(name)) {}

  qxagent::Json Read() override {
    if (hooks_.before_read) {
      hooks_.before_read();
    }
    if (inner_) {
      return inner_->Read();
    }
    const std::lock_guard lock(mutex_);
    return document_;
  }

  bool IsUnreadable() override { return inner_ && inner_->IsUnreadable(); }

  void Write(const qxagent::Json& value) override {
    {
      const std::lock_guard lock(mutex_);
      if (failing_writes_ > 0) {
        --failing_writes_;
        throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, name_);
      }
    }
    if (hooks_.before_write) {
      hooks_.before_write(value);
    }
    if (inner_) {
      inner_->Write(value);
    }
    {
      const std::lock_guard lock(mutex_);
      if (!inner_) {
        document_ = value;
      }
      ++writes_;
    }
    if (hooks_.after_write) {
      hooks_.after_write(value);
    }
  }

  // The next `count` writes raise quorvex_error(kFailedToWriteFile) and store nothing.
  void FailNextWrites(int count) {
    const std::lock_guard lock(mutex_);
    failing_writes_ = count;
  }

  // The writes that were stored.
  int Writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  // Constant after construction.
  const std::shared_ptr<qxagent::IStorage> inner_;
  const Hooks hooks_;
  const std::string name_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  qxagent::Json document_;
  int failing_writes_ = 0;
  int writes_ = 0;
};

class FakeStorageMaker final : public qxagent::IStorageMaker {
 public:
  // The hooks of the storage of `key`.
  using KeyHooks = std::function<FakeStorage::Hooks(const std::string& key)>;
  // What the whole in-memory document becomes after a write to one of its members.
  using Rewrite = std::function<qxagent::Json(qxagent::Json document)>;

  // Over the storages of `inner`.
  explicit FakeStorageMaker(std::shared_ptr<qxagent::IStorageMaker> inner, KeyHooks hooks = nullptr)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}

  // Over the members of one document in memory, which starts as an empty object.
  explicit FakeStorageMaker(Rewrite rewrite = nullptr, KeyHooks hooks = nullptr)
      : hooks_(std::move(hooks)), document_(std::make_shared<SharedDocument>(std::move(rewrite))) {}

  // The same hooks for every key.
  static KeyHooks ForEveryKey(FakeStorage::Hooks hooks) {
    return [hooks = std::move(hooks)](const std::string& /*key*/) { return hooks; };
  }

  std::shared_ptr<qxagent::IStorage> Make(const std::string& key) override {
    const std::lock_guard lock(mutex_);
    if (std::shared_ptr<FakeStorage> made = made_[key].lock()) {
      return made;
    }
    std::shared_ptr<qxagent::IStorage> under =
        inner_ ? inner_->Make(key) : std::make_shared<Member>(document_, key);
    auto made =
        std::make_shared<FakeStorage>(std::move(under), hooks_ ? hooks_(key) : FakeStorage::Hooks{}, key);
    made_[key] = made;
    return made;
  }

  // The whole in-memory document; null over an inner maker.
  qxagent::Json Document() const {
    if (!document_) {
      return qxagent::Json();
    }
    const std::lock_guard lock(document_->mutex);
    return document_->value;
  }

 private:
  struct SharedDocument {
    explicit SharedDocument(Rewrite rewrite_after_write) : rewrite(std::move(rewrite_after_write)) {}
    // Constant after construction.
    const Rewrite rewrite;
    std::mutex mutex;
    // Guarded by mutex.
    qxagent::Json value = qxagent::Json(qxagent::Json::object{});
  };

  // One member of the in-memory document.
  class Member final : public qxagent::IStorage {
   public:
    Member(std::shared_ptr<SharedDocument> document, std::string key)
        : document_(std::move(document)), key_(std::move(key)) {}
    qxagent::Json Read() override {
      const std::lock_guard lock(document_->mutex);
      return document_->value[key_];
    }
    void Write(const qxagent::Json& value) override {
      const std::lock_guard lock(document_->mutex);
      qxagent::Json::object members = document_->value.object_items();
      members[key_] = value;
      qxagent::Json written(std::move(members));
      document_->value = document_->rewrite ? document_->rewrite(std::move(written)) : std::move(written);
    }

   private:
    const std::shared_ptr<SharedDocument> document_;
    const std::string key_;
  };

  // Constant after construction.
  const std::shared_ptr<qxagent::IStorageMaker> inner_;
  const KeyHooks hooks_;
  const std::shared_ptr<SharedDocument> document_;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::weak_ptr<FakeStorage>> made_;
};

}  // namespace qxtest
