#include "processes/zip_archive.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/log/logger.h"
#include "processes/launch_process.h"

namespace qxagent {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFilePoll = 50ms;
constexpr std::chrono::milliseconds kFolderPoll = 100ms;

bool IsAbsoluteWithParent(const std::filesystem::path& path) {
  return path.has_root_directory() && path.has_parent_path();
}

// Options that every run of zip starts with. "--no-wild" makes zip take each name literally: otherwise
// a name holding "[" or "*" is matched as a pattern and may archive a different file.
std::vector<std::string> CommonArguments() {
  return {"--quiet", "--no-wild"};
}

// Adds the archive and then the names, after "--" so that a name starting with "-" is never an option.
void AddArchiveAndNames(std::vector<std::string>& arguments, const std::filesystem::path& archive,
                        const std::vector<std::string>& names) {
  arguments.push_back(archive.string());
  arguments.push_back("--");
  arguments.insert(arguments.end(), names.begin(), names.end());
}

// How a run ended, judged in the order that matters to the caller: the time limit, its stop request, and
// only then zip's own exit code.
bool JudgeZipRun(const process_tools::LaunchResult& result, const process_tools::StopPendingFunc& stop) {
  if (result.IsTimedOut()) {
    QXLOG(qxlogger::TL::Warning, "Compress timed out");
    return false;
  }
  if (stop && stop()) {
    QXLOG(qxlogger::TL::Warning, "Stop received");
    return false;
  }
  if (const std::string out = result.GetStdOut(); !out.empty()) {
    QXLOG(qxlogger::TL::Info, "Compress output:\n{}", out);
  }
  if (const std::string err = result.GetStdErr(); !err.empty()) {
    QXLOG(qxlogger::TL::Info, "Compress error output:\n{}", err);
  }
  if (result.GetExitCode() != 0) {
    QXLOG(qxlogger::TL::Warning, "Compress failed. Exit code: {}", result.GetExitCode());
    return false;
  }
  return true;
}

// The names of the folder's own regular files (links to files included), sorted, each as "./" + name so
// that zip stores it under its bare name. Fails when the folder cannot be listed.
bool ListFolderFiles(const std::filesystem::path& folder, std::vector<std::string>& names) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code ignored;
    if (entries->is_regular_file(ignored)) {
      names.push_back("./" + entries->path().filename().string());
    }
  }
  if (error) {
    QXLOG(qxlogger::TL::Info, "Can't list folder {}. {}", folder.string(), error.message());
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool PrepareArchivePath(const std::filesystem::path& archive) {
  if (!IsAbsoluteWithParent(archive)) {
    QXLOG(qxlogger::TL::Info, "No path or path is not absolute: {}", archive.string());
    return false;
  }
  // zip adds ".zip" to a file name without a dot: it would report success for an archive that is not
  // there, and write into, or add to, a file of that other name.
  if (archive.filename().string().find('.') == std::string::npos) {
    QXLOG(qxlogger::TL::Info, "Archive name {} has no extension; zip would write {}.zip instead",
          archive.string(), archive.string());
    return false;
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(archive, error);
  if (std::filesystem::is_directory(status)) {
    QXLOG(qxlogger::TL::Info, "Directory with desired archive name {} already exists.", archive.string());
    return false;
  }
  if (std::filesystem::exists(status)) {
    std::filesystem::remove(archive, error);
    // A file that vanished in between is what removal wanted anyway.
    if (error && error != std::errc::no_such_file_or_directory) {
      QXLOG(qxlogger::TL::Info, "Can't erase existing file {}. {}.", archive.string(), error.message());
    }
  }
  return true;
}

bool CompressFile(const std::filesystem::path& file, const std::filesystem::path& archive,
                  process_tools::StopPendingFunc stop, const ZipProgram& zip) {
  QXLOG(qxlogger::TL::Info, "Compress file {} to {}", file.string(), archive.string());
  if (!PrepareArchivePath(archive)) {
    return false;
  }
  // "--junk-paths" stores the file under its bare name.
  std::vector<std::string> arguments = CommonArguments();
  arguments.push_back("--junk-paths");
  AddArchiveAndNames(arguments, archive, {file.string()});
  const process_tools::LaunchResult result = process_tools::LaunchProcess(
      zip.path, arguments, {}, zip.timeout, stop, process_tools::Encoding::Utf8, kFilePoll);
  return JudgeZipRun(result, stop);
}

bool CompressFolder(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& archive,
                    bool store, process_tools::StopPendingFunc stop, const ZipProgram& zip) {
  QXLOG(qxlogger::TL::Info, "Compress folder: {} to {}", folder.string(), archive.string());
  if (!PrepareArchivePath(archive)) {
    return false;
  }
  if (!IsAbsoluteWithParent(folder)) {
    QXLOG(qxlogger::TL::Info, "No parent path or path is not absolute: {}", folder.string());
    return false;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    QXLOG(qxlogger::TL::Info, "{} is not directory", folder.string());
    return false;
  }
  // zip runs inside the folder so that the entries are named relative to it. Given "." it archives
  // nothing without recursion, so then the folder's own files are named one by one.
  std::vector<std::string> names = {"."};
  if (!recursive) {
    names.clear();
    if (!ListFolderFiles(folder, names)) {
      return false;
    }
  }
  std::vector<std::string> arguments = CommonArguments();
  if (recursive) {
    arguments.push_back("--recurse-paths");
  }
  arguments.push_back("--compression-method");
  arguments.push_back(store ? "store" : "deflate");
  AddArchiveAndNames(arguments, archive, names);
  const process_tools::LaunchResult result = process_tools::LaunchProcess(
      zip.path, arguments, {}, zip.timeout, stop, process_tools::Encoding::Utf8, kFolderPoll, folder);
  return JudgeZipRun(result, stop);
}

}  // namespace qxagent
