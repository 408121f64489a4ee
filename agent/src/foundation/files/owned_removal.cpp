#include "foundation/files/owned_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <tuple>

#include "foundation/files/owned_entry_check.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"

namespace qxagent {

namespace {

namespace fs = std::filesystem;

// Each level of a folder tree holds one descriptor open while the level below is emptied; a tree deeper
// than this is left standing rather than the process running out of descriptors.
constexpr int kMaxRemovalDepth = 256;

// How many refusals are remembered; past it the oldest is forgotten (and named again if met again).
constexpr std::size_t kRememberedRefusals = 512;

// One refused entry: its path and what it is (device, inode and birth time, as far as the file system
// tells; zeros for a path where nothing can be examined). The reason is not part of it: an entry that two
// rules refuse (a removal and a write through it, say) is named by the first of them only.
struct RefusalKey {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanoseconds = 0;

  bool operator==(const RefusalKey& other) const {
    return std::tie(path, device, inode, born_seconds, born_nanoseconds) ==
           std::tie(other.path, other.device, other.inode, other.born_seconds, other.born_nanoseconds);
  }
};

// The path as every caller names it alike: absolute from the working folder, without "." or "..", and
// without a trailing '/', so that "dumps/x.zip" and "/home/dumps//x.zip" are one entry.
std::string RefusalPathText(const fs::path& path) {
  std::error_code error;
  fs::path normal = fs::absolute(path, error);
  if (error) {
    normal = path;
  }
  normal = normal.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal.string();
}

RefusalKey KeyOf(const fs::path& path) {
  RefusalKey key{RefusalPathText(path), 0, 0, 0, 0};
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &status) == 0) {
    key.device = (static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
    key.inode = status.stx_ino;
    // An inode number is given out again once its file is gone; the birth time tells the new file apart.
    if ((status.stx_mask & STATX_BTIME) != 0) {
      key.born_seconds = status.stx_btime.tv_sec;
      key.born_nanoseconds = status.stx_btime.tv_nsec;
    }
  }
  return key;
}

// The refusals already logged, shared by every caller in the process.
class RefusalMemory {
 public:
  static RefusalMemory& Instance() {
    static RefusalMemory memory;
    return memory;
  }

  bool Remember(RefusalKey key) {
    MutexLock lock(mutex_);
    if (std::find(known_.begin(), known_.end(), key) != known_.end()) {
      return false;
    }
    if (known_.size() >= kRememberedRefusals) {
      known_.pop_front();
    }
    known_.push_back(std::move(key));
    return true;
  }

  // Whatever was refused at the path is gone: a later entry there is news, whatever its inode.
  void Forget(const std::string& path) {
    MutexLock lock(mutex_);
    std::erase_if(known_, [&path](const RefusalKey& key) { return key.path == path; });
  }

