// quorvex_error: the agent's one exception type, a std::runtime_error that carries an int error code.
//
// A raise site names a code and the values for its placeholders; the text comes from the error-code
// table (151 codes, grouped by their high byte). A code missing from the table reads "Unknown error".
//
// Threads:  raising and looking up texts is safe from any thread (the table map is built once).
// Errors:   when a code's text does not fit the values given, fmt::format_error leaves the constructor
//           instead of a quorvex_error (every raise site passes as many values as its text asks for).
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace qxerrors {

// Symbolic names of the error codes, grouped as the table is.
enum ErrorCode : int {
  // Files, configuration and temporary paths.
  kCannotOpenFileForReading = 0x101,
  kFailedToGetFileSize = 0x102,
  kFailedToReadFile = 0x103,
  kFailedReadAttempt = 0x104,
  kFailedToGetMacAddress = 0x105,
  kCannotOpenFileForWriting = 0x106,
  kFailedToWriteFile = 0x107,
  kFailedWriteAttempt = 0x108,
  kFailedToParseConfigurationFile = 0x109,
  kFailedToOpenConfigurationFile = 0x10a,
  kTemporaryFileDoesNotExist = 0x10b,
  kTemporaryDirectoryDoesNotExist = 0x10c,
  kFailedToCreateTemporaryDirectory = 0x10d,
  kFailedToCreateTemporaryFile = 0x10e,
  kTemporaryPathIsNotDirectory = 0x10f,

  // Sockets, select and the system clock.
  kSocketStartupFailed = 0x201,
  kSelectFailed = 0x202,
  kFailedToSetSystemTime = 0x203,

  // TLS and certificates.
  kBioNewFailed = 0x301,
  kBioWriteFailed = 0x302,
  kCertificateStoreUnavailable = 0x303,
  kSslContextInitFailed = 0x304,
  kSslSetCipherListFailed = 0x305,
  kSslUseCertificateFailed = 0x306,
  kSslUsePrivateKeyFailed = 0x307,
  kSslCheckPrivateKeyFailed = 0x308,
  kInvalidCertificate = 0x309,
  kInvalidPrivateKey = 0x30a,
  kSslNewFailed = 0x30b,
  kSslSetFdFailed = 0x30c,
  kSslLibraryInitFailed = 0x30d,
  kSslSetHostNameFailed = 0x30e,

  // System information and package managers.
  kCannotAccessSystemBios = 0x401,
  kCannotReadSystemBios = 0x402,
  kUnsupportedPackageManager = 0x403,

  // Batch actions, packages, downloads, updates, schedule strings and script parameters.
  kUnknownActionType = 0x501,
  kBatchActionFailed = 0x502,
  kActionScriptFailedToRun = 0x503,
  kActionScriptTimedOut = 0x504,
  kActionScriptTerminated = 0x505,
  kActionScriptCompletedWithError = 0x506,
  kSkippedAfterFailedStep = 0x507,
  kPackageDeploymentFailed = 0x508,
  kPackageDeploymentTimedOut = 0x509,
  kPackageDeploymentTerminated = 0x50a,
  kOperationFailedWithErrorCode = 0x50b,
  kAmbiguousInstalledProductMatch = 0x50c,
  kInstallationPackageDownloadFailed = 0x50d,
  kInstallationPackageDownloadTooLong = 0x50e,
  kUnknownPackageDownloadStatus = 0x50f,
  kDownloadMetadataRequestFailed = 0x510,
  kDownloadMetadataBroken = 0x511,
  kPackageDownloadFailed = 0x512,
  kPackageDownloadTimedOut = 0x513,
  kPackageDownloadTerminated = 0x514,
  kPackageDownloadExitCode = 0x515,
  kInvalidBuiltInPackageName = 0x516,
  kInvalidCustomPackageName = 0x517,
  kSkipStatusCheckFailed = 0x518,
  kSkipStatusCheckTimedOut = 0x519,
  kSkipStatusCheckTerminated = 0x51a,
  kGetInstalledSoftwareTimedOut = 0x51b,
  kGetInstalledSoftwareTerminated = 0x51c,
  kUnknownUpdateType = 0x51d,
  kUpdateDeploymentFailed = 0x51e,
  kUpdateDeploymentTimedOut = 0x51f,
  kUpdateDeploymentTerminated = 0x520,
  kUpdateDeploymentExitCode = 0x521,
  kGetMissingUpdatesTimedOut = 0x522,
  kGetMissingUpdatesTerminated = 0x523,
  kUpdateDownloadFailed = 0x524,
  kSystemUpdatesNotEnabled = 0x525,
  kSystemUpdatesNotConfigured = 0x526,
  kSystemUpdateKeychainRecordMissing = 0x527,
  kSystemUpdateKeychainError = 0x528,
  kAuxiliaryUserCreateFailed = 0x529,
  kSecureTokenEnableFailed = 0x52a,
  kAuxiliaryUserKeychainRemoveFailed = 0x52b,
  kAuxiliaryUserRemoveFailed = 0x52c,
  kNoUserWithSecureToken = 0x52d,
  kSecureTokenCommandFailed = 0x52e,
  kMustRunAsRoot = 0x52f,
  kScheduleInvalidFormat = 0x530,
  kScheduleInvalidFormat2 = 0x531,
  kScheduleEveryNotPositive = 0x532,
  kScheduleOnceYearTooEarly = 0x533,
  kScheduleOnceMonthOutOfRange = 0x534,
  kScheduleOnceDayDoesNotExist = 0x535,
  kScheduleInvalidAt = 0x536,
  kScheduleAtHourOutOfRange = 0x537,
  kScheduleAtMinuteOutOfRange = 0x538,
  kScheduleAtSecondOutOfRange = 0x539,
  kScheduleUnsupportedType = 0x53a,
  kScheduleDateMissing = 0x53b,
  kScheduleDateYearTooEarly = 0x53c,
  kScheduleDateMonthOutOfRange = 0x53d,
  kScheduleDateDayDoesNotExist = 0x53e,
  kScheduleMonthlyDayOutOfRange = 0x53f,
  kScheduleMonthlyWeekOutOfRange = 0x540,
  kScheduleInvalidTimezone = 0x541,
  kInvalidScriptParameterName = 0x542,
  kInvalidScriptParameterValue = 0x543,
  kSystemUpdateNeedsAutomaticReboot = 0x544,
  kSystemUpdateRebootCanceled = 0x545,

  // Rule and data-source engines.
  kOperationTerminated = 0x601,
  kRuleEngineFailedToRun = 0x602,
  kRuleEngineTimedOut = 0x603,
  kRuleEngineTerminated = 0x604,
  kRuleEngineExitCode = 0x605,
  kDataSourceEngineUnsupported = 0x606,
  kRuleEngineFailed = 0x607,
  kUnexpectedDataSourceOutput = 0x608,
  kDataSourceOutputCut = 0x609,
  kDataSourceQueriesBusy = 0x60a,
  kDataSourceTableTooLarge = 0x60b,
  kDataSourceRecordsTooLarge = 0x60c,
  kDataSourceRecordsTooCostly = 0x60d,

  // Scripts and process launching.
  kScriptFailedToRun = 0x701,
  kStandardInputRejected = 0x702,
  kUnsupportedScriptType = 0x703,
  kPathIsDirectory = 0x704,
  kFileDoesNotExist = 0x705,
  kFileNotExecutable = 0x706,
  kExecutableNotFoundInPath = 0x707,
  kFailedToFetchUserSessions = 0x708,
  kLaunchPreparationFailed = 0x709,
  kForkFailed = 0x70a,
  kProcessLaunchFailed = 0x70b,
  kProcessStdinWriteFailed = 0x70c,
  kFailedToAllocateBuffer = 0x70d,
  kFailedToCreatePipes = 0x70e,
  kFailedToTerminateProcess = 0x70f,
  kCannotObtainUserToken = 0x710,
  kCannotCopyUserToken = 0x711,
  kSpawnProcessFailed = 0x712,
  kFailedToCreateCommandFile = 0x713,
  kFailedToWriteCommandFile = 0x714,

  // Process privileges.
  kCannotOpenProcessToken = 0x801,
  kLookupPrivilegeValueFailed = 0x802,
  kAdjustTokenPrivilegesFailed = 0x803,
  kPrivilegeNotAssigned = 0x804,

  // Dump requests.
  kDumpFileParameterMissing = 0x901,
  kDumpFileParameterHasPathSeparators = 0x902,
  kDumpFolderCompressFailed = 0x903,
  kDumpFolderCreateFailed = 0x904,
  kDumpMaximumLengthExceeded = 0x905,
  kDumpFileSizeUnknownOrEmpty = 0x906,
  kDumpOffsetOutOfRange = 0x907,
  kDumpFileTooLarge = 0x908,
  kDumpBufferAllocationFailed = 0x909,
  kDumpFileOpenFailed = 0x90a,
  kDumpFileReadFailed = 0x90b,
  kDumpOffsetNegative = 0x90c,
  kDumpFileExtensionMissing = 0x90d,

  // The generic error and the top of the code range.
  kGenericError = 0xff01,
  kMaxErrorNumber = 0xffff,
};

namespace detail {
// (text, bool) after the code is the stored-text form, not a table text with two values.
template <typename... Args>
inline constexpr bool kIsStoredTextForm = false;
template <typename Text, typename Flag>
inline constexpr bool kIsStoredTextForm<Text, Flag> = std::is_same_v<std::remove_cvref_t<Flag>, bool>;
}  // namespace detail

// The table text of `code` with its placeholders unfilled; "Unknown error" for a code not in the table.
std::string GetErrorMessage(int code);

// The stored text of an error: `text` itself when `no_code_suffix`, else `text`, ": " when `text` is not
// empty, and the code printed as an unsigned 32-bit number.
std::string BuildErrorText(int code, std::string text, bool no_code_suffix);

class quorvex_error : public std::runtime_error {
 public:
  // Stores a finished text.
  quorvex_error(int code, const std::string& text, bool no_code_suffix);

  // The form of every raise site: the code's table text filled with `args` in order.
  // clang-format off
  template <typename... Args>
  requires(!detail::kIsStoredTextForm<Args...>) explicit quorvex_error(int code, const Args&... args)
      : quorvex_error(code, fmt::vformat(GetErrorMessage(code), fmt::make_format_args(args...)), true) {}
  // clang-format on

  ~quorvex_error() override;

  int GetCode() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace qxerrors
