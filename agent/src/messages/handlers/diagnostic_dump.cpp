#include "messages/handlers/diagnostic_dump.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/files/app_folders.h"
#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/logger.h"
#include "foundation/text/base64.h"
#include "foundation/text/size_time_text.h"
#include "messages/handlers/diagnostic_dump_folder.h"
#include "messages/handlers/marked_zip.h"

namespace qxagent {

namespace {

namespace fs = std::filesystem;
using process_tools::StopPendingFunc;

// Offsets, lengths and sizes are 32-bit signed numbers on both sides, so no archive may be larger.
constexpr std::uint64_t kMaxDumpSize = 2147483647;
constexpr char kTimePattern[] = "%Y/%m/%d %H:%M:%S";
// The most archives the dumps folder keeps; building one more removes the oldest.
constexpr std::size_t kMaxDumpArchives = 3;
// The most open a copy of a member may be: the agent's own mode for what it writes.
constexpr mode_t kMemberCopyMode = 0640;
constexpr std::size_t kCopyBufferSize = 64 * 1024;

template <typename... Args>
std::string ErrorText(int code, const Args&... args) {
  return qxerrors::quorvex_error(code, args...).what();
}

// An archive of the dumps folder: a plain name with an extension, as a request gives it.
bool IsDumpArchiveName(const std::string& name) {
  return IsPlainName(name) && !SplitName(name).extension.empty();
}

// An entry name that a dump build gives: the sub-folders "logs/" and "states/", a member below one of
// them, or a member at the top (when a sub-folder could not be made).
bool IsDumpArchiveEntryName(const std::string& name) {
  if (name == std::string(kLogsMember.subfolder) + "/" ||
      name == std::string(kStatesMember.subfolder) + "/") {
    return true;
  }
  std::string member = name;
  if (const std::size_t slash = name.find('/'); slash != std::string::npos) {
    const std::string folder = name.substr(0, slash);
    if (folder != kLogsMember.subfolder && folder != kStatesMember.subfolder) {
      return false;
    }
    member = name.substr(slash + 1);
  }
  const DumpPlace place = member.size() == name.size()              ? DumpPlace::kTop
                          : name.starts_with(kLogsMember.subfolder) ? DumpPlace::kLogs
                                                                    : DumpPlace::kStates;
  return IsPlainName(member) && member.find('/') == std::string::npos && member != kBuiltArchiveName &&
         IsDumpMemberName(member, place);
}

// Whether the open file is an archive a dump build made: a zip whose end record carries the build's mark
// as the archive's comment (the last bytes of the file) and whose entries are all named as a build names
// them. Only the end record and the central directory are read, each bounded; a zip64 archive, a directory
// larger than the bound or one that does not parse fails. The names alone would take a zip of "logs/app.log"
// that another program made for a dump; the mark alone would take any zip that happens to carry it.
bool HoldsDumpMembersOnly(int fd, std::uint64_t size) {
  return ZipCarriesMarkAndOnlyEntries(fd, size, kDumpArchiveMark, IsDumpArchiveEntryName);
}

// Whether the mode of the open file is one a build gives its archive: 0640 less what its members withhold.
// A file that others may write (0666) holds what anyone put there, whoever owns it.
bool HasBuiltArchiveMode(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (info.st_mode & 07777 & ~kMemberFileModes) == 0;
}

// Whether the file is an archive a build of the agent made: a file of the agent's own that it may send
// (OpenOwnFileForReading), of a mode a build gives, holding a dump's members and the build's mark. An
// archive of another program, or of an agent that did not mark its dumps, is not.
bool IsBuiltDumpArchive(const fs::path& file) {
  std::string why;
  const FileHandle opened = OpenOwnFileForReading(file, why);
  struct stat info {};
  return opened && ::fstat(::fileno(opened.get()), &info) == 0 &&
         HasBuiltArchiveMode(::fileno(opened.get())) &&
         HoldsDumpMembersOnly(::fileno(opened.get()), static_cast<std::uint64_t>(info.st_size));
}

const OwnedEntryForm& DumpArchiveForm() {
  static const OwnedEntryForm form{"dump archive", IsDumpArchiveName, OwnedKind::kFile, IsBuiltDumpArchive};
  return form;
}

const OwnedEntryForm& DumpMemberForm() {
  // A copy lies in "logs", in "states" or, when neither could be made, in the dump folder itself.
  static const OwnedEntryForm form{
      "dump member",
      [](const std::string& name) { return IsDumpMemberName(name, DumpPlace::kTop); },
      OwnedKind::kFile,
      {}};
  return form;
}

// Removes one file of the form; a file that is not the agent's is named once and left (kRefused).
RemovalResult RemoveFileFromDisk(const fs::path& path, const OwnedEntryForm& form) {
  if (!path.is_absolute() || !SomethingAt(path)) {
    return {};
  }
  const RemovalResult result = RemoveOwnedEntry(path.parent_path(), path.filename().string(), form);
  if (result.outcome == RemovalOutcome::kFailed) {
    QXLOG(qxlogger::TL::Info, "Unable to delete file {} from disk - {}", path.string(),
          result.error.message());
  }
  return result;
}

// The size of the archive opened as `fd` (-1 when there is none, which counts 0).
std::uint64_t GetFileSizeLogged(const fs::path& path, int fd) {
  QXLOG(qxlogger::TL::Info, "Get file ({}) size", path.string());
  struct stat info {};
  if (!path.is_absolute() || fd < 0) {
    return 0;
  }
  std::error_code error;
  std::uintmax_t size = 0;
  if (::fstat(fd, &info) != 0) {
    error = std::error_code(errno, std::generic_category());
  } else {
    size = static_cast<std::uintmax_t>(info.st_size);
  }
  QXLOG(qxlogger::TL::Info, "File size: {}. {}", size, error.message());
  return size;
}

// The sizes of the regular files lying directly in the folder; what cannot be listed or sized counts 0.
std::uint64_t GetFolderSizeLogged(const fs::path& path) {
  QXLOG(qxlogger::TL::Info, "Get folder ({}) size", path.string());
  std::error_code error;
  if (!path.is_absolute() || !fs::is_directory(path, error)) {
    return 0;
  }
  std::uint64_t total = 0;
  for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code entry_error;
    if (entry->is_regular_file(entry_error)) {
      const std::uintmax_t size = entry->file_size(entry_error);
      total += entry_error ? 0 : size;
    }
  }
  return total;
}

// One line for an entry of the dumps folder. A FIFO, a dangling link or an entry that cannot be sized or
// dated is listed as "Unknown" with size 0, rather than failing the request.
void LogDumpsEntry(const fs::path& path) {
  std::error_code status_error;
  std::error_code time_error;
  const fs::file_status status = fs::status(path, status_error);
  const fs::file_time_type time = fs::last_write_time(path, time_error);
  const std::string modified = time_error ? std::string() : FormatTime(FileTimeToTimeT(time), kTimePattern);
  if (!status_error && !time_error) {
    if (fs::is_regular_file(status)) {
      std::error_code size_error;
      const std::uintmax_t size = fs::file_size(path, size_error);
      if (!size_error) {
        QXLOG(qxlogger::TL::Info, "File {} found. Last modified: {}. Size: {}", path.string(), modified,
              FormatSize(size));
        return;
      }
    } else if (fs::is_directory(status)) {
      QXLOG(qxlogger::TL::Info, "Folder {} found. Last modified: {}. Size: {}", path.string(), modified,
            FormatSize(GetFolderSizeLogged(path)));
      return;
    }
  }
  QXLOG(qxlogger::TL::Info, "Unknown {} found. Last modified: {}. Size: {}", path.string(), modified,
        FormatSize(0));
}

// Records in the log what the dumps folder holds before a build; removes nothing. A dumps folder that
// exists but cannot be listed raises.
bool CleanupOldDmpRequests(const AppFolders& folders, const StopPendingFunc& stop) {
  QXLOG(qxlogger::TL::Info, "Cleanup old dmp requests");
  const fs::path dumps = folders.GetDumpsPath();
  std::error_code error;
  if (!fs::is_directory(dumps, error)) {
    return true;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dumps)) {
    LogDumpsEntry(entry.path());
    if (stop && stop()) {
      break;
    }
  }
  return true;
}

