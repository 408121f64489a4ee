#include "batch/schedule_state_storage.h"

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/storage/file_storage.h"
#include "foundation/text/read_int_like_atoi.h"

namespace qxagent {
namespace {

std::int64_t KeepSeconds(const Json& entry, std::chrono::seconds keepPeriod) {
  const std::int64_t minutes = ReadIntLikeAtoi(entry["retry_minutes"].string_value());
  const std::int64_t retry_seconds = minutes * 60;
  return minutes >= 1 && retry_seconds > keepPeriod.count() ? retry_seconds : keepPeriod.count();
}

}  // namespace

bool KeepScheduleState(const std::string& key, const Json& entry, Timestamp now,
                       std::chrono::seconds keepPeriod) {
  const Timestamp previous_start = ParseDateTime(entry["previous_start"].string_value());
  if (!previous_start.IsValid()) {
    return false;
  }
  if (previous_start > now) {
    QXLOG(qxlogger::TL::Info, "The previous start of batch schedule \"{}\" is in the future", key);
    return true;
  }
  return now.Seconds() - previous_start.Seconds() < KeepSeconds(entry, keepPeriod);
}

Json CheckSchedulePreviousStart(const Json& states, Timestamp now, std::chrono::seconds keepPeriod) {
  Json::object kept;
  for (const auto& [key, entry] : states.object_items()) {
    if (KeepScheduleState(key, entry, now, keepPeriod)) {
      kept.emplace(key, entry);
    }
  }
  return Json(std::move(kept));
}

std::shared_ptr<IStorageMaker> MakeAutomationStateStorageMaker(const std::filesystem::path& statesFolder,
                                                               std::function<Timestamp()> now) {
  return MakeFileStorageMakerWithFilter(statesFolder / "schedule_state.json",
                                        [now = std::move(now)](const std::string& key, const Json& entry) {
                                          return KeepScheduleState(key, entry, now(),
                                                                   kScheduleStateKeepPeriod);
                                        });
}

}  // namespace qxagent
