// DownloadFileTool: fetches one file by running the system's curl as a child process that writes into a
// fresh temporary file in the tool's folder.
//
// Only https addresses are downloaded, and curl may follow no redirect away from https. The address is
// fetched once, as written: curl does not expand [] and {} in it.
//
// Retries, time limits and proxies come from DownloadFileToolOptions: the limits go on curl's command
// line, the proxy addresses (which may hold credentials) only into curl's environment, never into its
// arguments. curl gets the agent's own environment with the proxy entries and the agent's fixed locale
// added; it is started directly, with no shell, so the url needs no quoting.
//
// The downloaded file stays in the tool's temporary file ("download<number>.tmp" in the folder) until the
// caller moves it away: GetResultPath names it after a successful WaitForComplete. A failed, stopped or
// cancelled download removes its file; so do a new StartDownload and the release of the tool when the
// caller has not moved the file.
//
// Threads:   no lock; one thread drives a tool (the self-updater's download thread).
// Ownership: made by MakeDownloadFileTool; owns its curl child, which is stopped when the tool goes.
// Errors:    StartDownload raises quorvex_error kFailedToCreateTemporaryFile when the temporary file cannot
//            be made (no curl is started then) and the launch errors of the child process
//            (kLaunchPreparationFailed to kProcessLaunchFailed, kFailedToCreatePipes) when curl cannot be
//            started. Nothing else raises; curl's failures are results and log lines.
// Blocking:  WaitForComplete blocks until curl ends, the retry max time has passed since the start, or the
//            stop predicate asks for a stop (looked at every 50 ms).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "processes/download_file_tool_options.h"

namespace download_tool {

inline constexpr const char* kCurlProgram = "/usr/bin/curl";

// Every address the agent downloads from comes from the server and is fetched over https only: curl is
// also told so (--proto =https, --proto-redir =https), so that a redirect cannot leave https either.
inline constexpr const char* kHttpsPrefix = "https://";

// Whether `url` begins with "https://" (exactly, in lower case).
bool IsHttpsUrl(const std::string& url);

class IDownloadFileTool {
 public:
  virtual ~IDownloadFileTool() = default;

  // Starts curl for `url` in a new temporary file, replacing the previous download's child and file.
  // False, changing nothing, while a download of this tool still runs, when `url` begins with '-' (curl
  // would read it as an option) or does not begin with "https://"; false when the launch reports failure.
  virtual bool StartDownload(const std::string& url) = 0;

  // Waits for curl and logs the outcome ("Download successfully completed {}" or "Failed to download
  // {}. ..."). True only when curl ended by itself with exit code 0. On false the file is gone. An empty
  // `stop` never asks for a stop.
  virtual bool WaitForComplete(const std::function<bool()>& stop) = 0;

  // True when curl has ended with exit code 0.
  virtual bool IsSucceeded() = 0;

  // Stops a running curl and drops the child and the temporary file (the file is removed).
  virtual void Cancel() = 0;

  // The downloaded file after a successful download, until the next StartDownload, Cancel or the
  // tool's release; an empty path otherwise.
  virtual std::filesystem::path GetResultPath() = 0;
};

// `curl_program` is the curl that is run; tests put a program of their own there.
std::shared_ptr<IDownloadFileTool> MakeDownloadFileTool(std::filesystem::path folder,
                                                        const DownloadFileToolOptions& options,
                                                        std::filesystem::path curl_program = kCurlProgram);

}  // namespace download_tool
