#include "processes/zip_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"
#include "foundation/text/uuid.h"
#include "processes/launch_process.h"

namespace qxagent {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFilePoll = 50ms;
constexpr std::chrono::milliseconds kFolderPoll = 100ms;

// The mode of a new archive before the files it holds narrow it: the agent's own mode for what it writes.
constexpr mode_t kArchiveMode = 0640;

// An archive is as private as the most private file it holds: every right that one of them withholds
// is withheld from the archive too. A file that cannot be examined narrows nothing (zip will fail on it or
// leave it out).
void NarrowToFile(mode_t& mode, const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0) {
    mode &= status.st_mode & 07777;
  }
}

mode_t ModeForFiles(const std::filesystem::path& base, const std::vector<std::string>& names) {
  mode_t mode = kArchiveMode;
  for (const std::string& name : names) {
    NarrowToFile(mode, base / name);
  }
  return mode;
}

// Every file below the folder, as a recursive run of zip takes them: zip follows links to files and to
// folders, so the walk does too, to a bounded depth against a loop of links. A tree that cannot be walked
// whole gives the owner's rights only, as its contents are not all known.
mode_t ModeForTree(const std::filesystem::path& folder) {
  constexpr int kMaxDepth = 64;
  constexpr mode_t kOwnerOnly = 0600;
  mode_t mode = kArchiveMode;
  std::error_code error;
  std::filesystem::recursive_directory_iterator entry(
      folder, std::filesystem::directory_options::follow_directory_symlink, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (!entry->is_directory(ignored)) {
      NarrowToFile(mode, entry->path());
    } else if (entry.depth() >= kMaxDepth) {
      mode &= kOwnerOnly;
      entry.disable_recursion_pending();
    }
  }
  if (error) {
    mode &= kOwnerOnly;
  }
  return mode;
}

bool IsAbsoluteWithParent(const std::filesystem::path& path) {
  return path.has_root_directory() && path.has_parent_path();
}

// Options that every run of zip starts with. "--no-wild" makes zip take each name literally: otherwise
// a name holding "[" or "*" is matched as a pattern and may archive a different file.
std::vector<std::string> CommonArguments() {
  return {"--quiet", "--no-wild"};
}

// Adds the archive and then the names, after "--" so that a name starting with "-" is never an option. The
// names to leave out go between them: zip takes what follows "--exclude" as its list up to the next
// option, so before the archive it would swallow the archive's name.
void AddArchiveAndNames(std::vector<std::string>& arguments, const std::filesystem::path& archive,
                        const std::vector<std::string>& names,
                        const std::vector<std::string>& excluded = {}) {
  arguments.push_back(archive.string());
  if (!excluded.empty()) {
    arguments.push_back("--exclude");
    arguments.insert(arguments.end(), excluded.begin(), excluded.end());
  }
  arguments.push_back("--");
  arguments.insert(arguments.end(), names.begin(), names.end());
}

ZipResult Failed(std::string reason) {
  return {false, std::move(reason)};
}

// What zip printed, for the one who asks why it failed: zip writes most of its complaints to standard
// output.
std::string ZipOutputOf(const process_tools::LaunchResult& result) {
  std::string output;
  for (std::string text : {result.GetStdOut(), result.GetStdErr()}) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    if (!text.empty()) {
      output += "\n" + text;
    }
  }
  return output;
}

// How a run ended, judged in the order that matters to the caller: the time limit, its stop request, and
// only then zip's own exit code.
ZipResult JudgeZipRun(const process_tools::LaunchResult& result, const process_tools::StopPendingFunc& stop) {
  if (result.IsTimedOut()) {
    QXLOG(qxlogger::TL::Warning, "Compress timed out");
    return Failed("Compress timed out");
  }
  if (stop && stop()) {
    QXLOG(qxlogger::TL::Warning, "Stop received");
    return Failed("Stop received");
  }
  if (const std::string& out = result.GetStdOut(); !out.empty()) {
    QXLOG(qxlogger::TL::Info, "Compress output:\n{}", out);
  }
  if (const std::string& err = result.GetStdErr(); !err.empty()) {
    QXLOG(qxlogger::TL::Info, "Compress error output:\n{}", err);
  }
  if (result.GetExitCode() != 0) {
    QXLOG(qxlogger::TL::Warning, "Compress failed. Exit code: {}", result.GetExitCode());
    return Failed(fmt::format("Compress failed. Exit code: {}", result.GetExitCode()) + ZipOutputOf(result));
  }
  return {true, ""};
}

