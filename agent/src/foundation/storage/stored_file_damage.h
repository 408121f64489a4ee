// StoredFileDamage: the one line that names a stored file which exists but does not parse, and whose
// bytes were kept beside it as "<name>.unreadable".
//
// The agent reads some stored files (the advanced settings, the first-install time) while it builds its
// settings, before its log is set up; a line logged then would reach no sink, and the damage would go
// unnamed. So a report made while no sink takes errors is held (at most kHeldDamageReports of them) until
// LogStoredFileDamageFoundBeforeTheLog, which the command calls once its log is set up.
//
// The same holds for the other lines about a stored file met while the settings are built: an entry at its
// name that is no regular file (a folder, a named pipe), and a copy that cannot be kept because something
// the agent did not leave there holds "<name>.unreadable".
//
// Threads:   every function from any thread.
// Errors:    none raises.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "foundation/files/owned_entry_check.h"

namespace qxagent {

inline constexpr std::size_t kHeldDamageReports = 64;

// Logs at error level "Stored file {path} cannot be parsed ({error}); it reads as nothing stored and is
// kept as {copy}", or holds the line while no sink takes errors.
void ReportStoredFileDamage(const std::filesystem::path& path, const std::string& error,
                            const std::filesystem::path& copy);

// Logs `line` at error level, or holds it while no sink takes errors, the first time a refusal of the
// entry at `path` is met (IsNewRefusal, remembered also while the line is held): an entry that stays is
// named once, whichever rule refused it.
void ReportStoredFileProblem(const std::filesystem::path& path, const std::string& line);

// What lies at a stored file's name when it is neither a regular file, nor a symbolic link, nor missing
// ("a folder", "a named pipe (FIFO)", ...); "" otherwise. Never follows a link and never blocks.
std::string StoredEntryOddity(const std::filesystem::path& path);

// Why a stored file at `path` is not the agent's to trust, in words ("is a symbolic link", "belongs to user
// 65534", "may be written by every user (mode 0666)", "may be written by group 65534 (mode 0660)"), or ""
// for a regular file of root or the agent's user that no other user may write, or for nothing at the
// name. A file's group may write it only when that group is root's or the agent's own. The agent writes
// its files anew with its own modes, so anything else was put there or opened to others, and a document
// read from it (an automation runs its scripts as root) would be another user's choice. Never follows a
// link.
std::string StoredFileDistrust(const std::filesystem::path& path);

// The same rule for a regular file already examined (by fstat of the descriptor it is read through, and
// OtherWriterOfOpened of it, so that what is judged is what is read): its owner and who else may write it.
std::string StoredFileDistrust(const struct stat& info, const OtherWriter& writer);

// Whether StoredFileDistrust refuses the file at `path`; it is then named once at error level ("Stored file
// {path} {why}; it is not read and reads as {reads_as}") and must not be read; the next write replaces it.
bool RefuseDistrustedStoredFile(const std::filesystem::path& path, const char* reads_as);

// Whether a stored file's name holds such an entry; it is then named once at error level ("Stored file
// {path} is {what}, not a regular file; ...") and must be left as it is: not read, not written over.
bool RefuseOddStoredEntry(const std::filesystem::path& path);

// "<path>.unreadable", the name under which a damaged stored file's bytes are kept.
std::filesystem::path UnreadableCopyPath(const std::filesystem::path& path);

// Why the entry at `copy` must not be replaced by a new copy, or "" when nothing is there or it is the
// agent's own earlier copy: a regular file of the agent's user with no other name. A link, a folder,
// another user's file or a hard-linked one is evidence of someone else's and is left.
std::string UnreadableCopyRefusal(const std::filesystem::path& copy);

// Keeps `text`, the bytes of the stored file at `path` that do not parse (`error`), as
// "<path>.unreadable", the newest over the agent's own older copy, and names the damage
// (ReportStoredFileDamage): true. When the copy cannot be kept (UnreadableCopyRefusal, or the write
// fails) one error line names the file and the copy, once, and false tells the caller to leave the file
// as it is. A failed write leaves no temporary file.
bool KeepUnreadableCopy(const std::filesystem::path& path, const std::string& text, const std::string& error);

// Logs at error level the lines held since the start (or the last call), and forgets them.
void LogStoredFileDamageFoundBeforeTheLog();

}  // namespace qxagent
