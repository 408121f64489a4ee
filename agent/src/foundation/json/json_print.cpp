#include "foundation/json/json.h"

#include "foundation/json/json_internal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qxagent {

namespace {

// Bytes that stand for themselves inside a printed string: printable ASCII but the quote and the
// backslash. Runs of them are copied at once.
constexpr std::array<bool, 256> MakePlainBytes() {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) {
    plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
  }
  return plain;
}
constexpr std::array<bool, 256> kPlainBytes = MakePlainBytes();

// Counts the bytes of the printed text without keeping them: the first of the two walks of a print.
class SizeCounter final {
 public:
  void Put(char /*byte*/) { ++size_; }
  void Put(const char* /*bytes*/, std::size_t count) { size_ += count; }
  void Put(std::string_view bytes) { size_ += bytes.size(); }

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes the printed text into room made for it at its exact size, counted by a SizeCounter's walk of the
// same value. Printing into `out` itself, growing it as the text comes, would copy it at each growth and
// touch new memory each time (the pages of a fresh buffer cost a fault each, and on a busy machine more
// than the print); a walk that only counts costs less. A print that would pass the room (which a value
// that prints alike twice never does) is cut at its end rather than written past it.
class RoomPrinter final {
 public:
  RoomPrinter(char* room, std::size_t size) : cursor_(room), end_(room + size) {}
  RoomPrinter(const RoomPrinter&) = delete;
  RoomPrinter& operator=(const RoomPrinter&) = delete;

  void Put(char c) {
    if (cursor_ != end_) {
      *cursor_++ = c;
    }
  }
  void Put(const char* text, std::size_t size) {
    const std::size_t taken = std::min(size, static_cast<std::size_t>(end_ - cursor_));
    if (taken <= 16) {
      PutShort(text, taken);
    } else {
      std::memcpy(cursor_, text, taken);
    }
    cursor_ += taken;
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }

 private:
  // Most pieces are a few bytes (a cell, a key, a separator), which two copies of a fixed size, that may
  // overlap, move without the call of memcpy.
  void PutShort(const char* text, std::size_t size) {
    if (size >= 8) {
      std::memcpy(cursor_, text, 8);
      std::memcpy(cursor_ + size - 8, text + size - 8, 8);
    } else if (size >= 4) {
      std::memcpy(cursor_, text, 4);
      std::memcpy(cursor_ + size - 4, text + size - 4, 4);
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        cursor_[i] = text[i];
      }
    }
  }

  char* cursor_;
  char* const end_;
};

// Keeps the first `limit` bytes of the printed text and counts the rest without keeping it: a log line
// shows the start of a value of many MiB without a copy of it all.
class PrefixPrinter final {
 public:
  PrefixPrinter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  PrefixPrinter(const PrefixPrinter&) = delete;
  PrefixPrinter& operator=(const PrefixPrinter&) = delete;

  void Put(char c) { Put(&c, 1); }
  void Put(const char* text, std::size_t size) {
    if (printed_ < limit_) {
      out_.append(text, std::min(size, limit_ - printed_));
    }
    printed_ += size;
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }

  std::size_t printed() const { return printed_; }

 private:
  std::string& out_;
  const std::size_t limit_;
  std::size_t printed_ = 0;
};

// Gathers the printed text in a buffer of its own and hands it on each time the buffer fills. The buffer is
// left unfilled: most documents are far smaller than it, and zeroing it cost more than printing them.
class ChunkPrinter final {
 public:
  explicit ChunkPrinter(const std::function<void(std::string_view)>& sink)
      : sink_(sink), buffer_(std::make_unique_for_overwrite<char[]>(kChunk)), cursor_(buffer_.get()) {}
  ChunkPrinter(const ChunkPrinter&) = delete;
  ChunkPrinter& operator=(const ChunkPrinter&) = delete;

  void Put(char c) {
    if (cursor_ == buffer_.get() + kChunk) {
      Flush();
    }
    *cursor_++ = c;
  }
  void Put(const char* text, std::size_t size) {
    while (size != 0) {
      const std::size_t taken = std::min(size, static_cast<std::size_t>(buffer_.get() + kChunk - cursor_));
      std::memcpy(cursor_, text, taken);
      cursor_ += taken;
      text += taken;
      size -= taken;
      if (size != 0) {
        Flush();
      }
    }
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }

