// The process-wide logger: log levels, the sink interface, the registry of at most two sinks, and
// the formatting step that turns a "{}" format text and its arguments into one line of text. Every
// argument but a number is written with its control characters and bytes that are not UTF-8 as escapes
// (log_escape.h): outside text never starts a line of its own or reaches a terminal raw, and a new log
// call cannot forget it. The format text, the agent's own, keeps its line breaks.
//
// Threads:   any thread may log at any time; the registry takes no lock (atomics only). Serialising the
//            output is each sink's business.
// Ownership: the registry does not own its sinks; a sink, once stored, stays until the process ends.
// Errors:    FormatLogRecord never lets a formatting error out (it returns a fallback text); an error
//            thrown by a sink's Log reaches the log site.
// Blocking:  the level gate is one atomic load; nothing of a message is built unless it passes, and
//            nothing is formatted unless a registered sink takes the message's level.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/log/log_escape.h"

namespace qxlogger {

// A message is written by a sink when its level is at least the sink's level.
enum class TL : int { Debug = 0, Info = 1, Warning = 2, Notice = 3, Error = 4, Critical = 5 };

// A log sink. Sinks live for the whole process and are never destroyed through this interface.
class ILogger {
 public:
  // Writes one line if `level` is at least the sink's own level.
  virtual void Log(TL level, const std::string& text) = 0;
  virtual TL GetLevel() = 0;

 protected:
  ~ILogger() = default;
};

// The registry: two sink slots (slot 0 filled first) and the lowest level among the registered sinks,
// -1 while none is registered. Tests may make registries of their own; the agent uses GetGlobalLogger.
class GlobalLogger {
 public:
  std::atomic<ILogger*> slots[2] = {nullptr, nullptr};
  std::atomic<int> level{-1};
};

// The process-wide registry, created on the first call and never destroyed.
GlobalLogger* GetGlobalLogger();
int GetGlobalLevel(GlobalLogger* registry);
// Hands the text to the sink in slot 0, then slot 1. Takes no lock and catches nothing.
void WriteToSinks(GlobalLogger* registry, TL level, const std::string& text);
// Adds a sink: lowers the registry level to the sink's level and stores it in the first free slot.
// A null sink, a sink that is already registered, or a third sink is not stored (the level of a third
// one still lowers the registry level). Registrations come from one thread.
void RegisterLogger(GlobalLogger* registry, ILogger* sink);

namespace detail {

// A text argument of a log call, written with its control characters and bytes that are not UTF-8 as
// escapes (see log_escape.h).
struct EscapedText {
  std::string_view text;
};
// Any other argument that is not a number: formatted by its own formatter, then escaped the same way.
template <typename T>
struct EscapedValue {
  const T& value;
};

template <typename T>
inline constexpr bool kIsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                    std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>;

// What a log call hands to fmt for one argument. Numbers, pointers and enumerations go as they are; a
// text, a character and anything else is escaped, so that no argument starts a line of its own. fmt
// refuses a null C string; a log line prints it as "(null)" instead.
inline EscapedText LogArg(const char* text) {
  return {text != nullptr ? std::string_view(text) : std::string_view("(null)")};
}
inline EscapedText LogArg(char* text) {
  return LogArg(static_cast<const char*>(text));
}
inline const LogLines& LogArg(const LogLines& lines) {
  return lines;
}
template <typename T>
auto LogArg(const T& value) {
  if constexpr (kIsCharType<T>) {
    return EscapedText{std::string_view(reinterpret_cast<const char*>(&value), 1)};
  } else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T> ||
                       std::is_null_pointer_v<T>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapedText{std::string_view(value)};
  } else {
    return EscapedValue<T>{value};
  }
}

std::string FormatFallback(const char* error_text, std::string_view format, std::size_t arg_count,
                           const std::string& arg_list);

}  // namespace detail

// The longest record written: a server's text of many MiB that a call logs whole costs the log, and the
// memory of the record, this many bytes and its size.
inline constexpr std::size_t kMaxLogRecordBytes = std::size_t{16} * 1024;

namespace detail {
// What is formatted past the longest record, so that a cut can step back to a whole UTF-8 character.
inline constexpr std::size_t kLogRecordCutLookahead = 4;
// Cuts a record formatted to `size` bytes, of which `out` holds the first kMaxLogRecordBytes and the
// lookahead, before a whole UTF-8 character and appends "... (<size> bytes)".
void CutLongRecord(std::string& out, std::size_t size);
// The body of FormatLogRecordInto over fmt's type-erased arguments. It is out of line so that fmt's
// formatting engine is generated once for the program rather than in every source that logs.
void FormatErasedRecordInto(std::string& out, std::string_view format, std::size_t arg_count,
                            fmt::format_args args);
}  // namespace detail

