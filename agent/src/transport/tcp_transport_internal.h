// Pure steps of the connection worker, apart from the TLS session so that every case can be tested as a
// table: cutting outgoing text into pieces, and the deadline of an unfinished incoming line. Incoming
// text is framed by LineAssembler (line_assembler.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxagent::internal {

// The largest piece one TLS write takes.
inline constexpr std::size_t kWritePieceSize = 16384;

struct PieceWriteResult {
  // Every piece was written; false for an empty text.
  bool written = false;
  // The pieces written before the first failure (all of them when `written`).
  std::size_t pieces_written = 0;
};

// Hands `text` to `write_piece` in pieces of at most `piece_size` (not 0) bytes, in order, stopping at the
// first piece it refuses.
PieceWriteResult WriteInPieces(std::string_view text, std::size_t piece_size,
                               const std::function<bool(std::string_view)>& write_piece);

// The time by which more of an unfinished line must have come, after the session read what the socket
// held at `now`: none when no line is unfinished (`line_unfinished`: line bytes, or the start of a TLS
// record, are held); `now` + `limit` when bytes came from the socket in that read (`bytes_came`), so that
// a line that keeps coming, however long, is never cut, and a line completed restarts the clock for the
// next one; otherwise the deadline already set (`current`), or a new one when none was.
std::optional<std::chrono::steady_clock::time_point> NextLineDeadline(
    const std::optional<std::chrono::steady_clock::time_point>& current, bool line_unfinished,
    bool bytes_came, std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);

// The ports of a cycle: `ports` in their order, but the one that last connected (`last_good_port`, 0 for
// none) first, so that a port that drops packets does not cost every cycle its connect limit.
std::vector<int> PortsInOrder(const std::vector<int>& ports, int last_good_port);

// Drops the blanks that end `text`.
std::string TrimEnd(const std::string& text);

// The reason one port of a cycle gave for its failed attempt (empty when it gave none).
struct PortError {
  int port = 0;
  std::string error;
};

// The reason of a failed cycle, from every port's: one port's text as it is; several (each trimmed and
// followed by " (port {})") joined by "; ", so that no port's reason is lost; empty ones left out. Cut
// to `max_length` characters, ending in " [cut]", since a name may resolve to many addresses.
inline constexpr std::size_t kMaxCycleErrorLength = 4096;
std::string CycleErrorText(const std::vector<PortError>& failures,
                           std::size_t max_length = kMaxCycleErrorLength);

// The pause after a connection cycle. `failures`: the cycles that failed in a row, this one included (0
// after a good session). Up to three failures the pause is `base`; each further one doubles it, until it
// reaches two thirds of `cap` (a larger base is kept as it is). `draw` (from 0 to 1, clamped) stretches the
// result by up to half, as for every agent its own random draw does, so the pause never passes `cap` and
// agents cut off together stay spread out however long they fail.
std::chrono::milliseconds ReconnectPause(int failures, double draw, std::chrono::milliseconds base,
                                         std::chrono::milliseconds cap);

}  // namespace qxagent::internal