// Why no archive may be written at `archive`, logged; empty when one may.
std::string ArchivePathProblem(const std::filesystem::path& archive) {
  std::string problem;
  if (!IsAbsoluteWithParent(archive)) {
    problem = fmt::format("No path or path is not absolute: {}", archive.string());
  } else if (archive.filename().string().find('.') == std::string::npos) {
    // zip adds ".zip" to a file name without a dot: it would report success for an archive that is not
    // there, and write into, or add to, a file of that other name.
    problem = fmt::format("Archive name {} has no extension; zip would write {}.zip instead",
                          archive.string(), archive.string());
  } else {
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::status(archive, error))) {
      problem = fmt::format("Directory with desired archive name {} already exists.", archive.string());
    }
  }
  if (!problem.empty()) {
    QXLOG(qxlogger::TL::Info, "{}", problem);
  }
  return problem;
}

// The place where zip writes the new archive: a folder of the agent's own beside the archive (so that
// the final rename stays on one file system), made anew with a random hidden name and mode 0700. zip makes
// its files there with the umask's mode, opens the name it is given without minding a link, and sets the
// archive's mode by name after its own rename; none of it is reachable by another user in a folder that
// only the agent may enter. Only a run that succeeded moves the archive out, its mode set first; the
// folder goes with whatever zip left in it.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(const std::filesystem::path& archive) : archive_(archive) {
    // The archive's folder reached through a link the agent may not follow is no place for its files.
    if (RefuseWritingInto(archive.parent_path())) {
      error_ = EPERM;
    }
    for (int attempt = 0; attempt < kTemporaryNameAttempts && folder_.empty() && error_ == 0; ++attempt) {
      std::string random = MakeUuid();
      random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
      const std::filesystem::path candidate =
          archive.parent_path() / (".zip-" + random.substr(0, 16) + ".tmp");
      // mkdir never follows a link at the name: whatever is there fails it, and another name is tried.
      if (::mkdir(candidate.c_str(), kPrivateFolderMode) == 0) {
        folder_ = candidate;
        if (!MakePrivate()) {
          error_ = errno;
        }
      } else if (errno != EEXIST) {
        error_ = errno;
      }
    }
  }
  ~TemporaryArchive() {
    if (!folder_.empty()) {
      const std::string name = folder_.filename().string();
      RemoveOwnedEntry(folder_.parent_path(), name,
                       {"temporary archive folder",
                        [&name](const std::string& other) { return other == name; },
                        OwnedKind::kFolder,
                        {}});
    }
  }
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  // The file that zip is to write: inside the private folder, under the archive's own name. Empty when
  // no private folder could be made.
  std::filesystem::path path() const {
    return folder_.empty() || error_ != 0 ? std::filesystem::path() : folder_ / archive_.filename();
  }
  const std::filesystem::path& folder() const { return folder_; }

  ZipResult NoFreeName() const {
    const std::string line =
        error_ == 0
            ? fmt::format("No free temporary name beside {}", archive_.string())
            : fmt::format("Can't make a private folder for the new archive beside {}. {}.", archive_.string(),
                          std::error_code(error_, std::generic_category()).message());
    QXLOG(qxlogger::TL::Info, "{}", line);
    return Failed(line);
  }

  // Gives the new archive `mode`, whatever mode zip gave it under the caller's umask, and puts it in the
  // place of the archive, after a run that made it.
  ZipResult ReplaceArchive(const ZipResult& run, mode_t mode) {
    if (!run.made) {
      return run;
    }
    if (!SetMode(mode)) {
      const std::string line =
          fmt::format("Can't set the mode of the new archive for {}. {}.", archive_.string(),
                      std::error_code(errno, std::generic_category()).message());
      QXLOG(qxlogger::TL::Info, "{}", line);
      return Failed(line);
    }
    std::error_code error;
    std::filesystem::rename(path(), archive_, error);
    if (error) {
      const std::string line =
          fmt::format("Can't replace {} with the new archive. {}.", archive_.string(), error.message());
      QXLOG(qxlogger::TL::Info, "{}", line);
      return Failed(line);
    }
    return run;
  }

 private:
  static constexpr int kTemporaryNameAttempts = 8;
  static constexpr mode_t kPrivateFolderMode = 0700;

  // The folder just made must be the agent's own and closed to everyone else, whatever the umask took
  // from its mode; it is examined through a descriptor of its own, never through a link.
  bool MakePrivate() const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    struct stat status {};
    bool ours = ::fstat(fd, &status) == 0 && ::fchmod(fd, kPrivateFolderMode) == 0;
    if (ours && CheckOwnedEntry(status, {EntryType::kFolder, EntryOwners::kAgent}) != EntryRefusal::kNone) {
      errno = EPERM;
      ours = false;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ours;
  }

  // Through a descriptor of the file itself: a link put in its place is not followed.
  bool SetMode(mode_t mode) const {
    const int fd = ::open(path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const bool set = ::fchmod(fd, mode) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return set;
  }

  const std::filesystem::path archive_;
  std::filesystem::path folder_;
  // Why the private folder could not be made ready; 0 when it was, or no free name was found.
  int error_ = 0;
};

