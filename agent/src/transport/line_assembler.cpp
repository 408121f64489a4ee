#include "transport/line_assembler.h"

#include <utility>

#include "foundation/log/logger.h"

namespace qxagent::internal {
namespace {

using qxlogger::TL;

constexpr std::string_view kLineEnd = "\r\n";
constexpr const char* kBlanks = " \t\r\n";

std::string TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return std::string();
  }
  const std::size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

void TrimInPlace(std::string& text) {
  const std::size_t last = text.find_last_not_of(kBlanks);
  if (last == std::string::npos) {
    text.clear();
    return;
  }
  text.resize(last + 1);
  text.erase(0, text.find_first_not_of(kBlanks));
}

}  // namespace

bool ProcessInbound(const std::string& text, const std::function<bool(const std::string&)>& onLine) {
  QXLOG(TL::Info, "Process inbound");
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(kLineEnd, start);
    if (pos == std::string::npos) {
      return true;
    }
    const std::string line = TrimBlanks(std::string_view(text).substr(start, pos + kLineEnd.size() - start));
    QXLOG(TL::Info, "Spliting from {} to {}, final size: {}, total length: {}", start, pos, line.size(),
          text.size());
    if (!line.empty() && !onLine(line)) {
      QXLOG(TL::Info, "Stop processing inbound");
      return false;
    }
    start = pos + kLineEnd.size();
  }
}

LineAssembler::Result LineAssembler::Add(std::string_view bytes,
                                         const std::function<bool(const std::string&)>& onLine) {
  bytes = bytes.substr(0, bytes.find('\0'));
  // The line end may straddle the previous read and this one.
  std::size_t search_from = pending_.empty() ? 0 : pending_.size() - 1;
  pending_.append(bytes);
  for (std::size_t end = pending_.find(kLineEnd, search_from); end != std::string::npos;
       end = pending_.find(kLineEnd)) {
    if (end + kLineEnd.size() > max_line_) {
      std::string().swap(pending_);
      return Result::kTooLong;
    }
    // What follows the line came with this read, so copying it out is cheap; the line itself is handed
    // on from its one buffer, which the assignment below frees.
    std::string rest = pending_.substr(end + kLineEnd.size());
    pending_.resize(end);
    TrimInPlace(pending_);
    const bool accepted = pending_.empty() || onLine(pending_);
    pending_ = std::move(rest);
    if (!accepted) {
      QXLOG(TL::Info, "Stop processing inbound");
      std::string().swap(pending_);
      return Result::kRefused;
    }
  }
  if (pending_.size() > max_line_) {
    std::string().swap(pending_);
    return Result::kTooLong;
  }
  return Result::kMore;
}

}  // namespace qxagent::internal
