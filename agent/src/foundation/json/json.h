// Json: the agent's one value type for configuration, stored state, messages and query results.
//
// Values are immutable and cheap to copy (copies share their contents; null, booleans and numbers are held
// in the value itself, with no memory of their own). Objects keep their keys in
// ascending byte order; arrays keep their order. Build an object or array in a `Json::object` /
// `Json::array` and wrap it; a large object whose members come in key order is cheaper to build with
// `Json::from_sorted`.
//
// Reading is lenient and never throws or inserts: a missing key, an index out of range or a lookup in
// a value of another type gives a shared null; `string_value()` of a non-string is "", `int_value()`
// and `number_value()` of a non-number 0, `bool_value()` of a non-bool false, `array_items()` and
// `object_items()` of the wrong type an empty container.
//
// Printing (`dump`) uses the layout of the wire protocol and the stored files:
//   {"a": 1, "b": [1, 2]}
// integers in decimal, other numbers with "%.17g", non-finite numbers as null, the escapes \" \\ \b \f
// \n \r \t, other bytes below 0x20 as \u00xx, U+2028 and U+2029 escaped. It never throws: bytes that are
// not valid UTF-8 are printed as U+FFFD, so every text the agent writes can be read back. A key so
// printed that would read back as another key of its object gets " (2)", " (3)"... appended, so that no
// two keys of an object ever print alike.
//
// Parsing is strict JSON (no comments, no trailing garbage) with a nesting limit of 200; a failure gives
// a null value and an error text, never an exception. An object whose keys come in ascending order, as
// printed documents list them, is kept in key order as from_sorted keeps it; any other as a map. An array
// of four items or more that are all integers, all other numbers, all strings, all objects of the same keys
// in ascending order with null, boolean, number or string values, or all arrays of up to 64 such scalars, is
// kept packed, a few bytes an item: it reads, prints and compares as any array, and only operator[] and
// array_items() make its items as values, kept with the array: operator[] those 64 around the one read,
// array_items() all of them (16 bytes an item and a block a string, object or array more).
//
// Threads: a value may be read from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxagent {

class JsonArena;
class JsonData;
class JsonTextTable;
struct JsonTextTableParts;

// json11's names, which every reader of messages and stored files uses; the naming check leaves them.
// NOLINTBEGIN(readability-identifier-naming)
class Json final {
 public:
  enum class Type { Null, Number, Bool, String, Array, Object };

  using array = std::vector<Json>;
  using object = std::map<std::string, Json>;
  using member_list = std::vector<std::pair<std::string, Json>>;

  // Deepest nesting of arrays and objects that Parse accepts.
  static constexpr int kMaxDepth = 200;

  Json() noexcept = default;
  Json(std::nullptr_t) noexcept {}
  Json(double value);
  Json(int value);
  Json(long value);
  Json(long long value);
  Json(unsigned value);
  Json(unsigned long value);
  Json(unsigned long long value);
  Json(bool value);
  Json(const std::string& value);
  Json(std::string&& value);
  Json(const char* value);
  Json(const array& values);
  Json(array&& values);
  Json(const object& values);
  Json(object&& values);
  // A pointer must not silently become a bool.
  Json(void*) = delete;

  Json(const Json& other) noexcept : held_(other.held_), kind_(other.kind_) {
    if (kind_ == Held::Data) {
      Retain();
    }
  }
  Json(Json&& other) noexcept : held_(other.held_), kind_(std::exchange(other.kind_, Held::Null)) {}
  Json& operator=(const Json& other) noexcept {
    Json copy(other);
    Swap(copy);
    return *this;
  }
  Json& operator=(Json&& other) noexcept {
    Json moved(std::move(other));
    Swap(moved);
    return *this;
  }
  ~Json() {
    if (kind_ == Held::Data) {
      Release();
    }
  }

