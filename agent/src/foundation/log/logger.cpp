#include "foundation/log/logger.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace qxlogger {

namespace detail {

void CutLongRecord(std::string& out, std::size_t size) {
  std::size_t cut = std::min(out.size(), kMaxLogRecordBytes);
  for (int step = 0;
       step < 3 && cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0U) == 0x80U;
       ++step) {
    --cut;
  }
  out.resize(cut);
  fmt::format_to(std::back_inserter(out), "... ({} bytes)", size);
}

}  // namespace detail

GlobalLogger* GetGlobalLogger() {
  // Never destroyed: log calls made while other statics are torn down at exit stay safe.
  static GlobalLogger* const registry = new GlobalLogger();
  return registry;
}

int GetGlobalLevel(GlobalLogger* registry) {
  return registry->level.load(std::memory_order_seq_cst);
}

namespace {

// What starts every line of a record after its first (a record of the agent's own several lines, or a
// text shown with LogLines). A record's first line starts with its time, a digit, so no text inside a
// record, escaped or kept as lines, can start a line that reads as a record of its own.
constexpr std::string_view kContinuationMark = "\t";

// `text` with kContinuationMark after every line break but one that ends it; nullptr when it holds no
// such break (nearly every record), so that nothing is copied.
const std::string* MarkContinuationLines(const std::string& text, std::string& marked) {
  std::size_t at = text.find('\n');
  if (at == std::string::npos || at + 1 == text.size()) {
    return nullptr;
  }
  marked.clear();
  marked.reserve(text.size() + 16);
  std::size_t from = 0;
  for (; at != std::string::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
    marked.append(text, from, at + 1 - from);
    marked.append(kContinuationMark);
    from = at + 1;
  }
  marked.append(text, from);
  return &marked;
}

}  // namespace

void WriteToSinks(GlobalLogger* registry, TL level, const std::string& text) {
  // Every record of a log call passes here, so that no new call can forget the mark.
  std::string marked;
  const std::string* marked_text = MarkContinuationLines(text, marked);
  const std::string& record = marked_text != nullptr ? *marked_text : text;
  for (auto& slot : registry->slots) {
    if (ILogger* sink = slot.load(std::memory_order_seq_cst)) {
      sink->Log(level, record);
    }
  }
}

bool AnySinkTakes(GlobalLogger* registry, TL level) {
  for (auto& slot : registry->slots) {
    ILogger* sink = slot.load(std::memory_order_seq_cst);
    if (sink != nullptr && static_cast<int>(level) >= static_cast<int>(sink->GetLevel())) {
      return true;
    }
  }
  return false;
}

void RegisterLogger(GlobalLogger* registry, ILogger* sink) {
  if (sink == nullptr) {
    return;
  }
  for (auto& slot : registry->slots) {
    if (slot.load(std::memory_order_seq_cst) == sink) {
      return;
    }
  }
  const int sink_level = static_cast<int>(sink->GetLevel());
  const int current = registry->level.load(std::memory_order_seq_cst);
  if (current == -1 || current > sink_level) {
    registry->level.exchange(sink_level, std::memory_order_seq_cst);
  }
  for (auto& slot : registry->slots) {
    ILogger* expected = nullptr;
    if (slot.compare_exchange_strong(expected, sink, std::memory_order_seq_cst)) {
      return;
    }
  }
}

namespace detail {

namespace {

// Past this size a thread's string is not kept for the next record: one huge line must not hold its
// memory for the life of the thread.
constexpr std::size_t kKeptRecordCapacity = 64 * 1024;

struct ThreadRecordText {
  std::string text;
  bool busy = false;
};
thread_local ThreadRecordText t_record_text;

}  // namespace

RecordText::RecordText() : text_(&own_) {
  ThreadRecordText& shared = t_record_text;
  if (!shared.busy) {
    shared.busy = true;
    busy_ = &shared.busy;
    text_ = &shared.text;
  }
}

RecordText::~RecordText() {
  if (busy_ != nullptr) {
    if (text_->capacity() > kKeptRecordCapacity) {
      std::string().swap(*text_);
    }
    *busy_ = false;
  }
}

std::string FormatFallback(const char* error_text, std::string_view format, std::size_t arg_count,
                           const std::string& arg_list) {
  return fmt::format("Error formating log record. Error text: {}, format string: '{}', args({}): {}",
                     error_text, format, arg_count, arg_list);
}

void FormatErasedRecordInto(std::string& out, std::string_view format, std::size_t arg_count,
                            fmt::format_args args) {
  out.clear();
  try {
    const auto written =
        fmt::vformat_to_n(std::back_inserter(out), kMaxLogRecordBytes + kLogRecordCutLookahead, format, args);
    if (written.size > kMaxLogRecordBytes) {
      CutLongRecord(out, written.size);
    }
  } catch (const fmt::format_error& error) {
    // Each argument on its own, as "'{}', " formats it.
    std::string arg_list;
    for (std::size_t index = 0; index < arg_count; ++index) {
      const fmt::basic_format_arg<fmt::format_context> arg = args.get(static_cast<int>(index));
      fmt::vformat_to(std::back_inserter(arg_list), "'{}', ", fmt::format_args(&arg, 1));
    }
    out = FormatFallback(error.what(), format, arg_count, arg_list);
  }
}

}  // namespace detail

}  // namespace qxlogger
