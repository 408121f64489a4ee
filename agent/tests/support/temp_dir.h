// TempDir: a fresh folder for one test, removed with everything in it when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qxtest {

// Where a TempDir is made.
enum class TempDirPlace {
  // TMPDIR, TMP, TEMP or /tmp.
  kTemporaryFolder,
  // A memory file system (/dev/shm) where there is one, else the temporary folder: there a durable write
  // flushes nothing to a disk, where it waits some milliseconds on a busy one. For tests that write their
  // files thousands of times and check what a crash of the process leaves, which the page cache keeps
  // whether or not it was flushed.
  kMemory,
};

class TempDir {
 public:
  explicit TempDir(TempDirPlace place = TempDirPlace::kTemporaryFolder);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` below the folder (making parent folders) and returns its path.
  std::filesystem::path Write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The names of the entries of `folder`, sorted.
std::vector<std::string> FileNamesIn(const std::filesystem::path& folder);

// A fixture that gives each test its own folder as `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace qxtest
