// ReportingProcess: a helper program (a local peer) whose standard output lines are reports that a test
// waits for. A thread of the object reads them as they come, so a chatty program never stalls on a full
// pipe, and keeps every line.
//
// Threads:   every method may be called from any thread.
// Ownership: the destructor kills the program (SIGKILL), joins the reader and reaps the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"

namespace qxtest {

class ReportingProcess {
 public:
  // Runs argv[0] (a path) with the other items as its arguments; standard input is "/dev/null".
  explicit ReportingProcess(const std::vector<std::string>& argv);
  ~ReportingProcess();
  ReportingProcess(const ReportingProcess&) = delete;
  ReportingProcess& operator=(const ReportingProcess&) = delete;

  pid_t pid() const { return process_->pid(); }

  // The earliest line beginning with `prefix` that no call has taken yet, which this call takes; other
  // lines stay for later calls. None when no such line came within `timeout` or the output ended.
  std::optional<std::string> TakeLine(const std::string& prefix,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until `done` holds for all lines so far (taken or not); false after `timeout` or at the end of
  // the output without it.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Every line so far.
  std::vector<std::string> Lines() const;

 private:
  void ReadLines();

  // Constant after construction.
  std::unique_ptr<HelperProcess> process_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // Indexes into lines_ of the lines not taken, in order.
  std::deque<std::size_t> untaken_;
  bool ended_ = false;

  std::thread reader_;
};

}  // namespace qxtest