std::error_code LastError() {
  return {errno, std::generic_category()};
}

// A descriptor closed when it goes.
class DumpFileDescriptor {
 public:
  explicit DumpFileDescriptor(int fd) : fd_(fd) {}
  ~DumpFileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  DumpFileDescriptor(const DumpFileDescriptor&) = delete;
  DumpFileDescriptor& operator=(const DumpFileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the whole of what `from` holds from its start to `to`.
std::error_code CopyContents(int from, int to) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got == 0 ? std::error_code() : LastError();
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(to, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno != EINTR) {
        return LastError();
      }
      written += put > 0 ? put : 0;
    }
  }
}

// Copies the regular file `source` (never a link, a FIFO or a device: a dump holds the agent's own files)
// into a new file `copy`. The copy is made where nothing has its name (a link planted there fails the copy,
// never followed), with the source's mode narrowed to the agent's own 0640 whatever the umask: it is never
// more open than what it copies. A copy that fails midway goes.
std::error_code CopyMemberFile(const fs::path& source, const fs::path& copy, std::string& refusal) {
  // Only the agent's own files with one name, as the log packer takes them: a hard link or another user's
  // file would hand the server bytes the agent was never meant to read.
  const FileHandle opened = OpenOwnFileForReading(source, refusal);
  if (!opened) {
    struct stat entry {};
    if (::lstat(source.c_str(), &entry) != 0) {
      refusal.clear();  // gone since the listing: nothing to name
      return LastError();
    }
    return std::make_error_code(std::errc::permission_denied);
  }
  const int from = ::fileno(opened.get());
  struct stat status {};
  if (::fstat(from, &status) != 0) {
    return LastError();
  }
  const mode_t mode = status.st_mode & kMemberCopyMode;
  const DumpFileDescriptor to(
      ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (to.get() < 0) {
    return LastError();
  }
  std::error_code error = ::fchmod(to.get(), mode) == 0 ? std::error_code() : LastError();
  if (!error) {
    error = CopyContents(from, to.get());
  }
  if (error) {
    RemoveOwnedEntry(copy.parent_path(), copy.filename().string(), DumpMemberForm());
  }
  return error;
}

// Copies without overwriting: a file of that name already in the target fails the copy.
bool CopyDumpFile(const fs::path& source, const fs::path& copy) {
  std::string refusal;
  const std::error_code error = CopyMemberFile(source, copy, refusal);
  if (!refusal.empty()) {
    if (IsNewLoggedRefusal(source)) {
      QXLOG(qxlogger::TL::Error, "Not putting {} into the dump: {}; it is left out", source.string(),
            refusal);
    }
    return false;
  }
  if (error) {
    QXLOG(qxlogger::TL::Info, "Copy file {} failed. Error: {}", source.string(), error.value());
    return false;
  }
  return true;
}

// Fills one sub-folder of the dump folder from `source`. A file that cannot be copied is left out; a file
// whose own zip run fails goes in unzipped. A source folder that exists but cannot be listed raises.
bool CollectDumpFiles(const fs::path& source, const fs::path& dump_folder, const DumpMember& member,
                      const StopPendingFunc& stop, const ZipProgram& zip) {
  std::error_code error;
  if (!fs::is_directory(source, error)) {
    return true;
  }
  fs::path target = dump_folder / member.subfolder;
  if (!MakeBuildFolder(target, error)) {
    QXLOG(qxlogger::TL::Info, "Create folder {} failed. Error: {}", target.string(), error.value());
    target = dump_folder;
  }
  const std::string copied = member.copied_extension;
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (stop && stop()) {
      break;
    }
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error)) {
      continue;
    }
    const std::string name = entry.path().filename().string();
    const NameParts parts = SplitName(name);
    if (parts.extension == member.zipped_extension) {
      const fs::path copy = target / name;
      if (!CopyDumpFile(entry.path(), copy)) {
        continue;
      }
      const fs::path zip_path = target / (std::string(parts.stem) + ".zip");
      if (CompressFile(copy, zip_path, stop, zip)) {
        RemoveFileFromDisk(copy, DumpMemberForm());
      } else {
        QXLOG(qxlogger::TL::Info, "Compress file {} to {} failed", copy.string(), zip_path.string());
      }
    } else if (!copied.empty() && parts.extension == copied) {
      CopyDumpFile(entry.path(), target / name);
    } else {
      QXLOG(qxlogger::TL::Info, "File {} has unknown extension", entry.path().string());
    }
  }
  return true;
}

