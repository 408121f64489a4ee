/*
 * Prunes stale schedule states: the storage maker built here passes PruneScheduleStates as the
 * transform for schedule_state.json, and an entry goes once its age reaches a limit that its own
 * retry interval can lengthen.
 */
#include "foundation/schedule_state_storage.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "foundation/file_storage.h"
#include "foundation/logger.h"

namespace qxagent {
namespace {

// The leading decimal number of the text as atoi reads it (blanks, a sign, digits; 0 when there is
// none), clamped to the range of int where atoi would be undefined.
std::int64_t ReadRetryMinutes(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return value;
}

// The longer of the retry interval and keepPeriod, in seconds: with a keepPeriod of 3600, "120"
// gives 7200, while "30", "0" or a negative number gives 3600.
std::int64_t KeepSeconds(const Json& entry, std::chrono::seconds keepPeriod) {
  const std::int64_t minutes = ReadRetryMinutes(entry["retry_minutes"].string_value());
  // The clamp to int keeps this product well inside 64 bits.
  const std::int64_t retry_seconds = minutes * 60;
  return minutes >= 1 && retry_seconds > keepPeriod.count() ? retry_seconds : keepPeriod.count();
}

}  // namespace

Json PruneScheduleStates(const Json& states, Timestamp now, std::chrono::seconds keepPeriod) {
  Json::object kept;
  for (const auto& [key, entry] : states.object_items()) {
    const Timestamp previous_start = ParseDateTime(entry["previous_start"].string_value());
    if (!previous_start.IsValid()) {
      // Without a valid start there is no age to test, so the entry is dropped.
      continue;
    }
    if (previous_start > now) {
      QXLOG(qxlogger::TL::Info, "The previous start of batch schedule \"{}\" is in the future", key);
    } else if (now.Seconds() - previous_start.Seconds() >= KeepSeconds(entry, keepPeriod)) {
      // An age exactly equal to the limit already drops the entry; a future start never gets here
      // and is kept.
      continue;
    }
    kept.emplace(key, entry);
  }
  return Json(std::move(kept));
}

std::shared_ptr<IStorageMaker> MakeAutomationStateStorageMaker(const std::filesystem::path& statesFolder,
                                                               std::function<Timestamp()> now) {
  // The clock is read at each run of the transform, not once here.
  return MakeFileStorageMakerWithTransform(
      statesFolder / "schedule_state.json",
      [now = std::move(now)](const Json& states) { return PruneScheduleStates(states, now()); });
}

}  // namespace qxagent
