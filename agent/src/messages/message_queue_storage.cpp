#include "messages/message_queue_storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"
#include "foundation/storage/stored_file_damage.h"
#include "messages/queue_entry_status.h"

namespace qxagent {
namespace {

constexpr char kFilePrefix[] = "msg_";
constexpr char kFileExtension[] = ".json";
// The longest id whose file name, and the atomic writer's ".tmp" name beside it, fit NAME_MAX (255).
constexpr std::size_t kMaxIdBytes = 255 - (sizeof(kFilePrefix) - 1) - (sizeof(kFileExtension) - 1) - 4;
// An id in a log line or error text is shown up to this many bytes: a server may send one of megabytes.
constexpr std::size_t kShownIdBytes = 300;

// An id goes into the file name as it is; a '/' would reach another folder, a NUL would cut the name
// and a longer one makes every file call fail with ENAMETOOLONG.
bool NamesAFile(const std::string& id) {
  return id.size() <= kMaxIdBytes && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// The id as a log line or error text can show it: a NUL byte would end the text early.
std::string PrintableId(const std::string& id) {
  if (id.size() > kShownIdBytes) {
    return PrintableId(id.substr(0, kShownIdBytes)) + "... (" + std::to_string(id.size()) + " bytes)";
  }
  std::string text;
  for (const char c : id) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  return text;
}

bool IsQueueFileName(const std::string& name) {
  return name.starts_with(kFilePrefix) && std::filesystem::path(name).extension() == kFileExtension;
}

// The id that a queue file's name gives (IsQueueFileName holds).
std::string IdOfFileName(const std::string& name) {
  return name.substr(sizeof(kFilePrefix) - 1,
                     name.size() - (sizeof(kFilePrefix) - 1) - (sizeof(kFileExtension) - 1));
}

// "8-4-4-4-12" hexadecimal digits, as MakeUuid gives them.
bool IsUuid(std::string_view text) {
  constexpr std::string_view kShape = "########-####-####-####-############";
  return text.size() == kShape.size() &&
         std::equal(text.begin(), text.end(), kShape.begin(), [](char c, char shape) {
           return shape == '#' ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c == shape;
         });
}

// The names the agent gives its queue files: "msg_" and an id it made (a uuid, after a prefix of lower-case
// letters and '_' such as "once_unsent_"), then ".json". Only such a file is ever set aside.
bool IsAgentsQueueFileName(std::string_view name) {
  constexpr std::string_view kPrefix = kFilePrefix;
  constexpr std::string_view kExtension = kFileExtension;
  constexpr std::size_t kUuidLength = 36;
  if (!name.starts_with(kPrefix) || !name.ends_with(kExtension) ||
      name.size() < kPrefix.size() + kUuidLength + kExtension.size()) {
    return false;
  }
  const std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());
  const std::string_view before = id.substr(0, id.size() - kUuidLength);
  return IsUuid(id.substr(before.size())) &&
         std::all_of(before.begin(), before.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A record the engine can use: a message and an id to acknowledge it by.
bool IsEntry(const Json& record) {
  return record.object_items().contains(queue_entry::kMessage) &&
         !record[queue_entry::kStatus][queue_entry::kMessageId].string_value().empty();
}

// A file at a queue name that is not the agent's to send: it is named once and left.
class RefusedFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why the opened file `info` is not one the agent stored: what is read is sent to the server as the
// agent's own report, so never a file another user put among the queue's names, nor one that others
// may write (the rule of every stored file), nor a second name of a file the agent may read.
std::string QueueFileDistrust(int fd, const struct stat& info) {
  switch (CheckOwnedEntry(info, {EntryType::kRegularFile, EntryOwners::kAgent})) {
    case EntryRefusal::kOtherOwner:
      return "it belongs to user " + std::to_string(info.st_uid) + ", not to the agent's user";
    case EntryRefusal::kOtherNames:
      return "it has another name (a hard link)";
    default:
      break;
  }
  const std::string why = StoredFileDistrust(info, OtherWriterOfOpened(fd, info));
  return why.empty() ? why : "it " + why;
}

// The whole contents of a regular file, opened without following a symlink and without waiting for a
// writer (a FIFO put in its place between the listing and the open must not block the load); none
// when the path is no longer a regular file. Raises std::system_error when it cannot be read, and
// RefusedFile for a file QueueFileDistrust refuses.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd == -1) {
    if (errno == ELOOP) {
      return std::nullopt;
    }
    throw std::system_error(errno, std::generic_category(), "open");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "fstat");
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (const std::string why = QueueFileDistrust(fd, info); !why.empty()) {
    ::close(fd);
    throw RefusedFile(why);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "read");
    }
  }
  ::close(fd);
  return text;
}

