// What the value, the table builder, the printer and the parser of Json share: the contents of a value
// (JsonData, with the kinds of object and string that only tables and sorted objects use) and the byte
// order of keys. Private to foundation/json: only its sources include it. The helpers are defined here,
// inline, because the printer and the table builder call them for each value they handle.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/json/json_packed_items.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_JSON_POISONS_ARENA 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QX_JSON_POISONS_ARENA)
#define QX_JSON_POISONS_ARENA 1
#endif
#ifdef QX_JSON_POISONS_ARENA
#include <sanitizer/asan_interface.h>
#endif

namespace qxagent {

// A builder's arena gives its memory back only when the whole table is gone, so AddressSanitizer alone
// would not see a value read after it was freed while other values of its table live. In a build with
// AddressSanitizer the memory of each freed value is poisoned, and a read of it is reported.
#ifdef QX_JSON_POISONS_ARENA
inline constexpr bool kArenaPoisonsFreedValues = true;
#else
inline constexpr bool kArenaPoisonsFreedValues = false;
#endif

// Marks `bytes` at `at`, memory of an arena that no value uses any more, as freed.
inline void PoisonFreedArenaBytes([[maybe_unused]] const void* at, [[maybe_unused]] std::size_t bytes) {
#ifdef QX_JSON_POISONS_ARENA
  ASAN_POISON_MEMORY_REGION(at, bytes);
#endif
}

// Marks a whole block of an arena usable again, before the block itself is freed.
inline void UnpoisonArenaBlock([[maybe_unused]] const void* at, [[maybe_unused]] std::size_t bytes) {
#ifdef QX_JSON_POISONS_ARENA
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#endif
}

// The std::map that object_items() hands out for an object kept another way, made from its members on the
// first call only and kept as long as the object, since object_items() hands out a reference. The agent's
// own readers of such objects (the printer, lookups, comparisons, for_each_member) never need it.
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
  // The names a range-for and the standard algorithms look for.
  // NOLINTBEGIN(readability-identifier-naming)
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<const std::string, Json>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::pair<const std::string&, const Json&>;
    // NOLINTEND(readability-identifier-naming)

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
  ~TableRow() {
    std::destroy(values_, values_ + count_);
    PoisonFreedArenaBytes(values_, count_ * sizeof(Json));
  }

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
  ~ArenaText() {
    delete string_.load(std::memory_order_acquire);
    PoisonFreedArenaBytes(text_.data(), text_.size());
  }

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

// What a JsonTextTableBuilder builds: the keys of every row's cells, the texts of all the rows in one
// buffer, and for each row stored its key's place and then each cell's (kNullText for a null).
struct JsonTextTableParts {
  struct Place {
    std::uint32_t begin;
    std::uint32_t size;
  };
  static constexpr std::uint32_t kNullText = 0xffffffffu;

  std::size_t width() const { return cell_keys.size(); }
  std::size_t StoredRows() const { return places.size() / (width() + 1); }
  std::string_view At(Place place) const {
    return place.size == kNullText ? std::string_view()
                                   : std::string_view(bytes.data() + place.begin, place.size);
  }
  std::string_view Key(std::size_t row) const { return At(places[row * (width() + 1)]); }
  std::string_view Text(std::size_t row, std::size_t cell) const {
    return At(places[row * (width() + 1) + 1 + cell]);
  }

  std::vector<std::string> cell_keys;
  std::string bytes;
  std::vector<Place> places;
  // The rows of the object in key order, as numbers of rows stored.
  std::vector<std::uint32_t> order;
};

// An object made by a JsonTextTableBuilder: printed from its parts; the readers that need its members as
// values get them made once, on the first such read.
class JsonTextTable final {
 public:
  explicit JsonTextTable(JsonTextTableParts&& parts) : parts_(std::move(parts)) {}
  // The table of a large answer gives back what it freed rather than keep it resident.
  ~JsonTextTable();
  JsonTextTable(const JsonTextTable&) = delete;
  JsonTextTable& operator=(const JsonTextTable&) = delete;

  const JsonTextTableParts& parts() const { return parts_; }
  std::size_t size() const { return parts_.order.size(); }

  std::span<const Json::member_list::value_type> Members() const;
  const Json::object& Map() const { return map_.Get(Members()); }

 private:
  // Constant but for the destructor, which frees it early.
  JsonTextTableParts parts_;
  mutable std::once_flag members_made_;
  mutable std::unique_ptr<const Json::member_list> members_;
  const LazyMap map_;
};

// An array made by Json::lazy_array: its items are made by the maker when read, and kept only once a
// reader needs them all as values.
class LazyItems final {
 public:
  LazyItems(std::size_t count, std::function<Json(std::size_t)> make)
      : count_(count), make_(std::move(make)) {}
  // Gives back what a long list's items freed, rather than keep it resident.
  ~LazyItems();
  LazyItems(const LazyItems&) = delete;
  LazyItems& operator=(const LazyItems&) = delete;

