#include "foundation/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/errors/errors.h"
#include "foundation/files/file_io_internal.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"

namespace qxagent {
namespace {

// New files get rw-r----- before the umask: the agent's state is not for other users.
constexpr mode_t kNewFileMode = 0640;
// A file that keeps growing while it is read is given up after this many measurements.
constexpr int kMaxReadPasses = 5;

// errno by value: an error's arguments are bound by reference, and errno could change before they are
// formatted.
int LastError() {
  return errno;
}

// Wraps an open descriptor in a stream; closes the descriptor when that fails (only when out of memory).
FileHandle WrapDescriptor(int fd, const char* mode, int error_code, const char* path) {
  FileHandle stream(::fdopen(fd, mode));
  if (!stream) {
    const int error = errno;
    ::close(fd);
    throw qxerrors::quorvex_error(error_code, path, error);
  }
  return stream;
}

// Flushes the folder's entry table so that a rename inside it survives a power loss.
void SyncFolder(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw qxerrors::quorvex_error(qxerrors::kFailedWriteAttempt, LastError());
  }
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; that is not a failure of this write.
  if (result != 0 && error != EINVAL && error != ENOTSUP) {
    throw qxerrors::quorvex_error(qxerrors::kFailedWriteAttempt, error);
  }
}

// Writes and flushes the temporary file; `made` tells whether it was made, for the caller to remove it
// when something fails.
void WriteTemporary(const std::function<void(std::FILE*)>& write, const std::filesystem::path& temporary,
                    bool& made) {
  FileHandle stream = OpenFileForWriting(temporary.c_str());
  made = true;
  write(stream.get());
  if (std::fflush(stream.get()) != 0) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, LastError());
  }
  // The data must be on disk before the rename makes it the target, or a power loss could leave an
  // empty target behind.
  if (::fsync(::fileno(stream.get())) != 0) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, LastError());
  }
}

void WriteAtomically(const std::function<void(std::FILE*)>& write, const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  bool made = false;
  try {
    WriteTemporary(write, temporary, made);
    std::error_code rename_error;
    std::filesystem::rename(temporary, target, rename_error);
    if (rename_error) {
      throw qxerrors::quorvex_error(qxerrors::kFailedWriteAttempt, rename_error.value());
    }
  } catch (...) {
    // A temporary file left behind would hold the data under a name no one reads. Only the file this
    // write made is removed (unlink never takes a folder nor follows a link).
    if (made) {
      ::unlink(temporary.c_str());
    }
    throw;
  }
  SyncFolder(target);
}

void WriteBytes(std::FILE* stream, const void* data, std::size_t size) {
  if (std::fwrite(data, 1, size, stream) != size) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, LastError());
  }
}

void WriteBytesAtomically(const void* data, std::size_t size, const std::filesystem::path& target) {
  WriteAtomically([data, size](std::FILE* stream) { WriteBytes(stream, data, size); }, target);
}

// The entry that makes a folder one the agent must not write into (a symbolic link or the folder itself),
// and why; an empty reason when it may.
struct WriteRefusal {
  std::filesystem::path entry;
  std::string reason;
};

// A refused link or folder is named once at level Error (the once-per-entry memory of refusals), not on
// every write into it nor for every folder below it.
void ReportRefusedFolderOnce(const std::filesystem::path& folder, const WriteRefusal& refusal) {
  if (IsNewLoggedRefusal(refusal.entry)) {
    QXLOG(qxlogger::TL::Error, "Not writing into folder {}: {}; nothing is written through it",
          folder.string(), refusal.reason);
  }
}

// The failure of a write into a folder that RefuseWritingInto refused and has named: the refusal is said
// by that one line, so the failure gives the file's bare name only, and IsNamedWriteRefusal tells it
// from a plain failure.
class NamedWriteRefusal : public qxerrors::quorvex_error {
 public:
  explicit NamedWriteRefusal(const std::filesystem::path& file)
      : qxerrors::quorvex_error(qxerrors::kCannotOpenFileForWriting, file.filename().string(), EPERM) {}
};

bool IsTrustedOwner(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

}  // namespace

