// The self-updater's persistent state: the states and update types with their log names, which changes of
// state are regular, the waits measured from the last change, and the update-state file
// ("quorvex_agent.update_state" in the states folder) that carries them across the restarts an install
// causes. Also the shortening of versions to their first parts that every version comparison of the
// self-updater uses.
//
// The file is one JSON object whose "state" and "last_update_time" are decimal texts; any other key is
// kept by every save.
//
// Threads:  the free functions are pure. An UpdateStateStore has no lock of its own: its owner serialises
//           it (the storage serialises its own reads and writes).
// Errors:   Load never raises: a document that cannot be read loads as null, with an error line. Save
//           raises what the storage's Write raises; the cached document is then left as it was.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"

namespace auto_update {

// Named as the log and the server name each state and type.
// NOLINTBEGIN(readability-identifier-naming)
enum class UpdateState : int {
  NONE = 0,
  CURRENT = 1,
  DOWNLOAD_PENDING_INITIAL = 2,
  DOWNLOAD_PENDING = 3,
  DOWNLOAD_FAILED = 4,
  UPDATE_PENDING = 5,
  UPDATE_FAILED = 6,
  UPDATE_INITIATED = 7,
  DOWNLOAD_FAILED_INITIAL = 8,
};

enum class UpdateType : int { UNKNOWN = 0, UPGRADE = 1, DOWNGRADE = 2 };
// NOLINTEND(readability-identifier-naming)

// The table name; a value outside the table gives "NONE" / "UNKNOWN".
std::string GetUpdateStateName(UpdateState state);
std::string GetUpdateTypeName(UpdateType type);

// Whether going from `current` to `next` is one of the expected steps. Irregular changes still happen;
// they are only reported.
bool IsValidTransition(UpdateState current, UpdateState next);

// Whether `last_change` + `seconds` lies strictly before `now`, without overflow for any stored time. A
// negative `seconds` counts as 0. A `last_change` later than `now` (saved under a wrong clock) counts as
// elapsed.
bool IsTimeElapsed(std::time_t last_change, long seconds, std::time_t now);

// The state document of the self-updater, cached in memory after Load.
class UpdateStateStore {
 public:
  explicit UpdateStateStore(qxagent::IStorage::Ptr storage);

  // Replaces the cached document by the stored one; a storage that cannot be read gives null and logs
  // "[AutoUpdate]: cannot read the update state: {}" (Error).
  void Load();
  // NONE for a missing document, key or value, for a text that is not wholly a decimal number (leading
  // blanks and a sign allowed), and for a number outside the table.
  UpdateState LoadUpdateState() const;
  // 0 for a missing document or key. A text is read from its leading decimal number ("12abc" is 12);
  // one without such a number, or one out of range, is 0 with a warning.
  std::time_t LoadLastUpdateTime() const;
  // Stores the state and the time as decimal texts, keeping every other key of the document.
  void SaveUpdateState(UpdateState state, std::time_t time);

 private:
  // Constant after construction.
  const qxagent::IStorage::Ptr storage_;
  qxagent::Json document_;
};

}  // namespace auto_update

// The first `n` dot-separated parts of a valid dotted version; "" when `n` is 0 or the version is not
// valid.
std::string TruncateVersion(const std::string& version, std::size_t n);

// The update-state file: "quorvex_agent.update_state" in the states folder.
std::filesystem::path GetUpdateStateFilePath(const std::shared_ptr<qxagent::AppFolders>& folders);
