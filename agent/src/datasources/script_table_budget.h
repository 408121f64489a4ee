// The table bounds of a script output while its table is planned (TableBudget): the rows, columns and cells
// from the rows' keys, then what the rows print, counted before any cell is looked up or value made.
//
// Threads:   a budget is used by one thread.
// Ownership: keeps a copy of the bounds.
// Errors:    raises quorvex_error kDataSourceTableTooLarge as soon as a count passes its bound.
// Blocking: never.
#pragma once

#include <cstddef>
#include <vector>

#include "datasources/script_output_bounds.h"
#include "datasources/script_output_keys.h"
#include "datasources/script_output_parser.h"
#include "foundation/json/json.h"

namespace qxagent::script_output {

// Holds a table to its bounds while it is planned, so that a table past them costs nothing of its own:
// its columns and cells are counted from the rows' keys before anything is made for them, then what its rows
// print with every value at its least ("") from the row keys and positions before any cell is looked up, then
// each record's texts as they are found, before any value is made.
class TableBudget {
 public:
  TableBudget(const ScriptTableBounds& bounds, std::size_t rows, std::size_t columns)
      : bounds_(bounds), rows_(rows), width_(columns) {
    std::size_t cells = 0;
    if (rows_ > bounds_.max_rows || width_ > bounds_.max_columns ||
        __builtin_mul_overflow(rows_, width_, &cells) || cells > bounds_.max_cells) {
      Refuse();
    }
  }

  // Counts what the rows print around their texts.
  template <typename Offset>
  void CountFrames(const ScannedOutput<Offset>& scanned, const std::vector<KeyedRecord<Offset>>& rows,
                   const Positions& positions) {
    // {"key": {"0": "", "1": ""}, "key": {...}}: braces, each key and position quoted with ": " after it,
    // ", " between the members of each object.
    std::size_t row_frame = 2 + (width_ == 0 ? 0 : 2 * (width_ - 1));
    for (const auto& position : positions) {
      row_frame += position.first.size() + 4 + 2;
    }
    std::size_t frames = 0;
    if (__builtin_mul_overflow(rows_, row_frame, &frames)) {
      Refuse();
    }
    Add(frames);
    Add(2 + (rows_ == 0 ? 0 : 2 * (rows_ - 1)));
    for (const KeyedRecord<Offset>& row : rows) {
      Add(JsonPrintedTextSize(RowKey(scanned, row)) + 4);
    }
  }

  // Counts `bytes` more of the print.
  void Add(std::size_t bytes) {
    if (__builtin_add_overflow(printed_, bytes, &printed_) || printed_ > bounds_.max_printed_bytes) {
      Refuse();
    }
  }

 private:
  [[noreturn]] void Refuse() const { RefuseTable(bounds_, rows_, width_); }

  const ScriptTableBounds bounds_;
  const std::size_t rows_;
  const std::size_t width_;
  std::size_t printed_ = 0;
};

}  // namespace qxagent::script_output
