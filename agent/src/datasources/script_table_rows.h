// The row builder of a script output's table: looks up each row's cell texts in record order, then builds
// the rows of "command_output" in key order.
//
// Threads:   no shared state; any thread.
// Ownership: cell texts are views of the scanned output, which must outlive them; the built rows own
//            their values.
// Errors:    raises quorvex_error kDataSourceTableTooLarge through the table's budget before any value is
//            made; otherwise only std::bad_alloc.
// Blocking: linear in the table's rows times its columns.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasources/script_output_keys.h"
#include "datasources/script_output_parser.h"
#include "datasources/script_output_scanner.h"
#include "datasources/script_table_budget.h"
#include "foundation/json/json.h"

namespace qxagent::script_output {

// The texts of the cells of the rows: `width` a row, in position order. A missing field is a view
// without data; an empty value has data in the output.
struct CellTexts {
  // In record order.
  std::vector<std::string_view> texts;
  // Where each row's texts begin in `texts`, in key order.
  std::vector<std::size_t> row_start;
};

// The cells that a field fills, by its name: the positions of the columns of that name (a name the
// first record gives twice is two columns). Its size follows the columns', which are bounded, and never
// a record's fields.
class ColumnCells {
 public:
  ColumnCells(const std::vector<std::string_view>& columns, const Positions& positions) {
    const std::size_t width = positions.size();
    std::vector<std::size_t> cell_of_column(width);
    for (std::size_t cell = 0; cell < width; ++cell) {
      cell_of_column[positions[cell].second] = cell;
    }
    std::vector<std::size_t> name_of_column(width);
    index_.reserve(width);
    for (std::size_t column = 0; column < width; ++column) {
      name_of_column[column] = index_.try_emplace(columns[column], index_.size()).first->second;
    }
    starts_.assign(index_.size() + 1, 0);
    for (const std::size_t name : name_of_column) {
      ++starts_[name + 1];
    }
    for (std::size_t name = 0; name < index_.size(); ++name) {
      starts_[name + 1] += starts_[name];
    }
    cells_.resize(width);
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t column = 0; column < width; ++column) {
      cells_[next[name_of_column[column]]++] = cell_of_column[column];
    }
    filled_in_.assign(index_.size(), 0);
  }

  // Fills the cells of the record [begin, end), whose texts start at `texts`: each name's cells with the
  // text of its last field. The fields are walked once from the back, and each name's cells filled once.
  template <typename Offset>
  void Fill(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end,
            std::string_view* texts) {
    ++record_;
    for (const Field<Offset>* field = end; field != begin;) {
      --field;
      const auto found = index_.find(scanned.Name(*field));
      if (found == index_.end() || filled_in_[found->second] == record_) {
        continue;
      }
      filled_in_[found->second] = record_;
      const std::string_view text = scanned.Value(*field);
      for (std::size_t at = starts_[found->second]; at < starts_[found->second + 1]; ++at) {
        texts[cells_[at]] = text;
      }
    }
  }

 private:
  // Each distinct name's number; the cells of name n are cells_[starts_[n]] up to cells_[starts_[n + 1]].
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> cells_;
  // The record that last filled each name's cells, counted from 1 by Fill.
  std::vector<std::size_t> filled_in_;
  std::size_t record_ = 0;
};

// Fills the texts in record order, each record's fields walked once, and counts what each record's texts
// print beyond "" (a null prints 2 bytes more).
template <typename Offset>
CellTexts LookUpCellTexts(const ScannedOutput<Offset>& scanned, const std::vector<KeyedRecord<Offset>>& rows,
                          const Positions& positions, TableBudget& budget) {
  constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  const std::size_t count = scanned.record_ends.size();
  const std::size_t width = positions.size();
  std::vector<std::size_t> slot_of(count, kNoRow);
  for (const KeyedRecord<Offset>& row : rows) {
    slot_of[row.record] = 0;
  }
  std::size_t slots = 0;
  for (std::size_t& slot : slot_of) {
    if (slot != kNoRow) {
      slot = slots++;
    }
  }
  CellTexts cells;
  cells.row_start.resize(rows.size());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    cells.row_start[row] = slot_of[rows[row].record] * width;
  }
  cells.texts.resize(slots * width);
  // A small record of a narrow table is searched from the back for each column; any other record walks
  // its fields once through the columns' index.
  constexpr std::size_t kSearchedColumns = 16;
  constexpr std::ptrdiff_t kSearchedFields = 64;
  std::optional<ColumnCells> column_cells;
  for (std::size_t record = 0; record < count; ++record) {
    if (slot_of[record] == kNoRow) {
      continue;
    }
    std::string_view* texts = cells.texts.data() + slot_of[record] * width;
    const Field<Offset>* begin = RecordBegin(scanned, record);
    const Field<Offset>* end = RecordEnd(scanned, record);
    if (width <= kSearchedColumns && end - begin <= kSearchedFields) {
      for (std::size_t cell = 0; cell < width; ++cell) {
        const std::optional<std::string_view> value =
            LastValueOf(scanned, begin, end, scanned.columns[positions[cell].second]);
        if (value) {
          texts[cell] = value->data() == nullptr ? std::string_view("") : *value;
        }
      }
    } else {
      if (!column_cells) {
        column_cells.emplace(scanned.columns, positions);
      }
      column_cells->Fill(scanned, begin, end, texts);
    }
    std::size_t printed = 0;
    for (std::size_t cell = 0; cell < width; ++cell) {
      printed += texts[cell].data() == nullptr ? 2 : JsonPrintedTextSize(texts[cell]);
    }
    budget.Add(printed);
  }
  return cells;
}

