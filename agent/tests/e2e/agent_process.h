// Running the shipped agent executable as a separate process, for end-to-end tests, the demo driver and
// the idle benchmark.
//
// AgentHome lays out one agent's folders below a root (configuration, data, logs, temporary files) and
// writes its "agent.cfg" and "org_id.txt"; AgentProcess runs the executable on it with a clean
// environment: no proxy variables, TMPDIR and its siblings pointing into the home, standard input from
// "/dev/null", standard output and standard error into files of the home.
//
// Threads:   one thread uses an AgentProcess; AgentHome only reads files and may be shared.
// Ownership: the AgentProcess destructor kills the agent's process group (SIGKILL) and reaps the agent
//            when it still runs, so no agent outlives its test.
// Errors:    std::runtime_error when a folder or file cannot be made or the program cannot be started.
// Blocking:  every wait is bounded by its timeout; the waits poll files and the process every 20 ms.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qxtest {

struct AgentHomeOptions {
  // Written to "cfg/org_id.txt" unless empty (the agent then refuses to start).
  std::string org_id = "org-e2e";
  // "loglevel" of "agent.cfg": 0 writes every line, the stop waiter's "armed" line included.
  int log_level = 0;
};

class AgentHome {
 public:
  // Makes root/cfg, root/data, root/logs and root/tmp and writes root/agent.cfg, whose "cfg_path",
  // "data_path" and "logs_path" point there.
  explicit AgentHome(const std::filesystem::path& root, const AgentHomeOptions& options = {});

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path CfgFolder() const { return root_ / "cfg"; }
  std::filesystem::path DataFolder() const { return root_ / "data"; }
  std::filesystem::path LogsFolder() const { return root_ / "logs"; }
  std::filesystem::path TmpFolder() const { return root_ / "tmp"; }
  std::filesystem::path StatesFolder() const { return DataFolder() / "states"; }
  std::filesystem::path MessagesFolder() const { return StatesFolder() / "messages"; }
  std::filesystem::path ConfigFile() const { return root_ / "agent.cfg"; }
  std::filesystem::path LogFile() const { return LogsFolder() / "quorvex_agent.log"; }
  // "cfg=<agent.cfg>", the argument that points a command at this home.
  std::string CfgArgument() const { return "cfg=" + ConfigFile().string(); }

  // The log file's lines so far (none when it does not exist yet).
  std::vector<std::string> LogLines() const;
  // Waits until `occurrence` lines of the log contain `text`; false after `timeout`.
  bool WaitForLog(const std::string& text, std::size_t occurrence = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // How many lines of the log contain `text`.
  std::size_t CountLog(const std::string& text) const;

 private:
  std::filesystem::path root_;
};

// The stop waiter's line once its signal wait is set up: signals sent after it take the ordered stop.
inline constexpr char kStopWaiterArmedLine[] = "Run stop handler. after async_wait";

class AgentProcess {
 public:
  // Runs `program` with `arguments` on `home`; its outputs go to home.root()/<name>.stdout and
  // <name>.stderr, `name` being "run-<n>" for the n-th process started on that root by this process.
  AgentProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const AgentHome& home);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int signal_number) const;

  // The exit status (128 plus the signal number after a death by signal) once the agent has ended; none
  // when it still runs after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Kills the process group with SIGKILL and reaps the agent.
  void Kill();
  bool HasExited() const { return exit_status_.has_value(); }

  std::string StandardOutput() const;
  std::string StandardError() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadWholeTextFile(const std::filesystem::path& path);

// Polls `done` every 20 ms until it holds; false after `timeout`.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace qxtest
