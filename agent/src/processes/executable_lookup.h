// FindExecutable: turns a program name into the path that is executed.
//
// A name with a folder part is used as given (made absolute against the current folder). A bare name is
// looked up along PATH only: the agent runs as root, and a program planted in its working folder must
// never be picked up in place of the system's one. Empty PATH elements, which a shell would read as the
// current folder, are skipped for the same reason.
//
// Threads: reads the agent's environment (PATH) and the file system; no state of its own.
// Errors:  quorvex_error kPathIsDirectory (not a regular file), kFileDoesNotExist (does not exist),
//          kFileNotExecutable (not executable by the agent), kExecutableNotFoundInPath (a bare name found
//          nowhere along PATH); std::filesystem::filesystem_error when a status cannot be read for a reason
//          other than absence, or the current folder is unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace process_tools {

// An empty name gives an empty path without error. Every launch passes check_executable true.
std::filesystem::path FindExecutable(const std::filesystem::path& name, bool check_executable);

// `folder` joined with `name` when that entry exists (links followed; any kind of entry counts);
// an empty folder stands for the current one.
std::optional<std::filesystem::path> FindInFolder(const std::filesystem::path& folder,
                                                  const std::filesystem::path& name);

// Raises kFileDoesNotExist, kPathIsDirectory or (only when check_executable) kFileNotExecutable for `path`,
// in that order of tests.
void CheckExecutable(const std::filesystem::path& path, bool check_executable);

// The first PATH element, left to right, under which `name` exists; none when PATH is unset.
std::optional<std::filesystem::path> FindInPathVariable(const std::filesystem::path& name);

// The first PATH element under which `name` is a regular file, as text; "" when none. Never throws and
// does not test the execute permission.
std::string FindFileInPath(const std::string& name);

}  // namespace process_tools
