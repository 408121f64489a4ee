// The storage of the batch scheduler's schedule states: one key per schedule in "schedule_state.json",
// each an object with "previous_start" (server time form) and "retry_minutes" (decimal text).
//
// Stale entries are dropped at every Write of any key, so the file does not keep schedules that have
// long stopped running.
//
// Threads, ownership, errors: those of MakeFileStorageMakerWithFilter.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// How long an entry is kept after its previous start when its retry period is not longer.
inline constexpr std::chrono::seconds kScheduleStateKeepPeriod{3024000};  // 35 days

// The key storages of "schedule_state.json" in `statesFolder`; `now` is read for each entry a Write
// judges.
std::shared_ptr<IStorageMaker> MakeAutomationStateStorageMaker(const std::filesystem::path& statesFolder,
                                                               std::function<Timestamp()> now = NowSeconds);

// The entries of `states` worth keeping at `now`: those whose "previous_start" parses as a valid time
// less than the keep period before `now`. The keep period is `keepPeriod`, or "retry_minutes" minutes
// when that is longer (a number too large for an int counts as the largest int). An entry whose previous
// start lies in the future is kept and logged at level Info. Raises nothing.
Json CheckSchedulePreviousStart(const Json& states, Timestamp now,
                                std::chrono::seconds keepPeriod = kScheduleStateKeepPeriod);

// Whether CheckSchedulePreviousStart keeps the entry `entry` of the key `key` (and logs it likewise).
bool KeepScheduleState(const std::string& key, const Json& entry, Timestamp now,
                       std::chrono::seconds keepPeriod = kScheduleStateKeepPeriod);

}  // namespace qxagent
