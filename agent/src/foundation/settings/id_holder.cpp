#include "foundation/settings/id_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "foundation/errors/errors.h"
#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/log/log_escape.h"
#include "foundation/text/uuid.h"

namespace qxagent {

namespace {

namespace fs = std::filesystem;

// An exclusive advisory lock on a folder, held while the object lives. flock locks belong to the open
// file description, so two holders exclude each other whether they live in one process or in two. When
// the folder cannot be opened no lock is taken: the write that follows reports the folder's problem.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    const fs::path target = folder.empty() ? fs::path(".") : folder;
    fd_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// An identity file holds one short line; a larger file is not one, and is not read whole.
constexpr std::size_t kMaxIdFileSize = 4096;
constexpr std::size_t kMaxAgentIdLength = 64;
constexpr std::size_t kMaxOrgIdLength = 256;
// What surrounds an id in a file written by hand: an editor's line break, a stray blank.
constexpr std::string_view kBlanks = " \t\r\n";

// Missing, or an empty regular file of root or the agent's user with no second name: only such a file is
// written over. Anything else (a link, another user's file, a folder) is left for the read to refuse.
bool NeedsNewId(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT;
  }
  return info.st_size == 0 &&
         CheckOwnedEntry(info, {EntryType::kRegularFile, EntryOwners::kAgentOrRoot}) == EntryRefusal::kNone;
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsAgentIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Why `id` (trimmed) cannot be the agent id (`agent`) or the organisation id; "" when it can. The agent id
// goes into download addresses as it is, so it keeps to the letters of a name.
std::string IdFormRefusal(std::string_view id, bool agent) {
  if (agent) {
    if (id.empty() || id.size() > kMaxAgentIdLength ||
        !std::all_of(id.begin(), id.end(), IsAgentIdCharacter)) {
      return "its content is not an agent id (1 to " + std::to_string(kMaxAgentIdLength) +
             " letters, digits, '-', '_' or '.')";
    }
    return std::string();
  }
  if (id.size() > kMaxOrgIdLength) {
    return "its content is longer than " + std::to_string(kMaxOrgIdLength) + " bytes";
  }
  if (!qxlogger::IsPlainLogText(id)) {
    return "its content holds control characters or bytes that are not UTF-8";
  }
  return std::string();
}

void EnsureIdFile(const fs::path& path) {
  if (!NeedsNewId(path)) {
    return;
  }
  const FolderLock lock(path.parent_path());
  // Another process may have published its id while this one waited for the lock.
  if (NeedsNewId(path)) {
    WriteFileAtomically(MakeUuid(), path);
  }
}

}  // namespace

IdHolder::IdHolder(const std::filesystem::path& path, bool create) : path_(path) {
  if (create) {
    EnsureIdFile(path_);
  }
  const std::string text = ReadTrustedFile(path_, kMaxIdFileSize, TrustedLinks::kNone);
  const std::string_view id = Trimmed(text);
  if (const std::string why = IdFormRefusal(id, create); !why.empty()) {
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForReading, path_.c_str(), why);
  }
  id_ = id;
}

}  // namespace qxagent
