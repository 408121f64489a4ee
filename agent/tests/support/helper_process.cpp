/*
 * Starts a child program with posix_spawn, its standard output tied to a pipe, and hands that
 * output out as lines. ReadLine is the one place that reads the pipe and the other two readers
 * loop over it, so they share pending_, the bytes read but not yet returned. Wait reaps the child
 * and sets pid_ to -1, which tells the destructor that nothing is left to kill.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace qxtest {

namespace {

// The pointers lead into the strings of `items`, so that vector must outlive the result. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> pointers;
  for (const std::string& item : items) {
    pointers.push_back(const_cast<char*>(item.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& argv,
                             const std::optional<std::vector<std::string>>& environment) {
  int pipe_ends[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 onto descriptor 1 makes a copy without
  // that flag. The parent closes its write end after the spawn, or a read would never see the end
  // of the output.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive an exec, so both are reset for the child.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args = CStrings(argv);
  std::vector<char*> env;
  if (environment) {
    env = CStrings(*environment);
  }
  const int result =
      ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_ends[1]);
  // posix_spawn returns its error number instead of setting errno. A constructor that throws runs
  // no destructor, so the read end is closed by hand.
  if (result != 0) {
    ::close(pipe_ends[0]);
    pid_ = -1;
    throw std::system_error(result, std::generic_category(), "posix_spawn " + argv[0]);
  }
  output_ = pipe_ends[0];
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (output_ >= 0) {
    ::close(output_);
  }
}

std::optional<std::string> HelperProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (output_ < 0) {
      return std::nullopt;
    }
    pollfd ready{output_, POLLIN, 0};
    // Past the deadline the wait is 0, not negative, which would mean forever; bytes already in
    // the pipe are still taken.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    // An unfinished last line stays in pending_ and is not returned.
    if (count <= 0) {
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

std::optional<std::string> HelperProcess::ReadLineStartingWith(const std::string& prefix,
                                                               std::chrono::milliseconds timeout) {
  // One deadline covers the skipped lines too: of 30 s, a line skipped after 10 s leaves 20 s for
  // the next ReadLine.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line || line->starts_with(prefix)) {
      return line;
    }
  }
}

void HelperProcess::ReadEveryLine(const std::function<void(std::string line)>& take) {
  // The reader waits as long as the program lives; the end of the output ends it.
  while (std::optional<std::string> line = ReadLine(std::chrono::hours(24))) {
    take(std::move(*line));
  }
}

int HelperProcess::Wait() {
  if (pid_ <= 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      return -1;
    }
  }
  pid_ = -1;
  // Exit status 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qxtest
