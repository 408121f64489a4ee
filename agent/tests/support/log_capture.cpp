/*
 * Keeps log lines in memory behind one mutex and lets tests query them or wait for them. Log
 * appends a line and wakes the waiters, which search the whole list again, so lines recorded
 * before the wait began count too. ProcessLogSink makes the one shared sink and registers it with
 * the global logger; Clear empties a sink but leaves it registered.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace qxtest {

void RecordingLogSink::Log(qxlogger::TL level, const std::string& text) {
  if (static_cast<int>(level) < static_cast<int>(level_)) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    records_.push_back({level, text});
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::vector<LogRecord> RecordingLogSink::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> RecordingLogSink::Texts() const {
  std::vector<std::string> texts;
  // Loops over the copy that Records returns, so Log is not held up meanwhile.
  for (const LogRecord& record : Records()) {
    texts.push_back(record.text);
  }
  return texts;
}

bool RecordingLogSink::Contains(std::string_view fragment) const {
  return Count(fragment) > 0;
}

int RecordingLogSink::Count(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const LogRecord& record) {
    return record.text.find(fragment) != std::string::npos;
  }));
}

bool RecordingLogSink::WaitFor(std::string_view fragment, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for gives up the mutex while it sleeps, which lets Log append, and holds it whenever the
  // condition is tested.
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& record) {
      return record.text.find(fragment) != std::string::npos;
    });
  });
}

bool RecordingLogSink::WaitForCount(std::string_view fragment, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A `count` of 0 is met at once.
  return changed_.wait_for(lock, timeout, [&] {
    return std::count_if(records_.begin(), records_.end(), [&](const LogRecord& record) {
             return record.text.find(fragment) != std::string::npos;
           }) >= count;
  });
}

void RecordingLogSink::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Only the registry's fields are reset; the sinks are not deleted. If ProcessLogSink already ran
// before the fork, calling it in the child does not register the sink again.
void EmptyProcessRegistryInChild() {
  qxlogger::GlobalLogger* registry = qxlogger::GetGlobalLogger();
  registry->slots[0] = nullptr;
  registry->slots[1] = nullptr;
  registry->level = -1;
}

RecordingLogSink& ProcessLogSink() {
  // Never destroyed: the process-wide registry keeps pointing at it until exit.
  static RecordingLogSink* const sink = [] {
    auto* created = new RecordingLogSink(qxlogger::TL::Debug);
    qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), created);
    return created;
  }();
  return *sink;
}

}  // namespace qxtest
