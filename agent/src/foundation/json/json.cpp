#include "foundation/json/json.h"

#include "foundation/json/json_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace qxagent {

// Memory for the values of one JsonTableBuilder: handed out front to back from a few large blocks and
// never reused, all freed together once neither the builder nor any value it made is left. Only the
// builder's thread takes memory; values give theirs back from any thread.
class JsonArena final {
 public:
  JsonArena() = default;
  JsonArena(const JsonArena&) = delete;
  JsonArena& operator=(const JsonArena&) = delete;

  void* Take(std::size_t bytes, std::size_t alignment) {
    const std::size_t skip = (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    if (next_ == nullptr || skip + bytes > left_) {
      return TakeFromNewBlock(bytes);
    }
    std::byte* taken = next_ + skip;
    next_ = taken + bytes;
    left_ -= skip + bytes;
    return taken;
  }

  // Copies of `keys` that live as long as the arena.
  std::string* PlaceKeys(std::span<const std::string> keys) {
    auto* placed = static_cast<std::string*>(Take(keys.size() * sizeof(std::string), alignof(std::string)));
    key_lists_.reserve(key_lists_.size() + 1);
    std::size_t made = 0;
    try {
      for (; made < keys.size(); ++made) {
        new (placed + made) std::string(keys[made]);
      }
    } catch (...) {
      std::destroy(placed, placed + made);
      throw;
    }
    key_lists_.emplace_back(placed, keys.size());
    return placed;
  }

  // Counts a value made in the arena; only the builder's thread makes values.
  void Hold() { ++made_; }

  // One value made in the arena is gone; from any thread.
  void Release() { Release(1); }

  // The builder is done: from now on the arena lives as long as the values it holds.
  void EndBuilding() { Release(kBuilding - made_); }

 private:
  static constexpr std::size_t kFirstBlock = 4 * 1024;
  static constexpr std::size_t kLargestBlock = 256 * 1024;
  // While the builder works, `users_` starts from this many and counts down only the values given back;
  // the values made are counted apart and settled when it ends, which spares an atomic operation each.
  static constexpr std::size_t kBuilding = std::numeric_limits<std::size_t>::max() / 2;

  // Out of line, so that the common case of Take stays small enough to be inlined.
  [[gnu::noinline]] void* TakeFromNewBlock(std::size_t bytes) {
    // Blocks grow with the table, so that a small one costs little and a large one few allocations. A new
    // block is aligned for anything.
    const std::size_t size = std::max(bytes, next_block_);
    next_block_ = std::min(next_block_ * 2, kLargestBlock);
    std::unique_ptr<std::byte[]> block(new std::byte[size]);
    blocks_.push_back(std::move(block));
    next_ = blocks_.back().get() + bytes;
    left_ = size - bytes;
    return blocks_.back().get();
  }

  void Release(std::size_t count) {
    if (users_.fetch_sub(count, std::memory_order_acq_rel) == count) {
      delete this;
    }
  }

  ~JsonArena() {
    for (const std::span<std::string> keys : key_lists_) {
      std::destroy(keys.begin(), keys.end());
    }
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::vector<std::span<std::string>> key_lists_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = kFirstBlock;
  std::size_t made_ = 0;
  std::atomic<std::size_t> users_{kBuilding};
};

// Places the shared contents of a builder's values (their control block and JsonData) in its arena.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(JsonArena* arena) : arena_(arena) {}
  template <typename U>
  explicit ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void* taken = arena_->Take(count * sizeof(T), alignof(T));
    arena_->Hold();
    return static_cast<T*>(taken);
  }

  void deallocate(T* /*taken*/, std::size_t /*count*/) { arena_->Release(); }

  JsonArena* arena() const { return arena_; }

  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena_ == other.arena();
  }

 private:
  JsonArena* arena_;
};

// The std::map that object_items() hands out for an object kept another way, made from its members on the
// first call only, since the agent's own readers of such objects (the printer, lookups, comparisons) never
// need it.
class LazyMap final {
 public:
  template <typename Members>
  const Json::object& Get(const Members& members) const {
    std::call_once(made_, [this, &members] {
      map_ = std::make_unique<const Json::object>(members.begin(), members.end());
    });
    return *map_;
  }

 private:
  mutable std::once_flag made_;
  mutable std::unique_ptr<const Json::object> map_;
};

// The members of an object made by Json::from_sorted: in ascending key order, each key once, read in
// place.
class SortedMembers final {
 public:
  explicit SortedMembers(Json::member_list&& members) : members_(std::move(members)) {}
  SortedMembers(const SortedMembers&) = delete;
  SortedMembers& operator=(const SortedMembers&) = delete;

  std::span<const Json::member_list::value_type> members() const { return members_; }

  const Json::object& Map() const { return map_.Get(members()); }

 private:
  const Json::member_list members_;
  const LazyMap map_;
};

// The members of a row made by a JsonTableBuilder, read as (key, value) pairs in key order: the keys are
// the table's, shared by all its rows, the values the row's own.
class RowMembers final {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<const std::string, Json>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::pair<const std::string&, const Json&>;

