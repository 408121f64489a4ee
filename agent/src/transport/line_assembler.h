// LineAssembler: the framing of the server's text. The connection's reader hands it the bytes of each TLS
// read; it cuts them into lines at "\r\n", trims them, and hands each one on as soon as its end has come.
//
// Contract:
//   - A line is everything before its "\r\n", with carriage returns, line feeds, spaces and tabs removed
//     from both ends; a line that is empty after that is skipped, never handed on.
//   - The bytes of one read count up to its first zero byte; the rest of that read is dropped.
//   - A line may hold at most `max_line` bytes with its "\r\n". A longer line, or unended text once it is
//     longer, is refused (kTooLong); the caller gives the session up.
//   - A line the consumer refuses ends the framing (kRefused); the lines after it are dropped.
//   - HasPartialLine tells whether a line has begun without its end: the reader times the rest. Held
//     bytes that trimming would remove whole (blanks after a line end, "\r\n\n" say) begin no line.
//
// Memory: the bytes of an unfinished line are kept in blocks as they come (no buffer grows by copying),
// and a finished line is gathered once into a string of its exact size, handed on and freed once the
// consumer returns. While the consumer runs, the assembler holds that one copy and the bytes after it.
// Threads: one thread at a time.
// Errors: none of its own; what `on_line` throws passes through, and the assembler is not to be used after
// it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qxagent::internal {

// Calls `on_line` for each line of `text` that ends in "\r\n", in order, trimmed and skipped as the
// assembler does. Text after the last "\r\n" is not looked at. False as soon as `on_line` refuses a line
// (the lines after it are dropped), true otherwise. Logs each step.
bool ProcessInbound(const std::string& text, const std::function<bool(const std::string&)>& on_line);

class LineAssembler {
 public:
  enum class Result {
    // Every complete line was handed on and accepted; the rest waits for more bytes.
    kMore,
    // `on_line` refused a line; the lines after it are dropped.
    kRefused,
    // A line is longer than the limit; it and what follows are dropped.
    kTooLong,
  };

  explicit LineAssembler(std::size_t max_line) : max_line_(max_line) {}

  // Adds the bytes of one read and hands on every line they complete. After kRefused or kTooLong the
  // assembler holds nothing.
  Result Add(std::string_view bytes, const std::function<bool(const std::string&)>& on_line);
  // Whether bytes of a line without its end are held, other than carriage returns, line feeds, spaces
  // and tabs.
  bool HasPartialLine() const { return holds_text_; }

 private:
  // Held blocks are filled up to this size; a line grows by whole blocks, never by copying what it holds.
  static constexpr std::size_t kBlockSize = 256 * 1024;

  static bool HandOn(std::string line, const std::function<bool(const std::string&)>& on_line);
  char LastHeld() const;
  // Keeps `bytes` (no line end among them, but perhaps a '\r' at their end) after the held ones.
  void Hold(std::string_view bytes);
  // The held bytes followed by `tail`, trimmed, in one string of the size it needs; the held blocks are
  // freed.
  std::string TakeLine(std::string_view tail);
  void Clear();

  const std::size_t max_line_;
  // The bytes of the unfinished line, in the order they came.
  std::vector<std::string> blocks_;
  std::size_t held_ = 0;
  // Whether any held byte is other than a blank, which trimming would keep.
  bool holds_text_ = false;
};

}  // namespace qxagent::internal