// FormatLogRecord into `out`, which it replaces (so that a caller may keep one string's memory for many
// records).
template <typename... Args>
void FormatLogRecordInto(std::string& out, std::string_view format, const Args&... args) {
  // The arguments that LogArg makes live until the end of this statement, past the formatting.
  detail::FormatErasedRecordInto(out, format, sizeof...(Args),
                                 fmt::make_format_args(detail::LogArg(args)...));
}

// Formats `format` with the arguments through fmt's run-time formatting (also with no arguments, so "{{"
// prints "{"). A format text that does not fit its arguments gives
// "Error formating log record. Error text: {}, format string: '{}', args({}): {}" filled in.
template <typename... Args>
std::string FormatLogRecord(std::string_view format, const Args&... args) {
  std::string out;
  FormatLogRecordInto(out, format, args...);
  return out;
}

// Whether a sink registered with `registry` writes lines of `level` (each sink has a level of its own).
bool AnySinkTakes(GlobalLogger* registry, TL level);

namespace detail {

// A string of the calling thread to format records into, so that a log call allocates nothing once the
// thread has logged a line as long. A log call made while the thread's string is in use (a sink that logs
// from its Log) gets a string of its own.
class RecordText {
 public:
  RecordText();
  ~RecordText();
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;
  std::string& Get() { return *text_; }

 private:
  std::string own_;
  std::string* text_;
  bool* busy_ = nullptr;
};

// The second half of QXLOG, once its arguments have been evaluated: formats and writes the line only when
// a registered sink takes its level, so that nothing is formatted while no sink is registered.
template <typename... Args>
void FormatAndWrite(GlobalLogger* registry, TL level, std::string_view format, const Args&... args) {
  if (AnySinkTakes(registry, level)) {
    RecordText text;
    FormatLogRecordInto(text.Get(), format, args...);
    WriteToSinks(registry, level, text.Get());
  }
}

}  // namespace detail

}  // namespace qxlogger

// The one form of every log call. When the registry level is above `level`, nothing is formatted and the
// arguments are not evaluated. Below that gate the arguments are evaluated, and the line is formatted
// only when a registered sink takes its level (never while no sink is registered).
#define QXLOG(level, format, ...)                                                                           \
  do {                                                                                                      \
    const ::qxlogger::TL qxlog_level_ = (level);                                                            \
    ::qxlogger::GlobalLogger* const qxlog_registry_ = ::qxlogger::GetGlobalLogger();                        \
    if (::qxlogger::GetGlobalLevel(qxlog_registry_) <= static_cast<int>(qxlog_level_)) {                    \
      ::qxlogger::detail::FormatAndWrite(qxlog_registry_, qxlog_level_, format __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                                       \
  } while (false)

// The formatters of the escaped arguments: the escape is applied to what the argument's own formatter
// writes, format specs included.
template <>
struct fmt::formatter<qxlogger::detail::EscapedText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qxlogger::detail::EscapedText& arg, FormatContext& context) const {
    if (qxlogger::IsPlainLogText(arg.text)) {
      return fmt::formatter<std::string_view>::format(arg.text, context);
    }
    return fmt::formatter<std::string_view>::format(qxlogger::LogEscaped(arg.text), context);
  }
};

template <>
struct fmt::formatter<qxlogger::LogLines> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qxlogger::LogLines& arg, FormatContext& context) const {
    using qxlogger::LineBreaks;
    if (qxlogger::IsPlainLogText(arg.text, LineBreaks::kKeep)) {
      return fmt::formatter<std::string_view>::format(arg.text, context);
    }
    return fmt::formatter<std::string_view>::format(qxlogger::LogEscaped(arg.text, LineBreaks::kKeep),
                                                    context);
  }
};

template <typename T>
struct fmt::formatter<qxlogger::detail::EscapedValue<T>> : fmt::formatter<T> {
  template <typename FormatContext>
  auto format(const qxlogger::detail::EscapedValue<T>& arg, FormatContext& context) {
    fmt::memory_buffer written;
    fmt::format_context inner(fmt::appender(written), {});
    fmt::formatter<T>::format(arg.value, inner);
    const std::string_view text(written.data(), written.size());
    if (qxlogger::IsPlainLogText(text)) {
      return std::copy(text.begin(), text.end(), context.out());
    }
    const std::string escaped = qxlogger::LogEscaped(text);
    return std::copy(escaped.begin(), escaped.end(), context.out());
  }
};