    iterator() = default;
    iterator(const std::string* key, const Json* value) : key_(key), value_(value) {}

    reference operator*() const { return {*key_, *value_}; }
    iterator& operator++() {
      ++key_;
      ++value_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return value_ == other.value_; }

   private:
    const std::string* key_ = nullptr;
    const Json* value_ = nullptr;
  };

  RowMembers(const std::string* keys, const Json* values, std::size_t count)
      : keys_(keys), values_(values), count_(count) {}

  iterator begin() const { return {keys_, values_}; }
  iterator end() const { return {keys_ + count_, values_ + count_}; }
  std::size_t size() const { return count_; }

 private:
  const std::string* keys_;
  const Json* values_;
  std::size_t count_;
};

// A row made by a JsonTableBuilder: its keys (ascending, each once) and values lie in the builder's
// arena; the values are destroyed here, the keys with the arena.
class TableRow final {
 public:
  TableRow(const std::string* keys, Json* values, std::size_t count)
      : keys_(keys), values_(values), count_(count) {}
  TableRow(const TableRow&) = delete;
  TableRow& operator=(const TableRow&) = delete;
  ~TableRow() { std::destroy(values_, values_ + count_); }

  RowMembers members() const { return {keys_, values_, count_}; }

  const Json* Find(const std::string& key) const;

  const Json::object& Map() const { return map_.Get(members()); }

 private:
  const std::string* const keys_;
  Json* const values_;
  const std::size_t count_;
  const LazyMap map_;
};

// A string whose bytes lie in a builder's arena. string_value() has to hand out a std::string, which is
// made on its first call only: the printer and comparisons read the bytes in place.
class ArenaText final {
 public:
  explicit ArenaText(std::string_view text) : text_(text) {}
  ArenaText(const ArenaText&) = delete;
  ArenaText& operator=(const ArenaText&) = delete;
  ~ArenaText() { delete string_.load(std::memory_order_acquire); }

  std::string_view text() const { return text_; }

  const std::string& String() const {
    const std::string* made = string_.load(std::memory_order_acquire);
    if (made == nullptr) {
      auto own = std::make_unique<const std::string>(text_);
      // Another reader may have made it first; then its string is the one kept.
      if (string_.compare_exchange_strong(made, own.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        made = own.release();
      }
    }
    return *made;
  }

 private:
  const std::string_view text_;
  mutable std::atomic<const std::string*> string_{nullptr};
};

// The contents of one value; never changed after construction, so copies of a Json share it.
// A null Json holds no JsonData at all, which keeps the default constructor free of allocation.
class JsonData final {
 public:
  using Storage = std::variant<std::int64_t, double, bool, std::string, Json::array, Json::object,
                               SortedMembers, ArenaText, TableRow>;

  // Built in place: moving a whole variant through a temporary trips g++ 12's maybe-uninitialized
  // analysis at -O2.
  template <typename T, typename... Args>
  explicit JsonData(std::in_place_type_t<T> type, Args&&... args)
      : value_(type, std::forward<Args>(args)...) {}

  Json::Type type() const {
    switch (value_.index()) {
      case 0:
      case 1:
        return Json::Type::Number;
      case 2:
        return Json::Type::Bool;
      case 3:
      case 7:
        return Json::Type::String;
      case 4:
        return Json::Type::Array;
      default:
        return Json::Type::Object;
    }
  }

  // The bytes of a string of either kind; nullopt for any other value.
  std::optional<std::string_view> Text() const {
    if (const auto* text = std::get_if<std::string>(&value_)) {
      return *text;
    }
    if (const auto* text = std::get_if<ArenaText>(&value_)) {
      return text->text();
    }
    return std::nullopt;
  }

  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&value_);
  }

  const Storage& value() const { return value_; }

  // The contents of `json`; nullptr for null.
  static const JsonData* Of(const Json& json) { return json.data_.get(); }

  static Json Wrap(std::shared_ptr<const JsonData> data) {
    Json json;
    json.data_ = std::move(data);
    return json;
  }

 private:
  const Storage value_;
};

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

const std::string& EmptyString() {
  static const std::string value;
  return value;
}

const Json::array& EmptyArray() {
  static const Json::array value;
  return value;
}

const Json::object& EmptyObject() {
  static const Json::object value;
  return value;
}

const Json& SharedNull() {
  static const Json value;
  return value;
}

// a < b in byte order. Keys are mostly a few bytes long, and the call of memcmp that comparing strings
// makes costs more than comparing such keys in place, several times for each row of a large table.
bool KeyLess(std::string_view a, std::string_view b) {
  constexpr std::size_t kInPlace = 16;
  const std::size_t common = std::min(a.size(), b.size());
  if (common > kInPlace) {
    return a < b;
  }
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
  }
  return a.size() < b.size();
}

// True when the keys of `items` (`keyOf` of each) ascend strictly, as an object's members are kept.
template <typename Items, typename KeyOf>
bool InKeyOrder(const Items& items, KeyOf keyOf) {
  return std::adjacent_find(items.begin(), items.end(), [&keyOf](const auto& a, const auto& b) {
           return !KeyLess(keyOf(a), keyOf(b));
         }) == items.end();
}