namespace {

// More links than the kernel itself follows in one path: the path cannot be used.
constexpr int kMaxLinkDepth = 40;
// Another entry taking a folder's name as it is made sends the walk back to the check; this many times at
// most.
constexpr int kMaxCreationAttempts = 3;

WriteRefusal FindWalkRefusal(const std::filesystem::path& absolute, int depth);

// A link the agent may follow leads to a folder that exists, by a path whose own links are of users it
// trusts: an administrator's link into another user's link is that user's link all the same, and a
// dangling link would have the agent make its target wherever the link points.
WriteRefusal FindLinkRefusal(const std::filesystem::path& link, int depth) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(link, error);
  if (error) {
    return {link, link.string() + " is a symbolic link that cannot be read: " + error.message()};
  }
  if (depth >= kMaxLinkDepth) {
    return {link, link.string() + " leads through too many symbolic links"};
  }
  struct stat info {};
  if (::stat(link.c_str(), &info) != 0) {
    const int stat_error = errno;
    return {link,
            link.string() + " is a symbolic link to " + target.string() + ", which " +
                (stat_error == ENOENT ? std::string("does not exist")
                                      : "cannot be reached: " +
                                            std::error_code(stat_error, std::generic_category()).message())};
  }
  return FindWalkRefusal(target.is_absolute() ? target : link.parent_path() / target, depth + 1);
}

WriteRefusal FindWalkRefusal(const std::filesystem::path& absolute, int depth) {
  std::filesystem::path walked;
  for (const std::filesystem::path& part : absolute) {
    walked /= part;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) {
      // Not there (yet): nothing below it can be a link of anyone's.
      return {};
    }
    if (!S_ISLNK(info.st_mode)) {
      continue;
    }
    if (!IsTrustedOwner(info.st_uid)) {
      return {walked, walked.string() + " is a symbolic link of user " + std::to_string(info.st_uid)};
    }
    WriteRefusal through = FindLinkRefusal(walked, depth);
    if (!through.reason.empty()) {
      return through;
    }
  }
  return {};
}

WriteRefusal FindWriteRefusal(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) {
    return {};
  }
  WriteRefusal refusal = FindWalkRefusal(absolute, 0);
  if (!refusal.reason.empty()) {
    return refusal;
  }
  struct stat info {};
  if (::stat(absolute.c_str(), &info) == 0 && !IsTrustedOwner(info.st_uid)) {
    return {absolute, "it is owned by user " + std::to_string(info.st_uid)};
  }
  return {};
}

// The folders of `absolute` that are missing, made one by one from the top as create_directories makes
// them (mode 0777 less the umask); an entry that is there already must be a folder.
std::error_code MakeMissingFolders(const std::filesystem::path& absolute) {
  std::filesystem::path walked;
  for (const std::filesystem::path& part : absolute) {
    walked /= part;
    struct stat info {};
    if (::stat(walked.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
      }
      continue;
    }
    if (errno != ENOENT) {
      return {errno, std::generic_category()};
    }
    // mkdir never follows a link at the name: an entry made there meanwhile fails it with EEXIST, and
    // the caller checks the path again before anything is made below it.
    if (::mkdir(walked.c_str(), 0777) != 0) {
      return {errno, std::generic_category()};
    }
  }
  return {};
}

}  // namespace

std::string FolderWriteRefusal(const std::filesystem::path& folder) {
  return FindWriteRefusal(folder).reason;
}

bool RefuseWritingInto(const std::filesystem::path& folder) {
  const WriteRefusal refusal = FindWriteRefusal(folder.empty() ? "." : folder);
  if (refusal.reason.empty()) {
    return false;
  }
  ReportRefusedFolderOnce(folder, refusal);
  return true;
}

std::error_code CreateFoldersForWriting(const std::filesystem::path& folder, std::string* refusal) {
  const std::filesystem::path target = folder.empty() ? "." : folder;
  const auto refused = [&target, refusal] {
    if (refusal == nullptr) {
      return RefuseWritingInto(target);
    }
    *refusal = FolderWriteRefusal(target);
    return !refusal->empty();
  };
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(target, error);
  if (error) {
    return error;
  }
  for (int attempt = 0; attempt < kMaxCreationAttempts; ++attempt) {
    if (refused()) {
      return std::make_error_code(std::errc::operation_not_permitted);
    }
    error = MakeMissingFolders(absolute);
    if (error != std::errc::file_exists) {
      break;
    }
  }
  if (error) {
    return error;
  }
  // A link planted after the last folder was made is refused all the same, and named.
  return refused() ? std::make_error_code(std::errc::operation_not_permitted) : std::error_code();
}