struct LoadedRecord {
  long long enqueued = 0;
  std::string name;
  Json record;
};

// An interrupted atomic write of a queue file leaves "msg_{id}.json.tmp" behind.
bool IsLeftoverTemporaryName(const std::string& name) {
  constexpr char kTemporaryExtension[] = ".tmp";
  if (!name.ends_with(kTemporaryExtension)) {
    return false;
  }
  return IsQueueFileName(name.substr(0, name.size() - (sizeof kTemporaryExtension - 1)));
}

// The store's own files: "msg_{id}.json" and the temporaries an interrupted write leaves, as regular files.
const OwnedEntryForm& QueueFileForm() {
  static const OwnedEntryForm form{
      "stored message",
      [](const std::string& name) { return IsQueueFileName(name) || IsLeftoverTemporaryName(name); },
      OwnedKind::kFile,
      {}};
  return form;
}

// Whether the file at `path` is one the load takes as an entry (ReadRegularFile reads it) holding the
// id its name gives.
bool HoldsEntryOfItsName(const std::filesystem::path& path) {
  try {
    const std::optional<std::string> text = ReadRegularFile(path);
    if (!text) {
      return false;
    }
    const Json record = Json::parse(*text);
    return IsEntry(record) && record[queue_entry::kStatus][queue_entry::kMessageId].string_value() ==
                                  IdOfFileName(path.filename().string());
  } catch (const std::exception&) {
    return false;
  }
}

// The file of an entry, as Remove takes it: an acknowledgement or an expiry removes only what the agent
// stored there, never a file of the queue's names that the load refuses or sets aside.
const OwnedEntryForm& StoredEntryForm() {
  static const OwnedEntryForm form{"stored message", IsQueueFileName, OwnedKind::kFile, HoldsEntryOfItsName};
  return form;
}

// Only this store's own names and only regular files go: nothing else in the folder is the queue's.
void RemoveLeftoverTemporaryFiles(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    return;
  }
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!IsLeftoverTemporaryName(name) || !std::filesystem::is_regular_file(entry.symlink_status(error))) {
      continue;
    }
    const RemovalResult removal = RemoveOwnedEntry(folder, name, QueueFileForm());
    if (removal.outcome == RemovalOutcome::kRemoved) {
      QXLOG(qxlogger::TL::Info, "Removed {}, left by an interrupted write", entry.path().string());
    } else if (removal.outcome == RemovalOutcome::kFailed) {
      QXLOG(qxlogger::TL::Warning, "Cannot remove {}, left by an interrupted write: {}",
            entry.path().string(), removal.error.message());
    }
  }
}

class MessageQueueStorage : public IMessageQueueStorage {
 public:
  explicit MessageQueueStorage(std::filesystem::path folder) : folder_(std::move(folder)) {
    RemoveLeftoverTemporaryFiles(folder_);
  }

  void Save(const std::string& id, const Json& record) override {
    // Printed straight into the file: a record of many MiB costs no copy of its text.
    WriteFileAtomically([&record](const FileTextWriter& write) { record.dump(write); }, PrepareFile(id));
  }

