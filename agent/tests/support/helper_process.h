// HelperProcess: a program that a test runs beside the code under test (a local server, a process of
// another user), with its standard output readable line by line.
//
// Standard input is "/dev/null", standard error is the test's own; signals are back at their defaults.
// The destructor kills the program (SIGKILL) and reaps it, so a test never leaves it behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qxtest {

class HelperProcess {
 public:
  // Runs argv[0] (a path) with the other items as its arguments. `environment` ("NAME=VALUE" items)
  // replaces the test's environment when given. Throws std::system_error when it cannot be started.
  explicit HelperProcess(const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& environment = std::nullopt);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its line feed; none at the end of the output or when no
  // whole line came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Skips lines until one begins with `prefix` and returns it; none as ReadLine.
  std::optional<std::string> ReadLineStartingWith(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Hands each later line of standard output to `take` as it comes, without its line feed, and returns
  // at the end of the output. For a reader thread: a program that writes much never stalls on a full
  // pipe.
  void ReadEveryLine(const std::function<void(std::string line)>& take);

  // Waits for the program's end: its exit status, or 128 plus the signal that ended it.
  int Wait();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace qxtest