// The item of `items`, in ascending order of their keys (`keyOf` of each), whose key is `key`; nullptr
// when there is none.
template <typename T, typename KeyOf>
const T* FindKey(std::span<const T> items, const std::string& key, KeyOf keyOf) {
  const auto found = std::lower_bound(
      items.begin(), items.end(), key,
      [&keyOf](const T& item, const std::string& wanted) { return KeyLess(keyOf(item), wanted); });
  return found != items.end() && !KeyLess(key, keyOf(*found)) ? &*found : nullptr;
}

const std::string& KeyOfMember(const Json::member_list::value_type& member) {
  return member.first;
}

const std::string& KeyItself(const std::string& key) {
  return key;
}

// Calls `visit` with the members of an object of either kind, a range of (key, value) pairs in key
// order; with an empty map for any other value.
template <typename Visit>
decltype(auto) VisitMembers(const Json& json, Visit&& visit) {
  const JsonData* data = JsonData::Of(json);
  if (data != nullptr) {
    if (const auto* map = data->Get<Json::object>()) {
      return visit(*map);
    }
    if (const auto* row = data->Get<TableRow>()) {
      return visit(row->members());
    }
    if (const auto* sorted = data->Get<SortedMembers>()) {
      return visit(sorted->members());
    }
  }
  return visit(EmptyObject());
}

template <typename T>
std::shared_ptr<const JsonData> MakeData(T&& value) {
  return std::make_shared<const JsonData>(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value));
}

std::shared_ptr<const JsonData> MakeUnsigned(unsigned long long value) {
  // Values above the int64 range are kept as the nearest double rather than wrapping to negatives.
  if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    return MakeData(static_cast<double>(value));
  }
  return MakeData(static_cast<std::int64_t>(value));
}

// -1, 0 or 1 as `a` is below, equal to or above `b`, compared as exact numbers (no rounding of `a`
// to double, so 2^53 + 1 stays above 2^53). std::nullopt when `b` is NaN.
std::optional<int> CompareExact(std::int64_t a, double b) {
  if (std::isnan(b)) {
    return std::nullopt;
  }
  if (b >= kTwoPow63) {
    return -1;
  }
  if (b < -kTwoPow63) {
    return 1;
  }
  const double whole = std::trunc(b);
  const auto whole_int = static_cast<std::int64_t>(whole);
  if (a != whole_int) {
    return a < whole_int ? -1 : 1;
  }
  if (b == whole) {
    return 0;
  }
  return b > whole ? -1 : 1;
}

