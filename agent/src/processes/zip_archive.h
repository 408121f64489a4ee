// Zip archives: files and folders packed with the system's zip program, for the log packer, the
// `compress` command and the diagnostic dump.
//
// zip is always started directly, never through a shell, with every path as an argument of its own: any
// character in a path (blanks, quotes, "$", ";", a leading "-", wildcard characters) reaches zip as it is
// and names exactly that file.
//
// An archive is as private as the most private file it holds: its mode is 0640 less every right that one
// of its files withholds (a 0600 log gives a 0600 archive), set by the agent whatever the caller's umask.
//
// zip writes a new archive inside a private folder beside the archive (a hidden ".zip-<random>.tmp" of mode
// 0700 that only the agent may enter, so that no other user can read it or put a link in its way while zip
// runs), and only a run that succeeded is renamed over the archive path: a file already there is kept, bytes
// unchanged, until a new archive replaces it, and a failed run leaves neither a new archive nor its
// folder behind. An old archive inside a folder being archived is never packed into the new one, nor is
// the private folder.
//
// Each call judges its run in this order: the time limit, then the caller's stop predicate (asked while
// zip runs and once more after it ended; true fails the call even when zip succeeded; an empty predicate
// never asks to stop), then zip's exit code. zip's output is logged and does not by itself fail a call.
//
// Threads:  no state; any thread may call, and calls on different archives may run at once. Two calls on
//           the same archive path at once are not guarded against (the last rename wins).
// Errors:   nothing raises; every failure (archive path, folder, launch, time-out, stop, zip's exit code,
//           the final rename) is logged and reported as false, or as a ZipResult with its reason.
// Blocking: the caller's thread waits for zip, up to the time limit plus the child's stop sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "processes/launch_result.h"

namespace qxagent {

// The zip program and the time limit of one run; tests replace both.
struct ZipProgram {
  std::filesystem::path path = "/usr/bin/zip";
  std::chrono::milliseconds timeout{1800000};
};

// What a zip call came to: whether the archive was made and, when not, why, in the words of the line
// that was logged for it (after a failed run, with zip's own output).
struct ZipResult {
  bool made = false;
  std::string failure;
};

// Checks the place of an archive: true when an archive may be written at `archive`. The path must be
// absolute with a parent, its file name must hold a dot (zip adds ".zip" to one without) and it must not
// name a folder. Nothing on disk is changed.
bool PrepareArchivePath(const std::filesystem::path& archive);

// Puts `file` into a new archive at `archive` under its bare name (deflated). Made when zip ended with
// exit code 0, neither the time limit nor `stop` ended the run, and the new archive took the place of
// `archive`.
ZipResult ZipFile(const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop, const ZipProgram& zip = {});

// Puts the contents of `folder` into a new archive at `archive`, named relative to the folder: with
// `recursive` every file and subfolder below it, otherwise only the folder's own regular files (a link to
// a file counts as the file). `store` keeps the data uncompressed instead of deflating it. `folder` must
// be absolute with a parent. Made on the same terms as ZipFile.
ZipResult ZipFolder(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& archive,
                    bool store, process_tools::StopPendingFunc stop, const ZipProgram& zip = {});

// ZipFile and ZipFolder for callers that need only the outcome.
bool CompressFile(const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop, const ZipProgram& zip = {});
bool CompressFolder(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& archive,
                    bool store, process_tools::StopPendingFunc stop, const ZipProgram& zip = {});

// The private folder a zip run writes its archive in: ".zip-", 16 hexadecimal digits, ".tmp".
bool IsZipRunFolderName(const std::string& name);

// The name zip gives the archive it is writing: "zi" and six letters or digits.
bool IsZipTemporaryName(const std::string& name);

// Removes the private folders (".zip-<16 hex digits>.tmp") that zip runs cut short by a kill left directly in
// `folder`, where each run makes its archive. Only a folder of the agent's user, mode 0700, holding nothing
// but regular files of the agent's user with one name, named "*.zip" or as zip names its temporary files
// ("zi" and six letters or digits), and untouched for longer than `idle` (a run of another agent command
// into the same folder may be going on: none lasts longer than zip's time limit) is removed; another
// entry of the form is named once at error level and left, one touched lately too unless it is the agent's
// own as above (a run going on). Returns how many folders went.
std::size_t RemoveLeftZipRuns(const std::filesystem::path& folder, std::chrono::milliseconds idle);

}  // namespace qxagent
