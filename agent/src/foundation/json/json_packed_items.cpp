#include "foundation/json/json_packed_items.h"

#include "foundation/json/json_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxagent {

namespace {

// Packed items of fewer bytes than this are copied out at their exact size when the array ends, and the
// builder's room stays for the next array; more are handed over whole, their room past the end mapped
// memory never touched.
constexpr std::size_t kHandedOverWhole = std::size_t{1} << 20;

// The fewest bytes that hold `value` as a signed integer: 1, 2, 4 or 8.
unsigned WidthOf(std::int64_t value) {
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
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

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
void AppendInteger(std::string& bytes, std::int64_t value, unsigned width) {
  char stored[8];
  switch (width) {
    case 1: {
      const auto narrow = static_cast<std::int8_t>(value);
      std::memcpy(stored, &narrow, 1);
      break;
    }
    case 2: {
      const auto narrow = static_cast<std::int16_t>(value);
      std::memcpy(stored, &narrow, 2);
      break;
    }
    case 4: {
      const auto narrow = static_cast<std::int32_t>(value);
      std::memcpy(stored, &narrow, 4);
      break;
    }
    default:
      std::memcpy(stored, &value, 8);
      break;
  }
  bytes.append(stored, width);
}

// `room` itself when it is large, else a copy at its exact size, and `room` emptied but kept for reuse.
template <typename Room>
Room TakeOut(Room& room, std::size_t bytes) {
  if (bytes >= kHandedOverWhole) {
    return std::exchange(room, Room());
  }
  Room out(room.begin(), room.end());
  room.clear();
  return out;
}

}  // namespace

std::int64_t PackedItems::IntegerAt(std::size_t index) const {
  return LoadInteger(bytes_.data() + index * width_, width_);
}

double PackedItems::RealAt(std::size_t index) const {
  return Load<double>(bytes_.data() + index * sizeof(double));
}

Json PackedItems::Item(std::size_t index) const {
  if (made_.load(std::memory_order_acquire)) {
    return (*items_)[index];
  }
  switch (form_) {
    case Form::kIntegers:
      return JsonData::Integer(IntegerAt(index));
    case Form::kReals:
      return JsonData::Real(RealAt(index));
    case Form::kTexts:
      break;
  }
  return Json(std::string(TextAt(index)));
}

const Json::array& PackedItems::Items() const {
  std::call_once(make_all_, [this] {
    auto items = std::make_unique<Json::array>();
    items->reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      items->push_back(Item(i));
    }
    items_ = std::move(items);
    made_.store(true, std::memory_order_release);
  });
  return *items_;
}

void PackedItemsBuilder::Start(PackedItems::Form form) {
  Reset();
  active_ = true;
  form_ = form;
}

bool PackedItemsBuilder::AddInteger(std::int64_t value) {
  if (form_ != PackedItems::Form::kIntegers) {
    return false;
  }
  const unsigned width = WidthOf(value);
  if (width > width_) {
    Widen(width);
  }
  AppendInteger(bytes_, value, width_);
  ++count_;
  return true;
}

bool PackedItemsBuilder::AddReal(double value) {
  if (form_ != PackedItems::Form::kReals) {
    return false;
  }
  bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value));
  ++count_;
  return true;
}

bool PackedItemsBuilder::AddText(std::string_view text) {
  // The ends of the texts are held in 32 bits.
  if (form_ != PackedItems::Form::kTexts ||
      text.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) {
    return false;
  }
  bytes_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  ++count_;
  return true;
}

void PackedItemsBuilder::Widen(unsigned width) {
  std::string wider;
  wider.reserve(std::max(bytes_.capacity() / width_ * width, count_ * width + width));
  for (std::size_t i = 0; i < count_; ++i) {
    AppendInteger(wider, LoadInteger(bytes_.data() + i * width_, width_), width);
  }
  bytes_ = std::move(wider);
  width_ = width;
}

void PackedItemsBuilder::Unpack(Json::array& items) {
  const PackedItems packed(form_, width_, count_, std::move(bytes_), std::move(ends_));
  items.reserve(items.size() + count_);
  for (std::size_t i = 0; i < count_; ++i) {
    items.push_back(packed.Item(i));
  }
  Reset();
}

Json PackedItemsBuilder::Finish() {
  const std::size_t bytes = bytes_.size() + ends_.size() * sizeof(std::uint32_t);
  std::string packed_bytes = TakeOut(bytes_, bytes);
  std::vector<std::uint32_t> ends = TakeOut(ends_, bytes);
  Json value = JsonData::Make<PackedItems>(form_, width_, count_, std::move(packed_bytes), std::move(ends));
  Reset();
  return value;
}

void PackedItemsBuilder::Reset() {
  active_ = false;
  form_ = PackedItems::Form::kIntegers;
  width_ = 1;
  count_ = 0;
  bytes_.clear();
  ends_.clear();
}

}  // namespace qxagent
