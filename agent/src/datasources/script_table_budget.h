// The budget of a wide script output's table: counts what each row of the table would print and hold
// against the table's bounds, record by record as the scanner hands them over, without making any row.
//
// A table's maker holds each column's position text, its name in an index and a place in every row made,
// some hundred bytes a column before a bound can refuse the table, where an output of many short columns
// holds about ten bytes a column (a first record of 200,000 fields then rows of one field each, refused
// for its null cells, cost 50 MiB for 2 MiB of output). The budget holds 12 bytes a column (the columns'
// names as places in the output and their order by name), so that a wide table past its bounds is
// refused at the cost of its scan. It follows the maker's rows step by step (rows with equal keys replace
// one another at the same sorts), so it refuses exactly the tables the maker would refuse, at the same
// record and with the same counts, and passes every other.
//
// Threads:   a budget is used by one thread once.
// Ownership: keys are views of the scanned output, which must outlive the budget.
// Errors:    raises quorvex_error kDataSourceTableTooLarge as the maker would; otherwise only std::bad_alloc.
// Blocking: linear in the output, plus a sort of the column names and the sorts of the keys.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "datasources/script_output_bounds.h"
#include "datasources/script_output_keys.h"
#include "datasources/script_output_parser.h"
#include "datasources/script_output_scanner.h"
#include "foundation/json/json.h"
#include "foundation/system/freed_memory.h"

namespace qxagent::script_output {

// What the rows of a table count against its bounds.
struct TableCounts {
  std::size_t rows = 0;
  // What the rows print in "command_output", with the braces and separators around them.
  std::size_t printed = 0;
  // What the null cells print, each with its position and separator: cells that the output does not
  // hold, bounded by the output's own size.
  std::size_t null_printed = 0;
};

// The share of the null cells of a table of an output of `output_size` bytes: two bytes of null cells a
// byte of output, and 1 MiB more, so that a sparse table of a small output (some hundred columns, some
// hundred rows) is answered as it always was.
inline std::size_t MostNullPrinted(std::size_t output_size) {
  constexpr std::size_t kMostSize = static_cast<std::size_t>(-1);
  constexpr std::size_t kFreeNullPrinted = std::size_t{1} << 20;
  return output_size > (kMostSize - kFreeNullPrinted) / 2 ? kMostSize : 2 * output_size + kFreeNullPrinted;
}

inline std::size_t SaturatedSum(std::size_t a, std::size_t b) {
  constexpr std::size_t kMostSize = static_cast<std::size_t>(-1);
  return a > kMostSize - b ? kMostSize : a + b;
}

// Whether `counts` pass `bounds` for a table of `width` columns and at most `most_null_printed` of nulls.
inline bool IsPastTableBounds(const ScriptTableBounds& bounds, std::size_t width,
                              std::size_t most_null_printed, const TableCounts& counts) {
  std::size_t cells = 0;
  return counts.rows > bounds.max_rows || __builtin_mul_overflow(counts.rows, width, &cells) ||
         cells > bounds.max_cells || counts.printed > bounds.max_printed_bytes ||
         counts.null_printed > most_null_printed;
}

inline std::size_t DecimalSize(std::size_t number) {
  std::size_t digits = 1;
  for (; number >= 10; number /= 10) {
    ++digits;
  }
  return digits;
}

template <typename Offset>
class TableBudget {
 public:
  TableBudget(const ScriptTableBounds& bounds, std::string_view output)
      : bounds_(bounds), output_(output), most_null_printed_(MostNullPrinted(output.size())) {}
  TableBudget(const TableBudget&) = delete;
  TableBudget& operator=(const TableBudget&) = delete;
  // What a wide table's scan and count held, some ten bytes a column and its largest record's fields, is
  // given back whether the table passed or was refused.
  ~TableBudget() {
    constexpr std::size_t kHeldAColumn = 32;
    if (width_ * kHeldAColumn + waiting_fields_.capacity() * sizeof(Field<Offset>) >=
        kFreedMemoryWorthReturning) {
      std::vector<std::uint32_t>().swap(by_name_);
      std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(hints_);
      std::vector<bool>().swap(marks_);
      std::vector<Field<Offset>>().swap(waiting_fields_);
      ReturnFreedMemory();
    }
  }

  // The number of columns from which the maker's cost a column is worth judging first; a narrower table
  // is made at once.
  static constexpr std::size_t kWideTable = 1024;

  // The fields of the records before the first with a column that the budget keeps; past them it leaves
  // the table to its maker, which keeps them all as it always did.
  static constexpr std::size_t kMostWaitingFields = std::size_t{1} << 16;

