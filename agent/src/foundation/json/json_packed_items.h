// The packed form of an array of small values, as the parser makes it: all integers, all other numbers,
// all strings, all objects of the same keys with scalar values (records) or all arrays of scalars (tuples),
// held a few bytes an item where each as a value costs 16 bytes and a string, an object or an array a block
// of its own and more, and made with two blocks of memory however many the items. Private to
// foundation/json: only its sources include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

// One scalar of a record or a tuple as it is held packed, read back.
struct PackedScalar {
  enum class Kind : std::uint8_t { kNull, kBool, kInteger, kReal, kText };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// The packed form of a scalar: a tag byte, then what the tag says. Small integers and short texts have
// their value or length in the tag itself, so that a record's usual members take a byte or two each.
namespace packed_tag {
inline constexpr std::uint8_t kNull = 0;
inline constexpr std::uint8_t kFalse = 1;
inline constexpr std::uint8_t kTrue = 2;
inline constexpr std::uint8_t kInt8 = 3;
inline constexpr std::uint8_t kInt16 = 4;
inline constexpr std::uint8_t kInt32 = 5;
inline constexpr std::uint8_t kInt64 = 6;
inline constexpr std::uint8_t kReal = 7;
// A text whose length follows in 4 bytes.
inline constexpr std::uint8_t kLongText = 8;
// 0x40 + n: a text of n < 64 bytes.
inline constexpr std::uint8_t kShortText = 0x40;
inline constexpr std::size_t kShortTextLimit = 64;
// 0x80 + n: the integer n < 128.
inline constexpr std::uint8_t kSmallInteger = 0x80;
}  // namespace packed_tag

// Appends each scalar to `out` in its packed form.
void AppendPackedNull(std::string& out);
void AppendPackedBool(std::string& out, bool value);
void AppendPackedInteger(std::string& out, std::int64_t value);
void AppendPackedReal(std::string& out, double value);
void AppendPackedText(std::string& out, std::string_view text);

// Reads the scalar packed at `at` into `out` and returns where the next one starts.
inline const char* ReadPackedScalar(const char* at, PackedScalar& out) {
  const auto tag = static_cast<std::uint8_t>(*at++);
  const auto load = [&at](auto value) {
    std::memcpy(&value, at, sizeof(value));
    at += sizeof(value);
    return value;
  };
  if (tag >= packed_tag::kSmallInteger) {
    out.kind = PackedScalar::Kind::kInteger;
    out.integer = tag - packed_tag::kSmallInteger;
    return at;
  }
  if (tag >= packed_tag::kShortText) {
    out.kind = PackedScalar::Kind::kText;
    out.text = std::string_view(at, tag - packed_tag::kShortText);
    return at + out.text.size();
  }
  switch (tag) {
    case packed_tag::kNull:
      out.kind = PackedScalar::Kind::kNull;
      return at;
    case packed_tag::kFalse:
    case packed_tag::kTrue:
      out.kind = PackedScalar::Kind::kBool;
      out.boolean = tag == packed_tag::kTrue;
      return at;
    case packed_tag::kInt8:
      out.kind = PackedScalar::Kind::kInteger;
      out.integer = load(std::int8_t{});
      return at;
    case packed_tag::kInt16:
      out.kind = PackedScalar::Kind::kInteger;
      out.integer = load(std::int16_t{});
      return at;
    case packed_tag::kInt32:
      out.kind = PackedScalar::Kind::kInteger;
      out.integer = load(std::int32_t{});
      return at;
    case packed_tag::kInt64:
      out.kind = PackedScalar::Kind::kInteger;
      out.integer = load(std::int64_t{});
      return at;
    case packed_tag::kReal:
      out.kind = PackedScalar::Kind::kReal;
      out.real = load(double{});
      return at;
    default: {
      out.kind = PackedScalar::Kind::kText;
      const std::uint32_t size = load(std::uint32_t{});
      out.text = std::string_view(at, size);
      return at + size;
    }
  }
}

// The scalar as a value.
Json PackedScalarValue(const PackedScalar& scalar);

// Frees a block of packed bytes, which is taken with malloc so that a large one grows and shrinks in place.
struct FreePackedBytes {
  void operator()(char* bytes) const { std::free(bytes); }
};
using PackedBytes = std::unique_ptr<char, FreePackedBytes>;

// The items of an array held packed, in one block of bytes:
// - integers at the fewest bytes (1, 2, 4 or 8) that hold every one of them, other numbers as doubles;
// - strings as their bytes one after the other, then where each ends (4 bytes each);
// - records and tuples as their scalars packed one after the other (a tuple's led by its count), then where
//   every 16th row starts (4 bytes each), then for records the keys, ascending, each once, as packed texts.
// Read in place by the printer, comparisons and for_each_item. operator[] makes the items as values 64 at
// a time, those around the one read, and array_items() all of them, each once, kept as long as the array.
class PackedItems final {
 public:
  enum class Form : std::uint8_t { kIntegers, kReals, kTexts, kRecords, kTuples };

  // Rows of records and tuples between two marks of where a row starts.
  static constexpr std::size_t kRowsAMark = 16;

  // `bytes` holds `count` items of `form` laid out as above; `width` is the bytes of each integer, or the
  // count of keys of records; `tail_at` is where the ends of texts or the marks of rows start, `keys_at`
  // where the keys of records start.
  PackedItems(Form form, unsigned width, std::size_t count, PackedBytes&& bytes, std::size_t tail_at,
              std::size_t keys_at)
      : form_(form),
        width_(static_cast<std::uint8_t>(width)),
        count_(static_cast<std::uint32_t>(count)),
        tail_at_(static_cast<std::uint32_t>(tail_at)),
        keys_at_(static_cast<std::uint32_t>(keys_at)),
        bytes_(std::move(bytes)) {}
  ~PackedItems();
  PackedItems(const PackedItems&) = delete;
  PackedItems& operator=(const PackedItems&) = delete;