// Same contract as CompareExact, for any two numbers.
std::optional<int> CompareNumbers(const JsonData& a, const JsonData& b) {
  const auto* a_int = a.Get<std::int64_t>();
  const auto* b_int = b.Get<std::int64_t>();
  if (a_int != nullptr && b_int != nullptr) {
    return *a_int < *b_int ? -1 : (*a_int > *b_int ? 1 : 0);
  }
  if (a_int != nullptr) {
    return CompareExact(*a_int, *b.Get<double>());
  }
  if (b_int != nullptr) {
    const auto reversed = CompareExact(*b_int, *a.Get<double>());
    return reversed ? std::optional<int>(-*reversed) : std::nullopt;
  }
  const double x = *a.Get<double>();
  const double y = *b.Get<double>();
  if (std::isnan(x) || std::isnan(y)) {
    return std::nullopt;
  }
  return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- Printing ----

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

// Writes the printed text through a cursor into `out`, growing it by at least what is printed so far when
// the expected room runs out: a large document is made of many small pieces, and a store each costs far
// less than a call to std::string::append each. `out` is cut back to what was written when the printer
// goes, also when growing it throws.
class Printer final {
 public:
  // `room` is what the text is expected to take: one allocation of the right size costs far less than
  // growing a large text step by step, each step in fresh memory.
  Printer(std::string& out, std::size_t room) : out_(out), start_(out.size()) { Grow(room); }
  ~Printer() { out_.resize(Used()); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void Put(char c) {
    Room(1);
    *cursor_++ = c;
  }
  void Put(const char* text, std::size_t size) {
    Room(size);
    std::memcpy(cursor_, text, size);
    cursor_ += size;
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }

 private:
  static constexpr std::size_t kFirstRoom = 256;

  std::size_t Used() const { return static_cast<std::size_t>(cursor_ - out_.data()); }

  void Room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - cursor_) < size) {
      Grow(size);
    }
  }

  void Grow(std::size_t size) {
    const std::size_t used = cursor_ == nullptr ? start_ : Used();
    out_.resize(used + std::max(size, used - start_) + kFirstRoom);
    cursor_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  // What `out` held before.
  const std::size_t start_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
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

// Gathers the printed text in a buffer of its own and hands it on each time the buffer fills.
class ChunkPrinter final {
 public:
  explicit ChunkPrinter(const std::function<void(std::string_view)>& sink)
      : sink_(sink), buffer_(std::make_unique<char[]>(kChunk)), cursor_(buffer_.get()) {}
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
      const std::size_t taken =
          std::min(size, static_cast<std::size_t>(buffer_.get() + kChunk - cursor_));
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
// piece each, and writes escapes and replacements between them.
template <typename Out>
void DumpString(std::string_view text, Out& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.Put('"');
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
      i += static_cast<std::size_t>(-length);
    } else {
      PutHexEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += static_cast<std::size_t>(length);
    }
    run_start = i;
  }
  out.Put(text.data() + run_start, size - run_start);
  out.Put('"');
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

template <typename Out>
void DumpArray(const Json::array& items, Out& out) {
  out.Put('[');
  bool first = true;
  for (const Json& item : items) {
    if (!first) {
      out.Put(", ", 2);
    }
    first = false;
    DumpValue(item, out);
  }
  out.Put(']');
}

template <typename Members, typename Out>
void DumpObject(const Members& members, Out& out) {
  out.Put('{');
  bool first = true;
  for (const auto& [key, item] : members) {
    if (!first) {
      out.Put(", ", 2);
    }
    first = false;
    DumpString(key, out);
    out.Put(": ", 2);
    DumpValue(item, out);
  }
  out.Put('}');
}

// The kinds of value that only large tables use, out of line so that they do not weigh on the printing
// of the common kinds.
template <typename Out>
[[gnu::noinline]] void DumpTableValue(const JsonData::Storage& contents, Out& out) {
  switch (contents.index()) {
    case 6:
      DumpObject(std::get_if<6>(&contents)->members(), out);
      break;
    case 7:
      DumpString(std::get_if<7>(&contents)->text(), out);
      break;
    default:
      DumpObject(std::get_if<8>(&contents)->members(), out);
      break;
  }
}

// Reads the contents once, by their index, rather than through the public readers, each of which would
// test the type again.
template <typename Out>
void DumpValue(const Json& value, Out& out) {
  const JsonData* data = JsonData::Of(value);
  if (data == nullptr) {
    out.Put("null", 4);
    return;
  }
  const JsonData::Storage& contents = data->value();
  switch (contents.index()) {
    case 0:
      DumpInteger(*std::get_if<0>(&contents), out);
      break;
    case 1:
      DumpDouble(*std::get_if<1>(&contents), out);
      break;
    case 2:
      if (*std::get_if<2>(&contents)) {
        out.Put("true", 4);
      } else {
        out.Put("false", 5);
      }
      break;
    case 3:
      DumpString(*std::get_if<3>(&contents), out);
      break;
    case 4:
      DumpArray(*std::get_if<4>(&contents), out);
      break;
    case 5:
      DumpObject(*std::get_if<5>(&contents), out);
      break;
    default:
      DumpTableValue(contents, out);
      break;
  }
}

// The printed size of `value` when none of its strings needs an escape (numbers counted at a typical
// width): the room the printer takes at once.
std::size_t EstimatePrintedSize(const Json& value) {
  const JsonData* data = JsonData::Of(value);
  if (data == nullptr) {
    return 4;
  }
  const JsonData::Storage& contents = data->value();
  switch (contents.index()) {
    case 0:
    case 1:
      return 8;
    case 2:
      return 5;
    case 3:
      return std::get_if<3>(&contents)->size() + 2;
    case 7:
      return std::get_if<7>(&contents)->text().size() + 2;
    case 4: {
      const Json::array& items = *std::get_if<4>(&contents);
      std::size_t size = 2 + 2 * items.size();
      for (const Json& item : items) {
        size += EstimatePrintedSize(item);
      }
      return size;
    }
    default:
      return VisitMembers(value, [](const auto& members) {
        std::size_t size = 2 + 6 * members.size();
        for (const auto& [key, item] : members) {
          size += key.size() + EstimatePrintedSize(item);
        }
        return size;
      });
  }
}

// ---- Parsing ----

using internal::LongString;

struct LongStrings {
  std::vector<LongString> found;
  // The decoded text of each, in the same order.
  std::vector<std::string> values;
};

constexpr const char* kNotAnObject = "the value is not an object";

// Builds the value straight from nlohmann's events, so the text is read once and no nlohmann::json
// tree is made. Containers under construction wait on a stack; a finished value goes into the one
// below it, or becomes the result.
class JsonBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonBuilder() = default;
  // `longStrings` stand in for the literals the text nlohmann reads holds as "" (see ParseText); they
  // are moved out as their literals come.
  explicit JsonBuilder(LongStrings* longStrings) : long_strings_(longStrings) {}
  // Member by member: each member of the outermost value, which must be an object, goes to `visit`
  // instead of into the object.
  explicit JsonBuilder(const JsonMemberVisitor* visit) : visit_(visit) {}

  Json& result() { return result_; }
  const std::string& error() const { return error_; }
  const std::exception_ptr& visit_failure() const { return visit_failure_; }

  bool null() override { return Add(Json()); }
  bool boolean(bool value) override { return Add(Json(value)); }
  bool number_integer(number_integer_t value) override { return Add(Json(static_cast<long long>(value))); }
  bool number_unsigned(number_unsigned_t value) override {
    return Add(Json(static_cast<unsigned long long>(value)));
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return Add(Json(value)); }
  bool string(string_t& value) override { return Add(Json(std::move(Literal(value)))); }
  bool binary(binary_t& /*value*/) override {
    // JSON text has no binary values; only the binary formats produce this event.
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t /*elements*/) override { return Enter(true); }
  bool key(string_t& value) override {
    Top().key = std::move(Literal(value));
    return true;
  }
  bool end_object() override { return Leave(); }

  bool start_array(std::size_t /*elements*/) override { return Enter(false); }
  bool end_array() override { return Leave(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& error) override {
    error_ = WithoutExceptionId(error.what());
    return false;
  }

 private:
  struct Frame {
    bool is_object = false;
    Json::array items;
    Json::object members;
    std::string key;
  };

  // nlohmann prefixes its texts with "[json.exception.parse_error.101] "; the reader of a log line
  // wants only the message.
  static std::string WithoutExceptionId(std::string_view text) {
    if (text.starts_with("[json.exception.")) {
      const auto end = text.find("] ");
      if (end != std::string_view::npos) {
        text.remove_prefix(end + 2);
      }
    }
    return std::string(text);
  }

  Frame& Top() { return stack_[depth_ - 1]; }

  // The text of the literal just read: nlohmann reports every string and key literal once, in the
  // order of the text, so the count of literals finds the long ones read apart.
  string_t& Literal(string_t& value) {
    const std::size_t ordinal = literals_++;
    if (long_strings_ == nullptr || next_long_ == long_strings_->found.size() ||
        long_strings_->found[next_long_].ordinal != ordinal) {
      return value;
    }
    return long_strings_->values[next_long_++];
  }

  // Frames stay in `stack_` when they are left, so that the array buffer of each level is reused by the
  // next container at that level instead of growing anew from nothing.
  bool Enter(bool isObject) {
    if (depth_ >= static_cast<std::size_t>(Json::kMaxDepth)) {
      error_ = "exceeded maximum nesting depth";
      return false;
    }
    if (visit_ != nullptr && depth_ == 0 && !isObject) {
      error_ = kNotAnObject;
      return false;
    }
    if (depth_ == stack_.size()) {
      stack_.emplace_back();
    }
    ++depth_;
    Top().is_object = isObject;
    return true;
  }

  bool Leave() {
    Frame& frame = Top();
    Json value;
    if (frame.is_object) {
      value = Json(std::move(frame.members));
      frame.members.clear();
    } else {
      // Copied out at its exact size; the buffer stays for the next array at this level.
      value = Json(Json::array(std::make_move_iterator(frame.items.begin()),
                               std::make_move_iterator(frame.items.end())));
      frame.items.clear();
    }
    --depth_;
    return Add(std::move(value));
  }

  bool Add(Json value) {
    if (depth_ == 0) {
      result_ = std::move(value);
      return true;
    }
    Frame& frame = Top();
    if (visit_ != nullptr && depth_ == 1) {
      try {
        (*visit_)(frame.key, value);
      } catch (...) {
        visit_failure_ = std::current_exception();
        return false;
      }
    } else if (!frame.is_object) {
      frame.items.push_back(std::move(value));
    } else if (frame.members.empty() || frame.members.rbegin()->first < frame.key) {
      // Printed documents list their keys in order: each goes at the end without a search.
      frame.members.emplace_hint(frame.members.end(), std::move(frame.key), std::move(value));
    } else {
      // A repeated key keeps the value given last.
      frame.members.insert_or_assign(std::move(frame.key), std::move(value));
    }
    return true;
  }

  std::vector<Frame> stack_;
  // The frames in use: the first `depth_` of `stack_`.
  std::size_t depth_ = 0;
  Json result_;
  std::string error_;
  LongStrings* const long_strings_ = nullptr;
  const JsonMemberVisitor* const visit_ = nullptr;
  // What `visit_` raised; the parse stops there.
  std::exception_ptr visit_failure_;
  // String and key literals read so far, and the first long string not yet used.
  std::size_t literals_ = 0;
  std::size_t next_long_ = 0;
};

// Walks the text with the contents of the long literals left out, so that nlohmann reads each of them
// as "" without a copy of the text.
class SkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SkippingIterator() = default;
  SkippingIterator(std::string_view text, const std::vector<LongString>* skipped, std::size_t position)
      : text_(text), skipped_(skipped), position_(position) {}

  reference operator*() const { return text_[position_]; }
  SkippingIterator& operator++() {
    ++position_;
    if (next_ < skipped_->size() && position_ == (*skipped_)[next_].begin) {
      position_ = (*skipped_)[next_].end;
      ++next_;
    }
    return *this;
  }
  SkippingIterator operator++(int) {
    SkippingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SkippingIterator& other) const { return position_ == other.position_; }

 private:
  std::string_view text_;
  const std::vector<LongString>* skipped_ = nullptr;
  std::size_t position_ = 0;
  std::size_t next_ = 0;
};

