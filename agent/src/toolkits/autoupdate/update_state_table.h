// The self-updater's decision table: what a handshake naming a newer version does in each update state, as
// rows of data (state, condition, next state, log line, step) that the self-updater walks.
//
// For a state, the rows are tried in order. The first row whose condition holds logs its line, changes to
// its next state (when it has one) and takes its step: a row that goes on (kGoOn, kCountAttempt) leaves the
// rows after it to be tried; any other ends the decision with its outcome. Every state's last row holds
// always and ends the decision, so a state in the table never falls through; a value outside the table is
// the self-updater's own error ("invalid current state - {}!").
//
// Threads:   constant data; any thread.
// Ownership: the rows live as long as the program.
// Errors:    none.
// Blocking:  never.
#pragma once

#include <optional>
#include <span>

#include "foundation/log/logger.h"
#include "toolkits/autoupdate/update_state.h"

namespace auto_update {

// The wait for a download that was asked for, and the retries of the initial one in one run of the agent.
inline constexpr long kPendingWaitSeconds = 300;
inline constexpr int kInitialAttempts = 3;
// The wait after a failed download or install ("a few hours" in the log lines).
inline constexpr long kRetryWaitSeconds = 7200;

// What a decision asks of the self-updater: nothing, a download of the target, or an install of the
// installer on disk.
enum class Outcome { Nothing, Download, Install };

// When a row applies.
enum class UpdateCondition {
  kAlways,
  // The installer on disk is the target's, verified.
  kDownloaded,
  // The wait since the last change of state has not passed yet.
  kPendingWaitRunning,
  kRetryWaitRunning,
  // The initial download was asked for again at most kInitialAttempts times in this run.
  kAttemptLeft,
};

// What a row does after its log line and its change of state.
enum class UpdateStep {
  // Goes on with the next rows.
  kGoOn,
  // Counts one more attempt of the initial download and goes on.
  kCountAttempt,
  // Ends the decision with that outcome.
  kNothing,
  kDownload,
  kInstall,
};

// The number that a row's log line carries in its "{}".
enum class LoggedNumber { kNone, kPendingWait, kRetryWait, kAttempt };

struct UpdateStateRow {
  UpdateState state;
  UpdateCondition condition;
  // Empty: the state stays.
  std::optional<UpdateState> next;
  qxlogger::TL level;
  // Null: nothing is logged.
  const char* text;
  LoggedNumber number;
  UpdateStep step;
};

// Every row, grouped by state, in the order they are tried.
std::span<const UpdateStateRow> UpdateStateTable();

// Whether `step` ends the decision.
bool EndsDecision(UpdateStep step);

}  // namespace auto_update