void CreateFoldersBeforeWriting(const std::filesystem::path& folder) {
  const std::error_code error = CreateFoldersForWriting(folder);
  if (error && error != std::errc::operation_not_permitted) {
    throw std::filesystem::filesystem_error("cannot create directories", folder, error);
  }
}

namespace detail {

std::string ReadWholeStream(std::FILE* stream) {
  std::string buffer;
  std::size_t count = 0;
  for (int pass = 0;; ++pass) {
    if (pass == kMaxReadPasses) {
      throw qxerrors::quorvex_error(qxerrors::kFailedReadAttempt);
    }
    if (std::fseek(stream, 0, SEEK_END) != 0) {
      throw qxerrors::quorvex_error(qxerrors::kFailedToGetFileSize, 1, LastError());
    }
    const long size = std::ftell(stream);
    if (size == -1) {
      throw qxerrors::quorvex_error(qxerrors::kFailedToGetFileSize, 2, LastError());
    }
    if (size == 0) {
      return std::string();
    }
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
      throw qxerrors::quorvex_error(qxerrors::kFailedToGetFileSize, 3, LastError());
    }
    const auto expected = static_cast<std::size_t>(size);
    if (expected >= buffer.max_size()) {
      throw qxerrors::quorvex_error(qxerrors::kFailedToReadFile, EFBIG);
    }
    // One byte more than the size: reading it tells that the file grew since it was measured.
    buffer.resize(expected + 1);
    count = std::fread(buffer.data(), 1, expected + 1, stream);
    if (count < expected) {
      if (std::feof(stream) != 0) {
        break;  // The file shrank: keep what it holds now.
      }
      throw qxerrors::quorvex_error(qxerrors::kFailedToReadFile, LastError());
    }
    if (count == expected) {
      break;
    }
  }
  buffer.resize(count);
  return buffer;
}

}  // namespace detail

FileHandle OpenFileForWriting(const char* path) {
  if (RefuseWritingInto(std::filesystem::path(path).parent_path())) {
    throw NamedWriteRefusal(path);
  }
  // The name may be taken by a file an earlier write left, or by a link someone planted in its place:
  // the entry itself goes (unlink never follows a link), and the file is made anew, exclusively and
  // without following one, so that the data never lands in a file another user chose.
  if (::unlink(path) != 0 && errno != ENOENT) {
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForWriting, path, LastError());
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd == -1) {
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForWriting, path, LastError());
  }
  return WrapDescriptor(fd, "wb", qxerrors::kCannotOpenFileForWriting, path);
}

bool IsNamedWriteRefusal(const std::exception& error) {
  return dynamic_cast<const NamedWriteRefusal*>(&error) != nullptr;
}

FileHandle OpenFileForReading(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForReading, path, LastError());
  }
  // A folder opens for reading too, but its size and contents are no file's bytes.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForReading, path, EISDIR);
  }
  return WrapDescriptor(fd, "rb", qxerrors::kCannotOpenFileForReading, path);
}

FileHandle OpenOwnFileForReading(const std::filesystem::path& path, std::string& why) {
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    why =
        errno == ELOOP ? "it is a symbolic link" : std::error_code(errno, std::generic_category()).message();
    return {};
  }
  struct stat info {};
  const OwnedEntryRule rule{EntryType::kRegularFile, EntryOwners::kAgent};
  EntryRefusal refusal = EntryRefusal::kNone;
  if (::fstat(fd, &info) != 0) {
    why = std::error_code(errno, std::generic_category()).message();
  } else if (refusal = CheckOwnedEntry(info, rule); refusal != EntryRefusal::kNone) {
    why = EntryRefusalText(refusal, info, rule);
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    why = std::error_code(errno, std::generic_category()).message();
  } else {
    FileHandle stream(::fdopen(fd, "rb"));
    if (stream) {
      return stream;
    }
    why = std::error_code(errno, std::generic_category()).message();
  }
  ::close(fd);
  return {};
}