  // The object of `values`, as Json(object) would make it from them (a key given twice keeps the value
  // given last). Values in ascending key order without a repeated key, as a table's rows are built, are
  // kept as they come: one allocation for all the members instead of one a member. Such an object is
  // read in place; only `object_items()` builds the map it returns.
  static Json from_sorted(member_list&& values);
  // An array of `count` items, each made by `make_item(index)` when it is read rather than held: a long
  // list whose items cost some hundred bytes each as values and are cheap to make again from what
  // `make_item` holds (a script output's records, made again from its text), which must be its own and
  // not shared with any JsonTableBuilder. The printer and for_each_item make one item at a time and drop
  // it; array_items(), operator[] and comparisons make them all once, on their first read, and keep them
  // as long as the array. `make_item` is called from any thread that reads the array.
  static Json lazy_array(std::size_t count, std::function<Json(std::size_t)> make_item);

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_number() const { return type() == Type::Number; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  // True for a number that was given or parsed as an integer (no fraction or exponent) within the
  // int64_t range; a larger integer (also an unsigned one above INT64_MAX) is kept as a double.
  bool is_integer() const;

  double number_value() const;
  // Saturates at the limits of int; a fraction is cut towards zero.
  int int_value() const;
  // Saturates at the limits of int64_t; a fraction is cut towards zero.
  std::int64_t int64_value() const;
  bool bool_value() const;
  const std::string& string_value() const;
  const array& array_items() const;
  // The members of an object as a map. An object kept in key order (made by from_sorted, by a parse of
  // keys in order or by a JsonTableBuilder) builds that map on the first call and keeps it as long as the
  // object: about 100 bytes a member more, for a table's every row that is walked this way.
  // for_each_member reads any object in place.
  const object& object_items() const;
  // Calls `visit` with each member of an object in key order, read where the object keeps them; never
  // for any other value.
  void for_each_member(const std::function<void(const std::string& key, const Json& value)>& visit) const;
  // Calls `visit` with each item of an array in order; never for any other value. The items of a
  // lazy_array are made one at a time, none kept, unless array_items() has made them all already.
  void for_each_item(const std::function<void(const Json& item)>& visit) const;
  // As for_each_item, until `visit` returns true; returns whether it did. What a loop that ends at the
  // item it looks for reads, which array_items() would make every item of a packed array for.
  bool any_item(const std::function<bool(const Json& item)>& visit) const;
  // A copy of the value that shares no memory with any JsonTableBuilder: what to keep of a table's values
  // beyond the life of the table (see JsonTableBuilder).
  Json owning_copy() const;
  // The number of items of an array or members of an object; 0 for any other value.
  std::size_t size() const;

  // Item of an array; null when out of range or not an array.
  const Json& operator[](std::size_t index) const;
  // Member of an object; null when missing or not an object. A string literal converts to the key;
  // there is deliberately no const char* overload, which would make `value[0]` ambiguous.
  const Json& operator[](const std::string& key) const;

  // Appends the text of the value to `out`, growing it once, to its exact size: the value is walked once
  // to count the text and once to write it in place, so a print takes no memory beyond its text.
  void dump(std::string& out) const;
  // As dump(out), with `line_end` appended after the text in the same growth: a line of many MiB
  // to send is held once, where appending its end afterwards would copy it.
  void dump(std::string& out, std::string_view line_end) const;
  std::string dump() const;
  // Hands the text of the value to `sink` in pieces of at most 64 KiB: a document of many MiB is written
  // to a file without a whole copy of its text in memory.
  void dump(const std::function<void(std::string_view)>& sink) const;
  // Appends the first `limit` bytes of the text of the value to `out` (cut wherever the limit falls,
  // inside an escape or a UTF-8 sequence too) and returns the size of the whole text, which is never
  // made: what a log line shows of a value of many MiB costs the bytes shown.
  std::size_t dump_prefix(std::string& out, std::size_t limit) const;

  // Strict JSON as RFC 8259 has it: text that is not valid UTF-8, an unpaired \u surrogate escape,
  // comments, a number beyond the range of double, a raw NUL byte anywhere (the escape \u0000 in a
  // string is fine) and anything but white space after the value are errors. A repeated key in an object
  // keeps the value given last. On failure: null, and `error` holds the reason (it is emptied on success).
  static Json parse(const std::string& text, std::string& error);
  // For callers that only need to know whether the text was JSON: null on failure.
  static Json parse(const std::string& text);

  // Numbers compare by exact value (1 equals 1.0; a NaN equals nothing, as a double); other values by
  // type and contents. operator< orders by type first (in the order of Type), then by contents.
  bool operator==(const Json& other) const;
  bool operator!=(const Json& other) const { return !(*this == other); }
  bool operator<(const Json& other) const;

 private:
  // The printer and the parser work on the contents directly.
  friend class JsonData;

  // What the value holds in itself: a scalar, or the contents that its copies share (strings, arrays
  // and objects), counted by the copies that hold them.
  enum class Held : std::uint8_t { Null, Bool, Integer, Real, Data };
  union Payload {
    bool boolean;
    std::int64_t integer;
    double real;
    const JsonData* data;
  };

  void Swap(Json& other) noexcept {
    std::swap(held_, other.held_);
    std::swap(kind_, other.kind_);
  }
  // Counts one more holder of the contents; drops one, freeing the contents with their last holder.
  void Retain() const noexcept;
  void Release() noexcept;

  Payload held_{.integer = 0};
  Held kind_ = Held::Null;
};
// NOLINTEND(readability-identifier-naming)

// Makes the values of one large table, many texts and small objects, in blocks of memory that start at a
// few hundred bytes and grow with the table, instead of one or two allocations each. One thread builds;
// the values are read, copied and dropped like any others, from any thread.
//
// Cost: the blocks are freed once the builder and every value it made are gone, so one value kept from
// the table, however small, keeps all of the table's blocks. A 6-byte cell kept from the table of a
// 64 MiB script output holds about 190 MiB after the table is dropped. What is kept beyond the table's
// life is kept as `value.owning_copy()`, which holds its own bytes only.
class JsonTableBuilder final {
 public:
  JsonTableBuilder();
  ~JsonTableBuilder();
  JsonTableBuilder(const JsonTableBuilder&) = delete;
  JsonTableBuilder& operator=(const JsonTableBuilder&) = delete;

