// The dump folder of a diagnostic dump: the names a dump gives, the private folder a build collects its
// files in, and the judgement of what a build left behind. Used by the diagnostic dump alone.
//
// A build folder is the dumps folder joined with the stem of the archive's name: a real folder (never a
// link) of the agent's own user, of mode 0700, holding only the sub-folders "logs" and "states" (or, when
// one could not be made, the members themselves), the private folders of zip runs, each of those folders
// the agent's own with mode 0700, and regular files of the agent's own with one name, no more open than
// kMemberFileModes (a zip run's folder excepted: zip makes its files there under the umask) and with the
// names a build gives at their place (IsDumpMemberName). Only
// such a folder is ever removed, by a build that needs its place or by the sweep after a restart; anything
// else is named once at level Error and left.
//
// Threads:  any thread; the only state is the process's memory of the refusals already logged.
// Errors:   nothing raises; refusals and failures are logged and reported in the result.
// Blocking: walks, makes and removes folders below the dumps folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/files/app_folders.h"
#include "foundation/files/owned_removal.h"
#include "processes/zip_archive.h"

namespace qxagent {

// What one sub-folder of a dump takes from its source folder: files zipped one by one, and files copied
// as they are ("" for none).
struct DumpMember {
  const char* subfolder;
  const char* zipped_extension;
  const char* copied_extension;
};
inline constexpr DumpMember kLogsMember{"logs", ".log", ".zip"};
inline constexpr DumpMember kStatesMember{"states", ".json", ""};

// The mode of every folder a build makes: its copies are for the agent only until they are archived.
inline constexpr mode_t kBuildFolderMode = 0700;

// A name cut at its extension; both parts view the name they were cut from.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
};

// The extension runs from the last dot to the end, unless that dot is the first character; "." and ".."
// have none. The parts live as long as `name`.
NameParts SplitName(std::string_view name);

// A name whose archive and dump folder both lie directly in the dumps folder: without '/', '\' or NUL, and
// whose stem is neither "." nor "..".
bool IsPlainName(const std::string& name);

// The name a build gives its archive inside the dump folder until the archive is marked.
inline constexpr char kBuiltArchiveName[] = ".zip-archive.tmp";

// Where a file lies in a build folder; a build gives each place names of its own.
enum class DumpPlace {
  // The dump folder itself: the built archive, and the members of a sub-folder that could not be made.
  kTop,
  kLogs,
  kStates,
  // The private folder of a zip run: the archive it writes ("<stem>.zip" or kBuiltArchiveName) and zip's
  // own temporary file ("zi" and six letters or digits).
  kZipRun,
};

// Whether a build puts a file of this name at `place`: in "logs" the copies of the logs folder's ".log" and
// ".zip" files and the zips of the ".log" ones, in "states" the copies of the ".json" files and their
// zips; nothing else (a ".json" in "logs", zip's temporary name outside a zip run's folder, ...).
bool IsDumpMemberName(const std::string& name, DumpPlace place);

// The most open mode of a file a build copies or zips into a build folder (kMemberCopyMode and the
// archive modes of processes/zip_archive.h).
inline constexpr mode_t kMemberFileModes = 0640;

// Why the folder at `path` is not one a build made and left, or "" when it is (see the file comment).
std::string BuildFolderRefusal(const std::filesystem::path& path);

// The build folders, under the rule above.
const OwnedEntryForm& DumpFolderForm();

// Makes an empty build folder at `path` (the dumps folder made first when missing). A folder a build left
// there is removed first; anything else at the path (another program's folder, an archive, a link, a
// folder that is or holds a folder of the agent) is named once at level Error, left, and fails it.
bool PrepareDumpFolder(const std::filesystem::path& path, const AppFolders& folders);

// Makes the folder `path` of mode kBuildFolderMode whatever the umask; something already at the path
// fails it.
bool MakeBuildFolder(const std::filesystem::path& path, std::error_code& error);

// Removes the build folder at `path` with all it holds; true when nothing is left there. Anything but a
// build's folder is named once and left (false).
bool RemoveFolderFromDisk(const std::filesystem::path& path);

// Removes the build folders that builds cut short (the agent killed in the middle of one) left in the
// dumps folder, and logs each; every other folder there, or a link to one, is named once at level Error
// and left. A dumps folder the agent may not write into (FolderWriteRefusal) is not touched: the build
// names it. How many folders were removed.
std::uintmax_t RemoveLeftoverDumpFolders(const std::filesystem::path& dumps);

// Whether anything lies at the path, a dangling link included; an entry that cannot be examined counts as
// present, so that nothing is built over it.
bool SomethingAt(const std::filesystem::path& path);

}  // namespace qxagent
