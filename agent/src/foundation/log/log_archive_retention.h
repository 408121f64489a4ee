// Log archive retention: keeps the full log files moved aside at rollover (".archive") or zipped from them
// (".zip") within a count and a total size, and within a smaller count when the disk runs low. The newest
// files are kept and the oldest deleted first. Each pass lists the folder afresh and keeps no state.
//
// Threads:  a pass may run on any thread; two passes on one folder may run at once when they look at
//           different extensions (the file sink's ".archive" pass and the log packer's ".zip" pass).
// Errors:   a single file that cannot be read or deleted is logged (or, for reads, skipped) and the pass
//           goes on. A folder that cannot be listed or a failing free-space query ends the pass: the
//           raising forms throw std::filesystem::filesystem_error, the std::error_code forms set it.
// Blocking: lists, sorts and deletes files; never compresses anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/log/logger.h"

namespace qxlogger {

// The limits of one pass.
struct LogArchiveThresholds {
  // Files kept.
  std::uint32_t max_archive_count;
  // Total size of the files kept, in bytes.
  std::uint64_t max_archive_total_size;
  // When the space available on the folder's file system is below this, the low-space count applies.
  std::uint64_t max_free_space_threshold;
  // Files kept when space is low (the smaller of this and max_archive_count applies).
  std::uint32_t max_archive_count_low_space;
};

// One file found by a pass.
struct LogArchiveFile {
  std::string path;
  std::uint64_t size;
  std::filesystem::file_time_type time;
};

// Receives every line of a pass with its level: TL::Info, and TL::Error for a file the pass leaves
// because the agent did not make it.
using LogArchiveLogFunction = std::function<void(TL, const std::string&)>;

// The agent gives its logs 0600 and the zips of them the log's own mode, and a log an earlier release made
// may be 0644; a file another user may write, or one with an execute, set-id or sticky bit, is not one the
// agent made, and neither is a file of another user or one with a second name.
inline constexpr unsigned kOwnLogFileModeBits = 0644;

// Whether the entry at `path` may be a file the agent's log moved aside or its packer zipped: a regular
// file (never a link, a FIFO or a folder), of the agent's user, with no mode bit beyond
// kOwnLogFileModeBits, with no other name (a hard link's other name may be anyone's file). The retention
// passes and the log packer judge by this and the name alone, so that what one of them calls foreign the
// other never packs or deletes.
bool IsOwnLogFile(const std::filesystem::path& path);

// Which files a pass looks at, and the word that starts its count line ("<word> files count: ...").
// With `log_name` set, only the names that the file sink of that log and the log packer give their files
// (IsRotatedLogName) count and may be deleted; any other file with the extension, and any link, is
// logged at TL::Error and left. The agent's own two passes always name their log.
struct LogArchiveKind {
  const char* extension;
  const char* count_word;
  std::string_view log_name = {};
};
inline constexpr LogArchiveKind kLogArchives{".archive", "Archived"};
inline constexpr LogArchiveKind kZippedLogArchives{".zip", "Zipped"};

// One retention pass over the `kind` files directly in `folder`. On an error that ends the pass, the
// first form throws and the second sets `error` (cleared on success); files already deleted stay deleted.
void ApplyLogArchiveRetention(const std::filesystem::path& folder, const LogArchiveKind& kind,
                              const LogArchiveThresholds& thresholds, const LogArchiveLogFunction& log);
void ApplyLogArchiveRetention(const std::filesystem::path& folder, const LogArchiveKind& kind,
                              const LogArchiveThresholds& thresholds, const LogArchiveLogFunction& log,
                              std::error_code& error);

// Whether `file_name` is a name that the file sink of the log `log_name` gives a full log it moved aside
// (`extension` ".archive"), or that the log packer gives the zip of one (".zip"): the log name, then
// "_<%Y-%m-%d_%H-%M-%S>.log", "_<that time>_<pid>.log" or "-unk.log", then ".<n>" when the name was
// taken already, then the extension. False for an empty log name.
bool IsRotatedLogName(std::string_view file_name, std::string_view log_name, std::string_view extension);

// The retention of the ".archive" files, whatever their names.
void CleanupLogArchives(const std::filesystem::path& folder, const LogArchiveThresholds& thresholds,
                        const LogArchiveLogFunction& log);
void CleanupLogArchives(const std::filesystem::path& folder, const LogArchiveThresholds& thresholds,
                        const LogArchiveLogFunction& log, std::error_code& error);

// The regular files (symbolic links count by their target) directly in `folder` whose extension is
// `extension`, in listing order. A file whose size or time cannot be read (one that vanished after the
// listing) is left out. Any other entry with the extension (a FIFO, a folder, a link to neither a file
// nor anything) is never the agent's: it is named once at level TL::Error
// and left out.
std::vector<LogArchiveFile> FindLogArchives(const std::filesystem::path& folder, const char* extension,
                                            const LogArchiveLogFunction& log);
std::vector<LogArchiveFile> FindLogArchives(const std::filesystem::path& folder, const char* extension,
                                            const LogArchiveLogFunction& log, std::error_code& error);

// The sum of the sizes, logging each file with its full path.
std::uint64_t SumLogArchiveSizes(const std::vector<LogArchiveFile>& files, const LogArchiveLogFunction& log);

// Deletes files from the end of `files` (the oldest, once sorted newest first) until at most `count`
// entries are left and the remaining size is at most `max_total_size`. A file whose deletion fails still
// leaves the list, so it counts as handled for the count, while its size stays in the remaining size.
// Only a regular file is deleted (owned_removal.h): a link or a folder put in its place stays.
void DeleteOldLogArchives(std::uint64_t total_size, std::uint32_t count, std::uint64_t max_total_size,
                          std::vector<LogArchiveFile>& files, const LogArchiveLogFunction& log);

}  // namespace qxlogger
