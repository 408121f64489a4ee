#include "datasources/script_output_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "foundation/system/freed_memory.h"
#include "processes/child_process.h"

// The parser is written by hand in one pass over string views: a regular expression over the lines
// recurses per character in std::regex and overflows the stack on long lines, and building a string per
// line would cost more than the parse itself.

namespace qxagent {

namespace {

// A field's name and value as places in the output: four offsets of `Offset` bytes each, 16 bytes for an
// output under 4 GiB where two views take 32. An output of many short lines has millions of fields.
template <typename Offset>
struct Field {
  Offset name_begin;
  Offset name_size;
  Offset value_begin;
  Offset value_size;
};

// Every field of every record in output order, cut into records by `record_ends`; places in `text`.
template <typename Offset>
struct ScannedOutput {
  std::string_view text;
  std::vector<Field<Offset>> fields;
  // One past the last field of each record, in `fields`.
  std::vector<Offset> record_ends;
  std::vector<std::string_view> columns;
  std::string_view key_name;

  std::string_view Name(const Field<Offset>& field) const {
    return std::string_view(text.data() + field.name_begin, field.name_size);
  }
  std::string_view Value(const Field<Offset>& field) const {
    return std::string_view(text.data() + field.value_begin, field.value_size);
  }
};

// The scan of a large output frees many MiB when it ends, in one piece or in many; they are given back to
// the system then, whether the output made a value or was refused.
class ReturnsScanMemory {
 public:
  explicit ReturnsScanMemory(std::string_view output) : large_(output.size() >= kFreedMemoryWorthReturning) {}
  ReturnsScanMemory(const ReturnsScanMemory&) = delete;
  ReturnsScanMemory& operator=(const ReturnsScanMemory&) = delete;
  ~ReturnsScanMemory() {
    if (large_) {
      ReturnFreedMemory();
    }
  }

 private:
  const bool large_;
};

// Calls `visit` with a zero of the narrowest offset type that can place every byte of `text`.
template <typename Visit>
decltype(auto) WithOffsetsOf(std::string_view text, Visit&& visit) {
  if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
    return visit(std::uint32_t{0});
  }
  return visit(std::uint64_t{0});
}

// Space, TAB, LF, VT, FF and CR: every one is at most a space, which settles the common byte with one
// comparison.
bool IsTrimmed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (byte == ' ' || (byte >= '\t' && byte <= '\r'));
}

std::string_view TrimFront(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsTrimmed(text[begin])) {
    ++begin;
  }
  return text.substr(begin);
}

std::string_view TrimBack(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) {
    --end;
  }
  return text.substr(0, end);
}

std::string_view Trim(std::string_view text) {
  return TrimBack(TrimFront(text));
}

// Equal texts. Names and values are mostly a few bytes long, and a call of memcmp for each of the
// several comparisons a row takes costs more than comparing such texts in place.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  constexpr std::size_t kInPlace = 16;
  if (a.size() > kInPlace) {
    return a == b;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

bool IsKeyName(std::string_view name) {
  static constexpr std::string_view kKey = "qx_key";
  if (name.size() != kKey.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kKey.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kKey[i]) {
      return false;
    }
  }
  return true;
}

// The next place of one byte in a text, at or after a position that only moves forward. The place
// found is kept until the position passes it, so every byte is searched once (by memchr, many bytes a
// step) however short the lines are.
class NextByte {
 public:
  NextByte(std::string_view text, char byte) : text_(text), byte_(byte) { Search(0); }

  // The first place of the byte at or after `from`; the text's size when there is none.
  std::size_t From(std::size_t from) {
    if (next_ < from) {
      Search(from);
    }
    return next_;
  }

 private:
  void Search(std::size_t from) {
    // memchr must not see the null data of an empty view.
    const void* found =
        from < text_.size() ? std::memchr(text_.data() + from, byte_, text_.size() - from) : nullptr;
    next_ = found == nullptr ? text_.size()
                             : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
  }

  const std::string_view text_;
  const char byte_;
  std::size_t next_ = 0;
};

[[noreturn]] void RefuseTable(const ScriptTableBounds& bounds, std::size_t rows, std::size_t columns) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceTableTooLarge, rows, columns, bounds.max_cells,
                                bounds.max_columns, bounds.max_printed_bytes >> 20);
}

[[noreturn]] void RefuseRecords(const ScriptRecordBounds& bounds, std::size_t records, std::size_t fields) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceRecordsTooLarge, records, fields, bounds.max_records,
                                bounds.max_fields);
}

