// TemporaryDirectory and TemporaryFile (one class, TemporaryPath, of two kinds): a newly created, uniquely
// named folder or empty file that is deleted again when its owner goes.
//
// The name is the prefix, a random decimal number (unsigned 64-bit) and the suffix, directly inside the
// base folder (the system temporary folder when the base is empty). A TemporaryDirectory also creates
// missing folders above it. A TemporaryFile creates its file exclusively: it never takes over, truncates
// or deletes a file that someone else made.
//
// Ownership: one owner per path; moves hand it on, copies are not offered. An empty path owns nothing.
// Threads:   an object is used by one thread at a time; creations on different threads share nothing.
// Errors:    the constructors raise kFailedToCreateTemporaryDirectory (folder) or
//            kFailedToCreateTemporaryFile (file) after 100 names that could not be created or at once when
//            RefuseWritingInto (file_io.h) refuses the base folder, and
//            std::filesystem::filesystem_error when the system temporary folder is unknown. Deleting never
//            raises, and goes by owned_removal.h: only the object's own name, never through a link (a link
//            put in its place is logged and left), a TemporaryFile's only as a regular file.
#pragma once

#include <filesystem>
#include <string>

namespace qxagent {

// What a temporary path is: the two differ only in how they are created, adopted and deleted.
enum class TemporaryKind { kDirectory, kFile };

template <TemporaryKind kKind>
class TemporaryPath {
 public:
  // A folder is created with its missing parents; a file is created empty, with mode 0640 less the umask.
  TemporaryPath(const std::string& prefix, const std::string& suffix, const std::filesystem::path& base);
  // Deletes the folder with everything in it, or the file; errors are swallowed.
  ~TemporaryPath();

  TemporaryPath(TemporaryPath&& other) noexcept;
  // Swaps the paths: what this object owned is deleted when `other` goes.
  TemporaryPath& operator=(TemporaryPath&& other) noexcept;
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;

  const std::filesystem::path& GetPath() const { return path_; }

  // Deletes what the object owns, then takes `existing` over. A TemporaryDirectory raises
  // kTemporaryDirectoryDoesNotExist when it does not exist and kTemporaryPathIsNotDirectory when it is not a
  // folder; a TemporaryFile takes any kind and raises kTemporaryFileDoesNotExist when it does not exist. The
  // object then owns nothing.
  void Adopt(const std::filesystem::path& existing);
  // Hands the path over: the object owns nothing afterwards and deletes nothing.
  std::filesystem::path Release();

 private:
  void Delete() noexcept;

  std::filesystem::path path_;
};

extern template class TemporaryPath<TemporaryKind::kDirectory>;
extern template class TemporaryPath<TemporaryKind::kFile>;

using TemporaryDirectory = TemporaryPath<TemporaryKind::kDirectory>;
using TemporaryFile = TemporaryPath<TemporaryKind::kFile>;

}  // namespace qxagent