  void Flush() {
    if (cursor_ != buffer_.get()) {
      sink_(std::string_view(buffer_.get(), static_cast<std::size_t>(cursor_ - buffer_.get())));
      cursor_ = buffer_.get();
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{64} * 1024;

  const std::function<void(std::string_view)>& sink_;
  std::unique_ptr<char[]> buffer_;
  char* cursor_;
};

template <typename Out>
void PutHexEscape(Out& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\',
                          'u',
                          kHex[(code >> 12) & 0xF],
                          kHex[(code >> 8) & 0xF],
                          kHex[(code >> 4) & 0xF],
                          kHex[code & 0xF]};
  out.Put(escape, sizeof(escape));
}

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at `text[0]` (2 to 4), or, when it is not
// well-formed, minus the length of its longest valid beginning (the "maximal subpart" that one
// U+FFFD replaces, as the Unicode standard recommends and Python's decoder does).
int MeasureMultibyte(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  int length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      second_min = 0xA0;  // below: overlong
    } else if (lead == 0xED) {
      second_max = 0x9F;  // above: UTF-16 surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      second_min = 0x90;  // below: overlong
    } else if (lead == 0xF4) {
      second_max = 0x8F;  // above: beyond U+10FFFF
    }
  } else {
    return -1;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (text.size() < 2) {
    return -1;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < second_min || second > second_max) {
    return -1;
  }
  for (int i = 2; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= text.size() || !IsContinuation(static_cast<unsigned char>(text[i]))) {
      return -i;
    }
  }
  return length;
}

// U+2028 and U+2029 are valid JSON but end lines in JavaScript; json11 escaped them.
bool IsLineSeparator(std::string_view sequence) {
  return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

// Puts the escape of the ASCII byte `byte`, which is not plain.
template <typename Out>
void PutAsciiEscape(unsigned char byte, Out& out) {
  switch (byte) {
    case '"':
      out.Put("\\\"", 2);
      break;
    case '\\':
      out.Put("\\\\", 2);
      break;
    case '\b':
      out.Put("\\b", 2);
      break;
    case '\f':
      out.Put("\\f", 2);
      break;
    case '\n':
      out.Put("\\n", 2);
      break;
    case '\r':
      out.Put("\\r", 2);
      break;
    case '\t':
      out.Put("\\t", 2);
      break;
    default:
      PutHexEscape(out, byte);
  }
}

// Copies runs of bytes that print as they are (plain ASCII and well-formed UTF-8 sequences) in one
// piece each, and writes escapes and replacements between them; the quotes are the caller's. True when
// a part that is not UTF-8 was replaced.
template <typename Out>
bool PutStringText(std::string_view text, Out& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  bool replaced = false;
  std::size_t run_start = 0;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kPlainBytes[byte]) {
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out.Put(text.data() + run_start, i - run_start);
      PutAsciiEscape(byte, out);
      run_start = ++i;
      continue;
    }
    const int length = MeasureMultibyte(text.substr(i));
    if (length > 0 && !IsLineSeparator(text.substr(i, static_cast<std::size_t>(length)))) {
      i += static_cast<std::size_t>(length);
      continue;
    }
    out.Put(text.data() + run_start, i - run_start);
    if (length < 0) {
      out.Put(kReplacement);
      replaced = true;
      i += static_cast<std::size_t>(-length);
    } else {
      PutHexEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += static_cast<std::size_t>(length);
    }
    run_start = i;
  }
  out.Put(text.data() + run_start, size - run_start);
  return replaced;
}

// Out of line: inlined into DumpValue, the room checks of its two quotes made arrays of strings print
// about a tenth slower.
template <typename Out>
[[gnu::noinline]] void DumpString(std::string_view text, Out& out) {
  out.Put('"');
  PutStringText(text, out);
  out.Put('"');
}

// `text` as a JSON reader reads it back from its print: each part that is not UTF-8 as U+FFFD, the rest
// as it is (escapes read back as the bytes they stand for).
std::string ReadBackText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string read;
  read.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      read += text[i++];
      continue;
    }
    const int length = MeasureMultibyte(text.substr(i));
    if (length > 0) {
      read.append(text.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      read.append(kReplacement);
      i += static_cast<std::size_t>(-length);
    }
  }
  return read;
}

