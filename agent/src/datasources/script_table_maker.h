// The table maker of a script output: makes the rows of "command_output" as the scanner hands over each
// record, and holds the table to its bounds as the rows arrive.
//
// A row is kept as its key and a place in one buffer of texts for each cell (JsonTextTableBuilder), 8
// bytes a cell, and no record's fields are kept once its row is made. Rows with equal keys replace one
// another: the rows are sorted by key, and the replaced ones dropped, when the rows made pass a bound and
// at the end, so that the bounds count the rows that stay. A table past its bounds is refused once the
// rows that stay pass them, having made at most an eighth of the bounds' worth of rows more.
//
// Threads:   a maker is used by one thread once.
// Ownership: keys and texts are views of the scanned output, which must outlive the maker; the table
//            made owns its texts.
// Errors:    raises quorvex_error kDataSourceTableTooLarge once the rows that stay pass a bound;
//            otherwise only std::bad_alloc.
// Blocking: linear in the output and the table's cells, plus the sorts of its keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasources/script_output_bounds.h"
#include "datasources/script_output_keys.h"
#include "datasources/script_output_parser.h"
#include "datasources/script_output_scanner.h"
#include "datasources/script_table_budget.h"
#include "foundation/json/json.h"
#include "foundation/system/freed_memory.h"

