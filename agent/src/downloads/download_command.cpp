/*
 * Builds one curl command line and runs it through bash, mapping each way the run can end to an
 * exception or a plain return. FetchInto checks the address and the proxy before it launches
 * anything, then judges the result in a fixed order: time limit, stop request, exit code. It
 * neither renames nor deletes the target, so after an exception a partial file may remain for the
 * caller to handle.
 */
#include "downloads/download_command.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "processes/download_file_tool.h"
#include "processes/escape_for_double_quotes.h"
#include "processes/script_runner.h"
#include "transport/proxy_environment.h"

namespace qxagent {
namespace {

using qxerrors::quorvex_error;

constexpr std::chrono::milliseconds kPoll{100};

}  // namespace

std::string BuildCurlCommand(const std::string& program, const std::filesystem::path& file,
                             const std::string& url) {
  // -sS hides the progress meter but keeps error messages, so stderr stays short enough to log.
  // --connect-timeout bounds only the connection phase; the transfer and its retries are bounded
  // by the limit FetchInto waits with.
  return fmt::format(
      "{} -sS --fail --globoff --tlsv1.2 --proto =https --proto-redir =https --retry 3 --retry-delay 2 --connect-timeout 3 -o \"{}\" \"{}\"",
      program, EscapeForDoubleQuotes(file.string()), EscapeForDoubleQuotes(url));
}

void FetchInto(const std::filesystem::path& file, const std::string& url,
               const AgentSettingsManager::Ptr& settings, const std::string& curl_program,
               std::chrono::milliseconds limit, const std::function<bool()>& stopped) {
  if (!download_tool::IsHttpsUrl(url)) {
    throw quorvex_error(qxerrors::kPackageDownloadFailed,
                        fmt::format("{} Only https:// addresses are downloaded: {}",
                                    qxerrors::GetErrorMessage(qxerrors::kPackageDownloadFailed), url),
                        true);
  }
  // The package storage is reached the way the agent reaches its server: through its proxy when one is
  // in force.
  process_tools::EnvironmentMap environment;
  // A forced proxy that cannot be used is no licence to download around it.
  if (const std::string unusable = proxy::FillProxyEnvironment(settings, environment); !unusable.empty()) {
    throw quorvex_error(qxerrors::kPackageDownloadFailed,
                        fmt::format("{} The proxy in force cannot be used: {}",
                                    qxerrors::GetErrorMessage(qxerrors::kPackageDownloadFailed), unusable),
                        true);
  }
  const std::shared_ptr<process_tools::IScriptRunner> runner = process_tools::StartScriptRunner(
      process_tools::ScriptEngineType::Bash, BuildCurlCommand(curl_program, file, url), environment);
  const process_tools::LaunchResult result = runner->Wait(limit, stopped, kPoll);
  if (result.IsTimedOut()) {
    throw quorvex_error(qxerrors::kPackageDownloadTimedOut);
  }
  // Asked again after the wait, so a stop wins even over exit code 0 and the caller never takes
  // the file as complete.
  if (stopped()) {
    throw quorvex_error(qxerrors::kPackageDownloadTerminated);
  }
  if (!result.GetStdOut().empty()) {
    QXLOG(qxlogger::TL::Info, "Download {}: {}", "Success", result.GetStdOut());
  }
  // Logged before the exit code is judged, because the exception below carries only the number.
  // With --fail, a 404 answer makes curl exit with 22, and 22 is what is raised.
  if (!result.GetStdErr().empty()) {
    QXLOG(qxlogger::TL::Info, "Download {}: {}", "Error", result.GetStdErr());
  }
  if (result.GetExitCode() != 0) {
    throw quorvex_error(qxerrors::kPackageDownloadExitCode, result.GetExitCode());
  }
}

}  // namespace qxagent
