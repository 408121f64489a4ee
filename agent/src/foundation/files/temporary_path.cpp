#include "foundation/files/temporary_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/temporary_path_internal.h"

namespace qxagent {
namespace {

constexpr int kMaxAttempts = 100;
constexpr mode_t kNewFileMode = 0640;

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
      ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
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

}  // namespace

namespace detail {

std::filesystem::path CreateUniqueDirectory(const std::function<std::filesystem::path()>& next_candidate) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path candidate = next_candidate();
    std::error_code error;
    // False without an error when the candidate exists already: someone else's, try another name.
    if (std::filesystem::create_directories(candidate, error)) {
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

TemporaryDirectory::TemporaryDirectory(const std::string& prefix, const std::string& suffix,
                                       const std::filesystem::path& base) {
  CandidateNames names(prefix, suffix, base);
  path_ = detail::CreateUniqueDirectory([&names] { return names.Next(); });
  if (path_.empty()) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToCreateTemporaryDirectory);
  }
}

TemporaryDirectory::~TemporaryDirectory() {
  Delete();
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::filesystem::path())) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    path_.swap(other.path_);
  }
  return *this;
}

void TemporaryDirectory::Adopt(const std::filesystem::path& existing) {
  Delete();
  if (!std::filesystem::exists(existing)) {
    throw qxerrors::quorvex_error(qxerrors::kTemporaryDirectoryDoesNotExist);
  }
  if (!std::filesystem::is_directory(existing)) {
    throw qxerrors::quorvex_error(qxerrors::kTemporaryPathIsNotDirectory);
  }
  path_ = existing;
}

std::filesystem::path TemporaryDirectory::Release() {
  return std::exchange(path_, std::filesystem::path());
}

void TemporaryDirectory::Delete() noexcept {
  try {
    if (!path_.empty()) {
      RemoveOwnedEntry(path_.parent_path(), path_.filename().string(), OnlyThis(path_, OwnedKind::kFolder));
    }
  } catch (...) {
    // Deleting is best effort: what cannot be deleted stays.
  }
  path_.clear();
}

TemporaryFile::TemporaryFile(const std::string& prefix, const std::string& suffix,
                             const std::filesystem::path& base) {
  CandidateNames names(prefix, suffix, base);
  path_ = detail::CreateUniqueFile([&names] { return names.Next(); });
  if (path_.empty()) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToCreateTemporaryFile);
  }
}

TemporaryFile::~TemporaryFile() {
  Delete();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, std::filesystem::path())) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    path_.swap(other.path_);
  }
  return *this;
}

void TemporaryFile::Adopt(const std::filesystem::path& existing) {
  Delete();
  if (!std::filesystem::exists(existing)) {
    throw qxerrors::quorvex_error(qxerrors::kTemporaryFileDoesNotExist);
  }
  path_ = existing;
}

std::filesystem::path TemporaryFile::Release() {
  return std::exchange(path_, std::filesystem::path());
}

void TemporaryFile::Delete() noexcept {
  try {
    if (!path_.empty()) {
      RemoveOwnedEntry(path_.parent_path(), path_.filename().string(), OnlyThis(path_, OwnedKind::kFile));
    }
  } catch (...) {
    // Deleting is best effort: what cannot be deleted stays.
  }
  path_.clear();
}

}  // namespace qxagent
