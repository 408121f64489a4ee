// The pure steps of the connection worker's line framing, apart from the TLS session so that every case
// can be tested as a table: cutting received text into lines, gathering the bytes of successive reads into
// lines, and cutting outgoing text into pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qxagent::internal {

// The largest piece one TLS write takes.
inline constexpr std::size_t kWritePieceSize = 16384;

// Calls `onLine` for each line of `text` that ends in "\r\n", in order, with carriage returns, line feeds,
// spaces and tabs removed from both ends; a line that is empty after that is skipped. Text after the last
// "\r\n" is not looked at. False as soon as `onLine` refuses a line (the lines after it are dropped), true
// otherwise. Logs each step.
bool ProcessInbound(const std::string& text, const std::function<bool(const std::string&)>& onLine);

// Gathers the bytes of successive reads into lines and hands each line on as soon as its "\r\n" has come,
// trimmed as ProcessInbound trims (an empty line is skipped). The bytes of one read count up to its first
// zero byte. A line may hold at most `maxLine` bytes with its "\r\n"; past that it is refused, and so is
// text without a line end once it is longer.
//
// Memory: a line is held once, and handed on from that one copy (trimmed in place); its buffer is freed
// once the consumer returns. Besides it only the bytes of the current read are held.
// Threads: one thread at a time.
class LineAssembler {
 public:
  enum class Result {
    // Every complete line was handed on and accepted; the rest waits for more bytes.
    kMore,
    // `onLine` refused a line; the lines after it are dropped.
    kRefused,
    // A line is longer than the limit; it and what follows are dropped.
    kTooLong,
  };

  explicit LineAssembler(std::size_t maxLine) : max_line_(maxLine) {}

  // Adds the bytes of one read and hands on every line they complete. After kRefused or kTooLong the
  // assembler holds nothing.
  Result Add(std::string_view bytes, const std::function<bool(const std::string&)>& onLine);
  // Whether bytes of a line without its end are held.
  bool HasPartialLine() const { return !pending_.empty(); }

 private:
  const std::size_t max_line_;
  std::string pending_;
};

struct PieceWriteResult {
  // Every piece was written; false for an empty text.
  bool written = false;
  // The pieces written before the first failure (all of them when `written`).
  std::size_t piecesWritten = 0;
};

// Hands `text` to `writePiece` in pieces of at most `pieceSize` (not 0) bytes, in order, stopping at the
// first piece it refuses.
PieceWriteResult WriteInPieces(std::string_view text, std::size_t pieceSize,
                               const std::function<bool(std::string_view)>& writePiece);

}  // namespace qxagent::internal
