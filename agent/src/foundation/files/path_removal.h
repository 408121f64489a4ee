// Deleting folders and files where the caller needs only to know whether the path is gone. Both go by the
// rule of owned_removal.h: no link is followed at any depth (a link is removed as a link), and no system
// folder is removed or emptied.
//
// Threads: any thread.
// Errors:  file-system failures show only in the result.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/files/owned_removal.h"

namespace qxagent {

// Deletes the file or the folder with everything below it. True when the path no longer exists (at once
// for a path that never existed); false when it stays (a system folder always does).
bool RemovePath(const std::filesystem::path& path);

// Deletes everything inside the folder and keeps the folder, by ClearOwnedFolder's rule: a link at the
// folder's name, or a folder of another user's, is refused and left whole. True when the folder is missing
// or empty afterwards; false for a regular file, a refused folder or a folder that cannot be read.
bool ClearDirectory(const std::filesystem::path& folder);

// Frees the name of a file the agent makes anew under a fixed name of its own (a log that a shell then
// writes, a download's file): whatever lies there, a link or a special file too, goes as an entry of its
// own, never followed, by the rule of owned_removal.h, so that an entry of another user's is named once
// (as a `what`) and left. The result's IsGone tells whether the name is free. A refusal (kRefused) has been
// named by then, once however often it is met: the caller's own line on what could not be done says so
// without naming the entry again. A failure (kFailed) has been named by no one.
RemovalResult RemoveStaleFile(const std::filesystem::path& path, const std::string& what);

// The path with links resolved as far as it exists and without a trailing separator, so that the guards
// that decide what may be removed compare "/var/", "/var/opt/.." and a link to "/var" as one folder.
std::filesystem::path ComparablePath(const std::filesystem::path& path);

}  // namespace qxagent
