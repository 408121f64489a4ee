// ChildProcess: runs one program at a time as a child of the agent and stays with it until it ends. The
// program starts in a process group of its own, gets its standard input written once, and has its
// standard output and error collected in memory, each up to a cap (64 MiB; past it the pipe is still
// drained and the bytes dropped, so a script that writes without end costs no more and is never held); the
// object notes how it ended and stops its whole group (SIGINT, then SIGTERM, then SIGKILL, waiting 500, 1000
// and 2000 ms) on a time-out, a stop request and when the object is destroyed. When the child dies during a
// stop while other members of its group go on (bash starts background jobs with SIGINT ignored), the later
// signals go to the group, each waiting as long for no live member to be left. What a child leaves in its
// group when it ends by itself is not stopped: it may be meant to run on.
//
// How a program starts. Without a user session: posix_spawn, which the C library does with a
// vfork-like clone: the agent's memory is not copied (so the cost does not grow with what the agent
// holds) and the child runs nothing but the C library's own steps before exec: a process group of its
// own, the signal mask emptied and every signal back at its default disposition (an ignored SIGPIPE must
// not reach scripts), the pipes on 0-2, the working folder, exec. The C library reports a failure of
// any step as posix_spawn's result and reaps that child itself. With a user session: fork, because
// posix_spawn cannot drop the agent's groups and switch the group and user id; the forked child makes
// only async-signal-safe calls (see linux/fork_exec.h) and reports a failed step through a pipe.
// Either way the agent resolves the program itself beforehand (a bare name through PATH only), and every
// descriptor of the agent is close-on-exec, so a program holds nothing but its own 0-2.
//
// Threads:   the object has no thread of its own. A poll loop, the pump, feeds the child's standard input,
//            drains its standard output and error and reaps it when its pidfd reports its end; it is run
//            by whichever caller is waiting on the object (Wait, ReadOutput, SendStdin and WaitForStdin,
//            Stop and the clean-up; IsRunning and GetExitCode run one round without waiting), one thread
//            at a time, so a child costs the agent no thread. While nobody waits, a child that fills an
//            output pipe waits for the next call, and one that ended stays unreaped until then.
//            Launch, Wait and IsRunning serialise on one lock, so while Wait runs they block. Stop,
//            SendStdin, FeedStdin, WaitForStdin, GetExitCode, IsTimedOut and ReadOutput do not take that
//            lock: Stop from another thread reaches a child whose owner is blocked in Wait, and SendStdin
//            may wait for a long input on its own thread while another waits for the child.
// Ownership: the caller owns the object (MakeChildProcess). Destroying it stops a child that still runs,
//            reaps it and closes its pipes; SendStdin and WaitForStdin must have returned before.
// Errors:    Launch raises quorvex_error kFailedToCreatePipes (no pipe), kLaunchPreparationFailed (program
//            not found, not executable, a session user without a password entry, or the user switch failed),
//            kForkFailed (no child could be made), kProcessLaunchFailed (the child could not start the
//            program: the system's text for the failed step's errno; the child has been reaped and the object
//            is idle again). SendStdin and WaitForStdin raise kProcessStdinWriteFailed on a write error, a
//            closed input included (the agent ignores SIGPIPE).
// Blocking:  Launch waits until the program has been exec'd (a few seconds at most). Wait blocks up to
//            its time limit plus the stop escalation (3.5 s at most). ReadOutput waits until both output
//            streams have ended; once the child has ended it gives them at most a short grace period (never
//            past the run's time limit), so that a background process holding the output open cannot
//            block it; it then delivers what has arrived and logs the child's group, and that process runs
//            on.
//
// The exit code is the child's exit status, 128 plus the signal number after a death by signal, and -1
// until it has ended, when reaping it failed, or when nothing was started. Once the child has been reaped
// no signal goes to its id alone (the id may belong to another process by then); its group is signalled
// after that only within a stop that had reached it before, and only while live members are left in it.
// Nothing is ever sent to the agent's own process group.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processes/launch_preparation.h"

namespace process_tools {

// How text passes to and from a child. On this platform bytes pass unchanged whatever the value.
enum class Encoding : unsigned char { Utf8 = 0, Utf16 = 1 };

class IChildProcess {
 public:
  // Starts a program. False, doing nothing, while the previous child of this object still runs;
  // otherwise the previous launch is cleaned up first. An empty session runs the program as the agent's
  // own user; inherit_environment starts the environment from the agent's own.
  virtual bool Launch(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                      const EnvironmentMap& environment, const std::shared_ptr<IUserSession>& session,
                      bool inherit_environment) = 0;

