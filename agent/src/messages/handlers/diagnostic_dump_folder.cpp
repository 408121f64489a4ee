#include "messages/handlers/diagnostic_dump_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/logger.h"

namespace qxagent {

namespace {

namespace fs = std::filesystem;

std::error_code LastFolderError() {
  return {errno, std::generic_category()};
}

// Names a refusal to remove the entry at `path` once, however often a build or a sweep meets it.
void RefuseRemovalOnce(const fs::path& path, const std::string& why) {
  if (IsNewLoggedRefusal(path)) {
    QXLOG(qxlogger::TL::Error, "Not removing {}: {}; it is left as it is", path.string(), why);
  }
}

// Why the entry examined as `status` is not a folder a build made: a link, anything but a folder, another
// user's folder, or a mode other than the one a build gives.
std::string FolderStatusRefusal(const struct stat& status) {
  switch (CheckOwnedEntry(status, {EntryType::kFolder, EntryOwners::kAgent, false, kBuildFolderMode, true})) {
    case EntryRefusal::kSymbolicLink:
      return "it is a symbolic link";
    case EntryRefusal::kWrongType:
      return "it is not a folder";
    case EntryRefusal::kOtherOwner:
      return fmt::format("it belongs to user {}, not to the agent's user", status.st_uid);
    case EntryRefusal::kModeOutOfBound:
      return fmt::format("its mode is {:04o}, not the {:04o} a build gives its folders",
                         status.st_mode & 07777, kBuildFolderMode);
    default:
      return "";
  }
}

// Why the file examined as `status` at `path` is not one a build put at `place`, or "".
std::string MemberFileRefusal(const fs::path& path, const struct stat& status, DumpPlace place) {
  const EntryRefusal refusal =
      CheckOwnedEntry(status, {EntryType::kRegularFile, EntryOwners::kAgent, true,
                               place != DumpPlace::kZipRun ? kMemberFileModes : mode_t{07777}});
  // A link is called one, as every refusal names it first, whatever its name.
  if (refusal == EntryRefusal::kSymbolicLink) {
    return "it holds " + path.string() + ", which is a symbolic link";
  }
  if (refusal == EntryRefusal::kWrongType || !IsDumpMemberName(path.filename().string(), place)) {
    return "it holds " + path.string() + ", which a build does not make";
  }
  switch (refusal) {
    case EntryRefusal::kOtherOwner:
      return fmt::format("it holds {}, which belongs to user {}", path.string(), status.st_uid);
    case EntryRefusal::kOtherNames:
      return "it holds " + path.string() + ", which has another name";
    case EntryRefusal::kModeOutOfBound:
      return fmt::format("it holds {}, whose mode {:04o} is more open than a build gives", path.string(),
                         status.st_mode & 07777);
    default:
      return "";
  }
}

// The place of the sub-folder `name` of a folder at `place`, or none (false) when a build makes no such
// folder there: "logs" and "states" in the dump folder, and the private folders of zip runs cut short in
// it or in those two.
bool SubfolderPlace(const std::string& name, DumpPlace place, DumpPlace& inner) {
  if (place == DumpPlace::kTop && name == kLogsMember.subfolder) {
    inner = DumpPlace::kLogs;
  } else if (place == DumpPlace::kTop && name == kStatesMember.subfolder) {
    inner = DumpPlace::kStates;
  } else if (place != DumpPlace::kZipRun && IsZipRunFolderName(name)) {
    inner = DumpPlace::kZipRun;
  } else {
    return false;
  }
  return true;
}

// Why the folder holds something a build does not put there, or "" (see the header's comment).
std::string ContentRefusal(const fs::path& folder, DumpPlace place) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path& path = entry->path();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return "it holds " + path.string() + ", which cannot be examined: " + LastFolderError().message();
    }
    if (!S_ISDIR(status.st_mode)) {
      if (std::string why = MemberFileRefusal(path, status, place); !why.empty()) {
        return why;
      }
      continue;
    }
    DumpPlace inner = DumpPlace::kTop;
    if (!SubfolderPlace(path.filename().string(), place, inner)) {
      return "it holds the folder " + path.string() + ", which a build does not make";
    }
    if (std::string why = FolderStatusRefusal(status); !why.empty()) {
      return "it holds the folder " + path.string() + ": " + why;
    }
    if (std::string why = ContentRefusal(path, inner); !why.empty()) {
      return why;
    }
  }
  return error ? "it cannot be listed: " + error.message() : "";
}

bool IsSameOrBelow(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Whether removing `dump_folder` with everything below it would take a folder of the agent along (a
// mistaken "dumps_path" next to or above the agent's own folders); named once.
bool HoldsAgentFolder(const fs::path& dump_folder, const AppFolders& folders) {
  const fs::path dump = ComparablePath(dump_folder);
  for (const fs::path& folder :
       {folders.GetCfgPath(), folders.GetDataPath(), folders.GetLogsPath(), folders.GetStatesPath(),
        folders.GetMessagesPath(), folders.GetTempPath(""), folders.GetAutoupdatePath(),
        folders.GetDownloadsPath(), folders.GetDumpsPath()}) {
    if (!folder.empty() && IsSameOrBelow(ComparablePath(folder), dump)) {
      if (IsNewLoggedRefusal(dump_folder)) {
        QXLOG(qxlogger::TL::Error, "Dump folder ({}) is or holds the agent folder {}", dump_folder.string(),
              folder.string());
      }
      return true;
    }
  }
  return false;
}

}  // namespace

NameParts SplitName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (name == "." || name == ".." || dot == std::string_view::npos || dot == 0) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

// A NUL byte would cut the name short on its way to the system, and a stem "." or ".." would make the dump
// folder the dumps folder itself or its parent.
bool IsPlainName(const std::string& name) {
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return false;
  }
  const std::string_view stem = SplitName(name).stem;
  return stem != "." && stem != "..";
}

