/*
 * Keeps the log files of one folder within a count and a total size by deleting the oldest. A pass
 * lists the files with the wanted extension, drops from the list what fails the ownership or name
 * check, sums and sorts the rest, lowers the count limit when disk space is short, and lets
 * DeleteOldLogArchives remove files from the end of the list. Whatever was dropped from the list
 * is neither counted nor deleted. The forms without an error code call those with one and throw
 * what they report.
 */
#include "foundation/log/log_archive_retention.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/text/size_time_text.h"

namespace qxlogger {

namespace {

namespace fs = std::filesystem;
using qxagent::FormatSize;

constexpr const char* kDatePattern = "%Y/%m/%d %H:%M:%S";

std::string FormatDate(fs::file_time_type time) {
  return qxagent::FormatTime(qxagent::FileTimeToTimeT(time), kDatePattern);
}

std::string FileName(const LogArchiveFile& file) {
  return fs::path(file.path).filename().string();
}

// An empty function turns logging off, so callers need no check of their own.
void Log(const LogArchiveLogFunction& log, const std::string& line) {
  if (log) {
    log(TL::Info, line);
  }
}

// Empty text is refused, so a bare dot or underscore with nothing after it never passes for a
// number. The cast matters because isdigit is undefined for negative char values.
bool IsAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "%Y-%m-%d_%H-%M-%S" as the file sink writes it.
bool IsFileNameTime(std::string_view text) {
  // A # stands for a digit and any other character for itself. Only the shape is checked, not the
  // ranges: 0000-99-99_99-99-99 passes too.
  constexpr std::string_view kShape = "####-##-##_##-##-##";
  if (text.size() != kShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == '#' ? !digit : text[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// Names an entry of the logs folder that the agent did not make once, not at every pass, nor again by
// the log packer: it stays.
void NameForeignFileOnce(const std::string& path, const LogArchiveLogFunction& log) {
  // The function is tested first, so that a pass without one does not use up the single report of
  // a path.
  if (log && qxagent::IsNewRefusal(path)) {
    log(TL::Error, FormatLogRecord("File {} was not made by the agent; it is left", path));
  }
}

// Leaves out of `files` what the agent did not make: with a log name, every other name, and whatever
// IsOwnLogFile refuses.
void KeepOnlyTheAgentsFiles(std::vector<LogArchiveFile>& files, const LogArchiveKind& kind,
                            const LogArchiveLogFunction& log) {
  std::erase_if(files, [&](const LogArchiveFile& file) {
    const std::string name = FileName(file);
    if (IsOwnLogFile(file.path) &&
        (kind.log_name.empty() || IsRotatedLogName(name, kind.log_name, kind.extension))) {
      return false;
    }
    NameForeignFileOnce(file.path, log);
    // Erased from the list only: the file stays on disk, and its size no longer counts towards the
    // total.
    return true;
  });
}

// Newest first puts the oldest file at the back, where DeleteOldLogArchives takes it with a cheap
// pop_back. Files with equal times come in no particular order.
void SortNewestFirst(std::vector<LogArchiveFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const LogArchiveFile& a, const LogArchiveFile& b) { return a.time > b.time; });
}

}  // namespace

// Both steps that can set `error`, the listing and the free-space query, run before the first
// deletion, so an error here means that nothing was deleted. A failed deletion is only logged.
void ApplyLogArchiveRetention(const fs::path& folder, const LogArchiveKind& kind,
                              const LogArchiveThresholds& thresholds, const LogArchiveLogFunction& log,
                              std::error_code& error) {
  error.clear();
  Log(log,
      FormatLogRecord(
          "Thresholds: max_archive_count: {}. max_archive_total_size: {}, max_free_space_threshold: {}, max_archive_count_low_space: {}",
          thresholds.max_archive_count, FormatSize(thresholds.max_archive_total_size),
          FormatSize(thresholds.max_free_space_threshold), thresholds.max_archive_count_low_space));
  std::uint32_t count_limit = thresholds.max_archive_count;

  std::vector<LogArchiveFile> files = FindLogArchives(folder, kind.extension, log, error);
  if (error) {
    return;
  }
  KeepOnlyTheAgentsFiles(files, kind, log);
  // Summed after the foreign files are gone, so that their size cannot push the agent's own files
  // over the limit.
  const std::uint64_t total = SumLogArchiveSizes(files, log);
  Log(log, FormatLogRecord("{} files count: {}. Size: {}", kind.count_word, files.size(), FormatSize(total)));
  SortNewestFirst(files);

  const fs::space_info space = fs::space(folder, error);
  if (error) {
    return;
  }
  if (space.available < thresholds.max_free_space_threshold) {
    // Low space can only tighten the limit: with 10 and a low-space count of 3 it becomes 3, with
    // 2 and 3 it stays 2.
    count_limit = std::min(thresholds.max_archive_count_low_space, thresholds.max_archive_count);
    Log(log, FormatLogRecord("Low disk space detected: available {} set max_archive_count to {}",
                             FormatSize(space.available), count_limit));
  }

  for (const LogArchiveFile& file : files) {
    Log(log, FormatLogRecord("File {}, size {}, date {}", FileName(file), FormatSize(file.size),
                             FormatDate(file.time)));
  }
  DeleteOldLogArchives(total, count_limit, thresholds.max_archive_total_size, files, log);
}

void ApplyLogArchiveRetention(const fs::path& folder, const LogArchiveKind& kind,
                              const LogArchiveThresholds& thresholds, const LogArchiveLogFunction& log) {
  std::error_code error;
  ApplyLogArchiveRetention(folder, kind, thresholds, log, error);
  if (error) {
    throw fs::filesystem_error("log archive retention", folder, error);
  }
}

bool IsOwnLogFile(const fs::path& path) {
  struct stat info {};
  return qxagent::CheckOwnedPath(
             path,
             {qxagent::EntryType::kRegularFile, qxagent::EntryOwners::kAgent, true, kOwnLogFileModeBits},
             info) == qxagent::EntryRefusal::kNone;
}

// Strips the name from both ends and judges what is left. For the log name agent and the extension
// .archive, agent_<time>_4711.log.2.archive shrinks to _<time>_4711.log.2, then to
// _<time>_4711.log, then to _<time>_4711, which passes as a time followed by digits.
bool IsRotatedLogName(std::string_view file_name, std::string_view log_name, std::string_view extension) {
  if (log_name.empty() || !file_name.starts_with(log_name) || !file_name.ends_with(extension)) {
    return false;
  }
  std::string_view rest = file_name.substr(log_name.size());
  // The log name and the extension may overlap in a short name: a.zip starts with the log name
  // a.zip and also ends with .zip. Nothing is left then, and removing the suffix from so short a
  // view would be undefined.
  if (rest.size() < extension.size()) {
    return false;
  }
  rest.remove_suffix(extension.size());
  // Without a number the last dot is the one of .log, and as "log" is not digits nothing is cut.
  // Just one number is taken off, so a name ending in .log.1.2 fails the next test.
  if (const std::size_t dot = rest.rfind('.');
      dot != std::string_view::npos && IsAllDigits(rest.substr(dot + 1))) {
    rest = rest.substr(0, dot);
  }
  if (!rest.ends_with(".log")) {
    return false;
  }
  rest.remove_suffix(4);
  if (rest == "-unk") {
    return true;
  }
  if (!rest.starts_with('_')) {
    return false;
  }
  rest.remove_prefix(1);
  // The length of the shape that IsFileNameTime checks.
  constexpr std::size_t kTimeLength = 19;
  if (rest.size() == kTimeLength) {
    return IsFileNameTime(rest);
  }
  // At least 21 characters: the time, an underscore and one digit. The size test comes first and
  // keeps the index below within the view.
  return rest.size() > kTimeLength + 1 && IsFileNameTime(rest.substr(0, kTimeLength)) &&
         rest[kTimeLength] == '_' && IsAllDigits(rest.substr(kTimeLength + 1));
}

// kLogArchives carries no log name, so IsOwnLogFile alone decides which files count and may be
// deleted.
void CleanupLogArchives(const fs::path& folder, const LogArchiveThresholds& thresholds,
                        const LogArchiveLogFunction& log) {
  ApplyLogArchiveRetention(folder, kLogArchives, thresholds, log);
}

void CleanupLogArchives(const fs::path& folder, const LogArchiveThresholds& thresholds,
                        const LogArchiveLogFunction& log, std::error_code& error) {
  ApplyLogArchiveRetention(folder, kLogArchives, thresholds, log, error);
}

std::vector<LogArchiveFile> FindLogArchives(const fs::path& folder, const char* extension,
                                            const LogArchiveLogFunction& log, std::error_code& error) {
  error.clear();
  std::vector<LogArchiveFile> files;
  // A folder that cannot be opened sets `error` and gives the end iterator; a failure while
  // advancing sets it too, and the loop stops before using the iterator again.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    // The extension is compared with its dot and covers only the last part of the name, so
    // x.log.2.archive matches .archive.
    if (entry.path().extension() != extension) {
      continue;
    }
    std::error_code ignored;
    // This test follows links, so a link to a regular file gets through here; in a retention pass
    // IsOwnLogFile refuses it later.
    if (!entry.is_regular_file(ignored)) {
      NameForeignFileOnce(entry.path().string(), log);
      continue;
    }
    // A file may vanish between the listing and these reads (the log packer deletes what it zipped);
    // it is no longer there to keep or delete.
    std::error_code size_error;
    // A code of its own, because a successful second call would clear the error of the first.
    std::error_code time_error;
    const std::uint64_t size = fs::file_size(entry.path(), size_error);
    const fs::file_time_type time = fs::last_write_time(entry.path(), time_error);
    if (size_error || time_error) {
      continue;
    }
    Log(log, FormatLogRecord("Found old log file {}. Size: {}", entry.path().filename().string(),
                             FormatSize(size)));
    files.push_back({entry.path().string(), size, time});
  }
  // A partial listing is dropped, so that no caller takes it for the whole folder.
  if (error) {
    files.clear();
  }
  return files;
}

std::vector<LogArchiveFile> FindLogArchives(const fs::path& folder, const char* extension,
                                            const LogArchiveLogFunction& log) {
  std::error_code error;
  std::vector<LogArchiveFile> files = FindLogArchives(folder, extension, log, error);
  if (error) {
    throw fs::filesystem_error("list log archives", folder, error);
  }
  return files;
}

std::uint64_t SumLogArchiveSizes(const std::vector<LogArchiveFile>& files, const LogArchiveLogFunction& log) {
  std::uint64_t total = 0;
  for (const LogArchiveFile& file : files) {
    Log(log, FormatLogRecord("File {}, size {}, date {}", file.path, FormatSize(file.size),
                             FormatDate(file.time)));
    total += file.size;
  }
  return total;
}

// `total_size` must be the sum of the sizes in `files`. With sizes 40, 30 and 50, newest first, a
// count of 3 and a size limit of 80, the 50 goes, 70 remain and the loop stops. If the 50 cannot
// be deleted, the remaining size stays 120, so the 30 and then the 40 go as well.
void DeleteOldLogArchives(std::uint64_t total_size, std::uint32_t count, std::uint64_t max_total_size,
                          std::vector<LogArchiveFile>& files, const LogArchiveLogFunction& log) {
  std::uint64_t remaining = total_size;
  // The list can run out with the size still over the limit when deletions fail, hence the test
  // for empty before back().
  while (!files.empty() && (files.size() > count || remaining > max_total_size)) {
    // A reference into the list, valid until the pop_back at the end of the round.
    const LogArchiveFile& file = files.back();
    Log(log, FormatLogRecord("Delete file {}, size {}, date {}", FileName(file), FormatSize(file.size),
                             FormatDate(file.time)));
    const fs::path path(file.path);
    // Ownership is checked again at the deletion, as the entry may have been replaced since it was
    // listed.
    const qxagent::RemovalResult removal =
        qxagent::RemoveOwnedEntry(path.parent_path(), path.filename().string(),
                                  {"log archive", {}, qxagent::OwnedKind::kFile, [](const fs::path& entry) {
                                     return IsOwnLogFile(entry);
                                   }});
    if (removal.outcome != qxagent::RemovalOutcome::kRemoved) {
      Log(log, FormatLogRecord("Delete file failed. {}", removal.error.value()));
    } else {
      // Guards the unsigned subtraction against wrapping when the given total is smaller than the
      // sizes deleted.
      if (remaining < file.size) {
        Log(log, FormatLogRecord("Warning. remaining size {} less than {}", FormatSize(remaining),
                                 FormatSize(file.size)));
        remaining = 0;
      } else {
        remaining -= file.size;
      }
      Log(log, FormatLogRecord("Remaining size {}", FormatSize(remaining)));
    }
    // Also after a failed deletion, so that each round shortens the list and the loop ends.
    files.pop_back();
  }
}

}  // namespace qxlogger
