/*
 * Packs an array of like items into one block of bytes and makes values of them again on demand. A
 * builder takes Start or StartRows, then the Add calls, then Finish or Unpack; its buffers are
 * reused by the next array. The block holds the items, then 32-bit places that help find texts and
 * rows, then the keys of records. Reading one item makes a fresh value, while KeptItem and Items
 * keep what they make in a Made record that concurrent readers install and share through atomics.
 */
#include "foundation/json/json_packed_items.h"

#include "foundation/json/json_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxagent {

namespace {

// Packed bytes of fewer than this are copied out at their exact size when the array ends, and the
// builder's room stays for the next array; more are handed over whole, shrunk in place.
constexpr std::size_t kHandedOverWhole = std::size_t{1} << 20;

// Every place in the packed bytes is held in 32 bits; an array that would pass this is held as values.
constexpr std::size_t kMostPackedBytes = std::size_t{1} << 31;

// The fewest bytes that hold `value` as a signed integer: 1, 2, 4 or 8.
unsigned WidthOf(std::int64_t value) {
  // Both ends of each range count: 127 and -128 take 1 byte, 128 takes 2, 32768 takes 4.
  if (value >= std::numeric_limits<std::int8_t>::min() && value <= std::numeric_limits<std::int8_t>::max()) {
    return 1;
  }
  if (value >= std::numeric_limits<std::int16_t>::min() &&
      value <= std::numeric_limits<std::int16_t>::max()) {
    return 2;
  }
  if (value >= std::numeric_limits<std::int32_t>::min() &&
      value <= std::numeric_limits<std::int32_t>::max()) {
    return 4;
  }
  return 8;
}

template <typename T>
T Load(const char* at) {
  // Copied rather than read through a cast pointer, because a number may start at any byte of the
  // packed data, aligned or not.
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Loads through the signed type of the given width, so the sign is carried into 64 bits: a
// one-byte item stored as 0xFF comes back as -1. Any width other than 1, 2 or 4 is read as 8
// bytes.
std::int64_t LoadInteger(const char* at, unsigned width) {
  switch (width) {
    case 1:
      return Load<std::int8_t>(at);
    case 2:
      return Load<std::int16_t>(at);
    case 4:
      return Load<std::int32_t>(at);
    default:
      return Load<std::int64_t>(at);
  }
}

// Appends `value`, which `width` bytes hold, at that width.
void AppendInteger(PackedBuffer& bytes, std::int64_t value, unsigned width) {
  switch (width) {
    case 1: {
      const auto narrow = static_cast<std::int8_t>(value);
      bytes.Append(&narrow, 1);
      break;
    }
    case 2: {
      const auto narrow = static_cast<std::int16_t>(value);
      bytes.Append(&narrow, 2);
      break;
    }
    case 4: {
      const auto narrow = static_cast<std::int32_t>(value);
      bytes.Append(&narrow, 4);
      break;
    }
    default:
      bytes.Append(&value, 8);
      break;
  }
}

// Writes the tag byte and then the raw bytes of the value, with no padding between them, in a
// single append.
template <typename T>
void AppendTagged(std::string& out, std::uint8_t tag, T value) {
  char stored[1 + sizeof(T)];
  stored[0] = static_cast<char>(tag);
  std::memcpy(stored + 1, &value, sizeof(T));
  out.append(stored, sizeof(stored));
}

}  // namespace

void AppendPackedNull(std::string& out) {
  out.push_back(static_cast<char>(packed_tag::kNull));
}

void AppendPackedBool(std::string& out, bool value) {
  out.push_back(static_cast<char>(value ? packed_tag::kTrue : packed_tag::kFalse));
}

void AppendPackedInteger(std::string& out, std::int64_t value) {
  // Values from 0 to 127 are folded into the tag itself and take one byte. Others get a tag and
  // the narrowest integer: -1 takes 2 bytes in all, and 200, too large for a signed byte, takes 3.
  if (value >= 0 && value < 0x80) {
    out.push_back(static_cast<char>(packed_tag::kSmallInteger + value));
    return;
  }
  switch (WidthOf(value)) {
    case 1:
      AppendTagged(out, packed_tag::kInt8, static_cast<std::int8_t>(value));
      break;
    case 2:
      AppendTagged(out, packed_tag::kInt16, static_cast<std::int16_t>(value));
      break;
    case 4:
      AppendTagged(out, packed_tag::kInt32, static_cast<std::int32_t>(value));
      break;
    default:
      AppendTagged(out, packed_tag::kInt64, value);
      break;
  }
}

void AppendPackedReal(std::string& out, double value) {
  AppendTagged(out, packed_tag::kReal, value);
}

// A short text has its length folded into the tag; a longer one has a 32-bit length after the tag.
// The length is cast unchecked, so the caller must keep a text below 4 GiB.
void AppendPackedText(std::string& out, std::string_view text) {
  if (text.size() < packed_tag::kShortTextLimit) {
    out.push_back(static_cast<char>(packed_tag::kShortText + text.size()));
  } else {
    AppendTagged(out, packed_tag::kLongText, static_cast<std::uint32_t>(text.size()));
  }
  out.append(text);
}

Json PackedScalarValue(const PackedScalar& scalar) {
  switch (scalar.kind) {
    case PackedScalar::Kind::kNull:
      // Null leaves the switch for the default value returned at the end.
      break;
    case PackedScalar::Kind::kBool:
      return JsonData::Bool(scalar.boolean);
    case PackedScalar::Kind::kInteger:
      return JsonData::Integer(scalar.integer);
    case PackedScalar::Kind::kReal:
      return JsonData::Real(scalar.real);
    case PackedScalar::Kind::kText:
      return Json(std::string(scalar.text));
  }
  return Json();
}

// What readers that need the items as values made of them: chunks of 64 for operator[], all of them for
// array_items().
struct PackedItems::Made {
  // The slots start as null pointers, each filled when a reader first needs its chunk; the
  // destructor may delete the unfilled ones as they are.
  explicit Made(std::size_t chunk_count)
      : chunks(std::make_unique<std::atomic<const Json*>[]>(chunk_count)), count(chunk_count) {}
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    for (std::size_t i = 0; i < count; ++i) {
      delete[] chunks[i].load(std::memory_order_acquire);
    }
  }

