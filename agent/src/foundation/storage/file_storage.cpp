#include "foundation/storage/file_storage.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/files/file_io.h"

namespace qxagent {
namespace {

// The document in the file; null when the file is missing, empty or not JSON.
Json ReadDocument(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    return Json();
  }
  return Json::parse(ReadWholeFile(path));
}

class FileStorage : public IStorage {
 public:
  explicit FileStorage(std::filesystem::path path) : path_(std::move(path)) {}

  Json Read() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ReadDocument(path_);
  }

  void Write(const Json& value) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string text = value.dump();
    if (path_.is_absolute() && path_.has_parent_path()) {
      std::filesystem::create_directories(path_.parent_path());
    }
    WriteFileAtomically(text, path_);
  }

 private:
  // Constant after construction.
  const std::filesystem::path path_;
  // Held for each whole read or write of the file.
  std::mutex mutex_;
};

class FileKeyValueStorage : public IStorage {
 public:
  FileKeyValueStorage(std::filesystem::path path, std::string key, StorageTransform transform,
                      std::shared_ptr<std::mutex> file_mutex)
      : path_(std::move(path)),
        key_(std::move(key)),
        transform_(std::move(transform)),
        file_mutex_(std::move(file_mutex)) {}

  Json Read() override {
    const std::lock_guard<std::mutex> lock(*file_mutex_);
    return ReadDocument(path_)[key_];
  }

  void Write(const Json& value) override {
    const std::lock_guard<std::mutex> lock(*file_mutex_);
    // Anything but an object is dropped: the file becomes an object holding this key.
    Json::object members = ReadDocument(path_).object_items();
    members[key_] = value;
    const Json document = transform_(Json(std::move(members)));
    WriteFileAtomically(document.dump(), path_);
  }

 private:
  // Constant after construction.
  const std::filesystem::path path_;
  const std::string key_;
  const StorageTransform transform_;
  // Shared by every key storage of the file's maker; held for each whole read or write of the file.
  const std::shared_ptr<std::mutex> file_mutex_;
};

class FileStorageMaker : public IStorageMaker {
 public:
  FileStorageMaker(std::filesystem::path path, StorageTransform transform)
      : path_(std::move(path)),
        transform_(std::move(transform)),
        file_mutex_(std::make_shared<std::mutex>()) {}

  std::shared_ptr<IStorage> Make(const std::string& key) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<IStorage>& entry = cache_[key];
    if (std::shared_ptr<IStorage> live = entry.lock()) {
      return live;
    }
    auto storage = std::make_shared<FileKeyValueStorage>(path_, key, transform_, file_mutex_);
    entry = storage;
    return storage;
  }

 private:
  // Constant after construction.
  const std::filesystem::path path_;
  const StorageTransform transform_;
  // The lock of the file, handed to every key storage; it lives as long as the last of them.
  const std::shared_ptr<std::mutex> file_mutex_;
  // Guarded by mutex_. Entries stay after their storage dies; the next Make of the key replaces it.
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<IStorage>> cache_;
};

}  // namespace

IStorage::Ptr MakeFileStorage(const std::filesystem::path& file) {
  return std::make_shared<FileStorage>(file);
}

std::shared_ptr<IStorageMaker> MakeFileStorageMaker(const std::filesystem::path& file) {
  return MakeFileStorageMakerWithTransform(file, [](const Json& document) { return document; });
}

std::shared_ptr<IStorageMaker> MakeFileStorageMakerWithTransform(const std::filesystem::path& file,
                                                                 std::function<Json(const Json&)> transform) {
  return std::make_shared<FileStorageMaker>(file, std::move(transform));
}

}  // namespace qxagent
