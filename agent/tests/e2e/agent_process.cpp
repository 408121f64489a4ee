/*
 * Starts the agent as a child process for a test and watches it from outside through its files and
 * its exit status. AgentHome writes the folders and settings that a command line can point at.
 * AgentProcess takes the temporary folder and the place for output files from that home, builds
 * arguments and environment, then forks and executes. Log waits and exit waits both go through
 * PollUntil. The stored exit status is the shared state: it is set once the child has been reaped,
 * and the signalling methods check it before they use the process id.
 */
#include "e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/json/json.h"

extern char** environ;

namespace qxtest {
namespace {

constexpr std::chrono::milliseconds kPollPeriod(20);

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream buffers, so a failed write may show only at the flush; a failed open is caught here
  // too.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// The test's environment without proxy variables, the temporary-folder variables pointing at `tmp`.
std::vector<std::string> AgentEnvironment(const std::filesystem::path& tmp) {
  // The temporary-folder names are dropped as well because they are appended below; otherwise each
  // could appear twice and a lookup might find the old value.
  static const std::set<std::string> kDropped = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                                 "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy",
                                                 "TMPDIR",      "TMP",         "TEMP",       "TEMPDIR"};
  std::vector<std::string> environment;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string text(*item);
    // Whole names are compared, so "HTTP_PROXY=x" is dropped while "HTTP_PROXY_X=x" stays.
    const std::string name = text.substr(0, text.find('='));
    if (kDropped.count(name) == 0) {
      environment.push_back(text);
    }
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    environment.push_back(std::string(name) + "=" + tmp.string());
  }
  return environment;
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137, by SIGTERM (15) gives 143.
int StatusToCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

std::filesystem::path NextOutputBase(const std::filesystem::path& root) {
  static std::mutex mutex;
  // Kept per root for the life of the test process, so a second start on one home writes "run-2"
  // and leaves the output of "run-1" readable.
  static std::map<std::string, int> runs;
  std::lock_guard lock(mutex);
  const int number = ++runs[root.string()];
  return root / ("run-" + std::to_string(number));
}

}  // namespace

std::string ReadWholeTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  return true;
}

AgentHome::AgentHome(const std::filesystem::path& root, const AgentHomeOptions& options) : root_(root) {
  // The folders come first: this also creates the root, which must exist before the configuration
  // file can be written.
  for (const auto& folder : {CfgFolder(), DataFolder(), LogsFolder(), TmpFolder()}) {
    std::filesystem::create_directories(folder);
  }
  const qxagent::Json config(qxagent::Json::object{
      {"cfg_path", CfgFolder().string()},
      {"data_path", DataFolder().string()},
      {"logs_path", LogsFolder().string()},
      {"loglevel", options.log_level},
  });
  WriteTextFile(ConfigFile(), config.dump());
  if (!options.org_id.empty()) {
    WriteTextFile(CfgFolder() / "org_id.txt", options.org_id);
  }
}

std::vector<std::string> AgentHome::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeTextFile(LogFile()));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::size_t AgentHome::CountLog(const std::string& text) const {
  std::size_t count = 0;
  for (const std::string& line : LogLines()) {
    // Lines are counted, not matches: a line holding the text twice adds one.
    if (line.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

bool AgentHome::WaitForLog(const std::string& text, std::size_t occurrence,
                           std::chrono::milliseconds timeout) const {
  // Each poll reads the log again from its start, so lines of earlier runs in the same file count;
  // the same line from a second run needs occurrence 2.
  return PollUntil([&] { return CountLog(text) >= occurrence; }, timeout);
}

AgentProcess::AgentProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const AgentHome& home) {
  const std::filesystem::path base = NextOutputBase(home.root());
  stdout_path_ = base.string() + ".stdout";
  stderr_path_ = base.string() + ".stderr";

  // Everything the child needs is built before fork: after it, the child only makes system calls.
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> env_texts = AgentEnvironment(home.TmpFolder());
  // These pointers refer into the string vectors above, which must stay alive and unchanged until
  // the exec.
  std::vector<char*> argv;
  for (const std::string& text : argv_texts) {
    argv.push_back(const_cast<char*>(text.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& text : env_texts) {
    envp.push_back(const_cast<char*>(text.c_str()));
  }
  envp.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of programs that other threads may start; the copies
  // dup2 makes in the child do not carry the flag.
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int error = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (input < 0 || output < 0 || error < 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    for (int fd : {input, output, error}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    throw std::system_error(code, std::generic_category(), "cannot open the agent's outputs");
  }

  const pid_t pid = ::fork();
  // The child never leaves this branch: a failed exec ends it with 127, which the parent sees as
  // an exit code, not as an exception.
  if (pid == 0) {
    // Its own process group, so that a test can end the agent with everything it started.
    ::setpgid(0, 0);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(error, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Ignored signals stay ignored across exec, so without this reset the agent would inherit what
    // the test runner ignores. SIGKILL and SIGSTOP are skipped because their action cannot be
    // changed.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (signal_number != SIGKILL && signal_number != SIGSTOP) {
        ::sigaction(signal_number, &action, nullptr);
      }
    }
    // The blocked-signal mask survives exec too; an inherited block on SIGTERM would hold back a
    // stop request.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const int code = errno;
  ::close(input);
  ::close(output);
  ::close(error);
  if (pid < 0) {
    throw std::system_error(code, std::generic_category(), "cannot fork the agent");
  }
  // Also here, so that a signal to the group cannot race the child's own setpgid.
  ::setpgid(pid, pid);
  pid_ = pid;
}

AgentProcess::~AgentProcess() {
  // An agent that ended unnoticed still counts as running here, so Kill also reaps it.
  if (!HasExited()) {
    Kill();
  }
}

bool AgentProcess::Signal(int signal_number) const {
  // The check comes first because the system may reuse the id of a reaped process. The signal goes
  // to the agent alone, not to its group.
  return !HasExited() && ::kill(pid_, signal_number) == 0;
}

std::optional<int> AgentProcess::WaitForExit(std::chrono::milliseconds timeout) {
  PollUntil(
      [this] {
        // A process can be reaped only once, so later calls return the stored status.
        if (exit_status_) {
          return true;
        }
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
          exit_status_ = StatusToCode(status);
          return true;
        }
        // Zero means still running and polling goes on; an error ends the wait early with no
        // status.
        return reaped < 0;
      },
      timeout);
  return exit_status_;
}

void AgentProcess::Kill() {
  // A negative id addresses the whole group; the second kill reaches the agent even if that group
  // does not exist.
  if (HasExited()) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waits without a timeout, since SIGKILL cannot be caught, and starts again when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = StatusToCode(status);
}

std::string AgentProcess::StandardOutput() const {
  return ReadWholeTextFile(stdout_path_);
}

std::string AgentProcess::StandardError() const {
  return ReadWholeTextFile(stderr_path_);
}

}  // namespace qxtest