namespace qxagent::script_output {

// The cells that a field fills, by its name: the positions of the columns of that name (a name the
// first record gives twice is two columns). Its size follows the columns', which are bounded, and never
// a record's fields.
class ColumnCells {
 public:
  template <typename Offset>
  ColumnCells(const ScannedOutput<Offset>& scanned, const Positions& positions) {
    const std::size_t width = positions.size();
    std::vector<std::size_t> cell_of_column(width);
    for (std::size_t cell = 0; cell < width; ++cell) {
      cell_of_column[positions[cell].second] = cell;
    }
    std::vector<std::size_t> name_of_column(width);
    index_.reserve(width);
    for (std::size_t column = 0; column < width; ++column) {
      name_of_column[column] = index_.try_emplace(scanned.Column(column), index_.size()).first->second;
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

  // Fills the cells of the record [begin, end): each name's cells with the text of its last field. The
  // fields are walked once from the back, and each name's cells filled once.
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

template <typename Offset>
class TableMaker {
 public:
  TableMaker(const ScriptTableBounds& bounds, std::string_view output)
      : bounds_(bounds),
        output_(output),
        // Two bytes of null cells a byte of output, and 1 MiB more for a small output.
        most_null_printed_(output.size() > (kMostSize - kFreeNullPrinted) / 2
                               ? kMostSize
                               : 2 * output.size() + kFreeNullPrinted) {}

  TableMaker(const TableMaker&) = delete;
  TableMaker& operator=(const TableMaker&) = delete;
  // A wide table's columns cost some hundred bytes each, and its rows their places, however small its
  // output: what they freed is given back whether the table was made or refused.
  ~TableMaker() {
    constexpr std::size_t kColumnCost = 256;
    const bool large = positions_.size() * kColumnCost + keys_.capacity() * sizeof(KeyedRecord<Offset>) +
                           waiting_fields_.capacity() * sizeof(Field<Offset>) +
                           (builder_ ? builder_->rows() * (positions_.size() + 1) * 8 : 0) >=
                       kFreedMemoryWorthReturning;
    if (large) {
      column_cells_.reset();
      builder_.reset();
      Positions().swap(positions_);
      std::vector<KeyedRecord<Offset>>().swap(keys_);
      std::vector<Field<Offset>>().swap(waiting_fields_);
      std::vector<Offset>().swap(waiting_ends_);
      ReturnFreedMemory();
    }
  }

  // A record the scanner has ended. Records before the first with a column hold only keys: they are
  // kept as fields until the key name is settled with the columns.
  void OnRecord(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
    if (scanned.columns.empty()) {
      waiting_fields_.insert(waiting_fields_.end(), begin, end);
      waiting_ends_.push_back(static_cast<Offset>(waiting_fields_.size()));
      return;
    }
    if (!builder_) {
      Start(scanned);
    }
    Add(scanned, begin, end);
  }

  // The "command_output" of the table, once the scan has ended with a column.
  Json Finish(const ScannedOutput<Offset>& scanned) {
    if (!builder_) {
      Start(scanned);
    }
    std::vector<std::uint32_t> order;
    if (keyed_) {
      Compact();
      if (IsPast(stored_)) {
        Refuse();
      }
      order.reserve(keys_.size());
      for (const KeyedRecord<Offset>& keyed : keys_) {
        order.push_back(static_cast<std::uint32_t>(keyed.record));
      }
      std::vector<KeyedRecord<Offset>>().swap(keys_);
    } else if (last_row_past_) {
      Refuse();
    } else if (builder_->rows() == 1) {
      order.push_back(0);
    }
    return builder_->Finish(std::move(order));
  }

 private:
  static constexpr std::size_t kMostSize = static_cast<std::size_t>(-1);
  // A sparse table of a small output (some hundred columns, some hundred rows) is answered as it always was.
  static constexpr std::size_t kFreeNullPrinted = std::size_t{1} << 20;

  void Start(const ScannedOutput<Offset>& scanned) {
    const std::size_t width = scanned.columns.size();
    positions_ = PositionsInKeyOrder(width);
    keyed_ = !scanned.key_name.empty();
    // {"key": {"0": "", "1": ""}, "key": {...}}: braces, each key and position quoted with ": " after it,
    // ", " between the members of each object; a null prints 2 bytes more than "".
    row_frame_ = 2 + (width == 0 ? 0 : 2 * (width - 1)) + 4 + 2;
    std::vector<std::string> cell_keys;
    cell_keys.reserve(width);
    for (const auto& position : positions_) {
      row_frame_ += position.first.size() + 4 + 2;
      cell_keys.push_back(position.first);
    }
    texts_.resize(width);
    builder_.emplace(std::move(cell_keys));
    // Room for as many rows as the output can hold and the bounds let stay, taken from the system only as
    // it is used; a row takes a field line and an empty one.
    std::size_t line_ends = 0;
    for (const char c : output_) {
      line_ends += static_cast<std::size_t>(c == '\n') + static_cast<std::size_t>(c == '\r');
    }
    std::size_t rows = std::min({line_ends / 2 + 1, Sum(bounds_.max_rows, bounds_.max_rows / 8 + 2),
                                 Sum(bounds_.max_cells / width, bounds_.max_cells / width / 8 + 2)});
    // Dense rows take at most a few places a byte of output; the rows of a sparse table, which a bound
    // soon refuses, grow the room as they come.
    rows = keyed_ ? std::max<std::size_t>(1, std::min(rows, output_.size() / 2 / (width + 1))) : 1;
    builder_->Reserve(rows, keyed_ ? output_.size() : 0);
    if (keyed_) {
      keys_.reserve(rows);
    }
    std::size_t start = 0;
    for (const Offset end : waiting_ends_) {
      Add(scanned, waiting_fields_.data() + start, waiting_fields_.data() + end);
      start = end;
    }
    std::vector<Field<Offset>>().swap(waiting_fields_);
    std::vector<Offset>().swap(waiting_ends_);
  }

  void FillTexts(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
    const std::size_t width = positions_.size();
    std::fill(texts_.begin(), texts_.end(), std::string_view());
    // A small record of a narrow table is searched from the back for each column; any other record walks
    // its fields once through the columns' index.
    constexpr std::size_t kSearchedColumns = 16;
    constexpr std::ptrdiff_t kSearchedFields = 64;
    if (width <= kSearchedColumns && end - begin <= kSearchedFields) {
      for (std::size_t cell = 0; cell < width; ++cell) {
        const std::optional<std::string_view> value =
            LastValueOf(scanned, begin, end, scanned.Column(positions_[cell].second));
        if (value) {
          texts_[cell] = value->data() == nullptr ? std::string_view("") : *value;
        }
      }
      return;
    }
    if (!column_cells_) {
      column_cells_.emplace(scanned, positions_);
    }
    column_cells_->Fill(scanned, begin, end, texts_.data());
  }

  // What a row of `key` and the texts now in texts_ counts.
  TableCounts CountsOfRow(std::string_view key) const {
    TableCounts counts{1, row_frame_ + JsonPrintedTextSize(key), 0};
    for (std::size_t cell = 0; cell < texts_.size(); ++cell) {
      if (texts_[cell].data() == nullptr) {
        counts.printed += 2;
        counts.null_printed += positions_[cell].first.size() + 4 + 4 + 2;
      } else {
        counts.printed += JsonPrintedTextSize(texts_[cell]);
      }
    }
    return counts;
  }

  void Add(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
    FillTexts(scanned, begin, end);
    if (!keyed_) {
      // Without a key name every row is "none": the last record is the one row.
      builder_->Clear();
      builder_->AddRow("none", texts_);
      stored_ = CountsOfRow("none");
      last_row_past_ = IsPast(stored_);
      return;
    }
    // A record without the key has the key "" (the empty text at its first field).
    const std::string_view key = LastValueOf(scanned, begin, end, scanned.key_name)
                                     .value_or(std::string_view(scanned.text.data() + begin->name_begin, 0));
    const TableCounts row = CountsOfRow(key);
    keys_.push_back(KeyedRecord<Offset>{0, static_cast<Offset>(key.data() - output_.data()),
                                        static_cast<Offset>(key.size()),
                                        static_cast<Offset>(builder_->rows())});
    builder_->AddRow(key, texts_);
    stored_.rows += 1;
    stored_.printed = Sum(stored_.printed, row.printed);
    stored_.null_printed = Sum(stored_.null_printed, row.null_printed);
    // Rows that replace others are only found by the sort, which is done again once an eighth more rows
    // than stayed the last time are made, so that its cost stays a few times the rows'.
    if (IsPast(stored_) && stored_.rows - kept_rows_ >= std::max<std::size_t>(1, kept_rows_ / 8)) {
      Compact();
      if (IsPast(stored_)) {
        Refuse();
      }
    }
  }

  static std::size_t Sum(std::size_t a, std::size_t b) { return a > kMostSize - b ? kMostSize : a + b; }

  bool IsPast(const TableCounts& counts) const {
    std::size_t cells = 0;
    return counts.rows > bounds_.max_rows || __builtin_mul_overflow(counts.rows, positions_.size(), &cells) ||
           cells > bounds_.max_cells || counts.printed > bounds_.max_printed_bytes ||
           counts.null_printed > most_null_printed_;
  }

  // Drops the rows that others replace, and counts the rows that stay.
  void Compact() {
    KeepLastOfEachKey(keys_, output_);
    std::vector<std::uint32_t> kept(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      kept[i] = static_cast<std::uint32_t>(keys_[i].record);
    }
    std::sort(kept.begin(), kept.end());
    builder_->KeepRows(kept);
    for (KeyedRecord<Offset>& keyed : keys_) {
      keyed.record = static_cast<Offset>(
          std::lower_bound(kept.begin(), kept.end(), static_cast<std::uint32_t>(keyed.record)) -
          kept.begin());
    }
    stored_ = TableCounts{};
    for (std::size_t row = 0; row < builder_->rows(); ++row) {
      for (std::size_t cell = 0; cell < texts_.size(); ++cell) {
        texts_[cell] = builder_->Text(row, cell);
      }
      const TableCounts counts = CountsOfRow(builder_->Key(row));
      stored_.rows += 1;
      stored_.printed = Sum(stored_.printed, counts.printed);
      stored_.null_printed = Sum(stored_.null_printed, counts.null_printed);
    }
    kept_rows_ = stored_.rows;
  }

  [[noreturn]] void Refuse() const { RefuseTable(bounds_, stored_.rows, positions_.size()); }

  const ScriptTableBounds bounds_;
  const std::string_view output_;
  const std::size_t most_null_printed_;
  // The fields of the records before the first with a column, and where each record ends in them.
  std::vector<Field<Offset>> waiting_fields_;
  std::vector<Offset> waiting_ends_;
  // Settled with the columns.
  Positions positions_;
  bool keyed_ = false;
  std::size_t row_frame_ = 0;
  std::optional<JsonTextTableBuilder> builder_;
  std::optional<ColumnCells> column_cells_;
  // The cells of the record at hand, in position order; a view without data for a missing field.
  std::vector<std::string_view> texts_;
  // The key of every row made, its record the row's number in the builder.
  std::vector<KeyedRecord<Offset>> keys_;
  TableCounts stored_;
  // The rows that stayed at the last sort.
  std::size_t kept_rows_ = 0;
  // Without a key name: whether the one row is past the bounds.
  bool last_row_past_ = false;
};

}  // namespace qxagent::script_output
