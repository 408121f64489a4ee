#include "batch/batch_instance_id.h"

#include <algorithm>
#include <cstddef>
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

const OwnedEntryForm& InstanceFolderForm() {
  static const OwnedEntryForm form{"batch instance folder", IsInstanceFolderName, OwnedKind::kFolder, {}};
  return form;
}

std::string MakeInstanceFolderName(const Json& instance) {
  const Json key(Json::object{{record_keys::kId, instance[record_keys::kId].string_value()},
                              {record_keys::kInstanceStartTime, SuffixOrStartTime(instance)}});
  return HashToBase36(key.dump(), kFolderNameLength);
}

}  // namespace qxagent
