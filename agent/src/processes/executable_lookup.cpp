/*
 * Resolves a program name by its form: rooted names are used as they are, names with a folder part
 * are joined to the current folder, and bare names are searched along PATH. Each result then
 * passes through CheckExecutable, which raises an error instead of returning an unusable path.
 * FindFileInPath is a separate, softer search that answers with an empty string.
 */
#include "processes/executable_lookup.h"

#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/errors/errors.h"
#include "processes/environment.h"

namespace process_tools {

namespace fs = std::filesystem;

namespace {

// PATH split at each colon. Empty elements (a leading, trailing or doubled colon) are dropped: the
// shell reads them as the current folder, but they are nearly always a slip, and a root agent must not
// run whatever lies in its working folder because of one.
std::vector<std::string> SplitPath(const std::string& value) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  // With "/usr/bin::/bin", start moves 0, 9, 10, 15: the empty element at 9 is dropped, and 15 is
  // past the size of 14.
  while (start <= value.size()) {
    std::size_t colon = value.find(':', start);
    if (colon == std::string::npos) {
      colon = value.size();
    }
    if (colon > start) {
      elements.push_back(value.substr(start, colon - start));
    }
    start = colon + 1;
  }
  return elements;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // The error_code form turns an unreadable candidate into false, so a PATH search moves on to the
  // next element.
  return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> FindInFolder(const fs::path& folder, const fs::path& name) {
  const fs::path candidate = folder.empty() ? name : folder / name;
  if (Exists(candidate)) {
    return candidate;
  }
  return std::nullopt;
}

void CheckExecutable(const fs::path& path, bool check_executable) {
  const fs::file_status status = fs::status(path);  // throws for anything but absence
  if (!fs::exists(status)) {
    throw qxerrors::quorvex_error(qxerrors::kFileDoesNotExist, path.string());
  }
  // Links are already followed here; devices and sockets are refused with the same code as
  // folders.
  if (!fs::is_regular_file(status)) {
    throw qxerrors::quorvex_error(qxerrors::kPathIsDirectory, path.string());
  }
  // access tests with the real user id, not the effective one.
  if (check_executable && ::access(path.c_str(), X_OK) != 0) {
    throw qxerrors::quorvex_error(qxerrors::kFileNotExecutable, path.string());
  }
}

std::optional<fs::path> FindInPathVariable(const fs::path& name) {
  const std::optional<std::string> path_variable = GetEnv("PATH");
  if (!path_variable) {
    return std::nullopt;
  }
  for (const std::string& element : SplitPath(*path_variable)) {
    if (auto found = FindInFolder(element, name)) {
      return found;
    }
  }
  return std::nullopt;
}

fs::path FindExecutable(const fs::path& name, bool check_executable) {
  if (name.empty()) {
    return {};
  }
  if (name.has_root_directory()) {
    CheckExecutable(name, check_executable);
    return name;
  }
  if (name.has_parent_path()) {
    // With /opt as the current folder, "tools/run" becomes /opt/tools/run; PATH plays no part.
    const fs::path absolute = fs::current_path() / name;
    CheckExecutable(absolute, check_executable);
    return absolute;
  }
  const std::optional<fs::path> found = FindInPathVariable(name);
  if (!found) {
    throw qxerrors::quorvex_error(qxerrors::kExecutableNotFoundInPath, name.string());
  }
  CheckExecutable(*found, check_executable);
  return *found;
}

std::string FindFileInPath(const std::string& name) {
  const std::optional<std::string> path_variable = GetEnv("PATH");
  if (!path_variable) {
    return {};
  }
  for (const std::string& element : SplitPath(*path_variable)) {
    const fs::path candidate = fs::path(element) / name;
    std::error_code ec;
    // A folder of that name is passed over and the search goes on, whereas FindInPathVariable
    // stops at any existing entry.
    if (fs::is_regular_file(candidate, ec)) {
      return candidate.string();
    }
  }
  return {};
}

}  // namespace process_tools
