#include "foundation/log/console_logger.h"

#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <utility>

#include "foundation/log/log_line_ids.h"
#include "foundation/text/size_time_text.h"

namespace qxlogger {

namespace {

using std::chrono::system_clock;

std::string FormatLine(system_clock::time_point now, const std::string& text) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t calendar = system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&calendar, &local);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds);
  // The line end is part of the line: the line goes out in one write.
  return fmt::format("{}.{:03d}[{:5}-{:5}] {}\n", qxagent::FormatTm(local, "%H:%M:%S"), milliseconds.count(),
                     LogLineProcessId(), LogLineThreadId(), text);
}

}  // namespace

ConsoleLogger* ConsoleLogger::Instance(TL level) {
  GetGlobalLogger();
  // Never destroyed: log calls made while other statics are torn down at exit stay safe.
  static ConsoleLogger* const instance = new ConsoleLogger(level, std::cout);
  return instance;
}

ConsoleLogger::ConsoleLogger(TL level, std::ostream& out, qxagent::WallClock clock)
    : level_(static_cast<int>(level)), clock_(std::move(clock)), out_(out) {}

void ConsoleLogger::Log(TL level, const std::string& text) {
  if (static_cast<int>(level) < level_.load()) {
    return;
  }
  try {
    const std::string line = FormatLine(clock_(), text);
    qxagent::MutexLock lock(mutex_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
  } catch (...) {
    // Logging is never a reason for the caller to fail; the line is lost.
  }
}

TL ConsoleLogger::GetLevel() {
  return static_cast<TL>(level_.load());
}

}  // namespace qxlogger
