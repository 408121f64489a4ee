// The texts the agent shows to users outside of errors: descriptions of command-line commands
// (codes 513 to 515) and the progress texts of automation steps (codes 769 to 801).
// This table is separate from the error-code table, although the numbers overlap.
//
// Threads: safe from any thread (the map is built once).
#pragma once

#include <string>

namespace qxerrors {

// Symbolic names of the message codes.
enum MessageCode : int {
  // Descriptions of command-line commands.
  kMsgVersionCommand = 0x201,
  kMsgDaemonCommand = 0x202,
  kMsgConsoleCommand = 0x203,

  // Progress and results of automation steps.
  kMsgStartingAction = 0x301,
  kMsgActionCompleted = 0x302,
  kMsgInstallingPackage = 0x303,
  kMsgCompliantAlreadyInstalled = 0x304,
  kMsgAlreadyInstalled = 0x305,
  kMsgDownloadingInstallationPackage = 0x306,
  kMsgInstallationPackageDownloaded = 0x307,
  kMsgPackageInstalledWithDetail = 0x308,
  kMsgPackageInstalled = 0x309,
  kMsgActionCompletedWith = 0x30a,
  kMsgErrorCount = 0x30b,
  kMsgWarningCount = 0x30c,
  kMsgInstallingItem = 0x30d,
  kMsgItemInstalledWithDetail = 0x30e,
  kMsgItemInstalled = 0x30f,
  kMsgNotApplicable = 0x310,
  kMsgVersionNotFoundAfterInstall = 0x311,
  kMsgUnexpectedProductChanges = 0x312,
  kMsgTerminatedByUser = 0x313,
  kMsgTerminatedByTimeLimit = 0x314,
  kMsgWaitingForOtherAutomation = 0x315,
  kMsgNoApplicableUpdates = 0x316,
  kMsgConditionReturnCode = 0x317,
  kMsgCompliant = 0x318,
  kMsgScriptCompleted = 0x319,
  kMsgDownloading = 0x31a,
  kMsgDownloaded = 0x31b,
  kMsgOperationCompleted = 0x31c,
  kMsgSecureTokenEnabled = 0x31d,
  kMsgInstallAfterRebootWithDetail = 0x31e,
  kMsgInstallAfterReboot = 0x31f,
  kMsgAutomationRemoved = 0x320,
  kMsgAutomationRescheduled = 0x321,
};

// The text of a message code with its placeholders unfilled; "Unknown error" for a code not in the table.
std::string GetMessageText(int code);

}  // namespace qxerrors
