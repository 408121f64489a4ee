// A pure step of the connection worker, apart from the TLS session so that every case can be tested as a
// table: cutting outgoing text into pieces. Incoming text is framed by LineAssembler (line_assembler.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qxagent::internal {

// The largest piece one TLS write takes.
inline constexpr std::size_t kWritePieceSize = 16384;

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
