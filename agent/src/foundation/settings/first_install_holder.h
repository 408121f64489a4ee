// FirstInstallHolder: the time of the agent's first start on this computer, kept in
// "first_install.json" in the states folder as
//   {"first_install_timestamp": "1700000000"}
// (decimal seconds since 1970-01-01 UTC, as a JSON text, no line break). The file is written on the first
// start and afterwards only by SetTimestamp, when the clock synchronisation moves the time.
//
// Threads:   GetTimestamp and SetTimestamp may run on any thread; one mutex serialises them, and
//            SetTimestamp holds it until its file is written. Construction runs before the holder is
//            shared.
// Ownership: made and shared by the settings manager.
// Errors:    nothing raises. Read and write failures are logged (level Info); after a failed read, or
//            when the stored value is not a text, the timestamp is the empty text, which its users read
//            as 0. A stored file that does not parse is left as it is until SetTimestamp replaces it.
// Blocking:  construction and SetTimestamp read or write one small file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/system/mutex.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

class FirstInstallHolder {
 public:
  // Reads the file; when it does not exist, first writes it with `now()` (creating missing folders).
  // An empty `path` gives a holder that neither reads nor writes.
  explicit FirstInstallHolder(const std::filesystem::path& path,
                              WallClock now = std::chrono::system_clock::now);

  std::string GetTimestamp();
  // The stored time, its leading digits read as atoll reads them: no time (0) when the text holds none.
  Timestamp GetInstallTime();
  // Keeps the new decimal text and writes the file; the text is kept even when the write fails.
  void SetTimestamp(const std::string& timestamp);

 private:
  void Save() QX_REQUIRES(mutex_);
  void Load() QX_REQUIRES(mutex_);

  // Constant after construction.
  const std::filesystem::path path_;

  // Also held over the file writes.
  Mutex mutex_;
  std::string timestamp_ QX_GUARDED_BY(mutex_);
  // The name holds what must be left as it is (an entry that is no file, or damaged bytes that could not
  // be kept beside it): Save writes nothing.
  bool write_refused_ QX_GUARDED_BY(mutex_) = false;
};

}  // namespace qxagent
