/*
 * Keeps JSON documents in process memory behind the storage interfaces, each under its own
 * storage's mutex. The maker hands out one shared storage per key and remembers it only weakly, so
 * its users alone keep it alive.
 */
#include "foundation/storage/memory_storage.h"

#include <string>
#include <unordered_map>

#include "foundation/system/mutex.h"

namespace qxagent {
namespace {

class MemoryStorage : public IStorage {
 public:
  Json Read() override {
    MutexLock lock(mutex_);
    return value_;
  }

  void Write(const Json& value) override {
    MutexLock lock(mutex_);
    value_ = value;
  }

 private:
  Mutex mutex_;
  Json value_ QX_GUARDED_BY(mutex_);
};

class MemoryStorageMaker : public IStorageMaker {
 public:
  std::shared_ptr<IStorage> Make(const std::string& key) override {
    MutexLock lock(mutex_);
    // A new key gets an empty weak pointer here, and its lock() gives null just as an expired
    // one's does, so both cases go on to make a storage.
    std::weak_ptr<IStorage>& entry = cache_[key];
    if (std::shared_ptr<IStorage> live = entry.lock()) {
      return live;
    }
    IStorage::Ptr storage = MakeMemoryStorage();
    entry = storage;
    return storage;
  }

 private:
  Mutex mutex_;
  // Entries stay after their storage dies; the next Make of the key replaces it.
  std::unordered_map<std::string, std::weak_ptr<IStorage>> cache_ QX_GUARDED_BY(mutex_);
};

}  // namespace

IStorage::Ptr MakeMemoryStorage() {
  return std::make_shared<MemoryStorage>();
}

std::shared_ptr<IStorageMaker> MakeMemoryStorageMaker() {
  return std::make_shared<MemoryStorageMaker>();
}

}  // namespace qxagent