// Replacing the parts of a key that are not UTF-8 can make it read back as another key of its object
// (a\xFE, a\xFF and the valid a\uFFFD all read as a\uFFFD), and a reader of the print would keep only
// one of them. Such a key is printed with the first of " (2)", " (3)"... after it that makes a text no
// other key of the object reads as, the replaced keys taken in key order. Keys that are UTF-8, and a
// replaced key that meets no other, print as they are. No spelling of the replaced bytes alone could
// do this: every text is the print of the valid key that is that text, and escapes of the bytes
// themselves would be lone surrogates, which strict readers refuse.
class ReplacedKeyNumbers final {
 public:
  template <typename Members>
  explicit ReplacedKeyNumbers(const Members& members) : numbers_(members.size(), 0) {
    std::unordered_set<std::string> taken;
    std::vector<std::pair<std::size_t, std::string>> replaced;
    std::size_t index = 0;
    for (const auto& member : members) {
      const std::string_view key = member.first;
      std::string read = ReadBackText(key);
      if (read == key) {
        taken.insert(std::move(read));
      } else {
        replaced.emplace_back(index, std::move(read));
      }
      ++index;
    }
    // The next number to try after each read-back text, so that many keys reading as one text cost
    // one try each, not one for each key before them.
    std::unordered_map<std::string, std::size_t> next;
    for (auto& [at, read] : replaced) {
      if (taken.insert(read).second) {
        continue;
      }
      std::size_t& number = next.try_emplace(read, 2).first->second;
      while (!taken.insert(read + Suffix(number)).second) {
        ++number;
      }
      numbers_[at] = number++;
    }
  }

  // The number the key at `index` (in key order) is printed with; 0 for none.
  std::size_t NumberOf(std::size_t index) const { return numbers_[index]; }

  static std::string Suffix(std::size_t number) { return " (" + std::to_string(number) + ")"; }

 private:
  std::vector<std::size_t> numbers_;
};

// Puts the suffix that tells the replaced key at `index` of `members` apart from the object's other
// keys, if it needs one; `numbers` is made on the object's first replaced key and kept for the rest.
// Out of line: objects whose keys are UTF-8 never come here.
template <typename Members, typename Out>
[[gnu::noinline]] void PutReplacedKeySuffix(const Members& members, std::size_t index,
                                            std::unique_ptr<ReplacedKeyNumbers>& numbers, Out& out) {
  if (numbers == nullptr) {
    numbers = std::make_unique<ReplacedKeyNumbers>(members);
  }
  const std::size_t number = numbers->NumberOf(index);
  if (number != 0) {
    out.Put(ReplacedKeyNumbers::Suffix(number));
  }
}

