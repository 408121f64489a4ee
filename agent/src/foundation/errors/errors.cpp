/*
 * Turns an int error code into the text that an exception carries. On a raise with values, the
 * constructor template in the header calls GetErrorMessage, which finds the code's text in a map
 * built from kErrorTable; fmt fills the placeholders, and the finished text reaches
 * std::runtime_error through BuildErrorText with the suffix switched off. A raise with a finished
 * text skips the lookup and may have the code appended instead. No set-up call is needed, because
 * the first lookup builds the map. A new error needs both an enumerator in errors.h and a row in
 * the table here.
 */
#include "foundation/errors/errors.h"

#include <cstdint>
#include <map>

#include "foundation/errors/coded_text_tables.h"

namespace qxerrors {

namespace detail {
namespace {

// The texts reach users and the server as they are, quirks included: change none of them. Each is a
// run-time fmt format text, so a literal brace would have to be doubled. 0x525 to 0x528 end with the
// address of our help page on system updates.
// clang-format off
constexpr CodedText kErrorTable[] = {
    // Files, configuration and temporary paths.
    {kCannotOpenFileForReading, "Cannot open file '{}' for reading ({})"},
    {kFailedToGetFileSize, "Failed to get file size ({}:{})"},
    {kFailedToReadFile, "Failed to read the file ({})"},
    {kFailedReadAttempt, "Failed read attempt: cannot load data from file"},
    {kFailedToGetMacAddress, "Failed to get MAC address ({}). {}"},
    {kCannotOpenFileForWriting, "Cannot open file '{}' for writing ({})"},
    {kFailedToWriteFile, "Failed to write to file ({})"},
    {kFailedWriteAttempt, "Failed write attempt: cannot store data to file ({})"},
    {kFailedToParseConfigurationFile, "Failed to parse configuration file({})"},
    {kFailedToOpenConfigurationFile, "Failed to open configuration file"},
    {kTemporaryFileDoesNotExist, "Temporary file does not exist."},
    {kTemporaryDirectoryDoesNotExist, "Temporary directory does not exist."},
    {kFailedToCreateTemporaryDirectory, "Failed to create a unique temporary directory."},
    {kFailedToCreateTemporaryFile, "Failed to create a unique temporary file."},
    {kTemporaryPathIsNotDirectory, "Temporary path is not a directory."},

    // Sockets, select and the system clock.
    {kSocketStartupFailed, "WSAStartup failed. {}"},
    {kSelectFailed, "Select operation failed. {}({})"},
    {kFailedToSetSystemTime, "Failed to set system time. {}"},

    // TLS and certificates.
    {kBioNewFailed, "BIO_new failed, critical error."},
    {kBioWriteFailed, "BIO_write failed, critical error."},
    {kCertificateStoreUnavailable, "InitRootCertificates: SSL_CTX_get_cert_store return NULL, critical error."},
    {kSslContextInitFailed, "Unable to initialize SSL context"},
    {kSslSetCipherListFailed, "SSL_CTX_set_cipher_list failed"},
    {kSslUseCertificateFailed, "SSL_CTX_use_certificate failed"},
    {kSslUsePrivateKeyFailed, "SSL_CTX_use_RSAPrivateKey failed"},
    {kSslCheckPrivateKeyFailed, "SSL_CTX_check_private_key failed"},
    {kInvalidCertificate, "Invalid certificate; please reinstall this Quorvex component."},
    {kInvalidPrivateKey, "Invalid private key; please reinstall this Quorvex component."},
    {kSslNewFailed, "SSL_new failed"},
    {kSslSetFdFailed, "SSL_set_fd failed"},
    {kSslLibraryInitFailed, "OPENSSL_init_ssl failed"},
    {kSslSetHostNameFailed, "SSL_set_tlsext_host_name failed"},

    // System information and package managers.
    {kCannotAccessSystemBios, "Unable to access the system BIOS. {}"},
    {kCannotReadSystemBios, "Unable to read the system BIOS. {}"},
    {kUnsupportedPackageManager, "Package manager for {} is unsupported"},

    // Batch actions, packages, downloads, updates, schedule strings and script parameters.
    {kUnknownActionType, "Unknown action type {}."},
    {kBatchActionFailed, "Batch action failed. {}"},
    {kActionScriptFailedToRun, "Failed to run the script."},
    {kActionScriptTimedOut, "Script execution timeout."},
    {kActionScriptTerminated, "Script execution was terminated."},
    {kActionScriptCompletedWithError, "Script completed with error: {}"},
    {kSkippedAfterFailedStep, "Skipping {} because the previous step has failed."},
    {kPackageDeploymentFailed, "Failed to deploy the package."},
    {kPackageDeploymentTimedOut, "Package deployment timed out."},
    {kPackageDeploymentTerminated, "Package deployment was terminated."},
    {kOperationFailedWithErrorCode, "The operation completed with error code {}."},
    {kAmbiguousInstalledProductMatch, "Unable to determine the status of {}, because multiple matches were found: {}. Adjust the display name match '{}' to narrow the scope."},
    {kInstallationPackageDownloadFailed, "Failed to download the installation package for {}. {}"},
    {kInstallationPackageDownloadTooLong, "The installation package download for {} is taking more than {} hours."},
    {kUnknownPackageDownloadStatus, "Unknown status of package download"},
    {kDownloadMetadataRequestFailed, "Failed to request the download package metadata"},
    {kDownloadMetadataBroken, "Received download package metadata is broken"},
    {kPackageDownloadFailed, "Failed to download the package."},
    {kPackageDownloadTimedOut, "Package download timed out."},
    {kPackageDownloadTerminated, "Package download was terminated."},
    {kPackageDownloadExitCode, "Package download failed with exit code {}."},
    {kInvalidBuiltInPackageName, "Built-in download package has an invalid name: {}"},
    {kInvalidCustomPackageName, "Custom download package has an invalid name: {}"},
    {kSkipStatusCheckFailed, "Failed to check the Skip status. {}"},
    {kSkipStatusCheckTimedOut, "The Skip status check timed out."},
    {kSkipStatusCheckTerminated, "The Skip status check was terminated."},
    {kGetInstalledSoftwareTimedOut, "Get Installed Software timed out."},
    {kGetInstalledSoftwareTerminated, "Get Installed Software operation was terminated."},
    {kUnknownUpdateType, "Unknown update type {}."},
    {kUpdateDeploymentFailed, "Failed to deploy the update."},
    {kUpdateDeploymentTimedOut, "Update deployment timed out."},
    {kUpdateDeploymentTerminated, "Update deployment was terminated."},
    {kUpdateDeploymentExitCode, "Update deployment failed with exit code {}."},
    {kGetMissingUpdatesTimedOut, "Get Missing Updates operation timed out."},
    {kGetMissingUpdatesTerminated, "Get Missing Updates operation was terminated."},
    {kUpdateDownloadFailed, "Failed to download the update {}. Error code {}."},
    {kSystemUpdatesNotEnabled, "This agent is not configured to deploy system update {}. Run this locally: sudo /usr/local/quorvex/quorvex_agent enable-system-updates or read more: https://help.quorvex.com/system-updates"},
    {kSystemUpdatesNotConfigured, "This agent is not configured to deploy system update {}. Run this locally: sudo /usr/local/quorvex/quorvex_agent enable-system-updates or read more: https://help.quorvex.com/system-updates"},
    {kSystemUpdateKeychainRecordMissing, "System update {} deployment error: keychain record is missing. Run this locally: bash /usr/local/quorvex/reenable_system_updates.sh or read more: https://help.quorvex.com/system-updates"},
    {kSystemUpdateKeychainError, "System update {} deployment error: keychain error. Run this locally: bash /usr/local/quorvex/reenable_system_updates.sh or read more: https://help.quorvex.com/system-updates"},
    {kAuxiliaryUserCreateFailed, "Failed to create an auxiliary user account"},
    {kSecureTokenEnableFailed, "Failed to enable secure token"},
    {kAuxiliaryUserKeychainRemoveFailed, "Failed to remove the auxiliary user's keychain record"},
    {kAuxiliaryUserRemoveFailed, "Failed to remove the auxiliary user account"},
    {kNoUserWithSecureToken, "Error: System updates were not enabled because no interactive user account with a secure token was detected, so the Quorvex OS Updater account was not granted a secure token. This may happen if the macOS setup assistant has not been completed before deploying the Quorvex agent. Please ensure that an interactive user account with a secure token exists before running this command."},
    {kSecureTokenCommandFailed, "Failed to enable secure token."},
    {kMustRunAsRoot, "This command must be run using root."},
    {kScheduleInvalidFormat, "Invalid format."},
    {kScheduleInvalidFormat2, "Invalid format 2."},
    {kScheduleEveryNotPositive, "EVERY parameter must be 1 or more."},
    {kScheduleOnceYearTooEarly, "ONCE:year must be 1600 or later."},
    {kScheduleOnceMonthOutOfRange, "ONCE:month must be between 1 and 12."},
    {kScheduleOnceDayDoesNotExist, "ONCE:day does not exist."},
    {kScheduleInvalidAt, "Invalid AT parameter."},
    {kScheduleAtHourOutOfRange, "AT:hour must be between 0 and 23."},
    {kScheduleAtMinuteOutOfRange, "AT:minute must be between 0 and 59."},
    {kScheduleAtSecondOutOfRange, "AT:second must be between 0 and 59."},
    {kScheduleUnsupportedType, "Unsupported schedule type."},
    {kScheduleDateMissing, "DATE parameter must be specified for ONCE and EVERY."},
    {kScheduleDateYearTooEarly, "DATE:year must be 1600 or later."},
    {kScheduleDateMonthOutOfRange, "DATE:month must be between 1 and 12."},
    {kScheduleDateDayDoesNotExist, "DATE:day does not exist."},
    {kScheduleMonthlyDayOutOfRange, "MONTHLY:day must be between 1 and 31."},
    {kScheduleMonthlyWeekOutOfRange, "MONTHLYWEEK:week must be between 1 and 4."},
    {kScheduleInvalidTimezone, "Invalid schedule timezone."},
    {kInvalidScriptParameterName, "Script parameter name '{}' is invalid."},
    {kInvalidScriptParameterValue, "Script parameter {} has invalid value '{}'."},
    {kSystemUpdateNeedsAutomaticReboot, "The macOS system update cannot be deployed because automatic reboots are disabled. macOS system updates require a reboot."},
    {kSystemUpdateRebootCanceled, "Reboot was canceled by the user. The macOS system update was not installed."},

    // Rule and data-source engines.
    {kOperationTerminated, "Operation was terminated."},
    {kRuleEngineFailedToRun, "Failed to run the rule engine. {}"},
    {kRuleEngineTimedOut, "Rule engine run timed out."},
    {kRuleEngineTerminated, "Rule engine run was terminated."},
    {kRuleEngineExitCode, "Rule engine failed with code {}."},
    {kDataSourceEngineUnsupported, "Data source engine not supported."},
    {kRuleEngineFailed, "Rule engine failed. {}"},
    {kUnexpectedDataSourceOutput, "Unexpected data source output."},
    {kDataSourceOutputCut, "Data source output passed {} MiB and was cut; the query has no result."},
    {kDataSourceQueriesBusy, "The agent is busy: the queries waiting to run would pass {} MiB; this query was not run."},
    {kDataSourceTableTooLarge, "Data source output makes a table of {} rows by {} columns, past the bound of {} rows, {} cells, {} columns, {} fields or {} MiB printed; the query has no result."},
    {kDataSourceRecordsTooLarge, "Data source output makes {} records of {} fields, past the bound of {} records or {} fields; the query has no result."},
    {kDataSourceRecordsTooCostly, "Data source output makes {} records of {} fields, {} MiB as values, past the bound of {} MiB; the query has no result."},

    // Scripts and process launching.
    {kScriptFailedToRun, "Failed to run the script. {}"},
    {kStandardInputRejected, "Standard input rejected. {}."},
    {kUnsupportedScriptType, "Script type '{}' is unsupported."},
    {kPathIsDirectory, "'{}' Should be a file, not a directory."},
    {kFileDoesNotExist, "File '{}' does not exist."},
    {kFileNotExecutable, "File '{}' is not an executable."},
    {kExecutableNotFoundInPath, "Executable '{}' not found or not permitted in PATH."},
    {kFailedToFetchUserSessions, "Failed to fetch user sessions. ({}) {}."},
    {kLaunchPreparationFailed, "PrepareArgAndEnvForLaunch failed with error '{}'."},
    {kForkFailed, "Fork failed with error '{}'."},
    {kProcessLaunchFailed, "Process launch failed with error '{}'."},
    {kProcessStdinWriteFailed, "Process stdin write failed with error '{}'."},
    {kFailedToAllocateBuffer, "Failed to allocate a buffer."},
    {kFailedToCreatePipes, "Failed to create pipes {}."},
    {kFailedToTerminateProcess, "Failed to terminate process {}."},
    {kCannotObtainUserToken, "Unable to obtain user token for logon session id:{} station:{}. Error: {}"},
    {kCannotCopyUserToken, "Unable to copy user token for logon session id:{} station:{}. Error: {}"},
    {kSpawnProcessFailed, "Spawn process failed with an error {}."},
    {kFailedToCreateCommandFile, "Failed to create command file {}"},
    {kFailedToWriteCommandFile, "Failed to write command file {}."},

    // Process privileges.
    {kCannotOpenProcessToken, "Failed to open current process token. {}"},
    {kLookupPrivilegeValueFailed, "LookupPrivilegeValue failed. {}."},
    {kAdjustTokenPrivilegesFailed, "AdjustTokenPrivileges failed. {}."},
    {kPrivilegeNotAssigned, "The privilege is not assigned to the process. {}."},

    // Dump requests.
    {kDumpFileParameterMissing, "file parameter must be specified"},
    {kDumpFileParameterHasPathSeparators, "file parameter may not contain path separators"},
    {kDumpFolderCompressFailed, "Failed to compress the dmp folder"},
    {kDumpFolderCreateFailed, "failed to create the dmp folder"},
    {kDumpMaximumLengthExceeded, "maximum length is {}"},
    {kDumpFileSizeUnknownOrEmpty, "Failed to determine dmp file size, or file is empty"},
    {kDumpOffsetOutOfRange, "The starting offset is out of range: length={}, file_size={}"},
    {kDumpFileTooLarge, "dmp file size is larger than 2GB"},
    {kDumpBufferAllocationFailed, "Failed to allocate a buffer"},
    {kDumpFileOpenFailed, "Failed to open the dmp file: {}"},
    {kDumpFileReadFailed, "failed to read dmp file - {}"},
    {kDumpOffsetNegative, "The starting offset may not be negative"},
    {kDumpFileExtensionMissing, "Missing file extension"},

    // The generic error and the top of the code range.
    {kGenericError, "error"},
    {kMaxErrorNumber, "max error number and also with {}"},
};
// clang-format on

}  // namespace

// The span is a view of the constant array, which has static storage, so it stays valid for the
// whole run and the caller has nothing to free. The array is initialised at compile time, so it
// can be read even while other static objects are still being constructed. The length comes from
// the array's type, so an added row is included without a count to update.
std::span<const CodedText> ErrorTable() {
  return kErrorTable;
}

// Works on whatever table it is given, so it holds no knowledge of error codes. The map orders
// itself by code, so lookups do not depend on the order of the rows. An empty span gives an empty
// map, on which FindText answers with its fallback for each code.
std::map<int, std::string> BuildTextMap(std::span<const CodedText> table) {
  std::map<int, std::string> texts;
  for (const CodedText& entry : table) {
    // emplace leaves an existing key alone, where operator[] with an assignment would let the last
    // row win. With rows {0x101, "A"} and {0x101, "B"} the map ends with one entry, "A", and is
    // smaller than the table. The text is copied into a std::string here, so a row's pointer must
    // not be null.
    texts.emplace(entry.code, entry.text);
  }
  return texts;
}

// The result is returned by value, so a caller may change or keep it without touching the shared
// map. A missing code is an ordinary answer and not an error: nothing is raised and nothing is
// added to the map, which is why find is used and the map can be const.
std::string FindText(const std::map<int, std::string>& texts, int code) {
  const auto found = texts.find(code);
  // An entry whose text is empty would be returned as empty, since the fallback depends on the
  // code being absent and not on what its text holds.
  return found != texts.end() ? found->second : std::string("Unknown error");
}

}  // namespace detail

// The result is still a format text: 0x512 gives a sentence ready to show, while 0x515 gives one
// with "{}" in it, which the constructor template fills with fmt::vformat. A code that has an
// enumerator but no row in the table compiles and reads as unknown at run time. If building the
// map raises, for example when memory runs out, the static stays uninitialised and the next call
// builds it again.
std::string GetErrorMessage(int code) {
  // Built by the first caller (others wait for it) and only read afterwards, so lookups take no lock.
  static const std::map<int, std::string> texts = detail::BuildTextMap(detail::ErrorTable());
  // The fallback text has no placeholders, and fmt ignores surplus values in a run-time format. A
  // raise with code 0x999 and the value 5 therefore reads "Unknown error" instead of failing in
  // the formatter, and GetCode still returns 0x999.
  return detail::FindText(texts, code);
}

// Three cases, for code 0x512, which is 1298 in decimal: "disk full" without the suffix stays
// "disk full"; with the suffix it becomes "disk full: 1298"; an empty text with the suffix becomes
// "1298". The text is taken by value, so it is extended in place and the caller's string is
// untouched.
std::string BuildErrorText(int code, std::string text, bool no_code_suffix) {
  // Table texts take this path, so their wording is not altered by a number. An empty text also
  // stays empty here, and the code can then be read from GetCode alone.
  if (no_code_suffix) {
    return text;
  }
  // The separator belongs between a text and the number, so without a text it is left out and the
  // result does not start with ": ".
  if (!text.empty()) {
    text += ": ";
  }
  // The cast decides how negative codes look: -1 is printed as 4294967295 and not as "-1". Codes
  // from zero up print the same either way. The number is decimal, while the enumerators are
  // written in hexadecimal, so 0x101 shows up as 257.
  text += std::to_string(static_cast<std::uint32_t>(code));
  return text;
}

// Both constructors end here; the template delegates with the suffix off after filling the table
// text. The text is not formatted at this point, so braces in it are kept as they are and cannot
// raise a format error. The code is stored as given, with its sign, whatever the suffix shows:
// code -1 with an empty text and the suffix on has what() equal to "4294967295" and GetCode()
// equal to -1.
quorvex_error::quorvex_error(int code, const std::string& text, bool no_code_suffix)
    : std::runtime_error(BuildErrorText(code, text, no_code_suffix)), code_(code) {}

// Defined here and not in the header because it is the class's first virtual function that is not
// inline. Under the Itanium C++ ABI, used on Linux and macOS, that places the vtable and type
// information in this one object file; a definition inside the class would emit them in each file
// that needs them. Declaring a destructor also means the class gets no implicit move operations,
// so moving an error copies it.
quorvex_error::~quorvex_error() = default;

}  // namespace qxerrors
