#include "foundation/settings/id_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/files/file_io.h"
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

// Missing, or a regular file without content. Anything else (a folder, a file that cannot be examined)
// is left for the read to report.
bool NeedsNewId(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) {
    return true;
  }
  if (error || !fs::is_regular_file(status)) {
    return false;
  }
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size == 0;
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
  id_ = ReadWholeFile(path_);
}

}  // namespace qxagent