template <typename Out>
void DumpInteger(std::int64_t value, Out& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.Put(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// "%.17g", but independent of the process locale (a decimal comma would not be JSON).
template <typename Out>
void DumpDouble(double value, Out& out) {
  if (!std::isfinite(value)) {
    out.Put("null", 4);
    return;
  }
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
  out.Put(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template <typename Out>
void DumpValue(const Json& value, Out& out);

// Asks for the contents of `value` ahead of their use. A tree parsed a while ago lies scattered in the
// heap and out of the caches, and its walk is one dependent load after another; reading the next
// member's contents while the current one prints overlaps the two waits.
inline void PrefetchContents(const Json& value) {
  const auto* data = reinterpret_cast<const char*>(JsonData::Of(value));
  if (data != nullptr) {
    __builtin_prefetch(data);
    __builtin_prefetch(data + sizeof(JsonNode<Json::object>) - 1);
  }
}

template <typename Out>
void DumpArray(const Json::array& items, Out& out) {
  out.Put('[');
  const std::size_t count = items.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count) {
      PrefetchContents(items[i + 1]);
    }
    if (i != 0) {
      out.Put(", ", 2);
    }
    DumpValue(items[i], out);
  }
  out.Put(']');
}

template <typename Members, typename Out>
void DumpObject(const Members& members, Out& out) {
  out.Put('{');
  std::unique_ptr<ReplacedKeyNumbers> numbers;
  std::size_t index = 0;
  const auto end = members.end();
  for (auto at = members.begin(); at != end;) {
    const auto& [key, item] = *at;
    const auto next = std::next(at);
    if (next != end) {
      PrefetchContents((*next).second);
    }
    if (index != 0) {
      out.Put(", ", 2);
    }
    out.Put('"');
    if (PutStringText(key, out)) {
      PutReplacedKeySuffix(members, index, numbers, out);
    }
    out.Put("\": ", 3);
    DumpValue(item, out);
    ++index;
    at = next;
  }
  out.Put('}');
}

// The rows of a JsonTextTable in key order, as (key, row) pairs for DumpObject, each row printed from the
// table's parts.
class TextTableRows final {
 public:
  struct Row {
    const JsonTextTableParts* parts;
    std::size_t stored;
  };
  // The names a range-for and std::next look for.
  // NOLINTBEGIN(readability-identifier-naming)
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, Row>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    // NOLINTEND(readability-identifier-naming)

    iterator(const JsonTextTableParts* parts, std::size_t at) : parts_(parts), at_(at) {}
    value_type operator*() const {
      const std::size_t stored = parts_->order[at_];
      return {parts_->Key(stored), Row{parts_, stored}};
    }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const JsonTextTableParts* parts_;
    std::size_t at_;
  };

  explicit TextTableRows(const JsonTextTableParts& parts) : parts_(&parts) {}
  iterator begin() const { return {parts_, 0}; }
  iterator end() const { return {parts_, parts_->order.size()}; }
  std::size_t size() const { return parts_->order.size(); }

 private:
  const JsonTextTableParts* parts_;
};

inline void PrefetchContents(const TextTableRows::Row& row) {
  __builtin_prefetch(row.parts->places.data() + row.stored * (row.parts->width() + 1));
}

template <typename Out>
void DumpValue(const TextTableRows::Row& row, Out& out) {
  const JsonTextTableParts& parts = *row.parts;
  out.Put('{');
  for (std::size_t cell = 0; cell < parts.width(); ++cell) {
    if (cell != 0) {
      out.Put(", ", 2);
    }
    out.Put('"');
    PutStringText(parts.cell_keys[cell], out);
    out.Put("\": ", 3);
    const std::string_view text = parts.Text(row.stored, cell);
    if (text.data() == nullptr) {
      out.Put("null", 4);
    } else {
      DumpString(text, out);
    }
  }
  out.Put('}');
}

// The items of a lazy array, each made, printed and dropped in turn unless all are made already.
template <typename Out>
void DumpLazyArray(const LazyItems& items, Out& out) {
  out.Put('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      out.Put(", ", 2);
    }
    DumpValue(items.Item(i), out);
  }
  out.Put(']');
}

template <typename Out>
void DumpPackedScalar(const PackedScalar& scalar, Out& out) {
  switch (scalar.kind) {
    case PackedScalar::Kind::kNull:
      out.Put("null", 4);
      break;
    case PackedScalar::Kind::kBool:
      if (scalar.boolean) {
        out.Put("true", 4);
      } else {
        out.Put("false", 5);
      }
      break;
    case PackedScalar::Kind::kInteger:
      DumpInteger(scalar.integer, out);
      break;
    case PackedScalar::Kind::kReal:
      DumpDouble(scalar.real, out);
      break;
    case PackedScalar::Kind::kText:
      DumpString(scalar.text, out);
      break;
  }
}

// The packed record or tuple at `at`, read in place; returns where the next one starts. The keys of
// records came from a parse, which takes only UTF-8, so none of them is printed replaced.
template <typename Out>
const char* DumpPackedRow(const PackedItems& items, const char* at, Out& out) {
  PackedScalar scalar;
  if (items.form() == PackedItems::Form::kTuples) {
    const auto count = static_cast<std::uint8_t>(*at++);
    out.Put('[');
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) {
        out.Put(", ", 2);
      }
      at = ReadPackedScalar(at, scalar);
      DumpPackedScalar(scalar, out);
    }
    out.Put(']');
    return at;
  }
  out.Put('{');
  const char* key = items.Keys();
  for (std::size_t i = 0; i < items.KeyCount(); ++i) {
    if (i != 0) {
      out.Put(", ", 2);
    }
    key = ReadPackedScalar(key, scalar);
    out.Put('"');
    PutStringText(scalar.text, out);
    out.Put("\": ", 3);
    at = ReadPackedScalar(at, scalar);
    DumpPackedScalar(scalar, out);
  }
  out.Put('}');
  return at;
}