  const std::unique_ptr<std::atomic<const Json*>[]> chunks;
  const std::size_t count;
  std::once_flag all_made;
  std::unique_ptr<const Json::array> all;
  // Set only after `all` is in place, so a reader that loads true with acquire may use `all`
  // without going through the once_flag.
  std::atomic<bool> has_all{false};
};

PackedItems::~PackedItems() {
  delete made_.load(std::memory_order_acquire);
}

std::int64_t PackedItems::IntegerAt(std::size_t index) const {
  return LoadInteger(bytes_.get() + index * width_, width_);
}

double PackedItems::RealAt(std::size_t index) const {
  return Load<double>(bytes_.get() + index * sizeof(double));
}

const char* PackedItems::RowEnd(const char* at) const {
  // A record has one scalar for each key, and width_ counts the keys; a tuple gives its own number
  // of scalars in its first byte. Scalars vary in size, so the end is found only by reading past
  // each one.
  std::size_t scalars = width_;
  if (form_ == Form::kTuples) {
    scalars = static_cast<std::uint8_t>(*at++);
  }
  PackedScalar scalar;
  for (std::size_t i = 0; i < scalars; ++i) {
    at = ReadPackedScalar(at, scalar);
  }
  return at;
}

const char* PackedItems::RowAt(std::size_t index) const {
  // The tail marks the start of the first row in each group of kRowsAMark. The search starts at
  // the mark of the row's group and steps over the rows before it, so it passes fewer than
  // kRowsAMark rows however long the array is.
  const char* at = bytes_.get() + TailAt(index / kRowsAMark);
  for (std::size_t i = index / kRowsAMark * kRowsAMark; i < index; ++i) {
    at = RowEnd(at);
  }
  return at;
}

Json PackedItems::RowValue(const char* at) const {
  PackedScalar scalar;
  if (form_ == Form::kTuples) {
    // The cast to unsigned matters where char is signed: a count of 200 would otherwise turn
    // negative and then into a huge size.
    const auto scalars = static_cast<std::uint8_t>(*at++);
    Json::array items;
    items.reserve(scalars);
    for (std::size_t i = 0; i < scalars; ++i) {
      at = ReadPackedScalar(at, scalar);
      items.push_back(PackedScalarValue(scalar));
    }
    return Json(std::move(items));
  }
  Json::member_list members;
  members.reserve(width_);
  const char* key = Keys();
  for (std::size_t i = 0; i < width_; ++i) {
    key = ReadPackedScalar(key, scalar);
    // The name is copied out before the next read, which reuses `scalar` for the member's value.
    std::string name(scalar.text);
    at = ReadPackedScalar(at, scalar);
    members.emplace_back(std::move(name), PackedScalarValue(scalar));
  }
  // The members are not sorted here, though SortedMembers needs ascending keys, each once. The
  // keys given to StartRows must therefore already be in that order.
  return JsonData::Make<SortedMembers>(std::move(members));
}

