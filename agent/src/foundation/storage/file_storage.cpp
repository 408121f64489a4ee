#include "foundation/storage/file_storage.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "foundation/storage/stored_file_damage.h"
#include "foundation/system/mutex.h"

namespace qxagent {
namespace {

// What a storage knows of its file between calls; guarded by the file's lock.
struct FileCondition {
  // The file was read or written through this storage, so a Write need not look at it first.
  bool known = false;
  // The last look found bytes that do not parse, or an entry that is no file, and nothing has replaced
  // them since.
  bool unreadable = false;
  // Those bytes are kept beside the file as "<name>.unreadable".
  bool kept = false;
  // The name must not be written: it holds an entry that is no regular file, or bytes that could not be
  // kept. Both are left for whoever put them there.
  bool refused = false;
};

// Called with the file's lock held, after a parse of the file's `text` that failed with `error` (empty
// when it succeeded). A file that exists and does not parse reads as nothing stored, but it is not
// nothing: a disk fault, a restore or a hand edit left it, and the next Write would replace it for good.
// So it is named at error level and its bytes are kept beside it, the newest over an older copy, once
// per damage; bytes that cannot be kept refuse every Write until they can.
void NoteParse(const std::filesystem::path& path, const std::string& text, const std::string& error,
               FileCondition& condition) {
  condition.known = true;
  if (error.empty()) {
    condition = FileCondition{true, false, false, false};
    return;
  }
  condition.unreadable = true;
  if (condition.kept) {
    return;
  }
  condition.kept = KeepUnreadableCopy(path, text, error);
  condition.refused = !condition.kept;
}

// A link at a stored file's name, another user's file or one every user may write is not what the agent
// wrote (it writes its files anew, with its own modes): it is named once at level Error, never read nor
// kept, and reads as nothing stored; the next write replaces it.
bool RefuseLink(const std::filesystem::path& path) {
  return RefuseDistrustedStoredFile(path, "nothing stored");
}

// Called with the file's lock held. Whether the name holds a file to read; otherwise the condition says
// what it holds. A folder or a named pipe at the name is never opened (a pipe would block the reader) and
// reads as unreadable, named once.
bool HasFileToRead(const std::filesystem::path& path, FileCondition& condition) {
  if (RefuseOddStoredEntry(path)) {
    condition = FileCondition{true, true, false, true};
    return false;
  }
  if (!std::filesystem::exists(path) || RefuseLink(path)) {
    condition = FileCondition{true, false, false, false};
    return false;
  }
  return true;
}

// Called with the file's lock held. The document in the file; null when the file is missing or does not
// parse (see NoteParse).
Json ReadDocument(const std::filesystem::path& path, FileCondition& condition,
                  const DocumentShape& shape = nullptr) {
  if (!HasFileToRead(path, condition)) {
    return Json();
  }
  const std::string text = ReadStoredFile(path);
  std::string error;
  Json document = Json::parse(text, error);
  // JSON of a shape the agent never writes there is damage as much as bytes that do not parse: read as
  // nothing stored, it would let the caller act on an empty document.
  if (error.empty() && shape) {
    if (std::string wrong = shape(document); !wrong.empty()) {
      error = "it is JSON, but " + wrong;
      document = Json();
    }
  }
  NoteParse(path, text, error, condition);
  return document;
}

class FileStorage : public IStorage {
 public:
  FileStorage(std::filesystem::path path, DocumentShape shape)
      : path_(std::move(path)), shape_(std::move(shape)) {}

  Json Read() override {
    MutexLock lock(mutex_);
    return ReadDocument(path_, condition_, shape_);
  }

  void Write(const Json& value) override {
    MutexLock lock(mutex_);
    // A file never read through this storage may hold bytes that do not parse: they are kept first.
    // So is a name that held, or now holds, what must be left: then nothing is written.
    if (!condition_.known || (condition_.unreadable && !condition_.kept) || condition_.refused ||
        !StoredEntryOddity(path_).empty()) {
      ReadDocument(path_, condition_, shape_);
    }
    if (condition_.refused) {
      return;
    }
    if (path_.is_absolute() && path_.has_parent_path()) {
      CreateFoldersBeforeWriting(path_.parent_path());
    }
    // Printed straight into the file: a document of many MiB costs no copy of its text.
    WriteFileAtomically([&value](const FileTextWriter& write) { value.dump(write); }, path_);
    condition_ = FileCondition{true, false, false, false};
  }

  bool IsUnreadable() override {
    MutexLock lock(mutex_);
    return condition_.unreadable;
  }