  // Blocks until the child has been reaped, the time limit (counted from the launch) has passed, or
  // `stop` (when set; asked every `poll`) returns true; in the last two cases it stops the child first.
  // True only when the child ended by calling exit, whatever its status. False at once when nothing was
  // launched. A child that ends at the very moment its limit passes is not timed out.
  virtual bool Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop,
                    std::chrono::milliseconds poll) = 0;

  // Writes every byte of `text` to the child's standard input, then closes it so the child sees the end
  // of its input. Nothing is written when the input is already closed or the child has ended; the input
  // is closed in every case. Gives up quietly when the child ends (or the object is relaunched) while
  // the input is still full. FeedStdin followed by WaitForStdin.
  virtual void SendStdin(const std::string& text, Encoding encoding) = 0;

  // Hands `text` to the child's standard input and returns at once: what the pipe takes is written now,
  // the rest by the pump while a caller waits on the object (Wait, for one), then the input is closed
  // (at once for an empty text). What SendStdin does, without the wait. Only the first text given per
  // launch is used; a later one finds the input closed.
  virtual void FeedStdin(std::string text, Encoding encoding) = 0;

  // Waits until the text given to FeedStdin has been written whole or given up (the child ended or was
  // stopped with input left, the object was relaunched); returns at once when none was given. Raises
  // kProcessStdinWriteFailed when a write failed, on every call for that launch.
  virtual void WaitForStdin() = 0;

  virtual bool IsRunning() = 0;
  virtual int GetExitCode() = 0;
  // Set by Wait when it stopped the child for its time limit.
  virtual bool IsTimedOut() = 0;
  // Whether standard output or standard error passed the output cap; known once the output has ended
  // (after ReadOutput), or as soon as Wait has stopped the child for it (OutputPastCap::kStopRun); false
  // again at the next launch.
  virtual bool IsOutputCut() = 0;

  // Calls callback(false, all standard output) and then callback(true, all standard error), each text
  // once per launch (also when empty). A later call delivers nothing and returns false. The callback
  // runs on the calling thread and must not call ReadOutput.
  virtual bool ReadOutput(const std::function<void(bool is_std_err, const std::string& text)>& callback,
                          Encoding encoding) = 0;

  // Stops the child's process group (the escalation above) and returns once the child has been reaped.
  // Called during a Launch, it waits for the launch to finish first; with nothing launched it returns.
  virtual void Stop() = 0;

  virtual ~IChildProcess() = default;
};

// The most of each output stream that a child process keeps.
inline constexpr std::size_t kChildOutputCap = std::size_t{64} << 20;

// What becomes of a run whose output passes the cap.
enum class OutputPastCap : unsigned char {
  // The pipe is drained and the bytes dropped until the child ends (or its limit or a stop comes): a step
  // whose output is only reported runs to its end.
  kDrain,
  // Wait stops the child's group as it would for a stop request (within one poll of the cap): a run whose
  // output is its answer has none once the output is cut, and must not hold the agent until its limit.
  kStopRun,
};

// Intervals and the output cap of a child process; tests shorten them.
struct ChildProcessTimings {
  // Upper bound of the wait for the exec report of a user-session launch (the fork road); reached only by
  // a child that stalls before its exec.
  std::chrono::milliseconds exec_report_cap{5000};
  // Waits after SIGINT, SIGTERM and SIGKILL: for the child's end, and once it has ended during the stop,
  // for the end of the rest of its group.
  std::chrono::milliseconds stop_waits[3] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(2000)};
  // How long ReadOutput gives the readers once the child has ended (never past the run's time limit).
  std::chrono::milliseconds output_grace{2000};
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  std::size_t output_cap = kChildOutputCap;
  OutputPastCap past_cap = OutputPastCap::kDrain;
};

// Whether a child may outlive the agent. Its own process group keeps a child from the signals sent to the
// agent's, so a child of a killed agent (kill -9) runs on unless it was started kDiesWithAgent: then the
// kernel kills it (SIGKILL) when the thread that launched it ends, the agent killed included. Only for a
// child that the launching thread waits for to the end, and whose work is lost with the agent (a zip run
// whose archive nobody takes, a probe whose answer nobody reads): never for what must finish once begun
// (a package manager, a script). Such a child starts by fork rather than posix_spawn, since the death
// signal is armed in the child before its exec.
enum class ChildLifetime : unsigned char { kMayOutliveAgent, kDiesWithAgent };

// Every program the object launches starts in `working_folder` (entered by the child, so the agent's own
// working folder never changes), or in the agent's working folder when it is empty. A folder that cannot
// be entered fails the launch with 1803.
std::unique_ptr<IChildProcess> MakeChildProcess(const ChildProcessTimings& timings = {},
                                                std::filesystem::path working_folder = {},
                                                ChildLifetime lifetime = ChildLifetime::kMayOutliveAgent);

}  // namespace process_tools
