// The curl command of the download manager: the bash command that downloads a package file, and its run
// with the agent's proxy in curl's environment.
//
// Threads:  no state; any thread. The manager runs FetchInto on its worker.
// Errors:   FetchInto raises quorvex_error kPackageDownloadFailed (an address that is not https, a forced
//           proxy that cannot be used), kPackageDownloadTimedOut, kPackageDownloadTerminated or
//           kPackageDownloadExitCode, and the launch errors of the script runner.
// Blocking: FetchInto waits for curl, up to its time limit or until `stopped` turns true.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

// The bash command that downloads `url` into `file`: curl fails on an HTTP error (--fail), takes the URL
// as written ([] and {} are not curl's globs: --globoff), speaks only https, also after a redirect
// (--proto =https --proto-redir =https), and the path and URL stand between double quotes, escaped, so
// that no value can end the quotes or expand. The manager runs it only for a URL that begins with
// "https://", with the agent's proxy in curl's environment.
std::string BuildCurlCommand(const std::string& program, const std::filesystem::path& file,
                             const std::string& url);

// Runs BuildCurlCommand(`curl_program`, `file`, `url`) through bash with the proxy of `settings`, for at
// most `limit`; returns only when curl ended by itself with exit code 0.
void FetchInto(const std::filesystem::path& file, const std::string& url,
               const AgentSettingsManager::Ptr& settings, const std::string& curl_program,
               std::chrono::milliseconds limit, const std::function<bool()>& stopped);

}  // namespace qxagent