 private:
  // Constant after construction.
  const std::filesystem::path path_;
  const DocumentShape shape_;
  // Held for each whole read or write of the file.
  Mutex mutex_;
  FileCondition condition_ QX_GUARDED_BY(mutex_);
};

// Called with the file's lock held. Visits the members of the file's object; false when the file is
// missing or holds no object (after `visit` may have had some members). A file that does not parse, or
// that holds JSON other than an object, is noted as damage (NoteParse).
bool VisitFileMembers(const std::filesystem::path& path, const JsonMemberVisitor& visit,
                      FileCondition& condition) {
  if (!HasFileToRead(path, condition)) {
    return false;
  }
  const std::string text = ReadStoredFile(path);
  std::string error;
  if (VisitJsonObjectMembers(text, visit, error)) {
    NoteParse(path, text, std::string(), condition);
    return true;
  }
  // Not JSON at all, or JSON that is not an object, which the agent never writes here: both are damage,
  // and the next Write would otherwise replace them unnamed. Parsed again only on this rare road.
  std::string parse_error;
  Json::parse(text, parse_error);
  NoteParse(path, text, parse_error.empty() ? "it is JSON, but not an object" : parse_error, condition);
  return false;
}

// The file of a maker's key storages: its lock, held for each whole read or write of the file, and what
// is known of it. Shared by every key storage of the maker.
struct SharedFile {
  Mutex mutex;
  FileCondition condition QX_GUARDED_BY(mutex);
};

// Called with the file's lock held. The value of `key` in the file's object; null when the file is
// missing or holds no object. Only the key's member is built: the file holds every key's member, and
// reading it whole for one of them would cost memory and time in proportion to all the others.
Json ReadFileMember(const std::filesystem::path& path, const std::string& key, FileCondition& condition) {
  Json found;
  const bool read = VisitFileMembers(
      path,
      [&key, &found](const std::string& name, const Json& value) {
        if (name == key) {
          found = value;
        }
      },
      condition);
  return read ? found : Json();
}

// What a key storage stands on, whatever its Write does: the file, its key in the file's object, and the
// file's shared lock and condition.
struct FileKey {
  // The key's value in the file's object, read under the file's lock.
  Json Read() const {
    MutexLock lock(file->mutex);
    return ReadFileMember(path, key, file->condition);
  }

  bool IsUnreadable() const {
    MutexLock lock(file->mutex);
    return file->condition.unreadable;
  }

  std::filesystem::path path;
  std::string key;
  std::shared_ptr<SharedFile> file;
};

class FileKeyValueStorage : public IStorage {
 public:
  FileKeyValueStorage(FileKey file_key, StorageFilter keep)
      : file_key_(std::move(file_key)), keep_(std::move(keep)) {}

  Json Read() override { return file_key_.Read(); }
  bool IsUnreadable() override { return file_key_.IsUnreadable(); }

  // The object is rewritten member by member, each member's value built and printed alone, so a write
  // holds texts and one member's value, never the values of the whole object.
  void Write(const Json& value) override {
    MutexLock lock(file_key_.file->mutex);
    std::vector<Member> members;
    const bool read = VisitFileMembers(
        file_key_.path,
        [this, &members](const std::string& key, const Json& member) {
          // This key's old value is replaced whatever it holds.
          if (key != file_key_.key) {
            members.push_back(Member{key, member.dump(), keep_(key, member)});
          }
        },
        file_key_.file->condition);
    if (file_key_.file->condition.refused) {
      return;
    }
    // Anything but an object is dropped: the file becomes an object holding this key.
    if (!read) {
      members.clear();
    }
    // This key's value is printed straight into the file, so a large one costs no copy of its text.
    members.push_back(Member{file_key_.key, std::string(), keep_(file_key_.key, value), &value});
    WriteFileAtomically([&members](const FileTextWriter& write) { PrintObject(members, write); },
                        file_key_.path);
    file_key_.file->condition = FileCondition{true, false, false, false};
  }

 private:
  struct Member {
    std::string key;
    // The printed value, unless `value` is given.
    std::string text;
    bool kept = false;
    const Json* value = nullptr;
  };

  // Writes the text Json::dump gives for the object of the members, keys in byte order; of a key given
  // more than once the last one counts.
  static void PrintObject(std::vector<Member>& members, const FileTextWriter& write) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    write("{");
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Member& member = members[i];
      if ((i + 1 < members.size() && members[i + 1].key == member.key) || !member.kept) {
        continue;
      }
      if (!first) {
        write(", ");
      }
      first = false;
      write(Json(member.key).dump());
      write(": ");
      if (member.value != nullptr) {
        member.value->dump(write);
      } else {
        write(member.text);
      }
    }
    write("}");
  }

  // Constant after construction.
  const FileKey file_key_;
  const StorageFilter keep_;
};

