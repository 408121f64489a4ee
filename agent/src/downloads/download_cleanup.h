// The download manager's clean-up: the download records that have expired, and the download folders on
// disk that no kept record names, deleted only where the manager made them.
//
// Threads:  no state; any thread. The manager runs the record part under its mutex and the disk part
//           outside it.
// Errors:   as each function says; the disk part logs what it leaves and raises nothing.
// Blocking: RemoveUnkeptDownloadFolders lists and deletes folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/files/owned_removal.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// A metadata request unanswered this long fails at the next cleanup.
inline constexpr std::int64_t kMetadataRequestSeconds = 900;

// `record` with `key` set to `value`.
Json WithKey(const Json& record, const std::string& key, Json value);

// Length of every download folder's name.
inline constexpr std::size_t kDownloadFolderNameLength = 8;

// The 8-character name of the binary's folder under the downloads folder: HashToBase36 of the binary id.
std::string GetDownloadFolderName(const std::string& binary_id);

// Whether `name` has the form GetDownloadFolderName gives: exactly kDownloadFolderNameLength characters,
// each a digit '0'-'9' or a capital 'A'-'Z'.
bool IsDownloadFolderName(const std::string& name);

// Download records by binary id.
using DownloadRecords = std::unordered_map<std::string, Json>;

// The record part of a cleanup at `now`: a "metadata_requested" record whose "request_deadline" is a
// valid time not later than `now` becomes "failed" (kDownloadMetadataRequestFailed), and one whose deadline
// lies further ahead than a request's span (the clock went back) has it from `now` on; every record whose
// "keep_until" is later than `now` stays and its folder name is returned; every other one (keep_until past,
// equal to now, missing or unparsable) is removed.
std::set<std::string> ExpireDownloadRecords(DownloadRecords& records, Timestamp now);

// Whether `folder` is a folder the download manager made inside the downloads folder: a real folder (not a
// link) whose name IsDownloadFolderName accepts, holding nothing but regular files of the agent's user named
// "file.dat" (a download not finished) or "<binary id>.zip" for a binary id whose folder name is this
// folder's name.
bool IsDownloadManagerFolder(const std::filesystem::path& folder);

// The disk part of a cleanup: deletes every folder directly inside `downloads` whose name is not in
// `keep`; a missing folder is nothing to do. Deletes only what the manager made: a downloads folder that
// is one of `system_folders` (links resolved), or that cannot be listed whole, is logged at error level
// and nothing in it is deleted; an entry IsDownloadManagerFolder refuses (an operator's files or folders,
// a plain file, a link) is named once at error level and left, and the manager's own folders beside it go. A
// folder that cannot be deleted is logged ("Failed to remove download folder {}") and left.
void RemoveUnkeptDownloadFolders(const std::filesystem::path& downloads, const std::set<std::string>& keep,
                                 const std::vector<std::filesystem::path>& system_folders = SystemFolders());

}  // namespace qxagent