  // A record the scanner has ended; false once the budget has nothing to judge: the columns are settled
  // and fewer than kWideTable, or more records came before them than it keeps.
  bool OnRecord(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
    if (scanned.columns.empty()) {
      if (waiting_fields_.size() + static_cast<std::size_t>(end - begin) > kMostWaitingFields) {
        return false;
      }
      waiting_fields_.insert(waiting_fields_.end(), begin, end);
      waiting_ends_.push_back(static_cast<Offset>(waiting_fields_.size()));
      return true;
    }
    if (by_name_.empty() && !Start(scanned)) {
      return false;
    }
    Add(scanned, begin, end);
    return true;
  }

  // Once the scan has ended with a column: refuses the table when the rows that stay pass the bounds.
  void Finish(const ScannedOutput<Offset>& scanned) {
    if (by_name_.empty() && !Start(scanned)) {
      return;
    }
    if (keyed_) {
      Compact();
      if (IsPast(stored_)) {
        Refuse();
      }
    } else if (last_row_past_) {
      Refuse();
    }
  }

 private:
  bool Start(const ScannedOutput<Offset>& scanned) {
    width_ = scanned.columns.size();
    if (width_ < kWideTable) {
      return false;
    }
    keyed_ = !scanned.key_name.empty();
    // As the maker prints a row: braces, each position quoted with ": " after it, ", " between cells; a
    // null cell prints its position, its separators and "null".
    row_frame_ = 2 + 2 * (width_ - 1) + 4 + 2;
    for (std::size_t column = 0; column < width_; ++column) {
      const std::size_t position = DecimalSize(column);
      row_frame_ += position + 4 + 2;
      all_null_ += position + 4 + 4 + 2;
    }
    by_name_.resize(width_);
    for (std::size_t column = 0; column < width_; ++column) {
      by_name_[column] = static_cast<std::uint32_t>(column);
    }
    // Ties in column order, sorted in place: a stable sort would take a buffer of half the columns.
    std::sort(by_name_.begin(), by_name_.end(), [&scanned](std::uint32_t a, std::uint32_t b) {
      const int order = scanned.Column(a).compare(scanned.Column(b));
      return order != 0 ? order < 0 : a < b;
    });
    std::size_t start = 0;
    for (const Offset end : waiting_ends_) {
      Add(scanned, waiting_fields_.data() + start, waiting_fields_.data() + end);
      start = end;
    }
    std::vector<Field<Offset>>().swap(waiting_fields_);
    std::vector<Offset>().swap(waiting_ends_);
    return true;
  }

  // ColumnsNamed for the field at `position` in its record. Rows of a wide table mostly name their fields
  // in the order of the row before, so the range found for a position is tried first: one comparison in
  // place of a search. by_name_ never changes while rows are counted, so a range whose first name is
  // `name` is still that name's whole range.
  std::pair<std::size_t, std::size_t> ColumnsNamedAt(const ScannedOutput<Offset>& scanned,
                                                     std::string_view name, std::size_t position) {
    if (position < hints_.size()) {
      const auto [first, last] = hints_[position];
      if (first < last && scanned.Column(by_name_[first]) == name) {
        return {first, last};
      }
    }
    const auto range = ColumnsNamed(scanned, name);
    // A few thousand places at most, so that the hints never cost what the columns are spared.
    constexpr std::size_t kHintedPositions = 8192;
    if (position < kHintedPositions) {
      if (hints_.size() <= position) {
        hints_.resize(position + 1);
      }
      hints_[position] = {static_cast<std::uint32_t>(range.first), static_cast<std::uint32_t>(range.second)};
    }
    return range;
  }

  // The columns named `name`, as a range of by_name_.
  std::pair<std::size_t, std::size_t> ColumnsNamed(const ScannedOutput<Offset>& scanned,
                                                   std::string_view name) const {
    const auto range = std::equal_range(
        by_name_.begin(), by_name_.end(), name,
        [&scanned](const auto& a, const auto& b) { return NameOf(scanned, a) < NameOf(scanned, b); });
    return {static_cast<std::size_t>(range.first - by_name_.begin()),
            static_cast<std::size_t>(range.second - by_name_.begin())};
  }

  static std::string_view NameOf(const ScannedOutput<Offset>& scanned, std::uint32_t column) {
    return scanned.Column(column);
  }
  static std::string_view NameOf(const ScannedOutput<Offset>&, std::string_view name) { return name; }

  // Whether a field after `field` in its record has the same name: the last field of a name fills its
  // cells. A record of many fields marks the names it has filled instead of searching.
  bool Shadowed(const ScannedOutput<Offset>& scanned, const Field<Offset>* field, const Field<Offset>* end,
                std::size_t first_of_name, bool marked) {
    if (!marked) {
      for (const Field<Offset>* later = field + 1; later != end; ++later) {
        if (SameText(scanned.Name(*later), scanned.Name(*field))) {
          return true;
        }
      }
      return false;
    }
    if (marks_[first_of_name]) {
      return true;
    }
    marks_[first_of_name] = true;
    return false;
  }

