// Reading and writing whole files whose contents matter: the agent's state files, identities, queued
// messages, certificates and downloaded programs.
//
// WriteFileAtomically replaces a file in one step: the data goes to the target's name with ".tmp"
// appended (same folder), is flushed to disk, and is renamed over the target; the folder is then flushed
// too. A crash or power loss at any instant leaves either the old or the new target, never an empty or
// torn one. ReadWholeFile reads a file back byte for byte.
//
// Threads:  any function may run on any thread. Two writers of one target share its temporary file and
//           must not overlap: callers serialise their own writes of a target.
// Errors:   quorvex_error with the file codes (kCannotOpenFileForReading to kFailedReadAttempt reading,
//           kCannotOpenFileForWriting to kFailedWriteAttempt writing). A failed write leaves the target as it
//           was and removes the temporary file it made; the next write never writes through a link or into
//           a file that had the temporary name before.
// Blocking: the whole file is held in memory; a write waits for the disk (fsync).
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qxagent {

struct FileCloser {
  void operator()(std::FILE* stream) const {
    if (stream != nullptr) {
      std::fclose(stream);
    }
  }
};

// An owned C stream, closed when the handle is reset or destroyed.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Why the agent must not write into `folder`, or "" when it may: every entry of its path that exists
// (made absolute from the working folder) that is a symbolic link must belong to the agent's user or to
// root (an administrator's link), must lead to something that exists, by a path whose own links pass the
// same test, and the folder itself must belong to one of them. A link or a folder that another user made,
// as one may in a folder open to others, would lead the agent's files (written as root) into a folder that
// user chose; a dangling link would have the agent make folders wherever it points. Nothing is logged.
std::string FolderWriteRefusal(const std::filesystem::path& folder);

// Makes `folder` and every missing folder above it (mode 0777 less the umask), as
// std::filesystem::create_directories does, but never through a link that FolderWriteRefusal refuses: such
// a folder gives operation_not_permitted and nothing is made. The refusal is named once at level Error
// (RefuseWritingInto), or, when `refusal` is given, only put there (for the log's own folder, and for the
// start before any log exists). An entry on the path that is no folder gives not_a_directory; other
// failures give mkdir's errno. Every folder the agent makes to write into goes through it.
std::error_code CreateFoldersForWriting(const std::filesystem::path& folder, std::string* refusal = nullptr);

// CreateFoldersForWriting for a caller that writes a file into the folder next: raises
// std::filesystem::filesystem_error when the folder cannot be made, but not for a refusal, which is named
// and which the write that follows refuses in turn (kCannotOpenFileForWriting with EPERM).
void CreateFoldersBeforeWriting(const std::filesystem::path& folder);

// Whether FolderWriteRefusal refuses `folder` ("" is the working folder); the refused link or folder is
// then named once at level Error (IsNewLoggedRefusal), whichever folder below it is written into. Every
// writer of a new file asks it first.
bool RefuseWritingInto(const std::filesystem::path& folder);

// Makes a new file for binary writing, close-on-exec, with mode 0640 less the umask. Whatever has the name
// already (a file an earlier write left, a link) is removed first, never followed, so `path` must be a
// name the caller owns, such as a temporary one. Raises kCannotOpenFileForWriting with the path and errno,
// also when another entry takes the name between the removal and the creation. When RefuseWritingInto
// refuses the file's folder, which names the refusal once, it raises kCannotOpenFileForWriting with the
// file's bare name and EPERM, which IsNamedWriteRefusal tells apart.
FileHandle OpenFileForWriting(const char* path);

// Whether `error` is the refusal of a write (by OpenFileForWriting, hence WriteFileAtomically) that the
// refused folder's own line has named already: a caller logs no line of its own that would only say it
// again, and one that must say what was not written says so without naming the refusal.
bool IsNamedWriteRefusal(const std::exception& error);

// Opens a regular file for binary reading, close-on-exec. Raises kCannotOpenFileForReading with the path and
// errno; a folder is refused with EISDIR.
FileHandle OpenFileForReading(const char* path);

// Opens for reading a file whose bytes the agent sends to the server or copies: never through a symbolic
// link, only a regular file with no second name (a hard link would hand out another file's bytes), and
// owned by the agent's own user, so that no other user can point the agent at a file it may read. Gives an
// empty handle and the reason in `why` otherwise; nothing raises.
FileHandle OpenOwnFileForReading(const std::filesystem::path& path, std::string& why);

// The whole contents, unchanged. A file whose size reads as 0 (as most files of /proc do) reads as empty.
// A file that grows while it is read is measured and read again, at most five times (then
// kFailedReadAttempt); one that shrinks gives the bytes up to its new end. Anything but a regular file at
// the path (a FIFO, a folder, a device) is refused without waiting on it. Raises kCannotOpenFileForReading
// (open, or not a regular file), kFailedToGetFileSize (size), kFailedToReadFile (read).
std::string ReadWholeFile(const std::filesystem::path& path);

// ReadWholeFile for a file the agent stored itself (a state file, an identity): a symbolic link at the
// name is never followed and anything but a regular file is refused, so that a link planted in a folder
// open to another user never makes the agent read, keep or send a file of that user's choosing. Raises
// kCannotOpenFileForReading with the path and ELOOP (a link), EINVAL (not a regular file) or the open's
// errno.
std::string ReadStoredFile(const std::filesystem::path& path);

// Which symbolic links ReadTrustedFile follows: none, or those FolderWriteRefusal lets the agent write
// through (links of root or of the agent's user, by a path whose own links are theirs).
enum class TrustedLinks { kNone, kOfRootOrAgent };

// ReadStoredFile for a file that tells who the agent is or holds its secrets (its identity files, its
// certificates and key), whose bytes the agent sends or signs with: only a regular file of root or the
// agent's user, that no other user may write (OtherWriterOfOpened: by its mode or its ACL), with no second
// name (a hard link would hand out another file's bytes), of at most `max_size` bytes, reached through no
// link but those `links` allows. Raises kCannotOpenFileForReading with the path and the open's errno, or
// with the reason in words ("it is a symbolic link", "it is owned by user 65534, ...", "every user may
// write it (mode 0666)") for a file it refuses; nothing is logged, and the file is left as it is.
std::string ReadTrustedFile(const std::filesystem::path& path, std::size_t max_size, TrustedLinks links);

// Whether a symbolic link lies at the path (not followed); false when nothing does or it cannot be told.
bool IsSymbolicLink(const std::filesystem::path& path);

// The folder of `target` must exist: nothing is created but the file. Raises kCannotOpenFileForWriting when
// the temporary file cannot be opened, kFailedToWriteFile on a short write or a failed flush to disk,
// kFailedWriteAttempt when the rename fails. The new target is a new file with mode 0640 less the umask and
// the writer as owner; the previous target's mode and owner are not carried over.
void WriteFileAtomically(const std::string& data, const std::filesystem::path& target);
void WriteFileAtomically(const std::vector<unsigned char>& data, const std::filesystem::path& target);
// The same, with the contents handed piece by piece by `produce` to the writer it is given: a large
// document goes to the file without a whole copy of its text in memory. What `produce` throws leaves the
// target as it was.
using FileTextWriter = std::function<void(std::string_view)>;
void WriteFileAtomically(const std::function<void(const FileTextWriter&)>& produce,
                         const std::filesystem::path& target);

}  // namespace qxagent