// Writes the build's mark into the archive zip made at `built` as the zip's comment: the comment's length
// in the end record, and the mark after it. The file is opened without following a link, must be the
// agent's own with one name and must end in an end record without a comment, as zip writes it; it is
// flushed to disk before the mark counts. Why it could not be marked, or "".
std::string MarkBuiltArchive(const fs::path& built) {
  return MarkZipArchive(built, kDumpArchiveMark);
}

// Gives the marked archive its name in the dumps folder, never replacing what another entry put there
// meanwhile, and flushes the dumps folder's entries.
std::error_code PlaceBuiltArchive(const fs::path& built, const fs::path& archive) {
  if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return LastError();
    }
    // A file system that cannot rename without replacing: a new name fails just the same where one is.
    if (::link(built.c_str(), archive.c_str()) != 0) {
      return LastError();
    }
    ::unlink(built.c_str());
  }
  const DumpFileDescriptor folder(::open(archive.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    ::fsync(folder.get());
  }
  return {};
}

// Builds the archive; on false, `error_text` holds the answer's text (0x903 or 0x904). The archive takes
// its name only once it is complete and marked, so nothing is ever left at that name by a build that
// failed.
bool PrepareDumpArchive(const fs::path& archive, const fs::path& dump_folder, std::string& error_text,
                        const AgentSettingsManager::Ptr& settings, const StopPendingFunc& stop,
                        const ZipProgram& zip) {
  const std::shared_ptr<AppFolders> folders = settings->GetAppFolders();
  CleanupOldDmpRequests(*folders, stop);
  if (!PrepareDumpFolder(dump_folder, *folders)) {
    error_text = ErrorText(qxerrors::kDumpFolderCreateFailed);
    return false;
  }
  CollectDumpFiles(folders->GetLogsPath(), dump_folder, kLogsMember, stop, zip);
  CollectDumpFiles(folders->GetStatesPath(), dump_folder, kStatesMember, stop, zip);
  // The members are zips already: stored, not compressed again.
  const fs::path built = dump_folder / kBuiltArchiveName;
  bool made = CompressFolder(dump_folder, true, built, true, stop, zip);
  if (!made) {
    QXLOG(qxlogger::TL::Info, "failed to compress {}", dump_folder.string());
  } else if (const std::string why = MarkBuiltArchive(built); !why.empty()) {
    QXLOG(qxlogger::TL::Error, "Can't mark the new archive {}: {}", built.string(), why);
    made = false;
  } else if (const std::error_code error = PlaceBuiltArchive(built, archive)) {
    QXLOG(qxlogger::TL::Error, "Can't put the new archive in the place of {}: {}", archive.string(),
          error.message());
    made = false;
  }
  RemoveFolderFromDisk(dump_folder);
  if (!made) {
    error_text = ErrorText(qxerrors::kDumpFolderCompressFailed);
  }
  return made;
}