bool IsHighSurrogateEscape(std::string_view text, std::size_t at) {
  return text.size() - at >= 6 && text[at] == '\\' && text[at + 1] == 'u' &&
         (text[at + 2] == 'd' || text[at + 2] == 'D') &&
         std::string_view("89abAB").find(text[at + 3]) != std::string_view::npos;
}

// Where the piece of `contents` that starts at `start` ends: the first place at least `piece` bytes on
// that cuts neither an escape, nor a UTF-8 sequence, nor a surrogate pair written as two escapes.
std::size_t PieceEnd(std::string_view contents, std::size_t start, std::size_t piece) {
  std::size_t at = start;
  bool after_high_surrogate = false;
  while (at < contents.size()) {
    const auto byte = static_cast<unsigned char>(contents[at]);
    if (at - start >= piece && !after_high_surrogate && (byte & 0xC0U) != 0x80U) {
      return at;
    }
    if (byte == '\\') {
      after_high_surrogate = IsHighSurrogateEscape(contents, at);
      at += at + 1 < contents.size() && contents[at + 1] == 'u' ? 6 : 2;
    } else {
      after_high_surrogate = false;
      ++at;
    }
  }
  return contents.size();
}

// Decodes the contents of one long literal piece by piece, each piece read by nlohmann as a string of its
// own, into `out`, reserved once at the size of the contents (decoding never lengthens a text). False
// when a piece is not valid string contents.
bool DecodeLongString(std::string_view contents, std::size_t piece, std::string& out) {
  out.reserve(contents.size());
  std::string quoted;
  for (std::size_t start = 0; start < contents.size();) {
    const std::size_t end = PieceEnd(contents, start, piece);
    quoted.assign(1, '"');
    quoted.append(contents.substr(start, end - start));
    quoted.push_back('"');
    JsonBuilder builder;
    if (!nlohmann::json::sax_parse(quoted, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
      return false;
    }
    out.append(builder.result().string_value());
    start = end;
  }
  return true;
}

}  // namespace

