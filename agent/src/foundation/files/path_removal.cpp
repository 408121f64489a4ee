#include "foundation/files/path_removal.h"

#include <system_error>

namespace qxagent {
namespace {

// A folder that does not exist counts as empty; anything that cannot be listed does not.
bool IsMissingOrEmpty(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error) && !error) {
    return true;
  }
  const std::filesystem::directory_iterator entries(folder, error);
  return !error && entries == std::filesystem::directory_iterator();
}

}  // namespace

bool RemovePath(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) {
    return true;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  const bool exists = std::filesystem::exists(path, error);
  return !exists && !error;
}

bool ClearDirectory(const std::filesystem::path& folder) {
  if (IsMissingOrEmpty(folder)) {
    return true;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; entry != end; ++entry) {
    std::error_code ignored;
    std::filesystem::remove_all(entry->path(), ignored);
  }
  return IsMissingOrEmpty(folder);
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
