// Log capture for tests: a recording sink, and access to one such sink registered with the
// process-wide logger so that tests can see what the code under test logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/logger.h"

namespace qxtest {

struct LogRecord {
  qxlogger::TL level;
  std::string text;
};

// Records every line at or above its level. Thread-safe.
class RecordingLogSink : public qxlogger::ILogger {
 public:
  explicit RecordingLogSink(qxlogger::TL level = qxlogger::TL::Debug) : level_(level) {}

  void Log(qxlogger::TL level, const std::string& text) override;
  qxlogger::TL GetLevel() override { return level_; }

  std::vector<LogRecord> Records() const;
  std::vector<std::string> Texts() const;
  // Whether any recorded line contains `fragment`.
  bool Contains(std::string_view fragment) const;
  // How many recorded lines contain `fragment`.
  int Count(std::string_view fragment) const;
  // Waits until a line containing `fragment` is recorded; false after `timeout`.
  bool WaitFor(std::string_view fragment, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until at least `count` recorded lines contain `fragment`; false after `timeout`.
  bool WaitForCount(std::string_view fragment, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Clear();

 private:
  const qxlogger::TL level_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

// The sink registered with qxlogger::GetGlobalLogger() at level Debug; registered on the first call.
RecordingLogSink& ProcessLogSink();

// Empties the process-wide registry, as a fresh process has it. The first step of a death test's child
// that depends on which sinks are registered: the child is a copy of the test program, which earlier
// tests may have left with sinks (ProcessLogSink among them). Never in the test program itself, which
// would lose ProcessLogSink.
void EmptyProcessRegistryInChild();

// Clears the process sink when made, so that a test sees only the lines it caused.
class LogCapture {
 public:
  LogCapture() { ProcessLogSink().Clear(); }
  RecordingLogSink* operator->() const { return &ProcessLogSink(); }
  RecordingLogSink& sink() const { return ProcessLogSink(); }
};

}  // namespace qxtest
