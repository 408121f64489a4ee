/*
 * A reader thread fills a list of lines while callers wait on it. ReadLines appends under mutex_
 * and signals changed_; TakeLine, WaitUntil and Lines look at the list under the same mutex. Once
 * the output closes, ended_ releases the waiters, so that none sits out its timeout on a finished
 * program.
 */
#include "support/reporting_process.h"

#include <signal.h>

namespace qxtest {

// The thread starts in the body, when the mutex and lists it uses already exist.
ReportingProcess::ReportingProcess(const std::vector<std::string>& argv)
    : process_(std::make_unique<HelperProcess>(argv)) {
  reader_ = std::thread([this] { ReadLines(); });
}

ReportingProcess::~ReportingProcess() {
  // The reader ends when the output closes, which the kill brings; HelperProcess then reaps.
  ::kill(process_->pid(), SIGKILL);
  reader_.join();
  process_.reset();
}

void ReportingProcess::ReadLines() {
  process_->ReadEveryLine([this](std::string line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    untaken_.push_back(lines_.size() - 1);
    changed_.notify_all();
  });
  const std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> ReportingProcess::TakeLine(const std::string& prefix,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto take = [&]() -> std::optional<std::string> {
    for (auto it = untaken_.begin(); it != untaken_.end(); ++it) {
      if (lines_[*it].starts_with(prefix)) {
        std::string line = lines_[*it];
        untaken_.erase(it);
        return line;
      }
    }
    return std::nullopt;
  };
  for (;;) {
    if (std::optional<std::string> line = take()) {
      return line;
    }
    // Checked after take(), so that lines left from before the end are still handed out.
    if (ended_) {
      return std::nullopt;
    }
    // A line may arrive just as the time runs out, hence one last look.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return take();
    }
  }
}

bool ReportingProcess::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with mutex_ held, so it must not call this object's methods.
  return changed_.wait_for(lock, timeout, [&] { return done(lines_) || ended_; }) && done(lines_);
}

std::vector<std::string> ReportingProcess::Lines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace qxtest
