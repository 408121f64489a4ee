// ConsoleLogger: the log sink that writes lines to standard output, for the agent run in the foreground.
// A line: "<local %H:%M:%S>.<ms>[<pid:5>-<tid:5>] <text>"; the text is never a format.
//
// Threads:   any thread may call Log; each line goes out with its line end in one write, so lines of
//            different threads never mix.
// Ownership: the agent's sink is made once by Instance and never destroyed; tests make their own with a
//            stream of their own.
// Errors:    Log never throws; a line that cannot be written is lost.
// Blocking:  each line is flushed at once, so a stalled standard output stalls the logging thread.
#pragma once

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "foundation/time/clocks.h"

namespace qxlogger {

class ConsoleLogger : public ILogger {
 public:
  // The agent's console sink on std::cout: made on the first call (after the process-wide registry, so
  // that the registry outlives it); later calls return it and ignore their level. Registers nothing.
  static ConsoleLogger* Instance(TL level);

  explicit ConsoleLogger(TL level, std::ostream& out,
                         qxagent::WallClock clock = std::chrono::system_clock::now);
  ConsoleLogger(const ConsoleLogger&) = delete;
  ConsoleLogger& operator=(const ConsoleLogger&) = delete;

  void Log(TL level, const std::string& text) override;
  TL GetLevel() override;

 private:
  // Constant after construction.
  const std::atomic<int> level_;
  const qxagent::WallClock clock_;
  // A stream other than the synchronised std::cout is not safe for concurrent writes.
  qxagent::Mutex mutex_;
  std::ostream& out_ QX_GUARDED_BY(mutex_);
};

}  // namespace qxlogger
