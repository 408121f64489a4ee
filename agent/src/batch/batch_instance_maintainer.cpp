/*
 * Carries out what is to happen to a run from outside it: storing and sending a report, and
 * removing its files. Both reports build a fresh BatchInstanceState over the storage named
 * "instance_state", store the next timestamp, set the percent, build the message from that state
 * and send it. The mark that keeps a report from being repeated is set after the send. Cleanup
 * goes through the function given at construction, while CleanupInstanceFolder does the file work
 * itself.
 */
#include "batch/batch_instance_maintainer.h"

#include "batch/batch_instance_id.h"
#include "batch/batch_progress.h"
#include "batch/instance_state.h"
#include "foundation/files/owned_removal.h"
#include "foundation/files/path_removal.h"
#include "foundation/log/logger.h"

namespace qxagent {
namespace {

class BatchInstanceMaintainer final : public IBatchInstanceMaintainer {
 public:
  BatchInstanceMaintainer(Json batch_instance, std::shared_ptr<IStorageMaker> storage_maker,
                          std::shared_ptr<IBatchOutputMaker> output_maker, std::function<bool()> cleanup,
                          std::function<std::string()> agent_id, WallClock clock)
      : batch_instance_(std::move(batch_instance)),
        storage_maker_(std::move(storage_maker)),
        output_maker_(std::move(output_maker)),
        cleanup_(std::move(cleanup)),
        agent_id_(std::move(agent_id)),
        clock_(std::move(clock)) {}

  // A repeated call is not a no-op: it still advances the stored timestamp, sets the percent and
  // resets the incremental percent; only building and sending are skipped.
  void ReportFailure(const std::string& reason) override {
    BatchInstanceState state(storage_maker_->Make("instance_state"));
    const Timestamp time = StoreNextTimestamp(state);
    state.SetPercentCompleted(100);
    if (!state.IsFinalStatusReported()) {
      // The final report is stored before it is sent, by the run or here: a repeat after a crash is
      // the same message under the same "progress_id", also when the run stored it.
      std::string message = state.GetFinalMessage();
      // With a message already stored, `time` and `reason` of this call do not reach the server;
      // the stored text goes out as it is.
      if (message.empty()) {
        message = MakeMessage(state, time, output_levels::kError, reason);
        state.SetFinalMessage(message);
      }
      // If Output throws, the flag stays unset, and the next call sends the stored message again.
      output_maker_->MakeBatchOutput(Json())->Output("", message, Json());
      state.SetFinalStatusReported();
    }
    // Comes last because MakeMessage reads the incremental percent; reset earlier, the report
    // would lose it.
    state.ResetIncrementalPercent();
  }

  void ReportPending(const std::string& reason) override {
    BatchInstanceState state(storage_maker_->Make("instance_state"));
    // Only the last reason is compared: reasons A, A, B, A send three reports.
    if (state.IsStartMessageSent() || state.IsFinalStatusReported() || state.GetPendingReason() == reason) {
      return;
    }
    const Timestamp time = StoreNextTimestamp(state);
    state.SetPercentCompleted(0);
    Send(state, time, output_levels::kSuccess, reason);
    // Stored after the send, so a throw there leaves the reason to be reported again, then as a
    // new message with a later timestamp.
    state.SetPendingReason(reason);
  }

  void Cleanup() override {
    if (!cleanup_()) {
      QXLOG(qxlogger::TL::Info, "Failed to cleanup storage for batch instance {}",
            batch_instance_["name"].string_value());
    }
  }

 private:
  // Stores the time before any message carries it, so a failure afterwards skips a stamp instead
  // of using it twice.
  Timestamp StoreNextTimestamp(BatchInstanceState& state) const {
    const Timestamp start = ParseDateTime(batch_instance_["instance_start_time"].string_value());
    const Timestamp time =
        NextProgressTimestamp(ToTimestamp(clock_()), state.GetLastProgressTimestamp(), start);
    state.SetLastProgressTimestamp(time);
    return time;
  }

  // Reads the percentages from `state`, so the caller sets them first. The agent id is asked for
  // at each build; a stored final message keeps the id it was built with.
  std::string MakeMessage(const BatchInstanceState& state, Timestamp time, const std::string& status,
                          const std::string& reason) const {
    return MakeBatchInstanceProgress(batch_instance_, time, Json(), status, reason,
                                     state.GetPercentCompleted(), state.GetIncrementalPercent(), agent_id_(),
                                     Json())
        .dump();
  }

  void Send(const BatchInstanceState& state, Timestamp time, const std::string& status,
            const std::string& reason) const {
    output_maker_->MakeBatchOutput(Json())->Output("", MakeMessage(state, time, status, reason), Json());
  }

  // Constant after construction.
  const Json batch_instance_;
  const std::shared_ptr<IStorageMaker> storage_maker_;
  const std::shared_ptr<IBatchOutputMaker> output_maker_;
  const std::function<bool()> cleanup_;
  const std::function<std::string()> agent_id_;
  const WallClock clock_;
};

}  // namespace

std::shared_ptr<IBatchInstanceMaintainer> MakeBatchInstanceMaintainer(
    Json batch_instance, std::shared_ptr<IStorageMaker> storage_maker,
    std::shared_ptr<IBatchOutputMaker> output_maker, std::function<bool()> cleanup,
    std::function<std::string()> agent_id, WallClock clock) {
  return std::make_shared<BatchInstanceMaintainer>(std::move(batch_instance), std::move(storage_maker),
                                                   std::move(output_maker), std::move(cleanup),
                                                   std::move(agent_id), std::move(clock));
}

bool CleanupInstanceFolder(Json batch_instance, std::shared_ptr<AppFolders> app_folders) {
  const std::filesystem::path instances = app_folders->GetStatesPath() / "instance";
  if (!RemoveOwnedEntry(instances, MakeInstanceFolderName(batch_instance), InstanceFolderForm()).IsGone()) {
    return false;
  }
  // This path holds nothing of the record, so everything in the folder goes, whichever run put it
  // there.
  return ClearDirectory(app_folders->GetTempPath("extracted"));
}

}  // namespace qxagent
