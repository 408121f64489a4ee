// TemporaryDirectory and TemporaryFile: a newly created, uniquely named folder or empty file that is
// deleted again when its owner goes.
//
// The name is the prefix, a random decimal number (unsigned 64-bit) and the suffix, directly inside the
// base folder (the system temporary folder when the base is empty). A TemporaryDirectory also creates
// missing folders above it. A TemporaryFile creates its file exclusively: it never takes over, truncates
// or deletes a file that someone else made.
//
// Ownership: one owner per path; moves hand it on, copies are not offered. An empty path owns nothing.
// Threads:   an object is used by one thread at a time; creations on different threads share nothing.
// Errors:    the constructors raise kFailedToCreateTemporaryDirectory (folder) or
//            kFailedToCreateTemporaryFile (file) after 100 names that could not be created, and
//            std::filesystem::filesystem_error when the system temporary folder is unknown. Deleting never
//            raises, and goes by owned_removal.h: only the object's own name, never through a link (a link
//            put in its place is logged and left), a TemporaryFile's only as a regular file.
#pragma once

#include <filesystem>
#include <string>

namespace qxagent {

class TemporaryDirectory {
 public:
  TemporaryDirectory(const std::string& prefix, const std::string& suffix, const std::filesystem::path& base);
  // Deletes the folder with everything in it; errors are swallowed.
  ~TemporaryDirectory();

  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  // Swaps the paths: what this object owned is deleted when `other` goes.
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& GetPath() const { return path_; }

  // Deletes what the object owns, then takes `existing` over. Raises kTemporaryDirectoryDoesNotExist when it
  // does not exist and kTemporaryPathIsNotDirectory when it is not a folder; the object then owns nothing.
  void Adopt(const std::filesystem::path& existing);
  // Hands the path over: the object owns nothing afterwards and deletes nothing.
  std::filesystem::path Release();

 private:
  void Delete() noexcept;

  std::filesystem::path path_;
};

class TemporaryFile {
 public:
  // Creates the file empty, with mode 0640 less the umask.
  TemporaryFile(const std::string& prefix, const std::string& suffix, const std::filesystem::path& base);
  // Deletes the file; errors are swallowed.
  ~TemporaryFile();

  TemporaryFile(TemporaryFile&& other) noexcept;
  // Swaps the paths: what this object owned is deleted when `other` goes.
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& GetPath() const { return path_; }

  // Deletes what the object owns, then takes `existing` (of any kind) over. Raises kTemporaryFileDoesNotExist
  // when it does not exist; the object then owns nothing.
  void Adopt(const std::filesystem::path& existing);
  // Hands the path over: the object owns nothing afterwards and deletes nothing.
  std::filesystem::path Release();

 private:
  void Delete() noexcept;

  std::filesystem::path path_;
};

}  // namespace qxagent