// The name of `path` as zip sees it from inside `folder` ("./" + its path relative to the folder), when
// it lies inside the folder; otherwise empty.
std::string NameInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::canonical(folder, error);
  if (error) {
    return {};
  }
  const std::filesystem::path parent = std::filesystem::weakly_canonical(path.parent_path(), error);
  if (error) {
    return {};
  }
  const std::filesystem::path relative = parent.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") {
    return {};
  }
  return "./" + (relative / path.filename()).lexically_normal().string();
}

// What zip leaves out of a folder that holds the archive: an old archive at its path is not part of the
// contents, nor, when zip walks the folder, the private folder that the new one is written in (given with
// a trailing "/", the way zip names a folder entry; zip never packs the archive it writes itself).
std::vector<std::string> ExcludedNames(const std::filesystem::path& folder,
                                       const std::filesystem::path& archive, bool recursive,
                                       const TemporaryArchive& temporary) {
  std::vector<std::string> excluded;
  if (std::string name = NameInsideFolder(folder, archive); !name.empty()) {
    excluded.push_back(std::move(name));
  }
  if (recursive) {
    if (std::string name = NameInsideFolder(folder, temporary.folder()); !name.empty()) {
      excluded.push_back(name + "/");
    }
  }
  return excluded;
}

// The names of the folder's own regular files (links to files included), sorted, each as "./" + name so
// that zip stores it under its bare name. Why the folder cannot be listed, logged; empty when it was.
std::string ListFolderFiles(const std::filesystem::path& folder, std::vector<std::string>& names) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code ignored;
    if (entries->is_regular_file(ignored)) {
      names.push_back("./" + entries->path().filename().string());
    }
  }
  if (error) {
    const std::string line = fmt::format("Can't list folder {}. {}", folder.string(), error.message());
    QXLOG(qxlogger::TL::Info, "{}", line);
    return line;
  }
  std::sort(names.begin(), names.end());
  return {};
}

// The mode of a zip run's private folder (TemporaryArchive).
constexpr mode_t kZipRunFolderMode = 0700;

}  // namespace

