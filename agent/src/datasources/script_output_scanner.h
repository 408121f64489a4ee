// The record scanner of script outputs: cuts an output into lines, fields and records, as places in the
// output, in one pass (the format is in script_output_parser.h).
//
// The scanner is written by hand over string views: a regular expression over the lines recurses per
// character in std::regex and overflows the stack on long lines, and building a string per line would cost
// more than the parse itself.
//
// Threads:   no shared state; a scanner is used by one thread once.
// Ownership: a ScannedOutput views the scanned text, which must outlive it.
// Errors:    a scan for the table form raises quorvex_error kDataSourceTableTooLarge, one for the record
//            form kDataSourceRecordsTooLarge, once the output passes the form's bounds; otherwise only
//            std::bad_alloc.
// Blocking: one pass over the text, linear in its length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "datasources/script_output_bounds.h"
#include "datasources/script_output_parser.h"
#include "foundation/log/logger.h"

namespace qxagent::script_output {

// A field's name and value as places in the output: four offsets of `Offset` bytes each, 16 bytes for an
// output under 4 GiB where two views take 32. An output of many short lines has millions of fields.
template <typename Offset>
struct Field {
  Offset name_begin;
  Offset name_size;
  Offset value_begin;
  Offset value_size;
};

// A column's name as a place in the output: 8 bytes for an output under 4 GiB where a view takes 16. A
// wide first record has some hundred thousand columns.
template <typename Offset>
struct ColumnName {
  Offset begin;
  Offset size;
};

// Every field of every record in output order, cut into records by `record_ends`; places in `text`.
template <typename Offset>
struct ScannedOutput {
  std::string_view text;
  std::vector<Field<Offset>> fields;
  // One past the last field of each record, in `fields`.
  std::vector<Offset> record_ends;
  std::vector<ColumnName<Offset>> columns;
  std::string_view key_name;

  std::string_view Name(const Field<Offset>& field) const {
    return std::string_view(text.data() + field.name_begin, field.name_size);
  }
  std::string_view Column(std::size_t column) const {
    return std::string_view(text.data() + columns[column].begin, columns[column].size);
  }
  std::string_view Value(const Field<Offset>& field) const {
    return std::string_view(text.data() + field.value_begin, field.value_size);
  }
};

// Space, TAB, LF, VT, FF and CR: every one is at most a space, which settles the common byte with one
// comparison.
inline bool IsTrimmed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (byte == ' ' || (byte >= '\t' && byte <= '\r'));
}

inline std::string_view TrimFront(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsTrimmed(text[begin])) {
    ++begin;
  }
  return text.substr(begin);
}

inline std::string_view TrimBack(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) {
    --end;
  }
  return text.substr(0, end);
}

inline std::string_view Trim(std::string_view text) {
  return TrimBack(TrimFront(text));
}