// A key storage whose Write hands the whole object to a transform. The object is built whole, at the
// memory cost that FileKeyValueStorage avoids, because the transform takes it whole.
class FileTransformedKeyStorage : public IStorage {
 public:
  FileTransformedKeyStorage(FileKey file_key, StorageTransform transform)
      : file_key_(std::move(file_key)), transform_(std::move(transform)) {}

  Json Read() override { return file_key_.Read(); }
  bool IsUnreadable() override { return file_key_.IsUnreadable(); }

  void Write(const Json& value) override {
    MutexLock lock(file_key_.file->mutex);
    // Anything but an object counts as an empty one.
    Json::object members = ReadDocument(file_key_.path, file_key_.file->condition).object_items();
    if (file_key_.file->condition.refused) {
      return;
    }
    members.insert_or_assign(file_key_.key, value);
    const Json written = transform_(Json(std::move(members)));
    WriteFileAtomically([&written](const FileTextWriter& write) { written.dump(write); }, file_key_.path);
    file_key_.file->condition = FileCondition{true, false, false, false};
  }

 private:
  // Constant after construction.
  const FileKey file_key_;
  const StorageTransform transform_;
};

// Makes the storage of one key of the maker's file.
using KeyStorageFactory = std::function<std::unique_ptr<IStorage>(FileKey file_key)>;

class FileStorageMaker : public IStorageMaker {
 public:
  FileStorageMaker(std::filesystem::path path, KeyStorageFactory make_key_storage)
      : path_(std::move(path)),
        make_key_storage_(std::move(make_key_storage)),
        file_(std::make_shared<SharedFile>()) {}

  std::shared_ptr<IStorage> Make(const std::string& key) override {
    MutexLock lock(mutex_);
    std::weak_ptr<IStorage>& entry = cache_[key];
    if (std::shared_ptr<IStorage> live = entry.lock()) {
      return live;
    }
    // Not make_shared: a weak_ptr to a make_shared object holds the object's memory until the entry
    // goes; apart, a dead entry holds only the small control block.
    std::shared_ptr<IStorage> storage(make_key_storage_(FileKey{path_, key, file_}));
    entry = storage;
    DropDeadEntriesWhenDoubled();
    return storage;
  }

 private:
  // Keys come and go (one per automation and run), so the dead entries are dropped whenever the map has
  // doubled since the last drop: it stays within twice the live storages (and a small floor), at an
  // amortised constant cost per Make.
  void DropDeadEntriesWhenDoubled() QX_REQUIRES(mutex_) {
    if (cache_.size() < 2 * std::max(size_after_drop_, kEntriesBeforeFirstDrop)) {
      return;
    }
    std::erase_if(cache_, [](const auto& item) { return item.second.expired(); });
    size_after_drop_ = cache_.size();
  }

  static constexpr std::size_t kEntriesBeforeFirstDrop = 16;

  // Constant after construction.
  const std::filesystem::path path_;
  const KeyStorageFactory make_key_storage_;
  // The lock and condition of the file, handed to every key storage; they live as long as the last of
  // them.
  const std::shared_ptr<SharedFile> file_;
  Mutex mutex_;
  // An entry stays after its storage dies until the next Make of the key replaces it or a drop of the dead
  // entries takes it.
  std::unordered_map<std::string, std::weak_ptr<IStorage>> cache_ QX_GUARDED_BY(mutex_);
  std::size_t size_after_drop_ QX_GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::string ObjectShape(const Json& document) {
  return document.is_object() ? std::string() : std::string("not an object");
}

IStorage::Ptr MakeFileStorage(const std::filesystem::path& file, DocumentShape shape) {
  return std::make_shared<FileStorage>(file, std::move(shape));
}

std::shared_ptr<IStorageMaker> MakeFileStorageMaker(const std::filesystem::path& file) {
  return MakeFileStorageMakerWithFilter(
      file, [](const std::string& /*key*/, const Json& /*value*/) { return true; });
}

std::shared_ptr<IStorageMaker> MakeFileStorageMakerWithFilter(const std::filesystem::path& file,
                                                              StorageFilter keep) {
  return std::make_shared<FileStorageMaker>(file, [keep = std::move(keep)](FileKey file_key) {
    return std::make_unique<FileKeyValueStorage>(std::move(file_key), keep);
  });
}

std::shared_ptr<IStorageMaker> MakeFileStorageMakerWithTransform(const std::filesystem::path& file,
                                                                 StorageTransform transform) {
  return std::make_shared<FileStorageMaker>(file, [transform = std::move(transform)](FileKey file_key) {
    return std::make_unique<FileTransformedKeyStorage>(std::move(file_key), transform);
  });
}

}  // namespace qxagent
