/*
 * Keeps the self-updater's state and the time of its last change in a cached JSON document, and
 * holds the rules for judging both. Load fills the cache, the two loaders parse their values out
 * of it without touching the storage, and a save writes a changed copy back. Values that cannot be
 * parsed fall back to NONE or 0 instead of raising. Beside the store stand pure helpers for names,
 * regular steps, waits and version prefixes.
 */
#include "toolkits/autoupdate/update_state.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/text/split_string.h"
#include "package_versions/dotted_version.h"

namespace auto_update {

namespace {

// Indexed by the numeric value of UpdateState, so the order must follow the enum. A new state
// needs an entry here, a higher bound in IsKnownState and a case in IsValidTransition.
constexpr const char* kStateNames[] = {"NONE",
                                       "CURRENT",
                                       "DOWNLOAD_PENDING_INITIAL",
                                       "DOWNLOAD_PENDING",
                                       "DOWNLOAD_FAILED",
                                       "UPDATE_PENDING",
                                       "UPDATE_FAILED",
                                       "UPDATE_INITIATED",
                                       "DOWNLOAD_FAILED_INITIAL"};
constexpr const char* kTypeNames[] = {"UNKNOWN", "UPGRADE", "DOWNGRADE"};

constexpr const char* kStateKey = "state";
constexpr const char* kTimeKey = "last_update_time";

// Takes a long so that a parsed number is checked before it is narrowed to the enum; both the name
// lookup and LoadUpdateState rely on this bound.
bool IsKnownState(long value) {
  return value >= 0 && value <= 8;
}

}  // namespace

std::string GetUpdateStateName(UpdateState state) {
  const int value = static_cast<int>(state);
  return IsKnownState(value) ? kStateNames[value] : kStateNames[0];
}

std::string GetUpdateTypeName(UpdateType type) {
  const int value = static_cast<int>(type);
  return value >= 0 && value <= 2 ? kTypeNames[value] : kTypeNames[0];
}

// The switch is on the target state and each case lists the states it may be reached from. Staying
// in a state is regular, CURRENT can be reached from anywhere, and NONE from no other state. For
// example, DOWNLOAD_PENDING to UPDATE_PENDING is regular, while DOWNLOAD_PENDING to
// UPDATE_INITIATED is not, since UPDATE_PENDING must come between.
bool IsValidTransition(UpdateState current, UpdateState next) {
  using S = UpdateState;
  if (next == current) {
    return true;
  }
  auto from = [current](std::initializer_list<S> states) {
    for (S state : states) {
      if (state == current) {
        return true;
      }
    }
    return false;
  };
  switch (next) {
    case S::NONE:
      return false;
    case S::CURRENT:
      return true;
    case S::DOWNLOAD_PENDING_INITIAL:
      return from({S::NONE, S::DOWNLOAD_FAILED_INITIAL});
    case S::DOWNLOAD_PENDING:
      return from({S::CURRENT, S::DOWNLOAD_FAILED, S::UPDATE_FAILED});
    case S::DOWNLOAD_FAILED:
      return from({S::DOWNLOAD_PENDING, S::DOWNLOAD_PENDING_INITIAL});
    case S::UPDATE_PENDING:
      return from({S::DOWNLOAD_PENDING, S::DOWNLOAD_PENDING_INITIAL, S::UPDATE_FAILED});
    case S::UPDATE_FAILED:
      return from({S::UPDATE_PENDING, S::UPDATE_INITIATED});
    case S::UPDATE_INITIATED:
      return from({S::UPDATE_PENDING});
    case S::DOWNLOAD_FAILED_INITIAL:
      return from({S::DOWNLOAD_PENDING_INITIAL});
  }
  return false;
}

bool IsTimeElapsed(std::time_t last_change, long seconds, std::time_t now) {
  // A change stored under a clock that ran ahead would otherwise hold every retry back until the clock
  // has caught up with it.
  if (last_change > now) {
    return true;
  }
  if (last_change == now) {
    return false;
  }
  // The difference of two signed times fits an unsigned 64-bit number whenever it is positive.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(last_change);
  // Cast directly, a negative wait would become a huge one that never passes.
  const std::uint64_t wait = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  // Strictly greater: a wait of 7200 is still running after exactly 7200 seconds and has passed
  // after 7201.
  return elapsed > wait;
}

UpdateStateStore::UpdateStateStore(qxagent::IStorage::Ptr storage) : storage_(std::move(storage)) {}

// Call this before the loaders and before a save: a save builds on the cached document, so keys
// that were not loaded are not carried over.
void UpdateStateStore::Load() {
  try {
    document_ = storage_->Read();
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "[AutoUpdate]: cannot read the update state: {}", error.what());
    document_ = qxagent::Json();
  }
}

UpdateState UpdateStateStore::LoadUpdateState() const {
  const qxagent::Json& value = document_[kStateKey];
  if (value.is_null()) {
    return UpdateState::NONE;
  }
  const std::string& text = value.string_value();
  // strtol sets errno only on failure, so an old value has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // The whole text must be used up: "5" gives UPDATE_PENDING, while "5x" and "9" give NONE.
  if (errno != 0 || end != text.c_str() + text.size() || !IsKnownState(number)) {
    return UpdateState::NONE;
  }
  return static_cast<UpdateState>(number);
}

// A fallback of 0 lies so far back that IsTimeElapsed takes the usual waits as passed; a damaged
// time therefore allows a retry instead of blocking it.
std::time_t UpdateStateStore::LoadLastUpdateTime() const {
  const qxagent::Json& value = document_[kTimeKey];
  if (value.is_null()) {
    return 0;
  }
  const std::string& text = value.string_value();
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) {
    QXLOG(qxlogger::TL::Warning, "[AutoUpdate]: ignoring the stored update time '{}'", text);
    return 0;
  }
  return static_cast<std::time_t>(number);
}

void UpdateStateStore::SaveUpdateState(UpdateState state, std::time_t time) {
  // Changes are made on a copy of all keys, and the numbers go in as text because the loaders read
  // them with string_value().
  qxagent::Json::object object = document_.object_items();
  object[kStateKey] = std::to_string(static_cast<int>(state));
  object[kTimeKey] = std::to_string(static_cast<long>(time));
  qxagent::Json next(std::move(object));
  // The cache is replaced only after Write returns; the other way round, a failed write would
  // leave memory ahead of the storage.
  storage_->Write(next);
  document_ = std::move(next);
}

}  // namespace auto_update

// A version with fewer than `n` parts comes back whole: "7.48.1" with 2 gives "7.48", and "7.48"
// with 3 stays "7.48". Two invalid versions both give "", so equal results alone do not show that
// two versions match.
std::string TruncateVersion(const std::string& version, std::size_t n) {
  if (n == 0 || !qxagent::IsValidGenericVersion(version)) {
    return "";
  }
  const std::vector<std::string> parts = qxagent::SplitString(version, ".");
  std::string result;
  for (std::size_t i = 0; i < parts.size() && i < n; ++i) {
    if (i > 0) {
      result += '.';
    }
    result += parts[i];
  }
  return result;
}

std::filesystem::path GetUpdateStateFilePath(const std::shared_ptr<qxagent::AppFolders>& folders) {
  return folders->GetStatesPath() / "quorvex_agent.update_state";
}
