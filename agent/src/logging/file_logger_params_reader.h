// FileLoggerParamsReader: the file sink's configure step. While the sink is being made, before its first
// file opens, it applies the configured limits and installs the agent's rollover callback.
//
// Keys, each applied only when it holds a JSON number (its integer part; sizes in megabytes):
//   "max_log_file_size_mb"               -> Trace::SetMaxFileSize
//   "retention_count"                    -> Trace::SetMaxArchiveCount
//   "retention_total_size_max_mb"        -> Trace::SetMaxArchiveTotalSize
//   "retention_free_space_threshold_mb"  -> Trace::SetFreeSpaceThreshold
//   "retention_low_space_count"          -> Trace::SetLowSpaceArchiveCount
// An absent or non-numeric key leaves the sink's default.
//
// Threads: Apply runs once, on the thread that makes the sink, before any other thread can reach it.
// Errors:  raises nothing of its own.
#pragma once

#include <functional>
#include <memory>

#include "foundation/log/trace.h"
#include "foundation/settings/config_mgr.h"

namespace qxagent {

class FileLoggerParamsReader {
 public:
  // `rollover_callback` may be empty: the sink then gets none.
  FileLoggerParamsReader(std::shared_ptr<ConfigMgr> config, std::function<void()> rollover_callback);

  void Apply(qxlogger::Trace* sink) const;

 private:
  // Constant after construction.
  const std::shared_ptr<ConfigMgr> config_;
  const std::function<void()> rollover_callback_;
};

}  // namespace qxagent