  // What the row of the record [begin, end) counts, as the maker counts it once its cells are filled.
  TableCounts CountsOfRow(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin,
                          const Field<Offset>* end, std::string_view key) {
    constexpr std::ptrdiff_t kSearchedFields = 64;
    const bool marked = end - begin > kSearchedFields;
    if (marked && marks_.empty()) {
      marks_.assign(width_, false);
    }
    TableCounts counts{1, row_frame_ + JsonPrintedTextSize(key), all_null_};
    std::size_t filled = 0;
    for (const Field<Offset>* field = end; field != begin;) {
      --field;
      const auto [first, last] =
          ColumnsNamedAt(scanned, scanned.Name(*field), static_cast<std::size_t>(field - begin));
      if (first == last || Shadowed(scanned, field, end, first, marked)) {
        continue;
      }
      const std::size_t text = JsonPrintedTextSize(scanned.Value(*field));
      for (std::size_t at = first; at < last; ++at) {
        counts.printed += text;
        counts.null_printed -= DecimalSize(by_name_[at]) + 4 + 4 + 2;
      }
      filled += last - first;
    }
    counts.printed += 2 * (width_ - filled);
    if (marked) {
      for (const Field<Offset>* field = begin; field != end; ++field) {
        const std::size_t first =
            ColumnsNamedAt(scanned, scanned.Name(*field), static_cast<std::size_t>(field - begin)).first;
        if (first < width_) {
          marks_[first] = false;
        }
      }
    }
    return counts;
  }

  void Add(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
    if (!keyed_) {
      stored_ = CountsOfRow(scanned, begin, end, "none");
      last_row_past_ = IsPast(stored_);
      return;
    }
    const std::string_view key = LastValueOf(scanned, begin, end, scanned.key_name)
                                     .value_or(std::string_view(scanned.text.data() + begin->name_begin, 0));
    const TableCounts row = CountsOfRow(scanned, begin, end, key);
    keys_.push_back(KeyedRecord<Offset>{0, static_cast<Offset>(key.data() - output_.data()),
                                        static_cast<Offset>(key.size()), static_cast<Offset>(rows_.size())});
    rows_.push_back(row);
    stored_.rows += 1;
    stored_.printed = SaturatedSum(stored_.printed, row.printed);
    stored_.null_printed = SaturatedSum(stored_.null_printed, row.null_printed);
    if (IsPast(stored_) && stored_.rows - kept_rows_ >= std::max<std::size_t>(1, kept_rows_ / 8)) {
      Compact();
      if (IsPast(stored_)) {
        Refuse();
      }
    }
  }

  bool IsPast(const TableCounts& counts) const {
    return IsPastTableBounds(bounds_, width_, most_null_printed_, counts);
  }

  // Drops the rows that others replace, and counts the rows that stay, as the maker does.
  void Compact() {
    KeepLastOfEachKey(keys_, output_);
    std::vector<std::uint32_t> kept(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      kept[i] = static_cast<std::uint32_t>(keys_[i].record);
    }
    std::sort(kept.begin(), kept.end());
    std::vector<TableCounts> rows;
    rows.reserve(kept.size());
    stored_ = TableCounts{};
    for (const std::uint32_t row : kept) {
      rows.push_back(rows_[row]);
      stored_.rows += 1;
      stored_.printed = SaturatedSum(stored_.printed, rows_[row].printed);
      stored_.null_printed = SaturatedSum(stored_.null_printed, rows_[row].null_printed);
    }
    rows_.swap(rows);
    for (KeyedRecord<Offset>& keyed : keys_) {
      keyed.record = static_cast<Offset>(
          std::lower_bound(kept.begin(), kept.end(), static_cast<std::uint32_t>(keyed.record)) -
          kept.begin());
    }
    kept_rows_ = stored_.rows;
  }

  [[noreturn]] void Refuse() const { RefuseTable(bounds_, stored_.rows, width_); }

  const ScriptTableBounds bounds_;
  const std::string_view output_;
  const std::size_t most_null_printed_;
  // The fields of the records before the first with a column, and where each record ends in them.
  std::vector<Field<Offset>> waiting_fields_;
  std::vector<Offset> waiting_ends_;
  // Settled with the columns: the columns in the order of their names (a name's columns together, in
  // column order), what a row prints besides its key and cells, and what its cells print all null.
  std::size_t width_ = 0;
  bool keyed_ = false;
  std::vector<std::uint32_t> by_name_;
  // The range of by_name_ last found for each place of a record's fields (ColumnsNamedAt).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hints_;
  std::size_t row_frame_ = 0;
  std::size_t all_null_ = 0;
  // For a record of many fields: whether the record has filled the cells of the name whose columns start
  // at each place of by_name_ (a bit a column, cleared after each record).
  std::vector<bool> marks_;
  // The key of every row counted, its record the row's number in rows_.
  std::vector<KeyedRecord<Offset>> keys_;
  std::vector<TableCounts> rows_;
  TableCounts stored_;
  std::size_t kept_rows_ = 0;
  bool last_row_past_ = false;
};

}  // namespace qxagent::script_output