// Equal texts. Names and values are mostly a few bytes long, and a call of memcmp for each of the
// several comparisons a row takes costs more than comparing such texts in place.
inline bool SameText(std::string_view a, std::string_view b) {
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

inline bool IsKeyName(std::string_view name) {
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

  // Hands each record to `visit` as soon as it ends and keeps none of its fields: the scan then holds one
  // record's fields at a time, where a whole output of short fields would hold 16 bytes or more a field.
  using RecordVisitor =
      std::function<void(const ScannedOutput<Offset>&, const Field<Offset>*, const Field<Offset>*)>;
  void VisitEachRecord(RecordVisitor visit) { visit_ = std::move(visit); }

  // Writes no log line: for a scan that only judges the output before the one that makes its value.
  void Quiet() { quiet_ = true; }

  ScannedOutput<Offset> Scan(std::string_view text) {
    out_.text = text;
    // Room for every field the output can hold, so that the fields never move (growing by doubling would
    // hold the old fields and twice their room at once, and leave the old rooms in the heap): a field takes
    // a line, and the form's bound, when it has one, caps the count. A record takes a field line and an
    // empty one. Room never used is never touched either: a scan that hands each record over touches the
    // room of its largest record only.
    const std::size_t lines = CountLineEnds(text) + 1;
    const std::size_t most_fields = std::min(lines, FieldBound());
    out_.fields.reserve(most_fields);
    if (!visit_) {
      out_.record_ends.reserve(std::min(lines / 2 + 1, most_fields));
    }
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
        ++collected_;
        if (bounds_ != nullptr && collected_ > bounds_->max_columns) {
          RefuseTable(*bounds_, 1, collected_);
        }
      }
    }
    if (bounds_ != nullptr && dropped_fields_ + out_.fields.size() >= bounds_->max_fields) {
      RefuseTable(*bounds_, dropped_records_ + out_.record_ends.size() + 1,
                  out_.columns.empty() ? collected_ : out_.columns.size());
    }
    if (record_bounds_ != nullptr && dropped_fields_ + out_.fields.size() >= record_bounds_->max_fields) {
      RefuseRecords(*record_bounds_, dropped_records_ + out_.record_ends.size() + 1,
                    dropped_fields_ + out_.fields.size() + 1);
    }
    out_.fields.push_back(Field<Offset>{PlaceOf(name), static_cast<Offset>(name.size()), PlaceOf(value),
                                        static_cast<Offset>(value.size())});
  }

  Offset PlaceOf(std::string_view part) const { return static_cast<Offset>(part.data() - out_.text.data()); }

  void EndRecord() {
    if (record_bounds_ != nullptr &&
        dropped_records_ + out_.record_ends.size() >= record_bounds_->max_records) {
      RefuseRecords(*record_bounds_, dropped_records_ + out_.record_ends.size() + 1,
                    dropped_fields_ + out_.fields.size());
    }
    out_.record_ends.push_back(static_cast<Offset>(out_.fields.size()));
    if (out_.columns.empty()) {
      TakeColumns();
    }
    record_start_ = out_.fields.size();
    if (visit_) {
      HandOverRecord();
      return;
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
    if (out_.columns.empty() && collected_ != 0) {
      TakeColumns();
      if (!quiet_) {
        QXLOG(qxlogger::TL::Info, "Swap column names. size: {}", out_.columns.size());
      }
    }
    if (HasOpenRecord()) {
      if (record_bounds_ != nullptr &&
          dropped_records_ + out_.record_ends.size() >= record_bounds_->max_records) {
        RefuseRecords(*record_bounds_, dropped_records_ + out_.record_ends.size() + 1,
                      dropped_fields_ + out_.fields.size());
      }
      out_.record_ends.push_back(static_cast<Offset>(out_.fields.size()));
      if (!quiet_) {
        QXLOG(qxlogger::TL::Info, "Only one object found");
      }
      if (visit_) {
        HandOverRecord();
      }
    }
  }

  // The names collected while the column list is empty are those of the open record's fields that are not
  // the key: they become the column list, each a place in the output, held at its exact size.
  void TakeColumns() {
    if (collected_ == 0) {
      return;
    }
    out_.columns.reserve(collected_);
    for (std::size_t field = record_start_; field < out_.fields.size(); ++field) {
      const Field<Offset>& place = out_.fields[field];
      if (!IsKeyName(out_.Name(place))) {
        out_.columns.push_back(ColumnName<Offset>{place.name_begin, place.name_size});
      }
    }
    collected_ = 0;
  }

  // The record that just ended is the only one held: it goes to the visitor and its fields are dropped.
  void HandOverRecord() {
    visit_(out_, out_.fields.data(), out_.fields.data() + out_.fields.size());
    dropped_fields_ += out_.fields.size();
    dropped_records_ += 1;
    out_.fields.clear();
    out_.record_ends.clear();
    record_start_ = 0;
  }

  // Null outside the table form, and outside the record form.
  const ScriptTableBounds* bounds_ = nullptr;
  const ScriptRecordBounds* record_bounds_ = nullptr;
  RecordVisitor visit_;
  ScannedOutput<Offset> out_;
  // The names collected while the column list is empty: the open record's fields that are not the key.
  std::size_t collected_ = 0;
  bool quiet_ = false;
  std::size_t record_start_ = 0;
  // The records and fields of a table without a key name left before its last record, or handed to the
  // visitor.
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

}  // namespace qxagent::script_output
