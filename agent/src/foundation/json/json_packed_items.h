// The packed form of an array of small values, as the parser makes it: all integers, all other numbers or
// all strings, held a few bytes an item where each as a value costs 16 bytes and a string a block of its
// own besides, and made with three blocks of memory however many the items. Private to foundation/json: only
// its sources include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

// The items of an array held packed: integers at the fewest bytes (1, 2, 4 or 8) that hold every one of
// them, other numbers as doubles, strings as their bytes one after the other and where each ends. Read in
// place by the printer, comparisons and for_each_item; array_items() and operator[] make the items as
// values once, on the first such read, and keep them as long as the array.
class PackedItems final {
 public:
  enum class Form : std::uint8_t { kIntegers, kReals, kTexts };

  // `bytes` holds `count` items of `form` (integers `width` bytes each, in the machine's order); `ends`
  // the end of each text in `bytes`, for texts only.
  PackedItems(Form form, unsigned width, std::size_t count, std::string&& bytes,
              std::vector<std::uint32_t>&& ends)
      : form_(form), width_(width), count_(count), bytes_(std::move(bytes)), ends_(std::move(ends)) {}
  PackedItems(const PackedItems&) = delete;
  PackedItems& operator=(const PackedItems&) = delete;

  Form form() const { return form_; }
  std::size_t size() const { return count_; }

  std::int64_t IntegerAt(std::size_t index) const;
  double RealAt(std::size_t index) const;
  std::string_view TextAt(std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return {bytes_.data() + begin, ends_[index] - begin};
  }

  // The item as a value: the one kept, when the items are made already; otherwise made now.
  Json Item(std::size_t index) const;
  // The items as values, made on the first call and kept.
  const Json::array& Items() const;

 private:
  const Form form_;
  const unsigned width_;
  const std::size_t count_;
  const std::string bytes_;
  const std::vector<std::uint32_t> ends_;
  mutable std::once_flag make_all_;
  mutable std::unique_ptr<const Json::array> items_;
  mutable std::atomic<bool> made_{false};
};

// Gathers the items of an array as the parser reads them, packed in the form of its first item. Each item
// that keeps the form is added packed; the first one that does not gets the items back as values (Unpack),
// and the array goes on as any other.
class PackedItemsBuilder final {
 public:
  bool active() const { return active_; }
  // Begins the items of an array, packed in `form`.
  void Start(PackedItems::Form form);
  // Each adds the item and is true when it keeps the form of the items packed so far; false, adding
  // nothing, when it does not.
  bool AddInteger(std::int64_t value);
  bool AddReal(double value);
  bool AddText(std::string_view text);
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

  bool active_ = false;
  PackedItems::Form form_ = PackedItems::Form::kIntegers;
  unsigned width_ = 1;
  std::size_t count_ = 0;
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace qxagent
