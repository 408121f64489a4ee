/*
 * Makes a uniquely named folder under a chosen base, writes and reads files in it, and removes the
 * whole tree at the end. The constructor tries the memory folder only when asked and falls back to
 * the first usable temporary folder. Write reports failure by throwing, while ReadFile turns it
 * into an empty string.
 */
#include "support/temp_dir.h"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/files/temporary_path.h"

namespace qxtest {

namespace {

std::filesystem::path BaseFolder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (const char* value = ::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return "/tmp";
}

// The memory file system's folder that everyone may write, or "" when this machine has none.
std::filesystem::path MemoryFolder() {
  constexpr const char* kFolder = "/dev/shm";
  struct statfs about {};
  // Making an entry in a folder takes both write and search permission on it.
  if (::statfs(kFolder, &about) != 0 || about.f_type != TMPFS_MAGIC || ::access(kFolder, W_OK | X_OK) != 0) {
    return {};
  }
  return kFolder;
}

}  // namespace

TempDir::TempDir(TempDirPlace place) {
  std::filesystem::path base = place == TempDirPlace::kMemory ? MemoryFolder() : std::filesystem::path();
  if (base.empty()) {
    base = BaseFolder();
  }
  // The temporary object ends with this statement, so Release hands the folder over to path_ for
  // the destructor to remove.
  path_ = qxagent::TemporaryDirectory("qxtest-", "", base).Release();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing; an exception leaving a
  // destructor would end the test process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& relative,
                                     const std::string& content) const {
  // `relative` must not be absolute: joining an absolute path would discard path_.
  const std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushed here because the stream's destructor would hide a failed write.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + target.string());
  }
  return target;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> FileNamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qxtest