std::size_t RemoveLeftZipRuns(const std::filesystem::path& folder, std::chrono::milliseconds idle) {
  const auto now = std::chrono::system_clock::now();
  const auto idle_since = [&](const struct stat& status) {
    return now - std::chrono::system_clock::from_time_t(status.st_mtime) >= idle;
  };
  // Whether the folder is one a zip run of the agent's makes: its user's, private, holding only zip's
  // own files; with `left`, also idle past the limit, so that no run going on is taken.
  const auto of_a_zip_run = [&](const std::filesystem::path& run, bool left) {
    struct stat status {};
    if (CheckOwnedPath(run, {EntryType::kFolder, EntryOwners::kAgent, false, kZipRunFolderMode, true},
                       status) != EntryRefusal::kNone ||
        (left && !idle_since(status))) {
      return false;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(run, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      struct stat member {};
      if (CheckOwnedPath(it->path(), {EntryType::kRegularFile, EntryOwners::kAgent}, member) !=
              EntryRefusal::kNone ||
          (left && !idle_since(member)) || !(name.ends_with(".zip") || IsZipTemporaryName(name))) {
        return false;
      }
    }
    return !error;
  };
  const OwnedEntryForm form{"zip run folder", IsZipRunFolderName, OwnedKind::kFolder,
                            [&](const std::filesystem::path& run) { return of_a_zip_run(run, true); }};
  std::size_t removed = 0;
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    struct stat status {};
    std::string name = it->path().filename().string();
    if (!IsZipRunFolderName(name) || ::lstat(it->path().c_str(), &status) != 0) {
      continue;
    }
    if (idle_since(status)) {
      names.push_back(std::move(name));
    } else if (!of_a_zip_run(it->path(), false) && IsNewLoggedRefusal(it->path())) {
      // Touched lately, yet no run going on: those are the agent's. Named as the removal would name it.
      const std::string why = RemovalRefusalByStatus(status, form.kind);
      QXLOG(qxlogger::TL::Error, "Not removing {}: {}; it is left as it is", it->path().string(),
            why.empty() ? "it does not hold what a " + form.what + " of the agent holds" : why);
    }
  }
  for (const std::string& name : names) {
    const RemovalResult result = RemoveOwnedEntry(folder, name, form);
    if (result.outcome == RemovalOutcome::kRemoved) {
      QXLOG(qxlogger::TL::Info, "Removed zip folder {} left by an earlier run: {} entries",
            (folder / name).string(), result.count);
      ++removed;
    }
  }
  return removed;
}

namespace {

// Why `file` cannot be given to zip, "" when it may.
std::string FileToZipProblem(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return "it does not exist";
  }
  if (error) {
    return error.message();
  }
  return status.type() == std::filesystem::file_type::directory ? "it is a folder, not a file" : "";
}

}  // namespace