namespace internal {
namespace {

// Whether the text holds a stretch of at least `minimum` bytes without a quote that ends a literal (one
// after an even run of backslashes). Every long literal's contents are such a stretch, so without one there
// is no long literal; a text of many short literals is settled in a few steps of `minimum` bytes each,
// each a search backwards from the stretch's end for its last quote.
bool MayHoldLongString(std::string_view text, std::size_t minimum) {
  std::size_t start = 0;
  while (text.size() - start >= minimum) {
    std::size_t end = start + minimum;
    for (;;) {
      const void* found = end > start ? memrchr(text.data() + start, '"', end - start) : nullptr;
      if (found == nullptr) {
        return true;
      }
      const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      std::size_t backslashes = 0;
      while (backslashes < quote && text[quote - backslashes - 1] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 0) {
        start = quote + 1;
        break;
      }
      end = quote;
    }
  }
  return false;
}

}  // namespace

// Other text than JSON fails the parse whatever is found here.
std::vector<LongString> FindLongStrings(std::string_view text, std::size_t minimum) {
  std::vector<LongString> found;
  if (!MayHoldLongString(text, minimum)) {
    return found;
  }
  std::size_t ordinal = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    const std::size_t begin = open + 1;
    std::size_t close = begin;
    while (close < text.size() && text[close] != '"') {
      close += text[close] == '\\' ? 2 : 1;
    }
    if (close >= text.size()) {
      break;
    }
    if (close - begin >= minimum) {
      found.push_back(LongString{ordinal, begin, close});
    }
    ++ordinal;
    open = close + 1;
  }
  return found;
}

namespace {

// nlohmann keeps two copies of the token it reads (its text and its decoded value), each grown by
// doubling: a string of 30 MiB would cost some 80 MiB more. So a long literal is decoded here piece by
// piece into a string of its own size, and nlohmann reads the rest of the text with it left out. Empty
// when the text has no long literal, or when either step fails: the whole text is then read as it is,
// which gives the error text of the whole.
std::optional<Json> ParseWithLongStringsApart(const std::string& text, std::size_t longString,
                                              std::size_t piece) {
  LongStrings long_strings{FindLongStrings(text, longString), {}};
  if (long_strings.found.empty()) {
    return std::nullopt;
  }
  long_strings.values.resize(long_strings.found.size());
  for (std::size_t i = 0; i < long_strings.found.size(); ++i) {
    const LongString& found = long_strings.found[i];
    if (!DecodeLongString(std::string_view(text).substr(found.begin, found.end - found.begin), piece,
                          long_strings.values[i])) {
      return std::nullopt;
    }
  }
  JsonBuilder builder(&long_strings);
  const SkippingIterator first(text, &long_strings.found, 0);
  const SkippingIterator last(text, &long_strings.found, text.size());
  if (!nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return std::move(builder.result());
}

// nlohmann takes a NUL byte for the end of the input and would read only what comes before it. No JSON
// text holds a raw NUL (within a string it must be written \u0000), so such a text is refused whole
// rather than read in part. False, with the error, for such a text.
bool RefuseNulByte(const std::string& text, std::string& error) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    error = "syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not allowed in JSON text";
    return false;
  }
  return true;
}

}  // namespace

