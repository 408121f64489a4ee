// Deleting folders and files where the caller needs only to know whether the path is gone. Both go by the
// rule of owned_removal.h: no link is followed at any depth (a link is removed as a link), and no system
// folder is removed or emptied.
//
// Threads: any thread.
// Errors:  file-system failures show only in the result.
#pragma once

#include <filesystem>

namespace qxagent {

// Deletes the file or the folder with everything below it. True when the path no longer exists (at once
// for a path that never existed); false when it stays (a system folder always does).
bool RemovePath(const std::filesystem::path& path);

// Deletes everything inside the folder and keeps the folder, by ClearOwnedFolder's rule: a link at the
// folder's name, or a folder of another user's, is refused and left whole. True when the folder is missing
// or empty afterwards; false for a regular file, a refused folder or a folder that cannot be read.
bool ClearDirectory(const std::filesystem::path& folder);

// The path with links resolved as far as it exists and without a trailing separator, so that the guards
// that decide what may be removed compare "/var/", "/var/opt/.." and a link to "/var" as one folder.
std::filesystem::path ComparablePath(const std::filesystem::path& path);

}  // namespace qxagent