bool IsDumpMemberName(const std::string& name, DumpPlace place) {
  const std::string_view extension = SplitName(name).extension;
  const bool logs_member =
      extension == kLogsMember.zipped_extension || extension == kLogsMember.copied_extension;
  const bool states_member = extension == kStatesMember.zipped_extension || extension == ".zip";
  switch (place) {
    case DumpPlace::kLogs:
      return logs_member;
    case DumpPlace::kStates:
      return states_member;
    case DumpPlace::kTop:
      return logs_member || states_member || name == kBuiltArchiveName;
    case DumpPlace::kZipRun:
      return extension == ".zip" || name == kBuiltArchiveName || IsZipTemporaryName(name);
  }
  return false;
}

std::string BuildFolderRefusal(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return "it cannot be examined: " + LastFolderError().message();
  }
  if (std::string why = FolderStatusRefusal(status); !why.empty()) {
    return why;
  }
  return ContentRefusal(path, DumpPlace::kTop);
}

const OwnedEntryForm& DumpFolderForm() {
  static const OwnedEntryForm form{"dump folder", IsPlainName, OwnedKind::kFolder,
                                   [](const fs::path& folder) { return BuildFolderRefusal(folder).empty(); }};
  return form;
}

bool SomethingAt(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) {
    return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
  }
  return fs::exists(status);
}

bool MakeBuildFolder(const fs::path& path, std::error_code& error) {
  error.clear();
  if (::mkdir(path.c_str(), kBuildFolderMode) != 0) {
    error = LastFolderError();
    return false;
  }
  // The umask may have taken rights from the owner too; a build's folder is known by its exact mode.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fchmod(fd, kBuildFolderMode) != 0) {
    error = LastFolderError();
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return !error;
}

bool RemoveFolderFromDisk(const fs::path& path) {
  if (!path.is_absolute() || !SomethingAt(path)) {
    return true;
  }
  if (const std::string why = BuildFolderRefusal(path); !why.empty()) {
    RefuseRemovalOnce(path, why);
    return false;
  }
  const RemovalResult result =
      RemoveOwnedEntry(path.parent_path(), path.filename().string(), DumpFolderForm());
  if (result.outcome == RemovalOutcome::kFailed) {
    QXLOG(qxlogger::TL::Info, "Unable to delete folder {} from disk - {}", path.string(),
          result.error.message());
    return false;
  }
  if (result.outcome == RemovalOutcome::kRemoved) {
    QXLOG(qxlogger::TL::Info, "Removed files count {}", result.count);
  }
  return result.IsGone();
}

bool PrepareDumpFolder(const fs::path& path, const AppFolders& folders) {
  if (!path.is_absolute()) {
    QXLOG(qxlogger::TL::Info, "Is not absolute path {}", path.string());
    return false;
  }
  if (HoldsAgentFolder(path, folders)) {
    return false;
  }
  std::error_code error;
  if (SomethingAt(path)) {
    if (!fs::is_directory(fs::symlink_status(path, error))) {
      if (IsNewLoggedRefusal(path)) {
        QXLOG(qxlogger::TL::Error, "Dump folder ({}) is taken by something that is not a folder",
              path.string());
      }
      return false;
    }
    QXLOG(qxlogger::TL::Info, "Dump folder ({}) already exists. Cleanup", path.string());
    if (!RemoveFolderFromDisk(path)) {
      return false;
    }
  }
  // Never through a link another user put on the way to the dumps folder: such a refusal is named once.
  error = CreateFoldersForWriting(path.parent_path());
  if (error || !MakeBuildFolder(path, error)) {
    QXLOG(qxlogger::TL::Info, "Create folders ({}) failed. Error: {}", path.string(), error.value());
    return false;
  }
  QXLOG(qxlogger::TL::Info, "Dmp folders ({}) successfully created", path.string());
  return true;
}

std::uintmax_t RemoveLeftoverDumpFolders(const fs::path& dumps) {
  std::error_code error;
  if (!dumps.is_absolute() || !fs::is_directory(dumps, error) || !FolderWriteRefusal(dumps).empty()) {
    return 0;
  }
  std::vector<fs::path> folders;
  for (fs::directory_iterator entry(dumps, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code status_error;
    const fs::file_status status = entry->symlink_status(status_error);
    if (fs::is_directory(status)) {
      folders.push_back(entry->path());
    } else if (fs::is_symlink(status) && fs::is_directory(entry->path(), status_error)) {
      RefuseRemovalOnce(entry->path(), "it is a symbolic link");
    }
  }
  std::uintmax_t removed = 0;
  for (const fs::path& folder : folders) {
    if (const std::string why = BuildFolderRefusal(folder); !why.empty()) {
      RefuseRemovalOnce(folder, why);
      continue;
    }
    const RemovalResult result = RemoveOwnedEntry(dumps, folder.filename().string(), DumpFolderForm());
    if (result.outcome == RemovalOutcome::kRemoved) {
      QXLOG(qxlogger::TL::Info, "Removed dump folder {} left by an earlier build: {} entries",
            folder.string(), result.count);
      ++removed;
    } else if (result.outcome == RemovalOutcome::kFailed) {
      QXLOG(qxlogger::TL::Error, "Unable to delete folder {} from disk - {}", folder.string(),
            result.error.message());
    }
  }
  return removed;
}

}  // namespace qxagent
