/*
 * Holds the update decision as constant rows, so that a change of behaviour is mostly a change of
 * data. A walker takes the rows of the current state from top to bottom and uses EndsDecision to
 * see whether a matched row stops the walk. The rows only start downloads and installs or record
 * that one failed: no row leads to CURRENT, UPDATE_PENDING, UPDATE_INITIATED or
 * DOWNLOAD_FAILED_INITIAL, so those states have to be set elsewhere.
 */
#include "toolkits/autoupdate/update_state_table.h"

#include <array>
#include <optional>
#include <span>

#include "foundation/log/logger.h"

namespace auto_update {

namespace {

using qxlogger::TL;
using C = UpdateCondition;
using N = LoggedNumber;
using S = UpdateState;
using Step = UpdateStep;

// Not the same as naming the row's own state as the next one: the retry row of
// DOWNLOAD_PENDING_INITIAL does that, and so still asks for a change of state.
constexpr std::optional<UpdateState> kStays = std::nullopt;

// A text with "{}" needs a LoggedNumber other than kNone in its row, and a text without it goes
// with kNone.
constexpr const char* kDownloadedBefore =
    "[AutoUpdate]: This version has been downloaded previously, will try to update to it.";
constexpr const char* kDownloadFirst = "[AutoUpdate]: This version needs to be downloaded first.";
constexpr const char* kDownloadFailedBefore = "[AutoUpdate]: Previous download attempt failed.";
constexpr const char* kDownloadAgain = "[AutoUpdate]: Will try to re-download now.";

// Order decides: a kAlways row that ends the decision hides the rows of its state below it, so
// narrower conditions come first. In DOWNLOAD_PENDING_INITIAL the timeout is counted before
// kAttemptLeft is tested: with kInitialAttempts at 3, counts 1 to 3 download again and the fourth
// gives up. Giving up leads to DOWNLOAD_FAILED, whose retry goes to DOWNLOAD_PENDING, where a
// single timeout is a failure. UPDATE_PENDING and UPDATE_INITIATED, when still found here, mean an
// install that did not finish. Each next state is a regular step for IsValidTransition; keep new
// rows so.
constexpr std::array kRows{
    UpdateStateRow{S::NONE, C::kDownloaded, kStays, TL::Warning, kDownloadedBefore, N::kNone, Step::kInstall},
    UpdateStateRow{S::NONE, C::kAlways, S::DOWNLOAD_PENDING_INITIAL, TL::Warning, kDownloadFirst, N::kNone,
                   Step::kDownload},

    UpdateStateRow{S::CURRENT, C::kDownloaded, kStays, TL::Warning, kDownloadedBefore, N::kNone,
                   Step::kInstall},
    UpdateStateRow{S::CURRENT, C::kAlways, S::DOWNLOAD_PENDING, TL::Warning, kDownloadFirst, N::kNone,
                   Step::kDownload},

    UpdateStateRow{S::DOWNLOAD_PENDING_INITIAL, C::kPendingWaitRunning, kStays, TL::Info, nullptr, N::kNone,
                   Step::kNothing},
    UpdateStateRow{S::DOWNLOAD_PENDING_INITIAL, C::kAlways, kStays, TL::Warning,
                   "[AutoUpdate]: Initial download has not arrived within {} seconds.", N::kPendingWait,
                   Step::kCountAttempt},
    UpdateStateRow{S::DOWNLOAD_PENDING_INITIAL, C::kAttemptLeft, S::DOWNLOAD_PENDING_INITIAL, TL::Warning,
                   "[AutoUpdate]: Trying initial download again - attempt {}", N::kAttempt, Step::kDownload},
    UpdateStateRow{
        S::DOWNLOAD_PENDING_INITIAL, C::kAlways, S::DOWNLOAD_FAILED, TL::Warning,
        "[AutoUpdate]: No more initial download attempts left, giving up and proceeding to start the agent",
        N::kNone, Step::kNothing},

    UpdateStateRow{S::DOWNLOAD_PENDING, C::kPendingWaitRunning, kStays, TL::Info, nullptr, N::kNone,
                   Step::kNothing},
    UpdateStateRow{
        S::DOWNLOAD_PENDING, C::kAlways, S::DOWNLOAD_FAILED, TL::Warning,
        "[AutoUpdate]: Download has not arrived within {} sec. Will try to re-download in a few hours.",
        N::kPendingWait, Step::kNothing},

    UpdateStateRow{S::DOWNLOAD_FAILED, C::kAlways, kStays, TL::Info, kDownloadFailedBefore, N::kNone,
                   Step::kGoOn},
    UpdateStateRow{S::DOWNLOAD_FAILED, C::kRetryWaitRunning, kStays, TL::Info, nullptr, N::kNone,
                   Step::kNothing},
    UpdateStateRow{S::DOWNLOAD_FAILED, C::kAlways, S::DOWNLOAD_PENDING, TL::Warning, kDownloadAgain, N::kNone,
                   Step::kDownload},

    UpdateStateRow{S::DOWNLOAD_FAILED_INITIAL, C::kAlways, kStays, TL::Info, kDownloadFailedBefore, N::kNone,
                   Step::kGoOn},
    UpdateStateRow{S::DOWNLOAD_FAILED_INITIAL, C::kRetryWaitRunning, kStays, TL::Info, nullptr, N::kNone,
                   Step::kNothing},
    UpdateStateRow{S::DOWNLOAD_FAILED_INITIAL, C::kAlways, S::DOWNLOAD_PENDING_INITIAL, TL::Warning,
                   kDownloadAgain, N::kNone, Step::kDownload},

    UpdateStateRow{
        S::UPDATE_PENDING, C::kAlways, S::UPDATE_FAILED, TL::Warning,
        "[AutoUpdate]: Previous update attempt failed to be initiated. Will delay further update attempts for the next few hours.",
        N::kNone, Step::kNothing},

    UpdateStateRow{
        S::UPDATE_FAILED, C::kAlways, kStays, TL::Info,
        "[AutoUpdate]: Previous update attempt failed. Will retry only if more than a few hours passed ({} sec).",
        N::kRetryWait, Step::kGoOn},
    UpdateStateRow{S::UPDATE_FAILED, C::kRetryWaitRunning, kStays, TL::Info, nullptr, N::kNone,
                   Step::kNothing},
    UpdateStateRow{S::UPDATE_FAILED, C::kDownloaded, kStays, TL::Warning,
                   "[AutoUpdate]: Will try to re-run the update now, because a few hours already passed.",
                   N::kNone, Step::kInstall},
    UpdateStateRow{
        S::UPDATE_FAILED, C::kAlways, S::DOWNLOAD_PENDING, TL::Warning,
        "[AutoUpdate]: Even more recent version became available since last update attempt. Will download it first.",
        N::kNone, Step::kDownload},

    UpdateStateRow{
        S::UPDATE_INITIATED, C::kAlways, S::UPDATE_FAILED, TL::Warning,
        "[AutoUpdate]: Previously initiated update attempt never completed. Will delay further update attempts for the next few hours.",
        N::kNone, Step::kNothing},
};

}  // namespace

// The span covers the rows of all states, so the caller has to skip those whose state is not the
// current one.
std::span<const UpdateStateRow> UpdateStateTable() {
  return kRows;
}

// Names the steps that go on, so a new UpdateStep ends the decision unless it is added here. In
// UPDATE_FAILED, for example, the first row only logs and goes on, and the wait, the install or
// the download below it then gives the outcome.
bool EndsDecision(UpdateStep step) {
  return step != UpdateStep::kGoOn && step != UpdateStep::kCountAttempt;
}

}  // namespace auto_update