// Packed items, each read in place: no value is made for them.
template <typename Out>
void DumpPackedArray(const PackedItems& items, Out& out) {
  out.Put('[');
  const std::size_t count = items.size();
  const bool rows = items.form() == PackedItems::Form::kRecords || items.form() == PackedItems::Form::kTuples;
  const char* row = rows && count != 0 ? items.RowAt(0) : nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      out.Put(", ", 2);
    }
    switch (items.form()) {
      case PackedItems::Form::kIntegers:
        DumpInteger(items.IntegerAt(i), out);
        break;
      case PackedItems::Form::kReals:
        DumpDouble(items.RealAt(i), out);
        break;
      case PackedItems::Form::kTexts:
        DumpString(items.TextAt(i), out);
        break;
      case PackedItems::Form::kRecords:
      case PackedItems::Form::kTuples:
        row = DumpPackedRow(items, row, out);
        break;
    }
  }
  out.Put(']');
}

// The kinds of value that only large tables and long arrays use, out of line so that they do not weigh on the
// printing of the common kinds.
template <typename Out>
[[gnu::noinline]] void DumpTableValue(const JsonData& data, Out& out) {
  switch (data.kind()) {
    case JsonData::Kind::TextTable:
      DumpObject(TextTableRows(data.As<JsonTextTable>().parts()), out);
      break;
    case JsonData::Kind::Sorted:
      DumpObject(data.As<SortedMembers>().members(), out);
      break;
    case JsonData::Kind::ArenaString:
      DumpString(data.As<ArenaText>().text(), out);
      break;
    case JsonData::Kind::LazyArray:
      DumpLazyArray(data.As<LazyItems>(), out);
      break;
    case JsonData::Kind::PackedArray:
      DumpPackedArray(data.As<PackedItems>(), out);
      break;
    default:
      DumpObject(data.As<TableRow>().members(), out);
      break;
  }
}

// Reads the contents once, by their kind, rather than through the public readers, each of which would
// test the type again.
template <typename Out>
void DumpValue(const Json& value, Out& out) {
  switch (JsonData::HeldOf(value)) {
    case JsonData::Held::Null:
      out.Put("null", 4);
      return;
    case JsonData::Held::Bool:
      if (JsonData::BoolOf(value)) {
        out.Put("true", 4);
      } else {
        out.Put("false", 5);
      }
      return;
    case JsonData::Held::Integer:
      DumpInteger(JsonData::IntegerOf(value), out);
      return;
    case JsonData::Held::Real:
      DumpDouble(JsonData::RealOf(value), out);
      return;
    case JsonData::Held::Data:
      break;
  }
  const JsonData& data = *JsonData::Of(value);
  switch (data.kind()) {
    case JsonData::Kind::String:
      DumpString(data.As<std::string>(), out);
      break;
    case JsonData::Kind::Array:
      DumpArray(data.As<Json::array>(), out);
      break;
    case JsonData::Kind::Object:
      DumpObject(data.As<Json::object>(), out);
      break;
    default:
      DumpTableValue(data, out);
      break;
  }
}

}  // namespace

std::size_t JsonPrintedTextSize(std::string_view text) {
  SizeCounter counter;
  PutStringText(text, counter);
  return counter.size();
}

void Json::dump(std::string& out) const {
  dump(out, std::string_view());
}

void Json::dump(std::string& out, std::string_view line_end) const {
  SizeCounter counter;
  DumpValue(*this, counter);
  const std::size_t start = out.size();
  out.resize(start + counter.size() + line_end.size());
  RoomPrinter printer(out.data() + start, out.size() - start);
  DumpValue(*this, printer);
  printer.Put(line_end);
}

std::string Json::dump() const {
  std::string out;
  dump(out);
  return out;
}

void Json::dump(const std::function<void(std::string_view)>& sink) const {
  ChunkPrinter printer(sink);
  DumpValue(*this, printer);
  printer.Flush();
}

std::size_t Json::dump_prefix(std::string& out, std::size_t limit) const {
  PrefixPrinter printer(out, limit);
  DumpValue(*this, printer);
  return printer.printed();
}

}  // namespace qxagent