 private:
  Mutex mutex_;
  // Oldest first.
  std::deque<RefusalKey> known_ QX_GUARDED_BY(mutex_);
};

std::error_code RemovalErrno() {
  return {errno, std::generic_category()};
}

class OpenedForRemoval {
 public:
  explicit OpenedForRemoval(int fd) : fd_(fd) {}
  ~OpenedForRemoval() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OpenedForRemoval(const OpenedForRemoval&) = delete;
  OpenedForRemoval& operator=(const OpenedForRemoval&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// The names in the open folder, "." and ".." left out; read whole before anything is removed, so that
// removing does not disturb the listing.
std::error_code ListFolderNames(int folder_fd, std::vector<std::string>& names) {
  // fdopendir takes the descriptor over, so it gets its own copy.
  const int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return RemovalErrno();
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const std::error_code error = RemovalErrno();
    ::close(copy);
    return error;
  }
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  const std::error_code error = errno != 0 ? RemovalErrno() : std::error_code();
  ::closedir(dir);
  return error;
}

// Removes `name` of the open folder with everything below it, following no link and staying on the
// device `device`. The first error is kept; the walk goes on with the other entries.
std::error_code RemoveTreeAt(int parent_fd, const std::string& name, dev_t device, int depth,
                             std::uintmax_t& count) {
  struct stat status {};
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::error_code() : RemovalErrno();
  }
  if (S_ISDIR(status.st_mode)) {
    if (status.st_dev != device) {
      // A file system mounted below the entry is not the agent's to empty.
      return std::make_error_code(std::errc::cross_device_link);
    }
    if (depth >= kMaxRemovalDepth) {
      return std::make_error_code(std::errc::filename_too_long);
    }
    const OpenedForRemoval folder(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
      if (errno == ENOENT) {
        return {};
      }
      if (errno != ENOTDIR && errno != ELOOP) {
        return RemovalErrno();
      }
      // Replaced by a link or a file after it was examined: that entry goes as it is, unfollowed.
    } else {
      std::vector<std::string> names;
      std::error_code first = ListFolderNames(folder.get(), names);
      for (const std::string& inner : names) {
        const std::error_code error = RemoveTreeAt(folder.get(), inner, device, depth + 1, count);
        if (!first) {
          first = error;
        }
      }
      if (first) {
        return first;
      }
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        return errno == ENOENT ? std::error_code() : RemovalErrno();
      }
      ++count;
      return {};
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0) {
    return errno == ENOENT ? std::error_code() : RemovalErrno();
  }
  ++count;
  return {};
}

// Logged once for an entry: the memory's lock is not held while the line is written, as writing may lead
// the log to a removal of its own.
// `entry` is what was asked for, when the line names it otherwise.
RemovalResult RefuseRemoval(const fs::path& path, const std::string& reason, const fs::path& entry = {}) {
  if (IsNewLoggedRefusal(entry.empty() ? path : entry)) {
    QXLOG(qxlogger::TL::Error, "Not removing {}: {}; it is left as it is", path.string(), reason);
  }
  return {RemovalOutcome::kRefused, 0, {}};
}

// The outcome of an attempt that found nothing, or left nothing, at the path.
RemovalResult Gone(const fs::path& path, RemovalResult result) {
  RefusalMemory::Instance().Forget(RefusalPathText(path));
  return result;
}

RemovalResult FailedRemoval(std::error_code error, std::uintmax_t count = 0) {
  return {RemovalOutcome::kFailed, count, error};
}

EntryType EntryTypeOf(OwnedKind kind) {
  switch (kind) {
    case OwnedKind::kFile:
      return EntryType::kRegularFile;
    case OwnedKind::kFolder:
      return EntryType::kFolder;
    case OwnedKind::kFileOrFolder:
      return EntryType::kFileOrFolder;
    case OwnedKind::kAnyEntry:
      break;
  }
  return EntryType::kAny;
}

const char* OwnedKindText(OwnedKind kind) {
  switch (kind) {
    case OwnedKind::kFile:
      return "it is not a regular file";
    case OwnedKind::kFolder:
      return "it is not a folder";
    case OwnedKind::kFileOrFolder:
      return "it is neither a regular file nor a folder";
    case OwnedKind::kAnyEntry:
      return "";
  }
  return "";
}

}  // namespace

std::string RemovalRefusalByStatus(const struct stat& status, OwnedKind kind) {
  // What the agent made is its own user's: an entry of another user's, even of a name the agent gives,
  // was put there by that user, as one may in a folder open to others.
  switch (CheckOwnedEntry(status, {EntryTypeOf(kind), EntryOwners::kAgent, false})) {
    case EntryRefusal::kSymbolicLink:
      return "it is a symbolic link";
    case EntryRefusal::kWrongType:
      return OwnedKindText(kind);
    case EntryRefusal::kOtherOwner:
      return "it belongs to user " + std::to_string(status.st_uid) + ", not to the agent's user";
    default:
      break;
  }
  return "";
}

bool IsNewRefusal(const fs::path& path) {
  return RefusalMemory::Instance().Remember(KeyOf(path));
}

bool IsNewLoggedRefusal(const fs::path& path) {
  // A refusal met before the log is set up (the state files are read and written before it) would be
  // named to no one and then never again: it is neither remembered nor logged, so the next meeting names
  // it. Logging it anyway would name it twice when a sink came in between this check and the line.
  if (!qxlogger::AnySinkTakes(qxlogger::GetGlobalLogger(), qxlogger::TL::Error)) {
    return false;
  }
  return IsNewRefusal(path);
}

bool IsPlainEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

const std::vector<fs::path>& SystemFolders() {
  static const std::vector<fs::path> folders = {
      "/",          "/bin",           "/boot",          "/dev",       "/etc",
      "/home",      "/lib",           "/lib32",         "/lib64",     "/libx32",
      "/media",     "/mnt",           "/opt",           "/proc",      "/root",
      "/run",       "/sbin",          "/srv",           "/sys",       "/tmp",
      "/usr",       "/usr/bin",       "/usr/lib",       "/usr/lib64", "/usr/libexec",
      "/usr/local", "/usr/local/bin", "/usr/local/lib", "/usr/sbin",  "/usr/share",
      "/var",       "/var/cache",     "/var/lib",       "/var/log",   "/var/mail",
      "/var/opt",   "/var/spool",     "/var/tmp"};
  return folders;
}

