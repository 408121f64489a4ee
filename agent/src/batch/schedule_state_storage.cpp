/*
 * Keeps the batch scheduler's state per schedule in one JSON file and decides which entries are
 * too old to stay. The whole-document storage reads the file, merges the caller's entries and
 * filters the result before it writes. The key-by-key maker gives the same KeepScheduleState test
 * to the file storage as its filter, so entries age alike on both routes. HandedOverScheduleState
 * and WithdrawnRunScheduleState compute new entries and store nothing themselves.
 */
#include "batch/schedule_state_storage.h"

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/storage/file_storage.h"
#include "foundation/system/mutex.h"
#include "foundation/text/read_int_like_atoi.h"

namespace qxagent {
namespace {

constexpr char kPreviousStartKey[] = "previous_start";
constexpr char kRetryMinutesKey[] = "retry_minutes";
constexpr char kEarlierStartKey[] = "earlier_start";

// The longer period wins: against 3024000 seconds, 60000 minutes give 3600000 and win, while 1440
// minutes give 86400 and lose. The product is formed in 64 bits, so even the largest int of
// minutes does not overflow.
std::int64_t KeepSeconds(const Json& entry, std::chrono::seconds keep_period) {
  const std::int64_t minutes = ReadIntLikeAtoi(entry[kRetryMinutesKey].string_value());
  const std::int64_t retry_seconds = minutes * 60;
  return minutes >= 1 && retry_seconds > keep_period.count() ? retry_seconds : keep_period.count();
}

class ScheduleStateStorage final : public IScheduleStateStorage {
 public:
  ScheduleStateStorage(std::shared_ptr<IStorage> file, WallClock now)
      : file_(std::move(file)), now_(std::move(now)) {}

  Json Read() override {
    MutexLock lock(mutex_);
    return ReadStates();
  }

  void Write(const Json::object& states) override {
    MutexLock lock(mutex_);
    Json::object merged = ReadStates().object_items();
    for (const auto& [id, state] : states) {
      // A given state replaces the stored one whole, without merging fields. A null from
      // WithdrawnRunScheduleState would replace it too, so it must not be passed on.
      merged[id] = state;
    }
    // The filter sees the merged set, so it also drops an entry just handed in, such as a
    // withdrawn state left without a previous start.
    file_->Write(CheckSchedulePreviousStart(Json(std::move(merged)), ToTimestamp(now_())));
  }

 private:
  // A document that is not an object holds no state, and the next Write replaces it.
  Json ReadStates() QX_REQUIRES(mutex_) {
    Json stored = file_->Read();
    return stored.is_object() ? stored : Json(Json::object{});
  }

  // Constant after construction.
  const std::shared_ptr<IStorage> file_;
  const WallClock now_;
  // Held for each whole read or read-and-write of the file.
  Mutex mutex_;
};

}  // namespace

Json HandedOverScheduleState(const Json& before, Timestamp start, int retry_minutes) {
  Json::object state{{kPreviousStartKey, FormatDateTime(start)},
                     {kRetryMinutesKey, std::to_string(retry_minutes)}};
  // Parsing and formatting again, instead of copying the text, keeps anything that is not a valid
  // time out of the new state.
  if (const Timestamp earlier = ParseDateTime(before[kPreviousStartKey].string_value()); earlier.IsValid()) {
    state[kEarlierStartKey] = FormatDateTime(earlier);
  }
  return Json(std::move(state));
}

Json WithdrawnRunScheduleState(const Json& state, Timestamp withdrawn_start) {
  const Timestamp previous_start = ParseDateTime(state[kPreviousStartKey].string_value());
  // An invalid withdrawn start is refused first, as it could equal the invalid time that a missing
  // previous start parses to.
  if (!withdrawn_start.IsValid() || previous_start != withdrawn_start) {
    return Json();
  }
  // What came before the earlier start is not known: a second withdrawal cannot go back further.
  Json::object given_back{{kRetryMinutesKey, state[kRetryMinutesKey].string_value()}};
  // Both starts are equal when the same run was handed over twice; giving that start back would
  // still count the withdrawn run as made.
  if (const Timestamp earlier = ParseDateTime(state[kEarlierStartKey].string_value());
      earlier.IsValid() && earlier != withdrawn_start) {
    given_back[kPreviousStartKey] = FormatDateTime(earlier);
  }
  return Json(std::move(given_back));
}

bool KeepScheduleState(const std::string& key, const Json& entry, Timestamp now,
                       std::chrono::seconds keep_period) {
  const Timestamp previous_start = ParseDateTime(entry[kPreviousStartKey].string_value());
  if (!previous_start.IsValid()) {
    return false;
  }
  if (previous_start > now) {
    QXLOG(qxlogger::TL::Info, "The previous start of batch schedule \"{}\" is in the future", key);
    // The clock went back; an entry as far ahead as the keep period is one a clock once set years
    // ahead left, which would otherwise never be dropped.
    return previous_start.Seconds() - now.Seconds() < KeepSeconds(entry, keep_period);
  }
  // The comparison is strict: with a keep period of 3024000 seconds, an entry 3023999 seconds old
  // stays and one 3024000 seconds old goes.
  return now.Seconds() - previous_start.Seconds() < KeepSeconds(entry, keep_period);
}

Json CheckSchedulePreviousStart(const Json& states, Timestamp now, std::chrono::seconds keep_period) {
  Json::object kept;
  for (const auto& [key, entry] : states.object_items()) {
    if (KeepScheduleState(key, entry, now, keep_period)) {
      kept.emplace(key, entry);
    }
  }
  return Json(std::move(kept));
}

std::shared_ptr<IStorageMaker> MakeAutomationStateStorageMaker(const std::filesystem::path& states_folder,
                                                               WallClock now) {
  return MakeFileStorageMakerWithFilter(states_folder / "schedule_state.json",
                                        [now = std::move(now)](const std::string& key, const Json& entry) {
                                          return KeepScheduleState(key, entry, ToTimestamp(now()),
                                                                   kScheduleStateKeepPeriod);
                                        });
}

std::shared_ptr<IScheduleStateStorage> MakeScheduleStateStorage(const std::filesystem::path& states_folder,
                                                                WallClock now) {
  return std::make_shared<ScheduleStateStorage>(MakeFileStorage(states_folder / "schedule_state.json"),
                                                std::move(now));
}

}  // namespace qxagent