template <typename Offset>
class OutputScanner {
 public:
  // A scan for the table form: a first record of more names than the table may have columns, or more
  // fields than it may have, refuses the table at once, before the rest of the output costs its fields.
  explicit OutputScanner(const ScriptTableBounds& bounds) : bounds_(&bounds) {}
  // A scan for the record form: more records or fields than it may have refuse it as they are found.
  explicit OutputScanner(const ScriptRecordBounds& bounds) : record_bounds_(&bounds) {}
  // No bounds.
  OutputScanner() = default;

  ScannedOutput<Offset> Scan(std::string_view text) {
    out_.text = text;
    // Room for every field the output can hold, so that the fields never move (growing by doubling would
    // hold the old fields and twice their room at once): a field takes a line, and the form's bound, when
    // it has one, caps the count. A record takes a field line and an empty one. Room never used is never
    // touched either.
    const std::size_t lines = CountLineEnds(text) + 1;
    const std::size_t most_fields = std::min(lines, FieldBound());
    out_.fields.reserve(most_fields);
    out_.record_ends.reserve(std::min(lines / 2 + 1, most_fields));
    std::size_t pos = 0;
    const std::size_t size = text.size();
    NextByte next_lf(text, '\n');
    NextByte next_cr(text, '\r');
    while (pos < size) {
      const std::size_t end = std::min(next_lf.From(pos), next_cr.From(pos));
      OnLine(text.substr(pos, end - pos));
      pos = end == size ? size : end + LineEndLength(text, end);
    }
    Finish();
    return std::move(out_);
  }

 private:
  // The length of the line end at `at`: CR LF and LF CR are one end each, anything else one byte.
  static std::size_t LineEndLength(std::string_view text, std::size_t at) {
    if (at + 1 < text.size()) {
      const char first = text[at];
      const char second = text[at + 1];
      if ((first == '\r' && second == '\n') || (first == '\n' && second == '\r')) {
        return 2;
      }
    }
    return 1;
  }

  static std::size_t CountLineEnds(std::string_view text) {
    std::size_t ends = 0;
    for (const char c : text) {
      ends += static_cast<std::size_t>(c == '\n') + static_cast<std::size_t>(c == '\r');
    }
    return ends;
  }

  std::size_t FieldBound() const {
    if (bounds_ != nullptr) {
      return bounds_->max_fields;
    }
    return record_bounds_ != nullptr ? record_bounds_->max_fields : std::numeric_limits<std::size_t>::max();
  }

  bool HasOpenRecord() const { return out_.fields.size() > record_start_; }

  void OnLine(std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (line.empty()) {
      if (HasOpenRecord()) {
        EndRecord();
      }
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return;
    }
    // The line is trimmed already, so the name needs it only at its back and the value at its front; the
    // line starts with neither a trimmed byte nor a colon, so the name is never empty.
    const std::string_view name = TrimBack(line.substr(0, colon));
    const std::string_view value = TrimFront(line.substr(colon + 1));
    if (out_.columns.empty()) {
      if (IsKeyName(name)) {
        out_.key_name = name;
      } else {
        collected_.push_back(name);
        if (bounds_ != nullptr && collected_.size() > bounds_->max_columns) {
          RefuseTable(*bounds_, 1, collected_.size());
        }
      }
    }
    if (bounds_ != nullptr && dropped_fields_ + out_.fields.size() >= bounds_->max_fields) {
      RefuseTable(*bounds_, dropped_records_ + out_.record_ends.size() + 1,
                  out_.columns.empty() ? collected_.size() : out_.columns.size());
    }
    if (record_bounds_ != nullptr && out_.fields.size() >= record_bounds_->max_fields) {
      RefuseRecords(*record_bounds_, out_.record_ends.size() + 1, out_.fields.size() + 1);
    }
    out_.fields.push_back(Field<Offset>{PlaceOf(name), static_cast<Offset>(name.size()), PlaceOf(value),
                                        static_cast<Offset>(value.size())});
  }

  Offset PlaceOf(std::string_view part) const { return static_cast<Offset>(part.data() - out_.text.data()); }