  Form form() const { return form_; }
  std::size_t size() const { return count_; }
  // The keys of records, one packed text after another.
  std::size_t KeyCount() const { return form_ == Form::kRecords ? width_ : 0; }
  const char* Keys() const { return bytes_.get() + keys_at_; }

  std::int64_t IntegerAt(std::size_t index) const;
  double RealAt(std::size_t index) const;
  std::string_view TextAt(std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : TailAt(index - 1);
    return {bytes_.get() + begin, TailAt(index) - begin};
  }
  // Where the record or tuple at `index` starts.
  const char* RowAt(std::size_t index) const;
  // Where the record or tuple starting at `at` ends.
  const char* RowEnd(const char* at) const;

  // The item as a value: the one kept, when all the items are made already; otherwise made now.
  Json Item(std::size_t index) const;
  // The item as a value kept as long as the array: made with the others of its 64.
  const Json& KeptItem(std::size_t index) const;
  // The items as values, made on the first call and kept.
  const Json::array& Items() const;
  // Whether operator[] or array_items() made any of the items as values, now kept with the array.
  bool KeepsItemsMade() const { return made_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Made;
  static constexpr std::size_t kItemsAChunk = 64;

  std::uint32_t TailAt(std::size_t index) const {
    std::uint32_t value;
    std::memcpy(&value, bytes_.get() + tail_at_ + index * sizeof(value), sizeof(value));
    return value;
  }
  Json RowValue(const char* at) const;
  Made& MadeItems() const;

  const Form form_;
  const std::uint8_t width_;
  const std::uint32_t count_;
  const std::uint32_t tail_at_;
  const std::uint32_t keys_at_;
  const PackedBytes bytes_;
  mutable std::atomic<Made*> made_{nullptr};
};

// Room for packed bytes that grows in place where it can (a large block is remapped, never copied).
class PackedBuffer final {
 public:
  PackedBuffer() = default;
  ~PackedBuffer() { std::free(data_); }
  PackedBuffer(const PackedBuffer&) = delete;
  PackedBuffer& operator=(const PackedBuffer&) = delete;
  PackedBuffer(PackedBuffer&& other) noexcept { Swap(other); }
  PackedBuffer& operator=(PackedBuffer&& other) noexcept {
    Swap(other);
    return *this;
  }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Append(const void* bytes, std::size_t count) {
    if (count == 0) {
      return;
    }
    if (count > capacity_ - size_) {
      Grow(size_ + count);
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void Reserve(std::size_t bytes) {
    if (bytes > capacity_) {
      Grow(bytes);
    }
  }
  void Clear() { size_ = 0; }
  void Swap(PackedBuffer& other) noexcept;
  // The bytes in a block of their own at their exact size; the buffer is left empty, its room kept unless
  // it was large, when the block itself is handed over.
  PackedBytes Take();

 private:
  void Grow(std::size_t needed);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Gathers the items of an array as the parser reads them, packed in the form of its first item. Each item
// that keeps the form is added packed; the first one that does not gets the items back as values (Unpack),
// and the array goes on as any other.
class PackedItemsBuilder final {
 public:
  // Fewer items than this are held as values: a packed array's header and block cost more than they.
  static constexpr std::size_t kFewestPacked = 4;
  // Records and tuples of more scalars than this are not packed.
  static constexpr std::size_t kMostInARow = 64;

  bool active() const { return active_; }
  PackedItems::Form form() const { return form_; }
  std::size_t size() const { return count_; }
  // Begins the items of an array, packed in `form`.
  void Start(PackedItems::Form form);
  // Each adds the item and is true when it keeps the form of the items packed so far; false, adding
  // nothing, when it does not.
  bool AddInteger(std::int64_t value);
  bool AddReal(double value);
  bool AddText(std::string_view text);
  // Begins records of `keys` (ascending, each once) or tuples (no keys).
  void StartRows(PackedItems::Form form, std::span<const std::string> keys);
  // Whether a record of `keys` keeps the form of the records so far.
  bool SameKeys(std::span<const std::string> keys) const;
  // Adds a record's or tuple's packed scalars (a tuple's led by its count).
  bool AddRow(std::string_view row);
  // Appends the items packed so far to `items` as values and leaves the builder empty.
  void Unpack(Json::array& items);
  // The array of the items packed so far; the builder is left empty, its room kept for the next array
  // unless the array took it over whole.
  Json Finish();
  // Empties the builder.
  void Reset();

 private:
  // Rewrites the integers packed so far at `width` bytes each.
  void Widen(unsigned width);
  bool Fits(std::size_t more) const;
  // The bytes of the items so far, laid out as the array holds them, and where their parts start.
  struct Parts {
    PackedBytes bytes;
    std::size_t tail_at;
    std::size_t keys_at;
  };
  Parts TakeParts();

  bool active_ = false;
  PackedItems::Form form_ = PackedItems::Form::kIntegers;
  unsigned width_ = 1;
  std::size_t count_ = 0;
  PackedBuffer bytes_;
  // The ends of texts, or where every 16th row starts.
  std::vector<std::uint32_t> tail_;
  std::vector<std::string> keys_;
};

}  // namespace qxagent
