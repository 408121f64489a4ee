// LogPacker: turns the full log files that the file sink moves aside at rollover ("<name>.archive") into
// zip archives beside them ("<name without .archive>.zip", dated as the archive, so that the retention
// keeps the newest logs), deletes each ".archive" once its zip is made, and then keeps the ".zip" files
// within the retention limits of the configuration ("retention_count", "retention_total_size_max_mb",
// "retention_free_space_threshold_mb", "retention_low_space_count"; read once, when the packer is made).
// Every line goes through the process-wide logger. Only the agent's own files are zipped or deleted: the
// names the sink of kAgentLogName gives, on regular files that qxlogger::IsOwnLogFile takes (another
// program's "x.archive" or "backup-1.zip" in the folder, and a look-alike of the agent's name that is a
// link, a FIFO, a folder or a file of another owner or mode, is left and reported once at level Error).
//
// One pass runs as soon as the packer is made, which takes in archives left from earlier runs, and one
// more after each wake-up through its listener; wake-ups during a pass give one more pass. The file sink's
// rollover callback (MakeLogPackerRolloverCallback) is what wakes it.
//
// Threads:   passes run on the packer's own worker thread, one at a time. The listener may be notified
//            from any thread, also while the file sink holds its lock: it only wakes the worker.
// Ownership: made by MakeLogPacker. The listener and the rollover callback do not keep the packer or its
//            worker alive: once the packer is being destroyed they do nothing, so a callback that
//            outlives the packer is harmless, and a logging thread never ends up owning (and joining) the
//            packer's worker.
// Errors:    a zip or a delete that fails is logged and the pass goes on with the next file; the archive
//            stays for a later pass. A logs folder that cannot be listed, or a failing free-space query,
//            ends the pass; the worker logs it and runs the pass again after its back-off.
// Blocking:  zip runs on the packer's thread (up to its time limit per file), so threads that log never
//            wait for compression. Destruction stops a running zip through its stop predicate and waits
//            for the pass to leave, which it does before the next file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/async_processor.h"
#include "processes/launch_result.h"

namespace qxagent {

// The name of the agent's log: its file sink writes "<name>.log" and moves full files aside under the
// names qxlogger::IsRotatedLogName accepts; the packer zips and deletes only those.
inline constexpr char kAgentLogName[] = "quorvex_agent";

// Puts `file` into a new zip archive at `archive`; true when the archive was made. Gives up (false) when
// `stop` returns true.
using CompressLogFileFunc =
    std::function<bool(const std::filesystem::path& file, const std::filesystem::path& archive,
                       process_tools::StopPendingFunc stop)>;

class ILogPacker {
 public:
  // Wakes the packer for one more pass. The listener stays valid after the packer is gone; it then
  // does nothing.
  virtual std::shared_ptr<IListener> GetListener() = 0;

  virtual ~ILogPacker() = default;
};

// Reads the retention limits from `settings` and starts the worker, which begins its first pass at once.
// `compress` zips one file; empty means CompressFile with the system's zip.
std::shared_ptr<ILogPacker> MakeLogPacker(std::shared_ptr<AgentSettingsManager> settings,
                                          CompressLogFileFunc compress = {});

// The rollover callback for the file sink: wakes the packer through its listener, waits for nothing and
// logs nothing. It holds only the listener, never the packer.
std::function<void()> MakeLogPackerRolloverCallback(const std::shared_ptr<ILogPacker>& packer);

}  // namespace qxagent
