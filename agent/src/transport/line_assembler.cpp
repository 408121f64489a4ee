/*
 * Cuts text into trimmed lines at "\r\n" in two ways: ProcessInbound works over one whole string,
 * LineAssembler over successive reads. Add looks for line ends in the new bytes, passes a finished
 * line through TakeLine to HandOn, and leaves the unended rest to Hold. The blocks, held_ and
 * holds_text_ describe the same bytes and must change together. TakeLine resets them before the
 * consumer sees the line, so a refusal leaves nothing held.
 */
#include "transport/line_assembler.h"

#include <algorithm>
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

// Cuts the tail before the head, so that erase moves only bytes that stay. Past the npos check a
// non-blank byte exists, so the second search cannot fail.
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

bool ProcessInbound(const std::string& text, const std::function<bool(const std::string&)>& on_line) {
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
    if (!line.empty() && !on_line(line)) {
      QXLOG(TL::Info, "Stop processing inbound");
      return false;
    }
    start = pos + kLineEnd.size();
  }
}

LineAssembler::Result LineAssembler::Add(std::string_view bytes,
                                         const std::function<bool(const std::string&)>& on_line) {
  bytes = bytes.substr(0, bytes.find('\0'));
  while (!bytes.empty()) {
    std::size_t line_bytes = 0;
    std::size_t used = 0;
    // With "ab\r" held, a read of "\ncd\r\ne" first gives line_bytes 4 and used 1, for "ab". The
    // rest gives 4 and 4, for "cd", and "e" is held. A search of the new bytes alone would miss
    // the first end.
    if (held_ != 0 && LastHeld() == '\r' && bytes.front() == '\n') {
      // The line end straddles the previous read and this one; trimming drops the held '\r'.
      line_bytes = held_ + 1;
      used = 1;
    } else if (const std::size_t end = bytes.find(kLineEnd); end != std::string_view::npos) {
      line_bytes = held_ + end + kLineEnd.size();
      used = end + kLineEnd.size();
    } else {
      break;
    }
    // Counts the raw bytes before trimming, and comes before TakeLine so that an overlong line is
    // never gathered.
    if (line_bytes > max_line_) {
      Clear();
      return Result::kTooLong;
    }
    const bool accepted = HandOn(TakeLine(bytes.substr(0, used)), on_line);
    bytes.remove_prefix(used);
    if (!accepted) {
      QXLOG(TL::Info, "Stop processing inbound");
      return Result::kRefused;
    }
  }
  Hold(bytes);
  if (held_ > max_line_) {
    Clear();
    return Result::kTooLong;
  }
  return Result::kMore;
}

bool LineAssembler::HandOn(std::string line, const std::function<bool(const std::string&)>& on_line) {
  return line.empty() || on_line(line);
}

// Needs held_ to be non-zero. Hold opens a block only when it has a byte to put in it, so the last
// block is never empty.
char LineAssembler::LastHeld() const {
  return blocks_.back().back();
}

void LineAssembler::Hold(std::string_view bytes) {
  holds_text_ = holds_text_ || bytes.find_first_not_of(kBlanks) != std::string_view::npos;
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
      blocks_.emplace_back();
      // The first block grows as a short line needs; the later ones are taken whole at once.
      if (blocks_.size() > 1) {
        blocks_.back().reserve(kBlockSize);
      }
    }
    std::string& block = blocks_.back();
    // With nothing held, 300000 bytes are split into a full block of 262144 and a second one of
    // 37856.
    const std::size_t taken = std::min(bytes.size(), kBlockSize - block.size());
    block.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    held_ += taken;
  }
}

std::string LineAssembler::TakeLine(std::string_view tail) {
  std::string line;
  line.reserve(held_ + tail.size());
  for (std::string& block : blocks_) {
    line.append(block);
    // Freed as it is copied, so that the line and the blocks are not both held whole.
    std::string().swap(block);
  }
  Clear();
  line.append(tail);
  TrimInPlace(line);
  return line;
}

void LineAssembler::Clear() {
  // The swap gives the vector's memory back; clear() would keep its capacity.
  std::vector<std::string>().swap(blocks_);
  held_ = 0;
  holds_text_ = false;
}

}  // namespace qxagent::internal