// In key order the records lie anywhere, so the texts of the rows a little ahead, and their places a
// little further, are fetched early.
inline void PrefetchRowsAhead(const CellTexts& cells, std::size_t row, std::size_t width) {
  constexpr std::size_t kTextsAhead = 8;
  constexpr std::size_t kPlacesAhead = 2 * kTextsAhead;
  const std::size_t rows = cells.row_start.size();
  if (row + kPlacesAhead < rows) {
    __builtin_prefetch(cells.texts.data() + cells.row_start[row + kPlacesAhead]);
  }
  if (row + kTextsAhead < rows) {
    const std::string_view* texts = cells.texts.data() + cells.row_start[row + kTextsAhead];
    for (std::size_t cell = 0; cell < width; ++cell) {
      __builtin_prefetch(texts[cell].data());
    }
  }
}

// The rows are built in key order, so that they lie in memory in the order they are printed and freed
// (freeing them in another order than they were made costs more than the whole build). The table's
// texts and rows, thousands of small values, are made in a few large blocks of memory.
template <typename Offset>
Json BuildRows(const ScannedOutput<Offset>& scanned, const std::vector<KeyedRecord<Offset>>& rows,
               const Positions& positions, const CellTexts& cells) {
  const std::size_t width = positions.size();
  JsonTableBuilder builder;
  std::vector<std::string> names(width);
  for (std::size_t cell = 0; cell < width; ++cell) {
    names[cell] = positions[cell].first;
  }
  const JsonTableBuilder::RowKeys keys = builder.Keys(names);
  // A column often holds the same text row after row (an architecture, a vendor, a state): such a cell
  // shares the value of the row before, which saves its memory and the making of a value.
  std::vector<std::string_view> previous(width);
  std::vector<Json> values(width);
  Json::member_list output;
  output.reserve(rows.size());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    PrefetchRowsAhead(cells, row, width);
    const std::string_view* texts = cells.texts.data() + cells.row_start[row];
    for (std::size_t cell = 0; cell < width; ++cell) {
      const std::string_view text = texts[cell];
      if (text.data() == nullptr) {
        values[cell] = Json();
      } else if (previous[cell].data() != nullptr && SameText(previous[cell], text)) {
        values[cell] = output.back().second[names[cell]];
      } else {
        values[cell] = builder.Text(text);
      }
      previous[cell] = text;
    }
    output.emplace_back(std::string(RowKey(scanned, rows[row])), builder.Object(keys, values));
  }
  return Json::from_sorted(std::move(output));
}

// Each record's texts are looked up in record order; the rows are built afterwards in key order. A table
// past its bounds is refused before its texts are looked up, or at the latest before any value is made.
template <typename Offset>
Json MakeCommandOutput(ScannedOutput<Offset>&& scanned, const ScriptTableBounds& bounds) {
  const std::vector<KeyedRecord<Offset>> rows = RowRecords(scanned);
  TableBudget budget(bounds, rows.size(), scanned.columns.size());
  const Positions positions = PositionsInKeyOrder(scanned.columns.size());
  budget.CountFrames(scanned, rows, positions);
  const CellTexts cells = LookUpCellTexts(scanned, rows, positions, budget);
  // The cells and row keys are views of the output now: the fields, 16 bytes or more each, are freed
  // before the rows' values are made.
  std::vector<Field<Offset>>().swap(scanned.fields);
  std::vector<Offset>().swap(scanned.record_ends);
  return BuildRows(scanned, rows, positions, cells);
}

}  // namespace qxagent::script_output
