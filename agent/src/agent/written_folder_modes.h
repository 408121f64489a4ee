// The folders the agent writes into must not be open to other users: whoever may add or replace entries
// in them could plant a link where the agent, running as root, creates a file next, or swap a file the
// agent reads back. The agent still starts, but says so at error level once for each such folder, as it
// does for secret files open to everyone.
//
// Threads:   any; reads folder owners and modes only.
// Errors:    none: a folder that is missing or cannot be looked at is left out.
#pragma once

#include <filesystem>
#include <vector>

#include "foundation/files/app_folders.h"

namespace qxagent {

// The cfg (identity files and certificates), data, states, messages, logs, temporary, update, downloads
// and dumps folders.
std::vector<std::filesystem::path> WrittenFoldersOf(const AppFolders& folders);

// Logs "Folder {} that the agent writes into is open to other users (owner {}, mode {:04o})" at error level
// for each folder among `folders` and the folders above them that a user other than root and the agent
// owns, or that others (or a group other than root's) may write without the sticky bit. Each such folder is
// named once, and not at all when another refusal (IsNewLoggedRefusal) named it before. Returns how many
// were logged.
int LogWrittenFoldersOpenToOthers(const std::vector<std::filesystem::path>& folders);

}  // namespace qxagent