  // The batch is written in rounds so that the journal is committed once, not twice per file (an fsync
  // of each file costs a commit each on ext4, and a syncfs would flush every other program's data too):
  // every temporary file is written and its data started to the disk, then the data of each is waited
  // for, then each file is renamed over its target and the folder is flushed once. On a file system
  // with one journal for all its files (ext4, XFS) that one flush commits the files' allocations with
  // the renames, after their data. A kill or a power loss at any instant leaves each record's previous
  // file or its new one, whole, as an interrupted Save does.
  std::vector<std::pair<std::string, std::string>> SaveAll(
      const std::vector<std::pair<std::string, Json>>& records) override {
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<Staged> staged = StageBatch(records, failures);
    if (staged.empty()) {
      return failures;
    }
    FlushStaged(staged, failures);
    bool renamed = false;
    for (Staged& item : staged) {
      if (!item.stream) {
        continue;
      }
      item.stream.reset();
      std::error_code error;
      std::filesystem::rename(item.temporary, FilePath(item.id), error);
      if (error) {
        failures.emplace_back(item.id, "cannot rename " + item.temporary.string() + ": " + error.message());
      } else {
        renamed = true;
      }
    }
    if (renamed) {
      SyncFolder(failures, staged);
    }
    return failures;
  }

  std::vector<Json> LoadAll() override {
    if (!std::filesystem::exists(folder_)) {
      return {};
    }
    std::vector<LoadedRecord> loaded;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (IsQueueFileName(name)) {
        LoadFile(entry.path(), name, loaded);
      }
    }
    // The folder lists its files in no useful order; the messages of one run must reach the server in
    // the order they were made.
    std::sort(loaded.begin(), loaded.end(), [](const LoadedRecord& a, const LoadedRecord& b) {
      return std::tie(a.enqueued, a.name) < std::tie(b.enqueued, b.name);
    });
    std::vector<Json> records;
    records.reserve(loaded.size());
    for (LoadedRecord& item : loaded) {
      records.push_back(std::move(item.record));
    }
    return records;
  }

  // Only a file the load would take as the id's entry is the agent's to remove, by the rule of every
  // removal (its own regular file, never a link): whatever else the server's id names is left, named
  // once at level Error, and not again when the load named it already.
  void Remove(const std::string& id) override {
    if (!NamesAFile(id)) {
      QXLOG(qxlogger::TL::Warning, "Message id {} names no stored message; nothing removed", PrintableId(id));
      return;
    }
    const std::filesystem::path path = FilePath(id);
    const RemovalResult removal = RemoveOwnedEntry(folder_, path.filename().string(), StoredEntryForm());
    if (removal.outcome == RemovalOutcome::kFailed) {
      throw std::filesystem::filesystem_error("remove stored message", path, removal.error);
    }
  }

 private:
  // A record of a batch written to its temporary file, not yet flushed or renamed; a null stream once
  // it has failed.
  struct Staged {
    std::string id;
    std::filesystem::path temporary;
    FileHandle stream;
  };

  std::filesystem::path FilePath(const std::string& id) const {
    return folder_ / (kFilePrefix + id + kFileExtension);
  }

  // The file of `id`, with the folder made; raises kCannotOpenFileForWriting for an id that cannot name
  // a file of the folder.
  std::filesystem::path PrepareFile(const std::string& id) const {
    if (!NamesAFile(id)) {
      throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForWriting,
                                    (folder_ / kFilePrefix).string() + PrintableId(id) + kFileExtension,
                                    EINVAL);
    }
    CreateFoldersBeforeWriting(folder_);
    return FilePath(id);
  }

  // Writes the last record of each id to its temporary file, in the order of the ids' first records.
  std::vector<Staged> StageBatch(const std::vector<std::pair<std::string, Json>>& records,
                                 std::vector<std::pair<std::string, std::string>>& failures) {
    // Two records of one id would share one temporary file: only the last counts, as with two Saves.
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < records.size(); ++i) {
      last[records[i].first] = i;
    }
    std::vector<Staged> staged;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string& id = records[i].first;
      if (last[id] != i) {
        continue;
      }
      try {
        std::filesystem::path temporary = PrepareFile(id);
        temporary += ".tmp";
        FileHandle stream = OpenFileForWriting(temporary.c_str());
        // Printed into the file piece by piece: an answer of many MiB is never held whole as text.
        int write_error = 0;
        records[i].second.dump([&](std::string_view piece) {
          if (write_error == 0 && std::fwrite(piece.data(), 1, piece.size(), stream.get()) != piece.size()) {
            write_error = errno;
          }
        });
        if (write_error == 0 && std::fflush(stream.get()) != 0) {
          write_error = errno;
        }
        if (write_error != 0) {
          throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, write_error);
        }
        // Starts the data on its way to the disk, so that the flushes below find most of it written.
        ::sync_file_range(::fileno(stream.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
        staged.push_back(Staged{id, std::move(temporary), std::move(stream)});
      } catch (const std::exception& e) {
        failures.emplace_back(id, e.what());
      }
    }
    return staged;
  }

  // The data of every temporary file must be written before its rename, or a power loss could leave
  // an empty target behind; one whose writing fails is not renamed, and its record's previous file
  // stays in place.
  static void FlushStaged(std::vector<Staged>& staged,
                          std::vector<std::pair<std::string, std::string>>& failures) {
    constexpr unsigned int kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    for (Staged& item : staged) {
      if (::sync_file_range(::fileno(item.stream.get()), 0, 0, kWriteAndWait) != 0) {
        const int error = errno;
        item.stream.reset();
        failures.emplace_back(item.id, "cannot write " + item.temporary.string() + ": " +
                                           std::error_code(error, std::generic_category()).message());
      }
    }
  }

  // Makes the renames of a batch last through a power loss; when it fails, every renamed record of the
  // batch counts as not stored (its new file may or may not survive one).
  void SyncFolder(std::vector<std::pair<std::string, std::string>>& failures,
                  const std::vector<Staged>& staged) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        error = errno;
      }
      ::close(fd);
    }
    if (error == 0) {
      return;
    }
    const std::string text =
        "cannot flush " + folder_.string() + ": " + std::error_code(error, std::generic_category()).message();
    for (const Staged& item : staged) {
      const bool failed = std::any_of(failures.begin(), failures.end(),
                                      [&](const auto& failure) { return failure.first == item.id; });
      if (!failed) {
        failures.emplace_back(item.id, text);
      }
    }
  }

  // Adds the file's record to `loaded` when it holds an entry. Every fault of a single file is logged
  // and ends only that file's turn, so that one bad file cannot stop the queue.
  static void LoadFile(const std::filesystem::path& path, const std::string& name,
                       std::vector<LoadedRecord>& loaded) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error) {
      QXLOG(qxlogger::TL::Error, "Cannot read stored message {}: {}; left in place", path.string(),
            error.message());
      return;
    }
    if (std::filesystem::is_directory(status)) {
      return;
    }
    std::optional<std::string> text;
    if (std::filesystem::is_regular_file(status)) {
      try {
        text = ReadRegularFile(path);
      } catch (const RefusedFile& e) {
        // Named once: an acknowledgement of its name, or the next queue's load, meets it again.
        if (IsNewLoggedRefusal(path)) {
          QXLOG(qxlogger::TL::Error, "Cannot read stored message {}: {}; left in place", path.string(),
                e.what());
        }
        return;
      } catch (const std::exception& e) {
        QXLOG(qxlogger::TL::Error, "Cannot read stored message {}: {}; left in place", path.string(),
              e.what());
        return;
      }
    }
    if (!text) {
      if (IsNewLoggedRefusal(path)) {
        QXLOG(qxlogger::TL::Error, "Stored message {} is not a regular file; skipped", path.string());
      }
      return;
    }
    Json record = Json::parse(*text);
    if (!IsEntry(record)) {
      SetBrokenFileAside(path);
      return;
    }
    // The agent names each file after the id it holds; a file that holds another id is none it wrote,
    // and its acknowledgement and expiry would name a file other than itself.
    const std::string id = record[queue_entry::kStatus][queue_entry::kMessageId].string_value();
    if (id != IdOfFileName(name)) {
      if (IsNewLoggedRefusal(path)) {
        QXLOG(qxlogger::TL::Error,
              "Stored message {} holds the id {}, not the one its name gives; it is left", path.string(),
              PrintableId(id));
      }
      return;
    }
    const long long enqueued =
        queue_entry::ReadNumber(record[queue_entry::kStatus], queue_entry::kEnqueueTimestamp);
    loaded.push_back(LoadedRecord{enqueued, name, std::move(record)});
  }

  // A disk fault, a restore or a hand edit may have left it: its bytes are all that is left of a report
  // the server may never have had, so it leaves the queue's names (the next load passes it over) but is
  // kept, as "<name>.unreadable", the newest over the agent's own older one. A file whose name the agent
  // never gives, or one whose "<name>.unreadable" is someone else's, is named once and left.
  static void SetBrokenFileAside(const std::filesystem::path& path) {
    const std::filesystem::path aside = UnreadableCopyPath(path);
    if (!IsAgentsQueueFileName(path.filename().string())) {
      if (IsNewLoggedRefusal(path)) {
        QXLOG(qxlogger::TL::Error,
              "Stored message {} is no queue entry and its name is none the agent gives; it is left",
              path.string());
      }
      return;
    }
    std::string refusal = UnreadableCopyRefusal(aside);
    if (refusal.empty()) {
      refusal = MoveAside(path, aside);
    }
    if (!refusal.empty()) {
      if (IsNewLoggedRefusal(path)) {
        QXLOG(qxlogger::TL::Error,
              "Stored message {} is no queue entry and cannot be set aside as {}: {}; both are left",
              path.string(), aside.string(), refusal);
      }
      return;
    }
    QXLOG(qxlogger::TL::Error, "Stored message {} is no queue entry; kept as {}", path.string(),
          aside.string());
  }

  // Renames `path` to `aside`, replacing only the agent's own older copy found there: when nothing was
  // there, whatever appears meanwhile is never replaced. Why it failed, or "".
  static std::string MoveAside(const std::filesystem::path& path, const std::filesystem::path& aside) {
    const bool replaces = ::access(aside.c_str(), F_OK) == 0 || errno != ENOENT;
    const int result = replaces
                           ? ::rename(path.c_str(), aside.c_str())
                           : ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    return result == 0 ? std::string() : std::error_code(errno, std::generic_category()).message();
  }

  // Constant after construction.
  const std::filesystem::path folder_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> IMessageQueueStorage::SaveAll(
    const std::vector<std::pair<std::string, Json>>& records) {
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& [id, record] : records) {
    try {
      Save(id, record);
    } catch (const std::exception& e) {
      failures.emplace_back(id, e.what());
    }
  }
  return failures;
}

std::shared_ptr<IMessageQueueStorage> MakeMessageQueueStorage(std::shared_ptr<AppFolders> folders) {
  return std::make_shared<MessageQueueStorage>(folders->GetMessagesPath());
}

std::shared_ptr<IMessageQueueStorage> MakeMessageQueueStorageStub() {
  class StorageStub : public IMessageQueueStorage {
   public:
    void Save(const std::string& /*id*/, const Json& /*record*/) override {}
    std::vector<Json> LoadAll() override { return {}; }
    void Remove(const std::string& /*id*/) override {}
  };
  return std::make_shared<StorageStub>();
}

}  // namespace qxagent