Json ParseJson(const std::string& text, std::string& error, std::size_t longString, std::size_t piece) {
  error.clear();
  if (!RefuseNulByte(text, error)) {
    return Json();
  }
  try {
    if (std::optional<Json> value = ParseWithLongStringsApart(text, longString, piece)) {
      return std::move(*value);
    }
    JsonBuilder builder;
    const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (parsed) {
      return std::move(builder.result());
    }
    error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
  } catch (const std::exception& e) {
    // nlohmann reports syntax errors through the builder; what is left is running out of memory.
    error = e.what();
  }
  return Json();
}

}  // namespace internal

Json::Json() noexcept = default;
Json::Json(std::nullptr_t) noexcept {}
Json::Json(double value) : data_(MakeData(value)) {}
Json::Json(int value) : data_(MakeData(static_cast<std::int64_t>(value))) {}
Json::Json(long value) : data_(MakeData(static_cast<std::int64_t>(value))) {}
Json::Json(long long value) : data_(MakeData(static_cast<std::int64_t>(value))) {}
Json::Json(unsigned value) : data_(MakeData(static_cast<std::int64_t>(value))) {}
Json::Json(unsigned long value) : data_(MakeUnsigned(value)) {}
Json::Json(unsigned long long value) : data_(MakeUnsigned(value)) {}
Json::Json(bool value) : data_(MakeData(value)) {}
Json::Json(const std::string& value) : data_(MakeData(value)) {}
Json::Json(std::string&& value) : data_(MakeData(std::move(value))) {}
Json::Json(const char* value) : data_(MakeData(std::string(value != nullptr ? value : ""))) {}
Json::Json(const array& values) : data_(MakeData(values)) {}
Json::Json(array&& values) : data_(MakeData(std::move(values))) {}
Json::Json(const object& values) : data_(MakeData(values)) {}
Json::Json(object&& values) : data_(MakeData(std::move(values))) {}

Json Json::from_sorted(member_list&& values) {
  if (InKeyOrder(values, KeyOfMember)) {
    return JsonData::Wrap(
        std::make_shared<const JsonData>(std::in_place_type<SortedMembers>, std::move(values)));
  }
  object map;
  for (auto& [key, value] : values) {
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return Json(std::move(map));
}

JsonTableBuilder::JsonTableBuilder() : arena_(new JsonArena) {}

JsonTableBuilder::~JsonTableBuilder() {
  arena_->EndBuilding();
}

Json JsonTableBuilder::Text(std::string_view text) {
  // A text that fits the string's own buffer costs no allocation of its own.
  static const std::size_t kInPlace = std::string().capacity();
  const ArenaAllocator<JsonData> allocator(arena_);
  if (text.size() <= kInPlace) {
    return JsonData::Wrap(
        std::allocate_shared<const JsonData>(allocator, std::in_place_type<std::string>, text));
  }
  char* bytes = static_cast<char*>(arena_->Take(text.size(), 1));
  std::memcpy(bytes, text.data(), text.size());
  return JsonData::Wrap(std::allocate_shared<const JsonData>(allocator, std::in_place_type<ArenaText>,
                                                             std::string_view(bytes, text.size())));
}

JsonTableBuilder::RowKeys JsonTableBuilder::Keys(std::span<const std::string> keys) {
  RowKeys made;
  made.arena_ = arena_;
  made.keys_ = arena_->PlaceKeys(keys);
  made.count_ = keys.size();
  made.in_order_ = InKeyOrder(keys, KeyItself);
  return made;
}

Json JsonTableBuilder::Object(const RowKeys& keys, std::span<Json> values) {
  const std::size_t count = std::min(keys.count_, values.size());
  // Keys of another builder may not live as long as this one's rows.
  if (!keys.in_order_ || keys.arena_ != arena_) {
    Json::object map;
    for (std::size_t i = 0; i < count; ++i) {
      map.insert_or_assign(keys.keys_[i], std::move(values[i]));
    }
    return Json(std::move(map));
  }
  auto* placed = static_cast<Json*>(arena_->Take(count * sizeof(Json), alignof(Json)));
  std::uninitialized_move(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count), placed);
  try {
    return JsonData::Wrap(std::allocate_shared<const JsonData>(
        ArenaAllocator<JsonData>(arena_), std::in_place_type<TableRow>, keys.keys_, placed, count));
  } catch (...) {
    std::destroy(placed, placed + count);
    throw;
  }
}

const Json* TableRow::Find(const std::string& key) const {
  const std::string* found = FindKey(std::span<const std::string>(keys_, count_), key, KeyItself);
  return found != nullptr ? &values_[found - keys_] : nullptr;
}

Json::Type Json::type() const {
  return data_ ? data_->type() : Type::Null;
}

bool Json::is_integer() const {
  return data_ && data_->Get<std::int64_t>() != nullptr;
}

double Json::number_value() const {
  if (!data_) {
    return 0;
  }
  if (const auto* integer = data_->Get<std::int64_t>()) {
    return static_cast<double>(*integer);
  }
  if (const auto* real = data_->Get<double>()) {
    return *real;
  }
  return 0;
}

