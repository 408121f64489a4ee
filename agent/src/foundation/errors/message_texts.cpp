/*
 * Maps a message code to its user-facing text, with the wording kept in one constant table of code
 * and text pairs. MessageTable exposes those rows as a view, and GetMessageText turns them into a
 * map on its first call, then answers every lookup from that map. Texts come back with their {}
 * marks still in place, so the caller must supply arguments in the order the sentence needs: the
 * "already installed" texts take the version before the name, while the "finished without errors"
 * ones take the name first.
 */
#include "foundation/errors/message_texts.h"

#include <map>

#include "foundation/errors/coded_text_tables.h"

namespace qxerrors {

namespace detail {
namespace {

// Shown to users as they are; callers fill the placeholders themselves.
// clang-format off
constexpr CodedText kMessageTable[] = {
    // Descriptions of command-line commands.
    {kMsgVersionCommand, "Print version of this executable"},
    {kMsgDaemonCommand, "Start as a daemon"},
    {kMsgConsoleCommand, "Start in console mode"},

    // Progress and results of automation steps.
    {kMsgStartingAction, "Starting the action."},
    {kMsgActionCompleted, "The action completed successfully."},
    {kMsgInstallingPackage, "Installing {}."},
    {kMsgCompliantAlreadyInstalled, "Compliant: already installed version {} of {} is the same or more recent."},
    {kMsgAlreadyInstalled, "Already installed version {} of {} is the same or more recent."},
    {kMsgDownloadingInstallationPackage, "Downloading the installation package for {}."},
    {kMsgInstallationPackageDownloaded, "The installation package for {} has been downloaded."},
    {kMsgPackageInstalledWithDetail, "Successfully installed {} ({})."},
    {kMsgPackageInstalled, "Successfully installed {}."},
    {kMsgActionCompletedWith, "The action completed with {}."},
    {kMsgErrorCount, "{} error(s)"},
    {kMsgWarningCount, "{} warnings(s)"},
    {kMsgInstallingItem, "Installing {}."},
    {kMsgItemInstalledWithDetail, "{} ({}) has been installed successfully."},
    {kMsgItemInstalled, "{} has been installed successfully."},
    {kMsgNotApplicable, "'{}' is not applicable to this system. "},
    {kMsgVersionNotFoundAfterInstall, "The install of {} finished without errors, but version {} still does not appear to be installed. Please verify the version number and display name match parameters in package settings."},
    {kMsgUnexpectedProductChanges, "The install of {} finished without errors, but instead of version {}, the following product changes were detected: {}. Please verify the version number and display name match parameters in the package settings."},
    {kMsgTerminatedByUser, "The action has been terminated at the user's request."},
    {kMsgTerminatedByTimeLimit, "The action was terminated because it ran longer than its maximum allowed time."},
    {kMsgWaitingForOtherAutomation, "Another automation named {} is performing a software deployment or update installation activity. Waiting for that activity to finish before proceeding."},
    {kMsgNoApplicableUpdates, "No updates are applicable."},
    {kMsgConditionReturnCode, "Automation condition return code: {}. Proceeding to run the automation script."},
    {kMsgCompliant, "Compliant."},
    {kMsgScriptCompleted, "Script completed successfully."},
    {kMsgDownloading, "Downloading {}."},
    {kMsgDownloaded, "{} has been downloaded."},
    {kMsgOperationCompleted, "Operation completed successfully"},
    {kMsgSecureTokenEnabled, "Secure token was enabled successfully."},
    {kMsgInstallAfterRebootWithDetail, "Installation of {} ({}) has been initiated. It will be completed after the next reboot."},
    {kMsgInstallAfterReboot, "Installation of {} has been initiated. It will be completed after the next reboot."},
    {kMsgAutomationRemoved, "The action was not run because its automation was removed."},
    {kMsgAutomationRescheduled, "The action was not run because its automation was disabled or rescheduled."},
};
// clang-format on

}  // namespace

// The span only points at the rows and copies nothing. It stays valid for the whole run because
// the array has static storage. The function sits outside the unnamed namespace, so it has
// external linkage although the array itself is private to this source.
std::span<const CodedText> MessageTable() {
  return kMessageTable;
}

}  // namespace detail

// Returns a string of its own, so a caller can fill or change it without touching the shared map.
// For example, code 779 (0x30b) finds the kMsgErrorCount row and gives "{} error(s)". If building
// the map throws, the static stays uninitialized and the next call tries again.
std::string GetMessageText(int code) {
  // Built by the first caller (others wait for it) and only read afterwards, so lookups take no lock.
  static const std::map<int, std::string> texts = detail::BuildTextMap(detail::MessageTable());
  // A code without a row, such as 516, which lies between the two groups, is left to FindText to
  // answer.
  return detail::FindText(texts, code);
}

}  // namespace qxerrors