namespace {

// Opens `path` with `flags` (O_RDONLY, O_NONBLOCK and O_CLOEXEC are added) as a regular file in blocking
// mode. Anything else at the name is refused with kCannotOpenFileForReading: a folder with
// `folder_error`, any other entry with EINVAL; the open's own failure with its errno.
int OpenRegularFile(const std::filesystem::path& path, int flags, int folder_error, struct stat& info) {
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForReading, path.c_str(), LastError());
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = S_ISDIR(info.st_mode) ? folder_error : S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForReading, path.c_str(), error);
  }
  return fd;
}

std::string ReadOpenedFile(int fd, const std::filesystem::path& path) {
  FileHandle stream = WrapDescriptor(fd, "rb", qxerrors::kCannotOpenFileForReading, path.c_str());
  return detail::ReadWholeStream(stream.get());
}

// Why the file open as `fd` (examined as `info`) is not one the agent may trust with its identity or its
// secrets; "" when it is. A user who may write it may swap the agent's identity or the authority it
// trusts, whoever owns it.
std::string TrustedFileRefusal(int fd, const struct stat& info, std::size_t max_size) {
  const OwnedEntryRule rule{EntryType::kRegularFile, EntryOwners::kAgentOrRoot};
  if (const EntryRefusal refusal = CheckOwnedEntry(info, rule); refusal != EntryRefusal::kNone) {
    return EntryRefusalText(refusal, info, rule);
  }
  if (std::string why = MayWriteText(OtherWriterOfOpened(fd, info), "it", info.st_mode); !why.empty()) {
    return why;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_size) {
    return "it is larger than " + std::to_string(max_size) + " bytes";
  }
  return std::string();
}

}  // namespace

std::string ReadWholeFile(const std::filesystem::path& path) {
  struct stat info {};
  return ReadOpenedFile(OpenRegularFile(path, O_NOCTTY, EISDIR, info), path);
}

std::string ReadStoredFile(const std::filesystem::path& path) {
  struct stat info {};
  return ReadOpenedFile(OpenRegularFile(path, O_NOFOLLOW | O_NOCTTY, EINVAL, info), path);
}

std::string ReadTrustedFile(const std::filesystem::path& path, std::size_t max_size, TrustedLinks links) {
  const auto refuse = [&path](const std::string& why) {
    return qxerrors::quorvex_error(qxerrors::kCannotOpenFileForReading, path.c_str(), why);
  };
  if (links == TrustedLinks::kNone && IsSymbolicLink(path)) {
    throw refuse("it is a symbolic link");
  }
  if (links == TrustedLinks::kOfRootOrAgent) {
    if (const std::string why = FolderWriteRefusal(path); !why.empty()) {
      throw refuse(why);
    }
  }
  struct stat info {};
  const int fd =
      OpenRegularFile(path, O_NOCTTY | (links == TrustedLinks::kNone ? O_NOFOLLOW : 0), EINVAL, info);
  if (const std::string why = TrustedFileRefusal(fd, info, max_size); !why.empty()) {
    ::close(fd);
    throw refuse(why);
  }
  std::string text = ReadOpenedFile(fd, path);
  // It may have grown since it was measured.
  if (text.size() > max_size) {
    throw refuse("it is larger than " + std::to_string(max_size) + " bytes");
  }
  return text;
}

bool IsSymbolicLink(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

void WriteFileAtomically(const std::string& data, const std::filesystem::path& target) {
  WriteBytesAtomically(data.data(), data.size(), target);
}

void WriteFileAtomically(const std::vector<unsigned char>& data, const std::filesystem::path& target) {
  WriteBytesAtomically(data.data(), data.size(), target);
}

void WriteFileAtomically(const std::function<void(const FileTextWriter&)>& produce,
                         const std::filesystem::path& target) {
  WriteAtomically(
      [&produce](std::FILE* stream) {
        produce([stream](std::string_view text) { WriteBytes(stream, text.data(), text.size()); });
      },
      target);
}

}  // namespace qxagent