Json PackedItems::Item(std::size_t index) const {
  const Made* made = made_.load(std::memory_order_acquire);
  if (made != nullptr && made->has_all.load(std::memory_order_acquire)) {
    return (*made->all)[index];
  }
  switch (form_) {
    case Form::kIntegers:
      return JsonData::Integer(IntegerAt(index));
    case Form::kReals:
      return JsonData::Real(RealAt(index));
    case Form::kTexts:
      return Json(std::string(TextAt(index)));
    case Form::kRecords:
    case Form::kTuples:
      break;
  }
  return RowValue(RowAt(index));
}

PackedItems::Made& PackedItems::MadeItems() const {
  Made* made = made_.load(std::memory_order_acquire);
  if (made == nullptr) {
    // Rounds up so that a partial last chunk has a slot: 130 items in chunks of 64 need (130 + 63)
    // / 64 = 3.
    auto own = std::make_unique<Made>((count_ + kItemsAChunk - 1) / kItemsAChunk);
    // Another reader may have made it first; then its record is the one kept.
    if (made_.compare_exchange_strong(made, own.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      made = own.release();
    }
  }
  return *made;
}

// The reference stays valid as long as the array: a chunk is never replaced once installed, and is
// kept even if Items() later makes its own full list.
const Json& PackedItems::KeptItem(std::size_t index) const {
  Made& made = MadeItems();
  if (made.has_all.load(std::memory_order_acquire)) {
    return (*made.all)[index];
  }
  std::atomic<const Json*>& slot = made.chunks[index / kItemsAChunk];
  const Json* chunk = slot.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    // For index 129 of 130 items, the chunk is number 2, `first` is 128 and `count` is 2, and the
    // item returned is at place 1 of the chunk.
    const std::size_t first = index / kItemsAChunk * kItemsAChunk;
    const std::size_t count = std::min(kItemsAChunk, size() - first);
    std::unique_ptr<Json[]> own(new Json[count]);
    for (std::size_t i = 0; i < count; ++i) {
      own[i] = Item(first + i);
    }
    // Another reader may have made the chunk first; then its items are the ones kept.
    if (slot.compare_exchange_strong(chunk, own.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      chunk = own.release();
    }
  }
  return chunk[index % kItemsAChunk];
}

const Json::array& PackedItems::Items() const {
  Made& made = MadeItems();
  std::call_once(made.all_made, [this, &made] {
    auto items = std::make_unique<Json::array>();
    items->reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      // has_all is still false here, so Item decodes the packed bytes instead of reading the list
      // being made. If making an item throws, nothing is published and the next call tries again.
      items->push_back(Item(i));
    }
    made.all = std::move(items);
    made.has_all.store(true, std::memory_order_release);
  });
  return *made.all;
}