bool IsZipRunFolderName(const std::string& name) {
  constexpr std::string_view kPrefix = ".zip-";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandomLength = 16;
  return name.size() == kPrefix.size() + kRandomLength + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) &&
         std::all_of(name.begin() + kPrefix.size(), name.begin() + kPrefix.size() + kRandomLength,
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool IsZipTemporaryName(const std::string& name) {
  return name.size() == 8 && name.starts_with("zi") &&
         std::all_of(name.begin() + 2, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool PrepareArchivePath(const std::filesystem::path& archive) {
  return ArchivePathProblem(archive).empty();
}

ZipResult ZipFile(const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop, const ZipProgram& zip) {
  QXLOG(qxlogger::TL::Info, "Compress file {} to {}", file.string(), archive.string());
  if (std::string problem = ArchivePathProblem(archive); !problem.empty()) {
    return Failed(std::move(problem));
  }
  // zip itself would only say "Nothing to do!" of a file that is not there or is a folder, naming
  // neither the file nor why.
  if (std::string why = FileToZipProblem(file); !why.empty()) {
    const std::string line = fmt::format("Cannot compress file {}: {}", file.string(), why);
    QXLOG(qxlogger::TL::Info, "{}", line);
    return Failed(line);
  }
  TemporaryArchive temporary(archive);
  if (temporary.path().empty()) {
    return temporary.NoFreeName();
  }
  // "--junk-paths" stores the file under its bare name.
  std::vector<std::string> arguments = CommonArguments();
  arguments.push_back("--junk-paths");
  AddArchiveAndNames(arguments, temporary.path(), {file.string()});
  const process_tools::LaunchResult result =
      process_tools::LaunchProcess(zip.path, arguments, {}, zip.timeout, stop, process_tools::Encoding::Utf8,
                                   kFilePoll, {}, process_tools::ChildLifetime::kDiesWithAgent);
  return temporary.ReplaceArchive(JudgeZipRun(result, stop), ModeForFiles({}, {file.string()}));
}

namespace {

// What lies at `folder` instead of a folder, in the words of the refusal; `error` is is_directory's.
std::string NotFolderReason(const std::filesystem::path& folder, const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) {
    return "it does not exist";
  }
  if (error) {
    return error.message();
  }
  std::error_code status_error;
  switch (std::filesystem::status(folder, status_error).type()) {
    case std::filesystem::file_type::regular:
      return "it is a file";
    case std::filesystem::file_type::fifo:
      return "it is a named pipe";
    case std::filesystem::file_type::socket:
      return "it is a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return "it is a device";
    default:
      return "it is not a folder";
  }
}

}  // namespace

ZipResult ZipFolder(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& archive,
                    bool store, process_tools::StopPendingFunc stop, const ZipProgram& zip) {
  QXLOG(qxlogger::TL::Info, "Compress folder: {} to {}", folder.string(), archive.string());
  if (std::string problem = ArchivePathProblem(archive); !problem.empty()) {
    return Failed(std::move(problem));
  }
  if (!IsAbsoluteWithParent(folder)) {
    const std::string line = fmt::format("No parent path or path is not absolute: {}", folder.string());
    QXLOG(qxlogger::TL::Info, "{}", line);
    return Failed(line);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    // Something that is no folder is named in the system's words; a folder that is not there, or cannot
    // be reached, is said so after them.
    const std::string line =
        fmt::format("{} is not directory: {}", folder.string(), NotFolderReason(folder, error));
    QXLOG(qxlogger::TL::Info, "{}", line);
    return Failed(line);
  }
  // zip runs inside the folder so that the entries are named relative to it. Given "." it archives
  // nothing without recursion, so then the folder's own files are named one by one.
  std::vector<std::string> names = {"."};
  if (!recursive) {
    names.clear();
    if (std::string problem = ListFolderFiles(folder, names); !problem.empty()) {
      return Failed(std::move(problem));
    }
  }
  TemporaryArchive temporary(archive);
  if (temporary.path().empty()) {
    return temporary.NoFreeName();
  }
  std::vector<std::string> arguments = CommonArguments();
  if (recursive) {
    arguments.push_back("--recurse-paths");
  }
  arguments.push_back("--compression-method");
  arguments.push_back(store ? "store" : "deflate");
  // The old archive stays in its place until the new one is made; it is not part of the contents.
  AddArchiveAndNames(arguments, temporary.path(), names,
                     ExcludedNames(folder, archive, recursive, temporary));
  const process_tools::LaunchResult result =
      process_tools::LaunchProcess(zip.path, arguments, {}, zip.timeout, stop, process_tools::Encoding::Utf8,
                                   kFolderPoll, folder, process_tools::ChildLifetime::kDiesWithAgent);
  const mode_t mode = recursive ? ModeForTree(folder) : ModeForFiles(folder, names);
  return temporary.ReplaceArchive(JudgeZipRun(result, stop), mode);
}

bool CompressFile(const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop, const ZipProgram& zip) {
  return ZipFile(file, archive, std::move(stop), zip).made;
}

bool CompressFolder(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& archive,
                    bool store, process_tools::StopPendingFunc stop, const ZipProgram& zip) {
  return ZipFolder(folder, recursive, archive, store, std::move(stop), zip).made;
}

}  // namespace qxagent
