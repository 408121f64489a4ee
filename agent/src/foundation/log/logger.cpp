#include "foundation/log/logger.h"

#include <algorithm>
#include <iterator>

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

void WriteToSinks(GlobalLogger* registry, TL level, const std::string& text) {
  for (auto& slot : registry->slots) {
    if (ILogger* sink = slot.load(std::memory_order_seq_cst)) {
      sink->Log(level, text);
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

}  // namespace detail

}  // namespace qxlogger