  std::size_t size() const { return count_; }
  // The items, when a reader has made them all; nullptr otherwise.
  const Json::array* Made() const { return made_.load(std::memory_order_acquire) ? items_.get() : nullptr; }
  Json Item(std::size_t index) const {
    const Json::array* items = Made();
    return items != nullptr ? (*items)[index] : make_(index);
  }
  const Json::array& Items() const {
    std::call_once(make_all_, [this] {
      auto items = std::make_unique<Json::array>();
      items->reserve(count_);
      for (std::size_t i = 0; i < count_; ++i) {
        items->push_back(make_(i));
      }
      items_ = std::move(items);
      made_.store(true, std::memory_order_release);
    });
    return *items_;
  }

 private:
  const std::size_t count_;
  // Constant but for the destructor, which frees what it holds after the items.
  std::function<Json(std::size_t)> make_;
  mutable std::once_flag make_all_;
  mutable std::unique_ptr<Json::array> items_;
  mutable std::atomic<bool> made_{false};
};

class JsonArena;

// Gives back the `bytes` at `at` that a value made in `arena` took, once the value is destroyed; defined
// with the arena.
void ReleaseArenaValue(JsonArena* arena, void* at, std::size_t bytes) noexcept;

// The contents of a string, array or object, shared by the copies of the Json that hold them and never
// changed after construction. Each kind is allocated at its own size (a JsonNode of its type) behind a
// header of 8 bytes: its holders' count, its kind and where its memory came from. Null, booleans and
// numbers have none: a Json holds them itself.
class JsonData {
 public:
  // The kinds, in the order the printer switches on them.
  enum class Kind : std::uint8_t {
    String,
    Array,
    Object,
    Sorted,
    ArenaString,
    Row,
    TextTable,
    LazyArray,
    PackedArray
  };

  JsonData(const JsonData&) = delete;
  JsonData& operator=(const JsonData&) = delete;

  Kind kind() const { return kind_; }

  Json::Type type() const {
    switch (kind_) {
      case Kind::String:
      case Kind::ArenaString:
        return Json::Type::String;
      case Kind::Array:
      case Kind::LazyArray:
      case Kind::PackedArray:
        return Json::Type::Array;
      default:
        return Json::Type::Object;
    }
  }

  // The bytes of a string of either kind; nullopt for any other value.
  std::optional<std::string_view> Text() const;

  // The contents as a `T` when they are one; nullptr otherwise.
  template <typename T>
  const T* Get() const;

  // The contents as a `T`, which they are.
  template <typename T>
  const T& As() const;

  // The contents of `json`; nullptr for a value that holds none (null, a boolean or a number).
  static const JsonData* Of(const Json& json) {
    return json.kind_ == Json::Held::Data ? json.held_.data : nullptr;
  }

  // What `json` holds in itself, for the readers that switch on it.
  using Held = Json::Held;
  static Held HeldOf(const Json& json) { return json.kind_; }
  static std::int64_t IntegerOf(const Json& json) { return json.held_.integer; }
  static double RealOf(const Json& json) { return json.held_.real; }
  static bool BoolOf(const Json& json) { return json.held_.boolean; }

  static Json Integer(std::int64_t value) {
    Json json;
    json.held_.integer = value;
    json.kind_ = Json::Held::Integer;
    return json;
  }
  static Json Real(double value) {
    Json json;
    json.held_.real = value;
    json.kind_ = Json::Held::Real;
    return json;
  }
  static Json Bool(bool value) {
    Json json;
    json.held_.boolean = value;
    json.kind_ = Json::Held::Bool;
    return json;
  }

  // A value holding `data`, whose one holder it becomes.
  static Json Wrap(const JsonData* data) {
    Json json;
    json.held_.data = data;
    json.kind_ = Json::Held::Data;
    return json;
  }

  // A value holding new contents of type `T` made of `args`, on the heap.
  template <typename T, typename... Args>
  static Json Make(Args&&... args);

  // The same, in `arena` (an ArenaSlot): the value's memory is given back to it when the value goes.
  // Defined with the arena.
  template <typename T, typename... Args>
  static Json MakeIn(JsonArena* arena, Args&&... args);

  bool IsInArena() const { return in_arena_; }

  void Retain() const noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one holder; the last one destroys the contents and frees their memory.
  void Release() const noexcept {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Destroy(this);
    }
  }

 protected:
  JsonData(Kind kind, bool in_arena) : kind_(kind), in_arena_(in_arena) {}
  ~JsonData() = default;

 private:
  static void Destroy(const JsonData* data) noexcept;

  mutable std::atomic<std::uint32_t> holders_{1};
  const Kind kind_;
  const bool in_arena_;
};

