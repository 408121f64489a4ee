// IBatchInstanceMaintainer: what the batch instance pool does to a run that is not running: report it
// failed (stopped, or past its deadline), report why it waits, and remove its files once it completed.
//
// A maintainer keeps no state of its own: every report reads and writes the run's "instance_state"
// document (instance_state.h) through a fresh record, so a maintainer can be made for each use.
// ReportPending reports only before the run sent its start message; ReportFailure reports once per run,
// whatever the run sent before (the server must see every run that leaves the queue unfinished end, also
// one stopped during its skip checks or while it waited); each sends one BATCH_INSTANCE_PROGRESS line through
// an output of the output maker (empty level, the message's JSON text, null data). The final report is
// stored in the run's "final_message" before it is sent, by the run or here, so that one repeated after
// a crash is the same message under the same "progress_id".
//
// Threads:   no locks; the pool keeps the reports of one run apart from its run.
// Ownership: made by MakeBatchInstanceMaintainer; holds the record, the makers and the functions given.
// Errors:    a failed document write propagates and leaves the document as it was (a report whose flag
//            or reason was not stored yet goes out again next time); Cleanup never throws for a failed
//            clean-up, it logs "Failed to cleanup storage for batch instance {}".
// Blocking:  a few small file writes; CleanupInstanceFolder removes a folder tree.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "batch/actions/batch_output.h"
#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

class IBatchInstanceMaintainer {
 public:
  // An "Error" report with percent 100, sent once per run.
  virtual void ReportFailure(const std::string& reason) = 0;
  // A "Success" report with percent 0, sent while neither the start message nor the final status is sent
  // and the reason differs from the last one sent.
  virtual void ReportPending(const std::string& reason) = 0;
  // Runs the clean-up function; logs its failure.
  virtual void Cleanup() = 0;
  virtual ~IBatchInstanceMaintainer() = default;
};

// `clock` stamps the reports (the stamps of one run still rise strictly, see NextProgressTimestamp).
std::shared_ptr<IBatchInstanceMaintainer> MakeBatchInstanceMaintainer(
    Json batch_instance, std::shared_ptr<IStorageMaker> storage_maker,
    std::shared_ptr<IBatchOutputMaker> output_maker, std::function<bool()> cleanup,
    std::function<std::string()> agent_id, WallClock clock = std::chrono::system_clock::now);

// Removes the run's folder (states folder / "instance" / MakeInstanceFolderName) and, only when that
// succeeded (also when it never existed), empties the temporary folder "extracted". True when both did.
bool CleanupInstanceFolder(Json batch_instance, std::shared_ptr<AppFolders> app_folders);

}  // namespace qxagent
