#include "downloads/download_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/logger.h"
#include "foundation/text/hash_to_base36.h"

namespace qxagent {

namespace fs = std::filesystem;

Json WithKey(const Json& record, const std::string& key, Json value) {
  Json::object items = record.object_items();
  items[key] = std::move(value);
  return Json(std::move(items));
}

std::string GetDownloadFolderName(const std::string& binary_id) {
  return HashToBase36(binary_id, kDownloadFolderNameLength);
}

bool IsDownloadFolderName(const std::string& name) {
  return name.size() == kDownloadFolderNameLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

std::set<std::string> ExpireDownloadRecords(DownloadRecords& records, Timestamp now) {
  std::set<std::string> keep;
  for (auto it = records.begin(); it != records.end();) {
    Json& record = it->second;
    if (record["status"].string_value() == "metadata_requested") {
      const Timestamp deadline = ParseDateTime(record["request_deadline"].string_value());
      // A deadline further ahead than a request's whole span is the clock having gone back since the
      // request: the request gets its span from now rather than waiting for the clock to come back.
      if (deadline.IsValid() && deadline.Seconds() - now.Seconds() > kMetadataRequestSeconds) {
        record = WithKey(record, "request_deadline",
                         FormatDateTime(Timestamp(now.Seconds() + kMetadataRequestSeconds)));
      }
      if (deadline.IsValid() && deadline <= now) {
        record = WithKey(WithKey(record, "status", "failed"), "description",
                         qxerrors::GetErrorMessage(qxerrors::kDownloadMetadataRequestFailed));
      }
    }
    const Timestamp keep_until = ParseDateTime(record["keep_until"].string_value());
    if (keep_until.IsValid() && keep_until > now) {
      keep.insert(GetDownloadFolderName(it->first));
      ++it;
    } else {
      it = records.erase(it);
    }
  }
  return keep;
}

bool IsDownloadManagerFolder(const std::filesystem::path& folder) {
  const std::string name = folder.filename().string();
  std::error_code error;
  if (!IsDownloadFolderName(name) || !fs::is_directory(fs::symlink_status(folder, error))) {
    return false;
  }
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path file = it->path().filename();
    // The agent's own regular files only: another user's file in a folder of this form was put there, and
    // a folder holding it is not the manager's to remove.
    struct stat info {};
    if (CheckOwnedPath(it->path(), {EntryType::kRegularFile, EntryOwners::kAgent, false}, info) !=
        EntryRefusal::kNone) {
      return false;
    }
    const bool download = file == "file.dat" ||
                          (file.extension() == ".zip" && GetDownloadFolderName(file.stem().string()) == name);
    if (!download) {
      return false;
    }
  }
  return !error;
}

void RemoveUnkeptDownloadFolders(const std::filesystem::path& downloads, const std::set<std::string>& keep,
                                 const std::vector<std::filesystem::path>& system_folders) {
  const fs::path resolved = ComparablePath(downloads);
  for (const fs::path& system : system_folders) {
    if (resolved == ComparablePath(system)) {
      QXLOG(qxlogger::TL::Error, "Downloads folder ({}) is the system folder {}; nothing is removed",
            downloads.string(), system.string());
      return;
    }
  }
  std::error_code error;
  std::vector<fs::path> unkept;
  fs::directory_iterator it(downloads, error);
  if (error == std::errc::no_such_file_or_directory) {
    return;
  }
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    // Whatever the manager did not make may be an operator's data, put there by a downloads_path shared
    // with something else: it is left and named, and the manager's own folders beside it still go, so
    // that one stray entry never stops the clean-up for good.
    if (!IsDownloadManagerFolder(it->path())) {
      // Named once, not at every clean-up: the entry stays.
      if (IsNewRefusal(it->path())) {
        QXLOG(qxlogger::TL::Error, "Downloads folder ({}) holds {}, which the agent did not make; it is left",
              downloads.string(), it->path().string());
      }
      continue;
    }
    if (!keep.contains(it->path().filename().string())) {
      unkept.push_back(it->path());
    }
  }
  if (error) {
    QXLOG(qxlogger::TL::Error, "Downloads folder ({}) cannot be listed: {}; nothing is removed",
          downloads.string(), error.message());
    return;
  }
  // Judged again at the removal itself, by the one rule every removal of the agent follows.
  const OwnedEntryForm form{"download folder", IsDownloadFolderName, OwnedKind::kFolder,
                            IsDownloadManagerFolder};
  for (const fs::path& folder : unkept) {
    // A refusal is logged by the rule itself, once.
    if (RemoveOwnedEntry(downloads, folder.filename().string(), form).outcome == RemovalOutcome::kFailed) {
      QXLOG(qxlogger::TL::Info, "Failed to remove download folder {}", folder.string());
    }
  }
}

}  // namespace qxagent
