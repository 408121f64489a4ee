/*
 * Runs a program in one blocking call: a child object is made and launched, then waited for, and
 * its exit state and both streams are gathered into one LaunchResult. The second half takes a
 * child that is already launched.
 */
#include "processes/launch_process.h"

#include <exception>

#include "foundation/log/logger.h"

namespace process_tools {

LaunchResult LaunchProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const EnvironmentMap& environment, std::chrono::milliseconds timeout,
                           StopPendingFunc stop, Encoding encoding, std::chrono::milliseconds poll,
                           const std::filesystem::path& working_folder, ChildLifetime lifetime) {
  try {
    std::unique_ptr<IChildProcess> child = MakeChildProcess({}, working_folder, lifetime);
    if (!child->Launch(program, arguments, environment, nullptr, true)) {
      QXLOG(qxlogger::TL::Error, "Failed to launch process {}", program.string());
      // The exit code stays -1 and std_err stays absent here, unlike in the exception path below.
      return {};
    }
    return WaitProcessAndGetLaunchResult(child, timeout, poll, stop, encoding);
  } catch (const std::exception& error) {
    // Errors from the wait or the output read land here too, so a program that did run can still
    // come back as -1, its partial result dropped.
    QXLOG(qxlogger::TL::Error, "Failed to launch process {}. {}", program.string(), error.what());
    LaunchResult result;
    result.std_err = error.what();
    return result;
  }
}

LaunchResult WaitProcessAndGetLaunchResult(const std::unique_ptr<IChildProcess>& child,
                                           std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                                           const std::function<bool()>& stop, Encoding encoding) {
  LaunchResult result;
  child->Wait(timeout, stop, poll);
  result.timed_out = child->IsTimedOut();
  result.exit_code = child->GetExitCode();
  child->ReadOutput(
      [&result](bool is_std_err, const std::string& text) {
        if (is_std_err) {
          if (!text.empty()) {
            // Assigned, not appended: a second non-empty text for this stream would replace the
            // first.
            result.std_err = text;
          }
        } else {
          SetStdOut(result, text);
        }
      },
      encoding);
  return result;
}

}  // namespace process_tools
