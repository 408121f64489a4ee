// The pure steps of the connection worker's line framing, apart from the TLS session so that every case
// can be tested as a table: cutting received text into lines, and cutting outgoing text into pieces.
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