  void EndRecord() {
    if (record_bounds_ != nullptr && out_.record_ends.size() >= record_bounds_->max_records) {
      RefuseRecords(*record_bounds_, out_.record_ends.size() + 1, out_.fields.size());
    }
    out_.record_ends.push_back(static_cast<Offset>(out_.fields.size()));
    record_start_ = out_.fields.size();
    if (out_.columns.empty()) {
      out_.columns.swap(collected_);
    }
    // A table without a key name has one row, of the last record; once the columns are settled, and the
    // key name with them, each record that ends leaves only its own fields.
    if (bounds_ != nullptr && !out_.columns.empty() && out_.key_name.empty() && out_.record_ends.size() > 1) {
      const std::size_t start = out_.record_ends[out_.record_ends.size() - 2];
      dropped_fields_ += start;
      dropped_records_ += out_.record_ends.size() - 1;
      out_.fields.erase(out_.fields.begin(), out_.fields.begin() + static_cast<std::ptrdiff_t>(start));
      out_.record_ends.assign(1, static_cast<Offset>(out_.fields.size()));
      record_start_ = out_.fields.size();
    }
  }

  void Finish() {
    if (out_.columns.empty() && !collected_.empty()) {
      out_.columns.swap(collected_);
      QXLOG(qxlogger::TL::Info, "Swap column names. size: {}", out_.columns.size());
    }
    if (HasOpenRecord()) {
      if (record_bounds_ != nullptr && out_.record_ends.size() >= record_bounds_->max_records) {
        RefuseRecords(*record_bounds_, out_.record_ends.size() + 1, out_.fields.size());
      }
      out_.record_ends.push_back(static_cast<Offset>(out_.fields.size()));
      QXLOG(qxlogger::TL::Info, "Only one object found");
    }
  }

  // Null outside the table form, and outside the record form.
  const ScriptTableBounds* bounds_ = nullptr;
  const ScriptRecordBounds* record_bounds_ = nullptr;
  ScannedOutput<Offset> out_;
  std::vector<std::string_view> collected_;
  std::size_t record_start_ = 0;
  // The records and fields of a table without a key name left before its last record.
  std::size_t dropped_records_ = 0;
  std::size_t dropped_fields_ = 0;
};

// The value of the last field of the record named `name`. Walks the record once, keeping nothing.
template <typename Offset>
std::optional<std::string_view> LastValueOf(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin,
                                            const Field<Offset>* end, std::string_view name) {
  for (const Field<Offset>* field = end; field != begin;) {
    --field;
    if (SameText(scanned.Name(*field), name)) {
      return scanned.Value(*field);
    }
  }
  return std::nullopt;
}

Json MakeText(std::string_view text) {
  return Json(std::string(text));
}

template <typename Offset>
Json MakeRecord(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
  Json::object record;
  for (const Field<Offset>* field = begin; field != end; ++field) {
    record.insert_or_assign(std::string(scanned.Name(*field)), MakeText(scanned.Value(*field)));
  }
  return Json(std::move(record));
}

template <typename Offset>
const Field<Offset>* RecordBegin(const ScannedOutput<Offset>& scanned, std::size_t record) {
  return scanned.fields.data() + (record == 0 ? 0 : scanned.record_ends[record - 1]);
}

template <typename Offset>
const Field<Offset>* RecordEnd(const ScannedOutput<Offset>& scanned, std::size_t record) {
  return scanned.fields.data() + scanned.record_ends[record];
}

template <typename Offset, typename Visit>
void ForEachRecord(const ScannedOutput<Offset>& scanned, Visit&& visit) {
  std::size_t start = 0;
  for (const Offset end : scanned.record_ends) {
    visit(scanned.fields.data() + start, scanned.fields.data() + end);
    start = end;
  }
}

Json MakeColumnNames(const std::vector<std::string_view>& columns) {
  Json::object names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.insert_or_assign(std::string(columns[i]), Json(std::to_string(i)));
  }
  return Json(std::move(names));
}

// The positions as their decimal texts, listed in the texts' byte order ("0", "1", "10", "2", ...), so
// that every row is built by appending at the end of its map.
using Positions = std::vector<std::pair<std::string, std::size_t>>;

Positions PositionsInKeyOrder(std::size_t count) {
  Positions positions;
  positions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    positions.emplace_back(std::to_string(i), i);
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

// A row key with the first eight bytes that follow the prefix common to all keys, packed so that integer
// order is byte order: most comparisons of the sort are then one integer comparison. The key is a place in
// the output, 24 bytes for each record of an output under 4 GiB.
template <typename Offset>
struct KeyedRecord {
  std::uint64_t head;
  Offset key_begin;
  Offset key_size;
  Offset record;
};

std::uint64_t PackHead(std::string_view key, std::size_t skip) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = skip + i;
    head = (head << 8) | (at < key.size() ? static_cast<unsigned char>(key[at]) : 0u);
  }
  return head;
}

