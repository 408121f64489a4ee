#include "batch/batch_instance_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "batch/automation_records.h"
#include "foundation/text/hash_to_base36.h"
#include "foundation/time/date_time.h"

namespace qxagent {
namespace {

constexpr std::size_t kFolderNameLength = 8;

// "{id}_{date}_{time}": the id ends at the second '_' from the end, and neither '_' may be the first
// character, so the id is never empty.
bool SplitAtTime(const std::string& text, std::string& id, std::string& suffix) {
  const std::size_t last = text.rfind('_');
  if (last == std::string::npos || last == 0) {
    return false;
  }
  const std::size_t second = text.rfind('_', last - 1);
  if (second == std::string::npos || second == 0) {
    return false;
  }
  std::string time = text.substr(second + 1);
  if (!ParseFileNameDateTime(time).IsValid()) {
    return false;
  }
  id = text.substr(0, second);
  suffix = std::move(time);
  return true;
}

std::string SuffixOrStartTime(const Json& instance) {
  std::string suffix = instance[record_keys::kInstanceIdSuffix].string_value();
  return suffix.empty() ? instance[record_keys::kInstanceStartTime].string_value() : suffix;
}

}  // namespace

std::string GetBatchInstanceId(const Json& instance) {
  std::string suffix = instance[record_keys::kInstanceIdSuffix].string_value();
  if (suffix.empty()) {
    suffix =
        FormatDateTimeForFileName(ParseDateTime(instance[record_keys::kInstanceStartTime].string_value()));
  }
  return instance[record_keys::kId].string_value() + "_" + suffix;
}

bool ParseBatchInstanceId(const std::string& text, std::pair<std::string, std::string>& out) {
  std::string id;
  std::string suffix;
  if (SplitAtTime(text, id, suffix)) {
    out = {std::move(id), std::move(suffix)};
    return true;
  }
  // The time may be followed by one more part, such as the schedule's zone name.
  const std::size_t last = text.rfind('_');
  if (last == std::string::npos || last == 0 || !SplitAtTime(text.substr(0, last), id, suffix)) {
    return false;
  }
  if (last + 1 < text.size()) {
    suffix += text.substr(last);
  }
  out = {std::move(id), std::move(suffix)};
  return true;
}

bool IsInstanceFolderName(const std::string& name) {
  return name.size() == kFolderNameLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

namespace {

// The documents a run stores in its folder, each as "<key>.json", its atomic write's "<key>.json.tmp"
// and, after a damaged read, its kept copy "<key>.json.unreadable".
bool IsInstanceDocumentName(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kKeys = {"instance_state", "skip_statuses",
                                                            "failed_actions", "action_states"};
  for (const std::string_view key : kKeys) {
    if (name.starts_with(key)) {
      const std::string_view rest = name.substr(key.size());
      return rest == ".json" || rest == ".json.tmp" || rest == ".json.unreadable";
    }
  }
  return false;
}

// A run's folder holds nothing but its own documents, each a regular file of the agent's user with one
// name: a folder of the same name form holding anything else is not of the agent's making, and stays.
bool HoldsOnlyInstanceDocuments(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; entry != end; entry.increment(error)) {
    if (error) {
      return false;
    }
    struct stat status {};
    if (!IsInstanceDocumentName(entry->path().filename().string()) ||
        ::lstat(entry->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || status.st_nlink != 1) {
      return false;
    }
  }
  return !error;
}

}  // namespace

const OwnedEntryForm& InstanceFolderForm() {
  static const OwnedEntryForm form{"batch instance folder", IsInstanceFolderName, OwnedKind::kFolder,
                                   HoldsOnlyInstanceDocuments};
  return form;
}

std::string MakeInstanceFolderName(const Json& instance) {
  const Json key(Json::object{{record_keys::kId, instance[record_keys::kId].string_value()},
                              {record_keys::kInstanceStartTime, SuffixOrStartTime(instance)}});
  return HashToBase36(key.dump(), kFolderNameLength);
}

}  // namespace qxagent
