#include "foundation/settings/first_install_holder.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/files/file_io.h"
#include "foundation/json/json.h"
#include "foundation/log/logger.h"
#include "foundation/storage/stored_file_damage.h"
#include "foundation/system/mutex.h"

namespace qxagent {

namespace {

namespace fs = std::filesystem;
using qxlogger::TL;

const char kTimestampKey[] = "first_install_timestamp";

bool IsMissing(const fs::path& path) {
  std::error_code error;
  return fs::status(path, error).type() == fs::file_type::not_found;
}

}  // namespace

FirstInstallHolder::FirstInstallHolder(const std::filesystem::path& path, WallClock now) : path_(path) {
  if (path_.empty()) {
    return;
  }
  MutexLock lock(mutex_);
  if (IsMissing(path_)) {
    timestamp_ = std::to_string(ToTimestamp(now()).Seconds());
    Save();
  }
  Load();
}

std::string FirstInstallHolder::GetTimestamp() {
  MutexLock lock(mutex_);
  return timestamp_;
}

Timestamp FirstInstallHolder::GetInstallTime() {
  return Timestamp(std::strtoll(GetTimestamp().c_str(), nullptr, 10));
}

void FirstInstallHolder::SetTimestamp(const std::string& timestamp) {
  MutexLock lock(mutex_);
  timestamp_ = timestamp;
  Save();
}

void FirstInstallHolder::Load() {
  Json document;
  try {
    // A folder or a named pipe at the name is left for whoever put it there, and never opened.
    if (RefuseOddStoredEntry(path_)) {
      timestamp_.clear();
      write_refused_ = true;
      return;
    }
    if (RefuseDistrustedStoredFile(path_, "no install time")) {
      timestamp_.clear();
      return;
    }
    const std::string text = ReadStoredFile(path_);
    std::string parse_error;
    document = Json::parse(text, parse_error);
    // The next Save would replace it: what a disk fault or a hand edit left is kept beside it first, and
    // when it cannot be, nothing replaces it.
    write_refused_ = !parse_error.empty() && !KeepUnreadableCopy(path_, text, parse_error);
  } catch (const std::exception& error) {
    QXLOG(TL::Info, "Failed to read agent install time from file. {}", std::string(error.what()));
  }
  timestamp_ = document[kTimestampKey].string_value();
}

void FirstInstallHolder::Save() {
  if (path_.empty() || write_refused_ || RefuseOddStoredEntry(path_)) {
    return;
  }
  const Json document(Json::object{{kTimestampKey, Json(timestamp_)}});
  try {
    if (path_.has_parent_path()) {
      CreateFoldersBeforeWriting(path_.parent_path());
    }
    WriteFileAtomically(document.dump(), path_);
  } catch (const std::exception& error) {
    QXLOG(TL::Info, "Failed to write agent install time to file. {}", std::string(error.what()));
  }
}

}  // namespace qxagent