int Json::int_value() const {
  const std::int64_t value = int64_value();
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::int64_t Json::int64_value() const {
  if (!data_) {
    return 0;
  }
  if (const auto* integer = data_->Get<std::int64_t>()) {
    return *integer;
  }
  const auto* real = data_->Get<double>();
  if (real == nullptr || std::isnan(*real)) {
    return 0;
  }
  // Casting a double outside the target range is undefined behaviour, so saturate first.
  if (*real >= kTwoPow63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (*real < -kTwoPow63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(*real);
}

bool Json::bool_value() const {
  const bool* value = data_ ? data_->Get<bool>() : nullptr;
  return value != nullptr && *value;
}

const std::string& Json::string_value() const {
  if (data_) {
    if (const auto* text = data_->Get<std::string>()) {
      return *text;
    }
    if (const auto* text = data_->Get<ArenaText>()) {
      return text->String();
    }
  }
  return EmptyString();
}

const Json::array& Json::array_items() const {
  const array* value = data_ ? data_->Get<array>() : nullptr;
  return value != nullptr ? *value : EmptyArray();
}

const Json::object& Json::object_items() const {
  if (data_) {
    if (const auto* map = data_->Get<object>()) {
      return *map;
    }
    if (const auto* sorted = data_->Get<SortedMembers>()) {
      return sorted->Map();
    }
    if (const auto* row = data_->Get<TableRow>()) {
      return row->Map();
    }
  }
  return EmptyObject();
}

std::size_t Json::size() const {
  if (const array* items = data_ ? data_->Get<array>() : nullptr) {
    return items->size();
  }
  return VisitMembers(*this, [](const auto& members) { return members.size(); });
}

const Json& Json::operator[](std::size_t index) const {
  const array& items = array_items();
  return index < items.size() ? items[index] : SharedNull();
}

const Json& Json::operator[](const std::string& key) const {
  if (!data_) {
    return SharedNull();
  }
  if (const auto* map = data_->Get<object>()) {
    const auto found = map->find(key);
    return found != map->end() ? found->second : SharedNull();
  }
  if (const auto* row = data_->Get<TableRow>()) {
    const Json* found = row->Find(key);
    return found != nullptr ? *found : SharedNull();
  }
  if (const auto* sorted = data_->Get<SortedMembers>()) {
    const auto* found = FindKey(sorted->members(), key, KeyOfMember);
    return found != nullptr ? found->second : SharedNull();
  }
  return SharedNull();
}

void Json::dump(std::string& out) const {
  Printer printer(out, EstimatePrintedSize(*this));
  DumpValue(*this, printer);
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

Json Json::parse(const std::string& text, std::string& error) {
  return internal::ParseJson(text, error, internal::kLongStringBytes, internal::kLongStringPieceBytes);
}

Json Json::parse(const std::string& text) {
  std::string error;
  return parse(text, error);
}

bool VisitJsonObjectMembers(const std::string& text, const JsonMemberVisitor& visit, std::string& error) {
  error.clear();
  if (!internal::RefuseNulByte(text, error)) {
    return false;
  }
  JsonBuilder builder(&visit);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // nlohmann reports syntax errors through the builder; what is left is running out of memory.
    error = e.what();
    return false;
  }
  // What the visitor raised is its caller's business, not a fault of the text.
  if (builder.visit_failure()) {
    std::rethrow_exception(builder.visit_failure());
  }
  if (!parsed) {
    error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
    return false;
  }
  if (!builder.result().is_object()) {
    error = kNotAnObject;
    return false;
  }
  return true;
}

bool Json::operator==(const Json& other) const {
  if (data_ == other.data_) {
    // Shared contents; a NaN still differs from itself, as a double does.
    const double* real = data_ ? data_->Get<double>() : nullptr;
    return real == nullptr || !std::isnan(*real);
  }
  const Type own_type = type();
  if (own_type != other.type()) {
    return false;
  }
  switch (own_type) {
    case Type::Null:
      return true;
    case Type::Number:
      return CompareNumbers(*data_, *other.data_) == 0;
    case Type::Bool:
      return bool_value() == other.bool_value();
    case Type::String:
      return data_->Text() == other.data_->Text();
    case Type::Array:
      return array_items() == other.array_items();
    case Type::Object:
      return VisitMembers(*this, [&other](const auto& a) {
        return VisitMembers(other, [&a](const auto& b) {
          return a.size() == b.size() &&
                 std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
                   return x.first == y.first && x.second == y.second;
                 });
        });
      });
  }
  return false;
}

bool Json::operator<(const Json& other) const {
  const Type own_type = type();
  const Type other_type = other.type();
  if (own_type != other_type) {
    return own_type < other_type;
  }
  switch (own_type) {
    case Type::Null:
      return false;
    case Type::Number:
      return CompareNumbers(*data_, *other.data_) == -1;
    case Type::Bool:
      return bool_value() < other.bool_value();
    case Type::String:
      return *data_->Text() < *other.data_->Text();
    case Type::Array: {
      const array& a = array_items();
      const array& b = other.array_items();
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    case Type::Object:
      return VisitMembers(*this, [&other](const auto& a) {
        return VisitMembers(other, [&a](const auto& b) {
          return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                              [](const auto& x, const auto& y) {
                                                if (x.first != y.first) {
                                                  return x.first < y.first;
                                                }
                                                return x.second < y.second;
                                              });
        });
      });
  }
  return false;
}

}  // namespace qxagent
