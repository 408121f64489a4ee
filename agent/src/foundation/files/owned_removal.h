// Owned removal: the one rule by which the agent deletes files and folders. An entry goes only when it
// lies directly in a folder the agent owns, its name has the form the agent gives such entries, it is a
// real file or folder (never a symbolic link unless the form takes any entry, and nothing below a folder
// is reached through one: a link inside is removed as a link, never followed), the walk stays on the entry's
// own file system, and it is none of the system's own folders. Whatever the rule refuses is logged at level
// Error, one line for the entry, and left as it is: once, not at every pass over its folder.
//
// Threads:  any thread; the only state is the process's memory of the refusals already logged, under a
//           lock of its own that is never held while a line is logged.
// Errors:   nothing raises; refusals and file-system failures show in the result.
// Blocking: walks and deletes the tree below a folder entry; a content check may read the entry.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace qxagent {

// kAnyEntry also takes a link (removed as a link, never followed) or a special file: for a folder whose
// every entry is the agent's whatever it is, such as a temporary folder it empties.
enum class OwnedKind { kFile, kFolder, kFileOrFolder, kAnyEntry };

// The entries of one kind that the agent makes in a folder of its own.
struct OwnedEntryForm {
  // What such an entry is, for the log line of a refusal ("log archive", "dump folder").
  std::string what;
  // Whether a bare name is one the agent gives such entries; empty accepts every plain name.
  std::function<bool(const std::string& name)> name;
  OwnedKind kind = OwnedKind::kFileOrFolder;
  // Whether what lies at the path (a regular file or a folder, never a link) is of the agent's making;
  // empty accepts it.
  std::function<bool(const std::filesystem::path& entry)> content;
};

enum class RemovalOutcome { kRemoved, kAbsent, kRefused, kFailed };

struct RemovalResult {
  RemovalOutcome outcome = RemovalOutcome::kAbsent;
  // Entries removed, the entry itself included.
  std::uintmax_t count = 0;
  // Why a removal failed (kFailed only); what was removed before the failure stays removed.
  std::error_code error;

  // True when nothing is left at the path: removed now, or nothing was there.
  bool IsGone() const { return outcome == RemovalOutcome::kRemoved || outcome == RemovalOutcome::kAbsent; }
};

// Removes `folder` / `name` (a file, or a folder with everything below it) under the rule above. A
// relative `folder` is taken from the working folder; links in its own path are followed, as the
// configuration names it. `name` must be a
// plain name: not empty, neither "." nor "..", without '/' or NUL.
RemovalResult RemoveOwnedEntry(const std::filesystem::path& folder, const std::string& name,
                               const OwnedEntryForm& form);

// Why the rule refuses an entry of `kind` by its status (lstat's) alone, in the words of its log line, in
// CheckOwnedEntry's order: "it is a symbolic link", "it is not a folder", "it belongs to user 65534, not to
// the agent's user"; "" when the status passes (the name, the content and the system folders are not
// judged here).
std::string RemovalRefusalByStatus(const struct stat& status, OwnedKind kind);

// Removes every entry of `folder` that has the form; the others are refused (one line each) and left.
// The folder itself must be the agent's user's and no symbolic link (links above it are followed, as the
// configuration names them); otherwise it is refused, named once, and nothing in it is touched.
// True when the folder is missing, or nothing of the form is left in it and nothing was refused.
bool ClearOwnedFolder(const std::filesystem::path& folder, const OwnedEntryForm& form);

// Whether a refusal of the entry at `path` is news, to be logged: true the first time for that entry (its
// path, made absolute and normal, and what lies there: device, inode and birth time, never following a
// link), false after, so that an entry that stays is named once however often its folder is gone over, and
// once whichever rule refuses it: a removal, a write through it, a folder open to other users, a copy that
// cannot be kept. A new entry at the path, or one after a removal there, is news again. The memory is
// bounded (the oldest refusal is forgotten first) and shared by the whole process. Every refusal above is
// logged through it; a caller that refuses an entry by a rule of its own asks it before its own line.
bool IsNewRefusal(const std::filesystem::path& path);

// IsNewRefusal for a caller that names the refusal at level Error through the process's log (QXLOG), as
// every refusal above is named: false, and nothing remembered, while no sink of that log takes such
// lines, so that a refusal met before the log is set up is named, once, when it is met again after.
bool IsNewLoggedRefusal(const std::filesystem::path& path);

// A bare name that stays in its folder: not empty, neither "." nor "..", without '/' or NUL.
bool IsPlainEntryName(const std::string& name);

// The system's own folders, which no removal ever takes ("/", "/etc", "/usr", "/var", "/var/opt",
// "/home", "/root", "/tmp", ...).
const std::vector<std::filesystem::path>& SystemFolders();

// Whether the path, links resolved as far as it exists, is one of SystemFolders.
bool IsSystemFolder(const std::filesystem::path& path);

}  // namespace qxagent
