/*
 * Examines what lies at a stored file's name, puts an objection into words and names it in the
 * log. The checks return a text in which empty means no objection; the Refuse functions turn it
 * into an error line and a bool for the caller. New lines pass through LogOrHold, which keeps them
 * in a mutex-guarded list while no sink takes errors, until LogStoredFileDamageFoundBeforeTheLog
 * writes them out. KeepUnreadableCopy saves bytes that do not parse beside the file, then reports
 * the damage or why no copy was kept.
 */
#include "foundation/storage/stored_file_damage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"

namespace qxagent {
namespace {

// Whole lines, each logged at error level as it is.
struct HeldLines {
  Mutex mutex;
  std::vector<std::string> lines QX_GUARDED_BY(mutex);
};

HeldLines& Held() {
  static HeldLines held;
  return held;
}

void LogOrHold(std::string line) {
  if (qxlogger::AnySinkTakes(qxlogger::GetGlobalLogger(), qxlogger::TL::Error)) {
    // The line goes in as an argument, not as the format, since braces in a path would be read as
    // placeholders.
    QXLOG(qxlogger::TL::Error, "{}", line);
    return;
  }
  HeldLines& held = Held();
  MutexLock lock(held.mutex);
  // Once the list is full, later lines are dropped: the earliest ones survive, and memory stays
  // bounded if no log is ever set up.
  if (held.lines.size() < kHeldDamageReports) {
    held.lines.push_back(std::move(line));
  }
}

// What a non-regular entry is, in words for a log line.
std::string EntryKindWords(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe (FIFO)";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  return "not a regular file";
}

}  // namespace

void ReportStoredFileDamage(const std::filesystem::path& path, const std::string& error,
                            const std::filesystem::path& copy) {
  LogOrHold(fmt::format("Stored file {} cannot be parsed ({}); it reads as nothing stored and is kept as {}",
                        path.string(), error, copy.string()));
}

void ReportStoredFileProblem(const std::filesystem::path& path, const std::string& line) {
  // Remembered also while the line is held: met again once the log is set up, it is not named twice.
  if (IsNewRefusal(path)) {
    LogOrHold(line);
  }
}

void LogStoredFileDamageFoundBeforeTheLog() {
  std::vector<std::string> lines;
  {
    HeldLines& held = Held();
    MutexLock lock(held.mutex);
    // The swap empties the list under the mutex, so the logging below runs without it and a second
    // call repeats nothing.
    lines.swap(held.lines);
  }
  for (const std::string& line : lines) {
    QXLOG(qxlogger::TL::Error, "{}", line);
  }
}

std::string StoredEntryOddity(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
    return std::string();
  }
  return EntryKindWords(info.st_mode);
}

bool RefuseOddStoredEntry(const std::filesystem::path& path) {
  const std::string what = StoredEntryOddity(path);
  if (what.empty()) {
    return false;
  }
  ReportStoredFileProblem(
      path,
      fmt::format("Stored file {} is {}, not a regular file; it is left as it is, reads as unreadable, and "
                  "nothing is written in its place",
                  path.string(), what));
  return true;
}

std::string StoredFileDistrust(const std::filesystem::path& path) {
  struct stat info {};
  // A folder or a pipe gives an empty text here, as a missing file does; RefuseOddStoredEntry is
  // the check that catches those.
  if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
    return std::string();
  }
  // Answered before the overload below, which words only owner and write-permission objections and
  // expects a regular file.
  if (S_ISLNK(info.st_mode)) {
    return "is a symbolic link";
  }
  return StoredFileDistrust(info, OtherWriterOf(path, info));
}

std::string StoredFileDistrust(const struct stat& info, const OtherWriter& writer) {
  switch (
      CheckOwnedEntry(info, {EntryType::kRegularFile, EntryOwners::kAgentOrRoot, false, 07777 & ~S_IWOTH})) {
    case EntryRefusal::kOtherOwner:
      return fmt::format("belongs to user {}", info.st_uid);
    case EntryRefusal::kModeOutOfBound:
      return fmt::format("may be written by every user (mode {:04o})", info.st_mode & 07777);
    default:
      break;
  }
  // A group other than root's or the agent's own holds users the agent knows nothing of, and so may a
  // user or group an ACL entry names.
  switch (writer.who) {
    case OtherWriters::kOtherGroup:
      return fmt::format("may be written by group {} (mode {:04o})", writer.id, info.st_mode & 07777);
    case OtherWriters::kAclUser:
      return fmt::format("may be written by user {} by its ACL (mode {:04o})", writer.id,
                         info.st_mode & 07777);
    case OtherWriters::kAclGroup:
      return fmt::format("may be written by group {} by its ACL (mode {:04o})", writer.id,
                         info.st_mode & 07777);
    default:
      break;
  }
  return std::string();
}

bool RefuseDistrustedStoredFile(const std::filesystem::path& path, const char* reads_as) {
  const std::string why = StoredFileDistrust(path);
  if (why.empty()) {
    return false;
  }
  ReportStoredFileProblem(
      path, fmt::format("Stored file {} {}; it is not read and reads as {}", path.string(), why, reads_as));
  return true;
}

std::filesystem::path UnreadableCopyPath(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  // Appends to the whole name, so state.json becomes state.json.unreadable; replacing the
  // extension could give two files the same copy name.
  copy += ".unreadable";
  return copy;
}

std::string UnreadableCopyRefusal(const std::filesystem::path& copy) {
  struct stat info {};
  const OwnedEntryRule rule{EntryType::kRegularFile, EntryOwners::kAgent};
  switch (const EntryRefusal refusal = CheckOwnedPath(copy, rule, info)) {
    case EntryRefusal::kCannotExamine:
      return std::string();
    case EntryRefusal::kSymbolicLink:
    case EntryRefusal::kWrongType:
      return "it is " + EntryKindWords(info.st_mode);
    // Also reached when the rule accepts the entry; the text must then be empty, because
    // KeepUnreadableCopy takes anything else as a refusal.
    default:
      return EntryRefusalText(refusal, info, rule);
  }
}

bool KeepUnreadableCopy(const std::filesystem::path& path, const std::string& text,
                        const std::string& error) {
  const std::filesystem::path copy = UnreadableCopyPath(path);
  std::string refusal = UnreadableCopyRefusal(copy);
  if (refusal.empty()) {
    try {
      // Written before the damage is reported, so the line claims a copy only once there is one. A
      // failure becomes the refusal text and shares the report below.
      WriteFileAtomically(text, copy);
      ReportStoredFileDamage(path, error, copy);
      return true;
    } catch (const std::exception& keep_error) {
      refusal = keep_error.what();
    }
  }
  // Filed under the copy's path, so a refusal already remembered for the stored file itself does
  // not silence this line.
  ReportStoredFileProblem(
      copy, fmt::format("Stored file {} cannot be parsed ({}) and cannot be kept as {}: {}; both "
                        "are left as they are and nothing is written in the file's place",
                        path.string(), error, copy.string(), refusal));
  return false;
}

}  // namespace qxagent
