// Zip archives: files and folders packed with the system's zip program, for the log packer, the
// `compress` command and the diagnostic dump.
//
// zip is always started directly, never through a shell, with every path as an argument of its own: any
// character in a path (blanks, quotes, "$", ";", a leading "-", wildcard characters) reaches zip as it is
// and names exactly that file.
//
// Each call judges its run in this order: the time limit, then the caller's stop predicate (asked while
// zip runs and once more after it ended; true fails the call even when zip succeeded; an empty predicate
// never asks to stop), then zip's exit code. zip's output is logged and does not by itself fail a call.
//
// Threads:  no state; any thread may call, and calls on different archives may run at once. Two calls on
//           the same archive path at once are not guarded against.
// Errors:   nothing raises; every failure (archive path, folder, launch, time-out, stop, zip's exit code)
//           is logged and reported as false. A time-out or a stop leaves a partly written archive behind.
// Blocking: the caller's thread waits for zip, up to the time limit plus the child's stop sequence.
#pragma once

#include <chrono>
#include <filesystem>

#include "processes/launch_result.h"

namespace qxagent {

// The zip program and the time limit of one run; tests replace both.
struct ZipProgram {
  std::filesystem::path path = "/usr/bin/zip";
  std::chrono::milliseconds timeout{1800000};
};

// Clears the place of an archive: true when an archive may be written at `archive`. The path must be
// absolute with a parent, its file name must hold a dot (zip adds ".zip" to one without) and it must not
// name a folder. An existing file there is removed; when that fails, the failure is logged and the result
// is still true (zip then works on that path as it can).
bool PrepareArchivePath(const std::filesystem::path& archive);

// Puts `file` into a new archive at `archive` under its bare name (deflated). True when zip made the
// archive and ended with exit code 0, and neither the time limit nor `stop` ended the run.
bool CompressFile(const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop, const ZipProgram& zip = {});

// Puts the contents of `folder` into a new archive at `archive`, named relative to the folder: with
// `recursive` every file and subfolder below it, otherwise only the folder's own regular files (a link to
// a file counts as the file). `store` keeps the data uncompressed instead of deflating it. `folder` must
// be absolute with a parent. True on the same terms as CompressFile.
bool CompressFolder(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& archive,
                    bool store, process_tools::StopPendingFunc stop, const ZipProgram& zip = {});

}  // namespace qxagent
