// The storage of the batch scheduler's schedule states: one key per schedule in "schedule_state.json",
// each an object with "previous_start" (server time form) and "retry_minutes" (decimal text), and
// "earlier_start" (server time form) when a previous start came before the last hand-over: the start
// that a withdrawal of the last handed-over run gives back.
//
// Stale entries are dropped at every Write of any key, so the file does not keep schedules that have
// long stopped running. The file is reached either key by key (MakeAutomationStateStorageMaker) or as
// the whole set of states (MakeScheduleStateStorage, the scheduler's own).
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
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// How long an entry is kept after its previous start when its retry period is not longer.
inline constexpr std::chrono::seconds kScheduleStateKeepPeriod{3024000};  // 35 days

// The key storages of "schedule_state.json" in `states_folder`; `now` is read for each entry a Write
// judges.
std::shared_ptr<IStorageMaker> MakeAutomationStateStorageMaker(
    const std::filesystem::path& states_folder, WallClock now = std::chrono::system_clock::now);

// The entries of `states` worth keeping at `now`: those whose "previous_start" parses as a valid time
// less than the keep period before `now`. The keep period is `keep_period`, or "retry_minutes" minutes
// when that is longer (a number too large for an int counts as the largest int). An entry whose previous
// start lies in the future (the clock went back) is logged at level Info and kept while it lies less than
// the keep period ahead. Raises nothing.
Json CheckSchedulePreviousStart(const Json& states, Timestamp now,
                                std::chrono::seconds keep_period = kScheduleStateKeepPeriod);

// The schedule states of all automations as one document, as the batch scheduler's passes use them: one
// read gives every state, and one write stores the states of every run that a pass handed over, so that
// a burst of due runs costs one file write instead of one for each run.
//
// Threads:   any thread; the calls on one object exclude each other, but not the key storages of the
//            same file: make one per file, share it, and let it be the file's only writer.
// Errors:    Read gives an empty object for a missing, empty or unparsable file and raises the errors of
//            ReadWholeFile for one that exists but cannot be read; Write raises those and the errors of
//            WriteFileAtomically, and then leaves the file as it was.
// Blocking:  each call reads or writes "schedule_state.json" once (a Write reads it first).
class IScheduleStateStorage {
 public:
  virtual ~IScheduleStateStorage() = default;
  // Every stored state as {id: state}.
  virtual Json Read() = 0;
  // Stores each member of `states` as its automation's state and keeps the other stored ones, less those
  // that CheckSchedulePreviousStart drops at `now`.
  virtual void Write(const Json::object& states) = 0;
};

// The states of "schedule_state.json" in `states_folder`, in the layout of
// MakeAutomationStateStorageMaker's key storages; `now` is read once per Write.
std::shared_ptr<IScheduleStateStorage> MakeScheduleStateStorage(
    const std::filesystem::path& states_folder, WallClock now = std::chrono::system_clock::now);

// The state that the hand-over of the run at `start` stores over `before`, the automation's state until
// then: "previous_start" is `start`, "retry_minutes" the run's window, and "earlier_start" the previous
// start of `before` when it has a valid one.
Json HandedOverScheduleState(const Json& before, Timestamp start, int retry_minutes);

// The state of an automation once its run at `withdrawn_start` left the queue unrun, so that the run does
// not count as one made: when `state` names that run as its previous start, the previous start goes back
// to the state's "earlier_start", and without one the state keeps no previous start (a Write then drops
// it). Null when `state` names another run as its previous start (a later hand-over, or the withdrawal
// was given back already), which leaves the state as it is.
Json WithdrawnRunScheduleState(const Json& state, Timestamp withdrawn_start);

// Whether CheckSchedulePreviousStart keeps the entry `entry` of the key `key` (and logs it likewise).
bool KeepScheduleState(const std::string& key, const Json& entry, Timestamp now,
                       std::chrono::seconds keep_period = kScheduleStateKeepPeriod);

}  // namespace qxagent