template <typename T>
struct JsonKindOf;
template <>
struct JsonKindOf<std::string> : std::integral_constant<JsonData::Kind, JsonData::Kind::String> {};
template <>
struct JsonKindOf<Json::array> : std::integral_constant<JsonData::Kind, JsonData::Kind::Array> {};
template <>
struct JsonKindOf<Json::object> : std::integral_constant<JsonData::Kind, JsonData::Kind::Object> {};
template <>
struct JsonKindOf<SortedMembers> : std::integral_constant<JsonData::Kind, JsonData::Kind::Sorted> {};
template <>
struct JsonKindOf<ArenaText> : std::integral_constant<JsonData::Kind, JsonData::Kind::ArenaString> {};
template <>
struct JsonKindOf<TableRow> : std::integral_constant<JsonData::Kind, JsonData::Kind::Row> {};
template <>
struct JsonKindOf<JsonTextTable> : std::integral_constant<JsonData::Kind, JsonData::Kind::TextTable> {};
template <>
struct JsonKindOf<LazyItems> : std::integral_constant<JsonData::Kind, JsonData::Kind::LazyArray> {};
template <>
struct JsonKindOf<PackedItems> : std::integral_constant<JsonData::Kind, JsonData::Kind::PackedArray> {};

// Contents of type `T` behind the header.
template <typename T>
class JsonNode final : public JsonData {
 public:
  template <typename... Args>
  explicit JsonNode(bool in_arena, Args&&... args)
      : JsonData(JsonKindOf<T>::value, in_arena), value_(std::forward<Args>(args)...) {}

  const T& value() const { return value_; }

 private:
  const T value_;
};

template <typename T>
const T* JsonData::Get() const {
  return kind_ == JsonKindOf<T>::value ? &static_cast<const JsonNode<T>*>(this)->value() : nullptr;
}

template <typename T>
const T& JsonData::As() const {
  return static_cast<const JsonNode<T>*>(this)->value();
}

inline std::optional<std::string_view> JsonData::Text() const {
  if (kind_ == Kind::String) {
    return As<std::string>();
  }
  if (kind_ == Kind::ArenaString) {
    return As<ArenaText>().text();
  }
  return std::nullopt;
}

template <typename T, typename... Args>
Json JsonData::Make(Args&&... args) {
  return Wrap(new JsonNode<T>(false, std::forward<Args>(args)...));
}

// The memory of a value made in an arena: the arena's address, then the node.
template <typename T>
struct ArenaSlot {
  JsonArena* arena;
  alignas(JsonNode<T>) std::byte node[sizeof(JsonNode<T>)];
};

// True when `json` is an object whose members are read in place in key order: one that Json::from_sorted
// kept as given, or a row of a JsonTableBuilder. False for one that fell back to a map, which reads and
// prints the same, so that only this tells the tests that members meant to come in order did not.
inline bool KeepsMembersInKeyOrder(const Json& json) {
  const JsonData* data = JsonData::Of(json);
  return data != nullptr && (data->kind() == JsonData::Kind::Sorted || data->kind() == JsonData::Kind::Row ||
                             data->kind() == JsonData::Kind::TextTable);
}

// True when `json` is an array whose items are held packed, which reads and prints as the same array of
// values: only this tells the tests that a parse packed the items it was meant to.
inline bool HoldsItemsPacked(const Json& json) {
  const JsonData* data = JsonData::Of(json);
  return data != nullptr && data->kind() == JsonData::Kind::PackedArray;
}

// True when `json` is an array held packed of which a reader made items as values that the array now keeps
// beside its packed bytes: only this tells the tests that a reader meant to walk the items in place did not.
inline bool KeepsPackedItemsMade(const Json& json) {
  const JsonData* data = JsonData::Of(json);
  return data != nullptr && data->kind() == JsonData::Kind::PackedArray &&
         data->As<PackedItems>().KeepsItemsMade();
}

inline const Json::object& EmptyObject() {
  static const Json::object value;
  return value;
}

// a < b in byte order. Keys are mostly a few bytes long, and the call of memcmp that comparing strings
// makes costs more than comparing such keys in place, several times for each row of a large table.
inline bool KeyLess(std::string_view a, std::string_view b) {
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

// True when the keys of `items` (`key_of` of each) ascend strictly, as an object's members are kept.
template <typename Items, typename KeyOf>
bool InKeyOrder(const Items& items, KeyOf key_of) {
  return std::adjacent_find(items.begin(), items.end(), [&key_of](const auto& a, const auto& b) {
           return !KeyLess(key_of(a), key_of(b));
         }) == items.end();
}

inline const std::string& KeyItself(const std::string& key) {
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
    if (const auto* table = data->Get<JsonTextTable>()) {
      return visit(table->Members());
    }
  }
  return visit(EmptyObject());
}

}  // namespace qxagent
