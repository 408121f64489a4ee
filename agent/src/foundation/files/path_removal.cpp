#include "foundation/files/path_removal.h"

#include <string>
#include <system_error>

#include "foundation/files/owned_removal.h"

namespace qxagent {
namespace {

// Every plain name and every kind of entry, a link removed as a link: the caller has chosen the path.
const OwnedEntryForm& AnyEntry() {
  static const OwnedEntryForm form{"path", {}, OwnedKind::kAnyEntry, {}};
  return form;
}

}  // namespace

bool RemovePath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) {
    return false;
  }
  if (!absolute.has_filename() && absolute.has_relative_path()) {
    absolute = absolute.parent_path();
  }
  return RemoveOwnedEntry(absolute.parent_path(), absolute.filename().string(), AnyEntry()).IsGone();
}

bool ClearDirectory(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  return !error && ClearOwnedFolder(absolute, AnyEntry());
}

RemovalResult RemoveStaleFile(const std::filesystem::path& path, const std::string& what) {
  const std::string name = path.filename().string();
  const OwnedEntryForm form{
      what, [&name](const std::string& other) { return other == name; }, OwnedKind::kAnyEntry, {}};
  return RemoveOwnedEntry(path.parent_path(), name, form);
}

std::filesystem::path ComparablePath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::weakly_canonical(path, error);
  if (error) {
    result = path.lexically_normal();
  }
  if (!result.has_filename() && result.has_relative_path()) {
    result = result.parent_path();
  }
  return result;
}

}  // namespace qxagent