bool IsSystemFolder(const fs::path& path) {
  const fs::path resolved = ComparablePath(path);
  for (const fs::path& system : SystemFolders()) {
    if (resolved == system) {
      return true;
    }
  }
  return false;
}

namespace {

// Why `name` is not a name the agent gives such entries; "" when it is one.
std::string NameRefusal(const std::string& name, const OwnedEntryForm& form) {
  if (form.name && !form.name(name)) {
    return "its name is not the name of a " + form.what + " the agent makes";
  }
  return "";
}

// Removes `name` of the folder open as `parent_fd`, whose path is `folder`, once the entry passes the rule.
RemovalResult RemoveCheckedNameAt(int parent_fd, const fs::path& folder, const std::string& name,
                                  const OwnedEntryForm& form) {
  const fs::path path = folder / name;
  struct stat status {};
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Gone(path, {});
    }
    return FailedRemoval(RemovalErrno());
  }
  if (std::string why = RemovalRefusalByStatus(status, form.kind); !why.empty()) {
    return RefuseRemoval(path, why);
  }
  if (S_ISDIR(status.st_mode) && IsSystemFolder(path)) {
    return RefuseRemoval(path, "it is a system folder");
  }
  if (form.content && !form.content(path)) {
    return RefuseRemoval(path, "it does not hold what a " + form.what + " of the agent holds");
  }
  std::uintmax_t count = 0;
  const std::error_code error = RemoveTreeAt(parent_fd, name, status.st_dev, 0, count);
  if (error) {
    return FailedRemoval(error, count);
  }
  return Gone(path, {RemovalOutcome::kRemoved, count, {}});
}

// Opens the folder to be emptied, never through a link at its own name and only when it is the agent's
// user's: another user's folder, or a link put where the agent's folder was, would have the agent empty a
// folder it never made. An invalid descriptor when the folder is refused (named once), missing or
// unreadable; `missing` tells the second case.
int OpenFolderToEmpty(const fs::path& folder, bool& missing) {
  missing = false;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (fd < 0) {
    missing = errno == ENOENT;
    if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      RefuseRemoval(folder, "it is a symbolic link, and what it leads to is never emptied");
    }
    return -1;
  }
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return -1;
  }
  if (CheckOwnedEntry(status, {EntryType::kFolder, EntryOwners::kAgent}) != EntryRefusal::kNone) {
    RefuseRemoval(folder, "it belongs to user " + std::to_string(status.st_uid) +
                              ", not to the agent's user, and is never emptied");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RemovalResult RemoveOwnedEntry(const fs::path& given_folder, const std::string& name,
                               const OwnedEntryForm& form) {
  std::error_code absolute_error;
  const fs::path folder = fs::absolute(given_folder, absolute_error);
  const fs::path path = folder / name;
  if (absolute_error || folder.empty()) {
    return RefuseRemoval(given_folder / name, "its folder has no absolute path");
  }
  if (!IsPlainEntryName(name)) {
    return RefuseRemoval(folder / "<name>", "the name is not a plain name", folder.string() + "/" + name);
  }
  if (const std::string refusal = NameRefusal(name, form); !refusal.empty()) {
    return RefuseRemoval(path, refusal);
  }
  const OpenedForRemoval parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Gone(path, {});
    }
    return FailedRemoval(RemovalErrno());
  }
  return RemoveCheckedNameAt(parent.get(), folder, name, form);
}

bool ClearOwnedFolder(const fs::path& folder, const OwnedEntryForm& form) {
  if (!folder.is_absolute()) {
    RefuseRemoval(folder, "it is not an absolute path");
    return false;
  }
  if (IsSystemFolder(folder)) {
    RefuseRemoval(folder, "it is a system folder and is never emptied");
    return false;
  }
  bool missing = false;
  // Every entry is judged and removed through this one descriptor, so that a link put in the folder's
  // place while it is emptied leads nowhere.
  const OpenedForRemoval handle(OpenFolderToEmpty(folder, missing));
  if (handle.get() < 0) {
    return missing;
  }
  std::vector<std::string> names;
  if (ListFolderNames(handle.get(), names)) {
    return false;
  }
  bool all_gone = true;
  for (const std::string& name : names) {
    const std::string refusal = NameRefusal(name, form);
    const RemovalResult result = refusal.empty() ? RemoveCheckedNameAt(handle.get(), folder, name, form)
                                                 : RefuseRemoval(folder / name, refusal);
    all_gone = result.IsGone() && all_gone;
  }
  return all_gone;
}

}  // namespace qxagent