// Orders keyed records of one output by key and then by record.
template <typename Offset>
class KeyThenRecordLess {
 public:
  explicit KeyThenRecordLess(std::string_view text) : text_(text) {}

  bool operator()(const KeyedRecord<Offset>& a, const KeyedRecord<Offset>& b) const {
    if (a.head != b.head) {
      return a.head < b.head;
    }
    const int order = Key(a).compare(Key(b));
    return order != 0 ? order < 0 : a.record < b.record;
  }

  std::string_view Key(const KeyedRecord<Offset>& keyed) const {
    return std::string_view(text_.data() + keyed.key_begin, keyed.key_size);
  }

 private:
  std::string_view text_;
};

// Sorts keys by key and then by record, in place: a radix sort of the heads from their first byte, each
// bucket of records sorted apart by the next byte, and a comparison sort for buckets of a few records and
// for heads that are equal, whose keys are compared whole. A pass costs one walk over its bucket, where a
// comparison sort would cost about log2(n) comparisons a key, and the sort takes no second array.
template <typename Offset>
void SortKeys(KeyedRecord<Offset>* first, KeyedRecord<Offset>* last, int shift,
              const KeyThenRecordLess<Offset>& less) {
  constexpr std::ptrdiff_t kRadixMinimum = 256;
  const auto byte_of = [&shift](const KeyedRecord<Offset>& keyed) { return (keyed.head >> shift) & 0xff; };
  for (; shift >= 0 && last - first >= kRadixMinimum; shift -= 8) {
    std::array<std::size_t, 256> counts{};
    for (const KeyedRecord<Offset>* keyed = first; keyed != last; ++keyed) {
      ++counts[byte_of(*keyed)];
    }
    if (counts[byte_of(*first)] == static_cast<std::size_t>(last - first)) {
      continue;
    }
    std::array<std::size_t, 256> next{};
    std::array<std::size_t, 256> ends{};
    std::size_t total = 0;
    for (std::size_t bucket = 0; bucket < 256; ++bucket) {
      next[bucket] = total;
      total += counts[bucket];
      ends[bucket] = total;
    }
    for (std::size_t bucket = 0; bucket < 256; ++bucket) {
      while (next[bucket] < ends[bucket]) {
        KeyedRecord<Offset> moving = first[next[bucket]];
        for (std::size_t home = byte_of(moving); home != bucket; home = byte_of(moving)) {
          std::swap(moving, first[next[home]++]);
        }
        first[next[bucket]++] = moving;
      }
    }
    std::size_t begin = 0;
    for (std::size_t bucket = 0; bucket < 256; ++bucket) {
      if (ends[bucket] - begin > 1) {
        SortKeys(first + begin, first + ends[bucket], shift - 8, less);
      }
      begin = ends[bucket];
    }
    return;
  }
  std::sort(first, last, less);
}

// Every record with its row key, sorted by key and then by record. A record without a key has the key ""
// (the empty text at the record's first field).
template <typename Offset>
std::vector<KeyedRecord<Offset>> SortedKeys(const ScannedOutput<Offset>& scanned) {
  const std::size_t count = scanned.record_ends.size();
  std::vector<KeyedRecord<Offset>> keys;
  keys.reserve(count);
  std::size_t common = std::string_view::npos;
  std::string_view first;
  for (std::size_t r = 0; r < count; ++r) {
    const Field<Offset>* begin = RecordBegin(scanned, r);
    const std::string_view key = LastValueOf(scanned, begin, RecordEnd(scanned, r), scanned.key_name)
                                     .value_or(std::string_view(scanned.text.data() + begin->name_begin, 0));
    if (common == std::string_view::npos) {
      common = key.size();
      first = key;
    } else {
      common = std::min(common, key.size());
      common = static_cast<std::size_t>(
          std::mismatch(key.begin(), key.begin() + common, first.begin()).first - key.begin());
    }
    keys.push_back(KeyedRecord<Offset>{0, static_cast<Offset>(key.data() - scanned.text.data()),
                                       static_cast<Offset>(key.size()), static_cast<Offset>(r)});
  }
  const KeyThenRecordLess<Offset> less(scanned.text);
  for (KeyedRecord<Offset>& keyed : keys) {
    keyed.head = PackHead(less.Key(keyed), common);
  }
  // Scripts often print their rows in key order already.
  if (!std::is_sorted(keys.begin(), keys.end(), less)) {
    SortKeys(keys.data(), keys.data() + keys.size(), 56, less);
  }
  return keys;
}

