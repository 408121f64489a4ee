#include "foundation/storage/memory_storage.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace qxagent {
namespace {

class MemoryStorage : public IStorage {
 public:
  Json Read() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  void Write(const Json& value) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  Json value_;
};

class MemoryStorageMaker : public IStorageMaker {
 public:
  std::shared_ptr<IStorage> Make(const std::string& key) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<IStorage>& entry = cache_[key];
    if (std::shared_ptr<IStorage> live = entry.lock()) {
      return live;
    }
    IStorage::Ptr storage = MakeMemoryStorage();
    entry = storage;
    return storage;
  }

 private:
  // Guarded by mutex_. Entries stay after their storage dies; the next Make of the key replaces it.
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<IStorage>> cache_;
};

}  // namespace

IStorage::Ptr MakeMemoryStorage() {
  return std::make_shared<MemoryStorage>();
}

std::shared_ptr<IStorageMaker> MakeMemoryStorageMaker() {
  return std::make_shared<MemoryStorageMaker>();
}

}  // namespace qxagent
