#include "foundation/files/temporary_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/files/file_io.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/temporary_path_internal.h"

namespace qxagent {
namespace {

constexpr int kMaxAttempts = 100;
constexpr mode_t kTemporaryFileMode = 0640;
// As std::filesystem::create_directories makes folders: the umask decides.
constexpr mode_t kNewFolderMode = 0777;

// Candidate names for one creation: the clock is read once and an engine seeded once; each name mixes
// the clock with the engine's next value.
class CandidateNames {
 public:
  CandidateNames(const std::string& prefix, const std::string& suffix, const std::filesystem::path& base)
      : prefix_(prefix),
        suffix_(suffix),
        base_(base.empty() ? std::filesystem::temp_directory_path() : base),
        engine_(std::random_device()()),
        time_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count())) {}

  std::filesystem::path Next() { return base_ / (prefix_ + std::to_string(time_ ^ engine_()) + suffix_); }
  const std::filesystem::path& Base() const { return base_; }

 private:
  const std::string prefix_;
  const std::string suffix_;
  const std::filesystem::path base_;
  std::mt19937_64 engine_;
  const std::uint64_t time_;
};

// True when this call made the file; an existing file is left alone.
bool CreateFileExclusively(const std::filesystem::path& candidate) {
  const int fd =
      ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTemporaryFileMode);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// The one entry an object owns, by its exact name: a link put in its place is refused and left.
OwnedEntryForm OnlyThis(const std::filesystem::path& path, OwnedKind kind) {
  return {"temporary path",
          [name = path.filename().string()](const std::string& other) { return other == name; },
          kind,
          {}};
}

// A new folder or file named from `prefix`, `suffix` and `base`; empty when none could be made. Apart from
// the class template, whose instances must not hold the types of this file's anonymous namespace.
std::filesystem::path CreateUnique(TemporaryKind kind, const std::string& prefix, const std::string& suffix,
                                   const std::filesystem::path& base);

}  // namespace

namespace detail {

std::filesystem::path CreateUniqueDirectory(const std::function<std::filesystem::path()>& next_candidate) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path candidate = next_candidate();
    // The missing folders of the base are made as every folder the agent writes into is (never through
    // a link it may not follow); mkdir then fails when the candidate exists already, someone else's, and
    // another name is tried.
    if (!CreateFoldersForWriting(candidate.parent_path()) &&
        ::mkdir(candidate.c_str(), kNewFolderMode) == 0) {
      return candidate;
    }
  }
  return std::filesystem::path();
}

std::filesystem::path CreateUniqueFile(const std::function<std::filesystem::path()>& next_candidate) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path candidate = next_candidate();
    if (CreateFileExclusively(candidate)) {
      return candidate;
    }
  }
  return std::filesystem::path();
}

}  // namespace detail

namespace {

std::filesystem::path CreateUnique(TemporaryKind kind, const std::string& prefix, const std::string& suffix,
                                   const std::filesystem::path& base) {
  CandidateNames names(prefix, suffix, base);
  // A base reached through another user's link, or of another user's: that user could replace what the
  // agent puts there (a downloaded package, a script) before the agent uses it.
  if (RefuseWritingInto(names.Base())) {
    return std::filesystem::path();
  }
  const auto next = [&names] { return names.Next(); };
  return kind == TemporaryKind::kDirectory ? detail::CreateUniqueDirectory(next)
                                           : detail::CreateUniqueFile(next);
}

}  // namespace

template <TemporaryKind kKind>
TemporaryPath<kKind>::TemporaryPath(const std::string& prefix, const std::string& suffix,
                                    const std::filesystem::path& base) {
  path_ = CreateUnique(kKind, prefix, suffix, base);
  if (path_.empty()) {
    throw qxerrors::quorvex_error(kKind == TemporaryKind::kDirectory
                                      ? qxerrors::kFailedToCreateTemporaryDirectory
                                      : qxerrors::kFailedToCreateTemporaryFile);
  }
}

template <TemporaryKind kKind>
TemporaryPath<kKind>::~TemporaryPath() {
  Delete();
}

template <TemporaryKind kKind>
TemporaryPath<kKind>::TemporaryPath(TemporaryPath&& other) noexcept
    : path_(std::exchange(other.path_, std::filesystem::path())) {}

template <TemporaryKind kKind>
TemporaryPath<kKind>& TemporaryPath<kKind>::operator=(TemporaryPath&& other) noexcept {
  if (this != &other) {
    path_.swap(other.path_);
  }
  return *this;
}

template <TemporaryKind kKind>
void TemporaryPath<kKind>::Adopt(const std::filesystem::path& existing) {
  Delete();
  if (!std::filesystem::exists(existing)) {
    throw qxerrors::quorvex_error(kKind == TemporaryKind::kDirectory
                                      ? qxerrors::kTemporaryDirectoryDoesNotExist
                                      : qxerrors::kTemporaryFileDoesNotExist);
  }
  if (kKind == TemporaryKind::kDirectory && !std::filesystem::is_directory(existing)) {
    throw qxerrors::quorvex_error(qxerrors::kTemporaryPathIsNotDirectory);
  }
  path_ = existing;
}

template <TemporaryKind kKind>
std::filesystem::path TemporaryPath<kKind>::Release() {
  return std::exchange(path_, std::filesystem::path());
}

template <TemporaryKind kKind>
void TemporaryPath<kKind>::Delete() noexcept {
  try {
    if (!path_.empty()) {
      const OwnedKind kind = kKind == TemporaryKind::kDirectory ? OwnedKind::kFolder : OwnedKind::kFile;
      RemoveOwnedEntry(path_.parent_path(), path_.filename().string(), OnlyThis(path_, kind));
    }
  } catch (...) {
    // Deleting is best effort: what cannot be deleted stays.
  }
  path_.clear();
}

template class TemporaryPath<TemporaryKind::kDirectory>;
template class TemporaryPath<TemporaryKind::kFile>;

}  // namespace qxagent