void PackedBuffer::Grow(std::size_t needed) {
  // Doubling keeps repeated appends cheap, and `needed` wins when one append is larger: from 256,
  // a need of 300 gives 512 and a need of 5000 gives 5000.
  const std::size_t capacity = std::max({needed, capacity_ * 2, std::size_t{256}});
  void* grown = std::realloc(data_, capacity);
  // data_ is not yet overwritten, so on failure the buffer still owns its old block with its
  // contents.
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void PackedBuffer::Swap(PackedBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

PackedBytes PackedBuffer::Take() {
  // At least one byte is asked for, since malloc(0) may return null, which would be taken for a
  // failed allocation.
  const std::size_t bytes = std::max(size_, std::size_t{1});
  if (size_ >= kHandedOverWhole) {
    void* shrunk = std::realloc(data_, bytes);
    // When realloc fails the old block remains valid, so it is handed over at its full size.
    // Either way the buffer gives up ownership and starts again from nothing.
    PackedBytes out(static_cast<char*>(shrunk != nullptr ? shrunk : data_));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return out;
  }
  PackedBytes out(static_cast<char*>(std::malloc(bytes)));
  if (out == nullptr) {
    throw std::bad_alloc();
  }
  if (size_ != 0) {
    std::memcpy(out.get(), data_, size_);
  }
  size_ = 0;
  return out;
}

void PackedItemsBuilder::Start(PackedItems::Form form) {
  Reset();
  active_ = true;
  form_ = form;
}

bool PackedItemsBuilder::Fits(std::size_t more) const {
  // Sets aside room for the 32-bit places so far and one more, since they join the items in the
  // same block.
  return more < kMostPackedBytes - bytes_.size() - (tail_.size() + 1) * sizeof(std::uint32_t) &&
         count_ < std::numeric_limits<std::uint32_t>::max();
}

bool PackedItemsBuilder::AddInteger(std::int64_t value) {
  // Asks for 8 bytes for every item, not just this one's width, because a later large value may
  // widen them all.
  if (form_ != PackedItems::Form::kIntegers || !Fits(8 * (count_ + 1))) {
    return false;
  }
  const unsigned width = WidthOf(value);
  // The items share one width, which only grows within an array. After 5, adding 300 rewrites the
  // 5 in two bytes, and a following 7 takes two bytes as well.
  if (width > width_) {
    Widen(width);
  }
  AppendInteger(bytes_, value, width_);
  ++count_;
  return true;
}

bool PackedItemsBuilder::AddReal(double value) {
  if (form_ != PackedItems::Form::kReals || !Fits(sizeof(value))) {
    return false;
  }
  bytes_.Append(&value, sizeof(value));
  ++count_;
  return true;
}

bool PackedItemsBuilder::AddText(std::string_view text) {
  if (form_ != PackedItems::Form::kTexts || text.size() >= kMostPackedBytes || !Fits(text.size())) {
    return false;
  }
  bytes_.Append(text.data(), text.size());
  // Records where the text ends, which is where the next one begins: "abc" and "de" leave 3 and 5.
  tail_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  ++count_;
  return true;
}

void PackedItemsBuilder::StartRows(PackedItems::Form form, std::span<const std::string> keys) {
  Start(form);
  keys_.assign(keys.begin(), keys.end());
  // Must follow Start, whose reset puts width_ back to 1. For records it now counts keys rather
  // than bytes.
  width_ = static_cast<unsigned>(keys.size());
}

bool PackedItemsBuilder::SameKeys(std::span<const std::string> keys) const {
  return std::equal(keys.begin(), keys.end(), keys_.begin(), keys_.end());
}

// The row comes already packed and is not checked: a record needs one scalar for each key in key
// order, a tuple its count byte first.
bool PackedItemsBuilder::AddRow(std::string_view row) {
  if ((form_ != PackedItems::Form::kRecords && form_ != PackedItems::Form::kTuples) ||
      row.size() >= kMostPackedBytes || !Fits(row.size())) {
    return false;
  }
  if (count_ % PackedItems::kRowsAMark == 0) {
    tail_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  bytes_.Append(row.data(), row.size());
  ++count_;
  return true;
}

void PackedItemsBuilder::Widen(unsigned width) {
  PackedBuffer wider;
  // Room after the items for half as many again: the room of the narrower items may be far more, kept from
  // an array before.
  wider.Reserve((count_ + count_ / 2 + 1) * width);
  for (std::size_t i = 0; i < count_; ++i) {
    AppendInteger(wider, LoadInteger(bytes_.data() + i * width_, width_), width);
  }
  bytes_.Swap(wider);
  width_ = width;
}

PackedItemsBuilder::Parts PackedItemsBuilder::TakeParts() {
  // The places of the tail and keys are noted before each is appended, because Take empties the
  // buffer. form_, width_ and count_ are left for the caller, which needs them to make the
  // PackedItems before it resets.
  const std::size_t tail_at = bytes_.size();
  bytes_.Append(tail_.data(), tail_.size() * sizeof(std::uint32_t));
  const std::size_t keys_at = bytes_.size();
  std::string keys;
  for (const std::string& key : keys_) {
    AppendPackedText(keys, key);
  }
  bytes_.Append(keys.data(), keys.size());
  Parts parts{bytes_.Take(), tail_at, keys_at};
  if (tail_.capacity() * sizeof(std::uint32_t) >= kHandedOverWhole) {
    // clear() would keep the capacity, so swapping with an empty vector is what frees a large
    // tail.
    std::vector<std::uint32_t>().swap(tail_);
  }
  return parts;
}

// Turns the items added so far back into values, appended after those already in `items`, by
// reading them through a temporary packed array.
void PackedItemsBuilder::Unpack(Json::array& items) {
  Parts parts = TakeParts();
  const PackedItems packed(form_, width_, count_, std::move(parts.bytes), parts.tail_at, parts.keys_at);
  items.reserve(items.size() + count_);
  for (std::size_t i = 0; i < count_; ++i) {
    items.push_back(packed.Item(i));
  }
  Reset();
}

Json PackedItemsBuilder::Finish() {
  Parts parts = TakeParts();
  Json value = JsonData::Make<PackedItems>(form_, width_, count_, std::move(parts.bytes), parts.tail_at,
                                           parts.keys_at);
  Reset();
  return value;
}

void PackedItemsBuilder::Reset() {
  active_ = false;
  form_ = PackedItems::Form::kIntegers;
  width_ = 1;
  count_ = 0;
  // Clearing leaves the capacity of the tail and keys for the next array.
  bytes_.Clear();
  tail_.clear();
  keys_.clear();
}

}  // namespace qxagent