  // The keys of a table's rows, kept once for all of them by the builder that made them, and valid while
  // it lives; another builder copies them into each row's own map instead.
  class RowKeys final {
   public:
    std::size_t size() const { return count_; }

   private:
    friend class JsonTableBuilder;
    const JsonArena* arena_ = nullptr;
    const std::string* keys_ = nullptr;
    std::size_t count_ = 0;
    bool in_order_ = true;
  };

  // A string holding a copy of `text`.
  Json Text(std::string_view text);
  // A copy of `keys` for the rows of a table.
  RowKeys Keys(std::span<const std::string> keys);
  // The object of each of `keys` with the value at its place in `values`, up to the shorter of the two
  // (the values are moved from), as Json::from_sorted makes it of such pairs.
  Json Object(const RowKeys& keys, std::span<Json> values);

 private:
  JsonArena* const arena_;
};

// Makes one object of many rows whose members are all texts or nulls under one list of keys (a script
// output's table), held compactly: the texts in one buffer, each row its key and a place in that buffer
// for each cell, 8 bytes a cell, where a row of values costs some hundred bytes and more. The object prints,
// compares and is read like any other; a reader that needs its members as values (operator[],
// object_items, for_each_member, comparisons) makes them once, on its first read, and keeps them as long
// as the object. One thread builds; the object is read from any thread.
class JsonTextTableBuilder final {
 public:
  // `cell_keys`: the keys of every row, in ascending byte order, each once.
  explicit JsonTextTableBuilder(std::vector<std::string> cell_keys);
  ~JsonTextTableBuilder();
  JsonTextTableBuilder(const JsonTextTableBuilder&) = delete;
  JsonTextTableBuilder& operator=(const JsonTextTableBuilder&) = delete;

  // Room for `rows` rows and `bytes` of texts, taken from the system only as it is used.
  void Reserve(std::size_t rows, std::size_t bytes);
  // Appends a row under `key` with one text a cell key (a view without data is null). A text equal to the
  // same cell's text in the row added before shares its bytes. Raises std::length_error past 4 GiB of texts.
  void AddRow(std::string_view key, std::span<const std::string_view> texts);
  // Keeps the rows numbered `kept` (ascending), numbered again from 0 in that order.
  void KeepRows(std::span<const std::uint32_t> kept);
  // Drops every row.
  void Clear();
  std::size_t rows() const;
  std::string_view Key(std::size_t row) const;
  // A view without data for a null cell.
  std::string_view Text(std::size_t row, std::size_t cell) const;
  // The object of the rows numbered in `order`, whose keys ascend in byte order, each once. The builder
  // is left with no rows and no cell keys.
  Json Finish(std::vector<std::uint32_t> order);

 private:
  std::unique_ptr<JsonTextTableParts> parts_;
};

// The bytes that `text` prints between its quotes as Json::dump prints a string (escapes and the
// replacements of bytes that are not UTF-8 counted), without printing it.
std::size_t JsonPrintedTextSize(std::string_view text);

// Gets each member of an object that VisitJsonObjectMembers reads.
using JsonMemberVisitor = std::function<void(const std::string& key, const Json& value)>;

// Reads `text` as Json::parse does when its value is an object, without ever holding the whole object:
// `visit` gets the members one by one in the order of the text (a repeated key comes again), each value
// built alone. False when the text is not JSON or its value is not an object, after `visit` may have had
// the members before the fault; `error` then holds the reason (it is emptied on success). What `visit`
// raises stops the reading and leaves this function as it was raised.
bool VisitJsonObjectMembers(const std::string& text, const JsonMemberVisitor& visit, std::string& error);

}  // namespace qxagent