// The text of the row key of `row`: "none" for the one row of an output without a key name.
template <typename Offset>
std::string_view RowKey(const ScannedOutput<Offset>& scanned, const KeyedRecord<Offset>& row) {
  if (scanned.key_name.empty()) {
    return "none";
  }
  return std::string_view(scanned.text.data() + row.key_begin, row.key_size);
}

// The records that make rows, in key order, with their keys. Rows with equal keys replace one another, so
// only the last record of each key makes a row: the last of each run of equal keys once sorted. Without a
// key name every row is "none": the last record.
template <typename Offset>
std::vector<KeyedRecord<Offset>> RowRecords(const ScannedOutput<Offset>& scanned) {
  const std::size_t count = scanned.record_ends.size();
  if (scanned.key_name.empty()) {
    return count == 0 ? std::vector<KeyedRecord<Offset>>()
                      : std::vector<KeyedRecord<Offset>>{
                            KeyedRecord<Offset>{0, 0, 0, static_cast<Offset>(count - 1)}};
  }
  std::vector<KeyedRecord<Offset>> rows = SortedKeys(scanned);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 == rows.size() || rows[i + 1].head != rows[i].head ||
        !SameText(RowKey(scanned, rows[i + 1]), RowKey(scanned, rows[i]))) {
      rows[kept++] = rows[i];
    }
  }
  rows.resize(kept);
  rows.shrink_to_fit();
  return rows;
}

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
void PrefetchRowsAhead(const CellTexts& cells, std::size_t row, std::size_t width) {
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

}  // namespace

void ParseScriptOutputRecords(std::string_view output, std::vector<std::string>& columns,
                              std::vector<Json>& records, std::string& key_name) {
  WithOffsetsOf(output, [&](auto offset) {
    const ScannedOutput scanned = OutputScanner<decltype(offset)>().Scan(output);
    columns.assign(scanned.columns.begin(), scanned.columns.end());
    key_name.assign(scanned.key_name);
    records.reserve(records.size() + scanned.record_ends.size());
    ForEachRecord(scanned, [&records, &scanned](const auto* begin, const auto* end) {
      records.push_back(MakeRecord(scanned, begin, end));
    });
  });
}

ScriptTableBounds TableBoundsOfOutputCap(std::size_t output_cap) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  return ScriptTableBounds{output_cap / 16, output_cap / 256, output_cap > kMost / 2 ? kMost : 2 * output_cap,
                           output_cap / 64, output_cap / 8};
}

ScriptRecordBounds RecordBoundsOfOutputCap(std::size_t output_cap) {
  return ScriptRecordBounds{output_cap / 64, output_cap / 16};
}

Json ParseScriptOutputTable(std::string_view output, const ScriptTableBounds& bounds) {
  const ReturnsScanMemory returns(output);
  return WithOffsetsOf(output, [&](auto offset) {
    ScannedOutput scanned = OutputScanner<decltype(offset)>(bounds).Scan(output);
    if (scanned.columns.empty()) {
      // Every row would be an empty object, and the server is sent no table for it: none is made.
      return Json(Json::object{{"column_names", Json::object{}}, {"command_output", Json::object{}}});
    }
    Json column_names = MakeColumnNames(scanned.columns);
    Json rows = MakeCommandOutput(std::move(scanned), bounds);
    return Json(Json::object{{"column_names", std::move(column_names)}, {"command_output", std::move(rows)}});
  });
}

Json ParseScriptOutputTable(std::string_view output) {
  return ParseScriptOutputTable(output, TableBoundsOfOutputCap(process_tools::kChildOutputCap));
}

Json ParseScriptOutputList(std::string_view output) {
  return ParseScriptOutputList(output, RecordBoundsOfOutputCap(process_tools::kChildOutputCap));
}

Json ParseScriptOutputList(std::string_view output, const ScriptRecordBounds& bounds) {
  const ReturnsScanMemory returns(output);
  return WithOffsetsOf(output, [&](auto offset) {
    const ScannedOutput scanned = OutputScanner<decltype(offset)>(bounds).Scan(output);
    Json::array records;
    records.reserve(scanned.record_ends.size());
    ForEachRecord(scanned, [&records, &scanned](const auto* begin, const auto* end) {
      records.push_back(MakeRecord(scanned, begin, end));
    });
    return Json(std::move(records));
  });
}

}  // namespace qxagent