// Whether `entry` of the dumps folder looks like an archive: a regular file itself (not a link), with a
// plain name that has an extension and does not start with a dot (zip's own temporary files do), and the
// signature of a zip archive. Whether the agent built it is IsBuiltDumpArchive's to tell.
bool LooksLikeDumpArchive(const fs::directory_entry& entry) {
  std::error_code error;
  const std::string name = entry.path().filename().string();
  if (!entry.is_regular_file(error) || entry.is_symlink(error) || name.starts_with('.') ||
      !IsDumpArchiveName(name)) {
    return false;
  }
  std::ifstream in(entry.path(), std::ios::binary);
  char signature[2] = {};
  return in.read(signature, sizeof(signature)) && signature[0] == 'P' && signature[1] == 'K';
}

// What a file at an archive's name that no build made is called in the lines that refuse it.
constexpr char kNotBuiltReason[] = "it is not an archive a dump built";

// A zip of another program in the dumps folder is named once in the log, not on every build.
void ReportForeignArchiveOnce(const fs::path& path) {
  if (IsNewLoggedRefusal(path)) {
    QXLOG(qxlogger::TL::Error, "Not removing {}: {}; it is left as it is", path.string(), kNotBuiltReason);
  }
}

// Keeps at most kMaxDumpArchives archives in the dumps folder once `kept` has been built: the oldest of
// the others go first, so that a server that never sends DELETE_DMP cannot fill the disk. Only archives a
// build made count and go; a zip of anyone else is left.
void RemoveOldDumpArchives(const fs::path& dumps, const fs::path& kept) {
  std::vector<std::pair<fs::file_time_type, fs::path>> others;
  std::error_code error;
  for (fs::directory_iterator entry(dumps, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code time_error;
    const fs::file_time_type time = entry->last_write_time(time_error);
    if (entry->path().filename() == kept.filename() || time_error || !LooksLikeDumpArchive(*entry)) {
      continue;
    }
    if (IsBuiltDumpArchive(entry->path())) {
      others.emplace_back(time, entry->path());
    } else {
      ReportForeignArchiveOnce(entry->path());
    }
  }
  if (others.size() < kMaxDumpArchives) {
    return;
  }
  std::sort(others.begin(), others.end());
  for (std::size_t i = 0; i + kMaxDumpArchives <= others.size(); ++i) {
    QXLOG(qxlogger::TL::Info, "Removing dump archive {}: at most {} are kept", others[i].second.string(),
          kMaxDumpArchives);
    RemoveFileFromDisk(others[i].second, DumpArchiveForm());
  }
}

// A request for an entry that is not sent is named at level Error once, so that a server asking in a loop
// does not flood the log; a repeat goes at level Info beside the answer's own line.
void LogNotSent(const fs::path& archive, const std::string& why) {
  const bool news = IsNewLoggedRefusal(archive);
  QXLOG(news ? qxlogger::TL::Error : qxlogger::TL::Info, "Not sending {}: {}", archive.string(), why);
}

Json MakeDmpResponse(const std::string& file, const std::string& result, int start_offset,
                     const std::string& agent_id, int length, std::uint64_t total_size,
                     const unsigned char* bytes) {
  std::string data;
  if (length > 0 && bytes != nullptr) {
    data = Base64Encode(bytes, length);
  }
  QXLOG(qxlogger::TL::Info,
        "DOWNLOAD_DMP_RESPONSE. result: {}, file: {}, start_offset: {}, length: {}, total_size: {}", result,
        file, start_offset, length, total_size);
  return Json(Json::object{{"message_type", "DOWNLOAD_DMP_RESPONSE"},
                           {"agent_id", agent_id},
                           {"result", result},
                           {"file", file},
                           {"start_offset", start_offset},
                           {"length", length},
                           {"total_size", static_cast<long long>(total_size)},
                           {"data", std::move(data)}});
}

Json MakeErrorResponse(const std::string& file, const std::string& text, int start_offset,
                       const std::string& agent_id) {
  return MakeDmpResponse(file, text, start_offset, agent_id, 0, 0, nullptr);
}

// Reads up to `length` bytes from `start_offset` of the archive opened as `fd`; the caller has checked
// that the piece lies within the archive.
Json ReadDmpFileChunk(const std::string& file, int start_offset, int length, std::uint64_t total_size, int fd,
                      const std::string& agent_id) {
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return MakeErrorResponse(file, ErrorText(qxerrors::kDumpBufferAllocationFailed), start_offset, agent_id);
  }
  // A read that ends early at the end of the archive is not an error; a failing device is.
  std::size_t read = 0;
  while (read < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + read, buffer.size() - read, static_cast<off_t>(start_offset) + read);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const std::string reason = std::error_code(errno, std::generic_category()).message();
      QXLOG(qxlogger::TL::Info, "Read dmp file chunk failed: {}", reason);
      return MakeErrorResponse(file, ErrorText(qxerrors::kDumpFileReadFailed, reason), start_offset,
                               agent_id);
    }
    if (got == 0) {
      break;
    }
    read += static_cast<std::size_t>(got);
  }
  return MakeDmpResponse(file, "ok", start_offset, agent_id, static_cast<int>(read), total_size,
                         buffer.data());
}

}  // namespace

