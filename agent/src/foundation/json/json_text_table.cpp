/*
 * Builds a table of texts kept in one shared byte string, with an offset and a size for each text,
 * and turns it into ordinary JSON members only when they are asked for. The builder appends rows,
 * may drop some, and hands its storage to a JsonTextTable in Finish together with the order the
 * rows appear in. Each stored row takes width + 1 places: its key, then its cells. Places hold
 * offsets, not pointers, so they stay valid when the byte string moves as it grows, and several
 * places can share the same bytes.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"
#include "foundation/system/freed_memory.h"

namespace qxagent {

namespace {

using Place = JsonTextTableParts::Place;

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

JsonTextTable::~JsonTextTable() {
  // Capacities, not sizes: the whole buffers are what gets freed.
  const std::size_t held =
      parts_.bytes.capacity() + parts_.places.capacity() * sizeof(JsonTextTableParts::Place);
  if (held >= kFreedMemoryWorthReturning) {
    // Freed before the memory is given back: moved out into a value that goes here, as a string assigned an
    // empty one keeps its buffer.
    members_.reset();
    { const JsonTextTableParts freed = std::move(parts_); }
    ReturnFreedMemory();
  }
}

// The first call builds the list and concurrent callers wait for it; if the build throws, the next
// call tries again. The span points into the table and must not outlive it.
std::span<const Json::member_list::value_type> JsonTextTable::Members() const {
  std::call_once(members_made_, [this] {
    auto members = std::make_unique<Json::member_list>();
    members->reserve(parts_.order.size());
    for (const std::uint32_t stored : parts_.order) {
      Json::member_list row;
      row.reserve(parts_.width());
      for (std::size_t cell = 0; cell < parts_.width(); ++cell) {
        const std::string_view text = parts_.Text(stored, cell);
        // A view without data becomes a JSON null, while an empty text that has a data pointer
        // becomes an empty string.
        row.emplace_back(parts_.cell_keys[cell], text.data() == nullptr ? Json() : Json(std::string(text)));
      }
      members->emplace_back(std::string(parts_.Key(stored)), Json::from_sorted(std::move(row)));
    }
    members_ = std::move(members);
  });
  return *members_;
}

JsonTextTableBuilder::JsonTextTableBuilder(std::vector<std::string> cell_keys)
    : parts_(std::make_unique<JsonTextTableParts>()) {
  parts_->cell_keys = std::move(cell_keys);
}

JsonTextTableBuilder::~JsonTextTableBuilder() = default;

void JsonTextTableBuilder::Reserve(std::size_t rows, std::size_t bytes) {
  parts_->places.reserve(rows * (parts_->width() + 1));
  parts_->bytes.reserve(bytes);
}

// Appends exactly width cells: missing texts become nulls and extra ones are ignored. With a width
// of 3 and two texts, the row gets four places, the last one null.
void JsonTextTableBuilder::AddRow(std::string_view key, std::span<const std::string_view> texts) {
  JsonTextTableParts& parts = *parts_;
  const std::size_t width = parts.width();
  const bool has_previous = !parts.places.empty();
  // Where the previous row's key lies: with a width of 3 and 8 places stored, it is 4, and its
  // cells are at 5 to 7.
  const std::size_t previous = has_previous ? parts.places.size() - (width + 1) : 0;
  const auto place_of = [&parts](std::string_view text) {
    constexpr std::size_t kMostBytes = JsonTextTableParts::kNullText;
    // The size is tested first so that the subtraction cannot wrap. Offsets and sizes then fit 32
    // bits, and no real text has the size that marks a null.
    if (text.size() >= kMostBytes || parts.bytes.size() >= kMostBytes - text.size()) {
      throw std::length_error("a text table holds at most 4 GiB of texts");
    }
    const Place place{static_cast<std::uint32_t>(parts.bytes.size()),
                      static_cast<std::uint32_t>(text.size())};
    parts.bytes.append(text);
    return place;
  };
  const Place key_place = place_of(key);
  parts.places.push_back(key_place);
  // The texts of this row already placed, by where they lie: a name that fills several cells gives each
  // the same text, which is placed once.
  struct Placed {
    const char* source = nullptr;
    std::size_t size = 0;
    Place place{};
  };
  constexpr std::size_t kRemembered = 16;
  std::array<Placed, kRemembered> placed{};
  for (std::size_t cell = 0; cell < width; ++cell) {
    const std::string_view text = cell < texts.size() ? texts[cell] : std::string_view();
    if (text.data() == nullptr) {
      parts.places.push_back(Place{0, JsonTextTableParts::kNullText});
      continue;
    }
    // Texts whose addresses fall on one slot replace each other, which costs only a second copy of
    // the bytes: 0x1000 and 0x1080 both give slot 0, 0x1008 gives slot 1.
    Placed& slot = placed[(reinterpret_cast<std::uintptr_t>(text.data()) >> 3) % kRemembered];
    if (slot.source == text.data() && slot.size == text.size()) {
      parts.places.push_back(slot.place);
      continue;
    }
    // A column often holds the same text row after row (an architecture, a vendor, a state).
    if (has_previous) {
      const Place before = parts.places[previous + 1 + cell];
      if (before.size != JsonTextTableParts::kNullText && SameText(parts.At(before), text)) {
        parts.places.push_back(before);
        continue;
      }
    }
    slot = Placed{text.data(), text.size(), place_of(text)};
    parts.places.push_back(slot.place);
  }
}

// Compacts the places in the order of `kept`, which must be ascending and without repeats, or a
// row could be overwritten before it is read. With a width of 2, keeping {0, 2} moves places 6 to
// 8 down to 3 to 5 and cuts the list to 6. The bytes of dropped rows stay.
void JsonTextTableBuilder::KeepRows(std::span<const std::uint32_t> kept) {
  JsonTextTableParts& parts = *parts_;
  const std::size_t stride = parts.width() + 1;
  std::size_t to = 0;
  for (const std::uint32_t row : kept) {
    if (row * stride != to) {
      std::copy_n(parts.places.begin() + static_cast<std::ptrdiff_t>(row * stride), stride,
                  parts.places.begin() + static_cast<std::ptrdiff_t>(to));
    }
    to += stride;
  }
  parts.places.resize(to);
}

void JsonTextTableBuilder::Clear() {
  parts_->places.clear();
  parts_->bytes.clear();
}

std::size_t JsonTextTableBuilder::rows() const {
  return parts_->StoredRows();
}

std::string_view JsonTextTableBuilder::Key(std::size_t row) const {
  return parts_->Key(row);
}

std::string_view JsonTextTableBuilder::Text(std::size_t row, std::size_t cell) const {
  return parts_->Text(row, cell);
}

// `order` counts rows as they stand after KeepRows. The builder is left without cell keys, so
// another table needs a new builder.
Json JsonTextTableBuilder::Finish(std::vector<std::uint32_t> order) {
  auto parts = std::exchange(parts_, std::make_unique<JsonTextTableParts>());
  parts->order = std::move(order);
  return JsonData::Make<JsonTextTable>(std::move(*parts));
}

}  // namespace qxagent
