// Inner steps of temporary_path.cpp, apart so that tests can choose the candidate names.
#pragma once

#include <filesystem>
#include <functional>

namespace qxagent::detail {

// Tries up to 100 names from `next_candidate` and returns the first one this call created; an empty path
// when none could be created. A folder is created with its missing parents; a file is created empty and
// exclusively, so an existing file of that name is left untouched.
std::filesystem::path CreateUniqueDirectory(const std::function<std::filesystem::path()>& next_candidate);
std::filesystem::path CreateUniqueFile(const std::function<std::filesystem::path()>& next_candidate);

}  // namespace qxagent::detail