Json ProcessDmpRequest(const Json& request, const AgentSettingsManager::Ptr& settings, StopPendingFunc stop,
                       const ZipProgram& zip) {
  const int start_offset = request["start_offset"].int_value();
  const std::string& file = request["file"].string_value();
  const std::string agent_id = settings->GetAgentIdHolder()->GetId();
  const auto refuse = [&](const std::string& text) {
    return MakeErrorResponse(file, text, start_offset, agent_id);
  };
  if (start_offset < 0) {
    return refuse(ErrorText(qxerrors::kDumpOffsetNegative));
  }
  if (file.empty()) {
    return refuse(ErrorText(qxerrors::kDumpFileParameterMissing));
  }
  if (!IsPlainName(file)) {
    return refuse(ErrorText(qxerrors::kDumpFileParameterHasPathSeparators));
  }
  const int length = request["length"].int_value();
  if (length > kMaxDumpPieceLength) {
    return refuse(ErrorText(qxerrors::kDumpMaximumLengthExceeded, kMaxDumpPieceLength));
  }
  const NameParts name = SplitName(file);
  if (name.extension.empty()) {
    return refuse(ErrorText(qxerrors::kDumpFileExtensionMissing));
  }
  const fs::path dumps = settings->GetAppFolders()->GetDumpsPath();
  const fs::path archive = dumps / file;
  // An archive is built once, by the first request for its name at offset 0, and then only read. zip
  // writes as the agent: never into a dumps folder that another user's link leads elsewhere.
  if (start_offset == 0 && !SomethingAt(archive)) {
    if (const std::string why = FolderWriteRefusal(dumps); !why.empty()) {
      if (IsNewLoggedRefusal(dumps)) {
        QXLOG(qxlogger::TL::Error, "Not building {}: dumps folder {}: {}", archive.string(), dumps.string(),
              why);
      }
      return refuse(ErrorText(qxerrors::kDumpFolderCreateFailed));
    }
    std::string error_text;
    if (!PrepareDumpArchive(archive, dumps / name.stem, error_text, settings, stop, zip)) {
      QXLOG(qxlogger::TL::Info, "Create archive failed. Error: {}", error_text);
      return refuse(error_text);
    }
    RemoveOldDumpArchives(dumps, archive);
  }
  // Never a file reached through a link, one with a second name or one of another user.
  std::string why;
  FileHandle opened;
  if (SomethingAt(archive)) {
    opened = OpenOwnFileForReading(archive, why);
    if (!opened) {
      LogNotSent(archive, why);
      return refuse(ErrorText(qxerrors::kDumpFileOpenFailed, file));
    }
  }
  const int fd = opened ? ::fileno(opened.get()) : -1;
  const std::uint64_t size = GetFileSizeLogged(archive, fd);
  if (size == 0) {
    return refuse(ErrorText(qxerrors::kDumpFileSizeUnknownOrEmpty));
  }
  // Only an archive a build made is sent, checked on the descriptor the piece is read from; nothing else
  // of it is told (not even its size), and it is never built over.
  if (!HasBuiltArchiveMode(fd) || !HoldsDumpMembersOnly(fd, size)) {
    LogNotSent(archive, kNotBuiltReason);
    return refuse(ErrorText(qxerrors::kDumpFileOpenFailed, file));
  }
  if (size > kMaxDumpSize) {
    return refuse(ErrorText(qxerrors::kDumpFileTooLarge));
  }
  if (length < 0 ||
      static_cast<std::int64_t>(start_offset) + length > static_cast<std::int64_t>(kMaxDumpSize) ||
      static_cast<std::uint64_t>(start_offset) > size) {
    return refuse(ErrorText(qxerrors::kDumpOffsetOutOfRange, length, size));
  }
  return ReadDmpFileChunk(file, start_offset, length, size, fd, agent_id);
}

bool RemoveDmpFile(const Json& request, const AgentSettingsManager::Ptr& settings) {
  const std::string& file = request["file"].string_value();
  if (file.empty() || !IsPlainName(file)) {
    return false;
  }
  // What the agent did not make is not its to remove, and refusing it is no failure of the request: it is
  // named once and left, as a name with nothing of the agent's behind it.
  return RemoveFileFromDisk(settings->GetAppFolders()->GetDumpsPath() / file, DumpArchiveForm()).outcome !=
         RemovalOutcome::kFailed;
}

}  // namespace qxagent
