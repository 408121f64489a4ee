/*
 * Implements a value that holds null, booleans and numbers in itself and shares counted contents
 * for strings, arrays and objects. One type of value can have several forms of contents: a plain
 * vector or map, sorted members, a table's row or text, a text table, lazy or packed items.
 * Readers fetch the contents, null for a scalar, ask which form they have, and fall back to a
 * shared empty value when none fits. array_items and object_items must return real containers, so
 * sizing, walking and comparing take other paths where a compact form can be read more cheaply.
 * Once the contents are to be freed, Destroy picks the concrete type by their kind.
 */
#include "foundation/json/json.h"

#include "foundation/json/json_internal.h"
#include "foundation/system/freed_memory.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace qxagent {

namespace {

// The first double above the int64 range; INT64_MAX itself, 2^63 - 1, has no exact double. Range
// checks therefore use >= at the top but < at the bottom, as -2^63 does fit.
constexpr double kTwoPow63 = 9223372036854775808.0;

// A function-local static, set up once even when several threads come first together, so readers
// can return a reference instead of a copy.
const std::string& EmptyString() {
  static const std::string value;
  return value;
}

const Json::array& EmptyArray() {
  static const Json::array value;
  return value;
}

const Json& SharedNull() {
  static const Json value;
  return value;
}

// The item of `items`, in ascending order of their keys (`key_of` of each), whose key is `key`; nullptr
// when there is none.
template <typename T, typename KeyOf>
const T* FindKey(std::span<const T> items, const std::string& key, KeyOf key_of) {
  // Finds the first item whose key is not below `key`; items out of key order would make the
  // binary search miss keys that are there.
  const auto found = std::lower_bound(
      items.begin(), items.end(), key,
      [&key_of](const T& item, const std::string& wanted) { return KeyLess(key_of(item), wanted); });
  // The item found is known not to be below `key`, so one more comparison settles equality. With
  // keys a and c, a search for b stops at c, and b < c means there is no match. The end test must
  // come first, as the end can't be dereferenced.
  return found != items.end() && !KeyLess(key, key_of(*found)) ? &*found : nullptr;
}

const std::string& KeyOfMember(const Json::member_list::value_type& member) {
  return member.first;
}

Json MakeUnsigned(unsigned long long value) {
  // Values above the int64 range are kept as the nearest double rather than wrapping to negatives.
  if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    // Doubles from 2^63 up to 2^64 lie 2048 apart, so 2^63 + 1 is kept as 2^63.
    return JsonData::Real(static_cast<double>(value));
  }
  return JsonData::Integer(static_cast<std::int64_t>(value));
}

// `T` must be the type the node was made with, since the cast is unchecked; Destroy ensures this
// by choosing it from the kind.
template <typename T>
void Free(const JsonData* data) noexcept {
  const auto* node = static_cast<const JsonNode<T>*>(data);
  if (!data->IsInArena()) {
    delete node;
    return;
  }
  // The node is a member of its slot, so stepping back by the member's offset gives the start of
  // the slot, where the arena is noted.
  auto* slot = reinterpret_cast<ArenaSlot<T>*>(
      const_cast<std::byte*>(reinterpret_cast<const std::byte*>(node) - offsetof(ArenaSlot<T>, node)));
  JsonArena* const arena = slot->arena;
  // Runs the destructor by hand because the memory belongs to the arena, and `delete` would pass
  // the heap an address it never gave out. It must come before the release, after which the slot
  // may no longer be touched.
  node->~JsonNode<T>();
  ReleaseArenaValue(arena, slot, sizeof(ArenaSlot<T>));
}

// -1, 0 or 1 as `a` is below, equal to or above `b`, compared as exact numbers (no rounding of `a`
// to double, so 2^53 + 1 stays above 2^53). std::nullopt when `b` is NaN.
std::optional<int> CompareExact(std::int64_t a, double b) {
  if (std::isnan(b)) {
    return std::nullopt;
  }
  // This check and the next also settle the infinities, and leave only values whose whole part can
  // be cast to int64 without undefined behaviour.
  if (b >= kTwoPow63) {
    return -1;
  }
  if (b < -kTwoPow63) {
    return 1;
  }
  const double whole = std::trunc(b);
  const auto whole_int = static_cast<std::int64_t>(whole);
  // When the whole parts differ, the fraction can't change the order: 3 against 2.5 compares 3
  // with 2 and gives 1.
  if (a != whole_int) {
    return a < whole_int ? -1 : 1;
  }
  if (b == whole) {
    return 0;
  }
  // `a` equals the whole part, so the side on which the fraction lies decides. For 2 against 2.5,
  // b is above 2, giving -1; for -2 against -2.5, b is below -2, giving 1.
  return b > whole ? -1 : 1;
}

// Same contract as CompareExact, for any two numbers.
std::optional<int> CompareNumbers(const Json& a, const Json& b) {
  const bool a_int = a.is_integer();
  const bool b_int = b.is_integer();
  // Two integers are compared as such, since as doubles 2^53 and 2^53 + 1 would look equal.
  if (a_int && b_int) {
    const std::int64_t x = JsonData::IntegerOf(a);
    const std::int64_t y = JsonData::IntegerOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a_int) {
    return CompareExact(JsonData::IntegerOf(a), JsonData::RealOf(b));
  }
  if (b_int) {
    // CompareExact takes the integer first, so the sides are swapped and the sign turned back; a
    // NaN's std::nullopt passes through unchanged.
    const auto reversed = CompareExact(JsonData::IntegerOf(b), JsonData::RealOf(a));
    return reversed ? std::optional<int>(-*reversed) : std::nullopt;
  }
  const double x = JsonData::RealOf(a);
  const double y = JsonData::RealOf(b);
  // Without this check a NaN would fail both comparisons below and come out as 0, equal to
  // everything.
  if (std::isnan(x) || std::isnan(y)) {
    return std::nullopt;
  }
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Gives nullptr for scalars and for contents of any other form, so callers may ask it of any
// value.
const PackedItems* PackedOf(const Json& json) {
  const JsonData* data = JsonData::Of(json);
  return data != nullptr ? data->Get<PackedItems>() : nullptr;
}

// The item at `index` of an array, made when the array holds it packed.
Json ItemAt(const Json& array, const PackedItems* packed, std::size_t index) {
  // Returned by value, as a packed item has no lasting Json to refer to. `index` must be below the
  // array's size: the plain branch does not check it.
  return packed != nullptr ? packed->Item(index) : array.array_items()[index];
}

// Whether two arrays hold equal items, as std::vector's == has it, reading packed items in place rather
// than making them all as values.
bool EqualItems(const Json& a, const Json& b) {
  const PackedItems* packed_a = PackedOf(a);
  const PackedItems* packed_b = PackedOf(b);
  const std::size_t size = a.size();
  // Besides settling unequal lengths early, this keeps every index in the loop valid for both
  // arrays.
  if (size != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (ItemAt(a, packed_a, i) != ItemAt(b, packed_b, i)) {
      return false;
    }
  }
  return true;
}

// Whether `a` comes before `b`, as std::lexicographical_compare orders their items; packed ones read in
// place.
bool ItemsLess(const Json& a, const Json& b) {
  const PackedItems* packed_a = PackedOf(a);
  const PackedItems* packed_b = PackedOf(b);
  const std::size_t size_a = a.size();
  const std::size_t size_b = b.size();
  for (std::size_t i = 0; i < size_a && i < size_b; ++i) {
    // Held in locals because each pair may be compared both ways, which would otherwise make
    // packed items twice.
    const Json item_a = ItemAt(a, packed_a, i);
    const Json item_b = ItemAt(b, packed_b, i);
    if (item_a < item_b) {
      return true;
    }
    // When neither item is below the other, the next pair decides; a NaN against a number also
    // passes on this way.
    if (item_b < item_a) {
      return false;
    }
  }
  // All shared positions tied, so the shorter array comes first: [1, 2] is below [1, 2, 3].
  return size_a < size_b;
}

}  // namespace

// Each kind must be matched with the type its node was made with. There is no default case, so a
// new kind without a case here would never be freed.
void JsonData::Destroy(const JsonData* data) noexcept {
  switch (data->kind_) {
    case Kind::String:
      Free<std::string>(data);
      break;
    case Kind::Array:
      Free<Json::array>(data);
      break;
    case Kind::Object:
      Free<Json::object>(data);
      break;
    case Kind::Sorted:
      Free<SortedMembers>(data);
      break;
    case Kind::ArenaString:
      Free<ArenaText>(data);
      break;
    case Kind::Row:
      Free<TableRow>(data);
      break;
    case Kind::TextTable:
      Free<JsonTextTable>(data);
      break;
    case Kind::LazyArray:
      Free<LazyItems>(data);
      break;
    case Kind::PackedArray:
      Free<PackedItems>(data);
      break;
  }
}

LazyItems::~LazyItems() {
  // A made item costs some hundred bytes.
  constexpr std::size_t kItemCost = 256;
  // Worked out before the reset, while the count can still be read. `items_` is null when the
  // items were never all made; 10,000 made items count as 2,560,000 bytes.
  const bool many = items_ != nullptr && items_->size() * kItemCost >= kFreedMemoryWorthReturning;
  items_.reset();
  // What the function holds is let go before the memory is returned, so that it can be part of
  // what goes back.
  make_ = nullptr;
  if (many) {
    ReturnFreedMemory();
  }
}

// Call only when `kind_` is Held::Data; for any other kind the union holds a scalar, not a
// pointer.
void Json::Retain() const noexcept {
  held_.data->Retain();
}

// Leaves `held_` and `kind_` as they were, so the value must not be read or released again
// afterwards; the destructor calls this last.
void Json::Release() noexcept {
  held_.data->Release();
}

Json::Json(double value) : Json(JsonData::Real(value)) {}
Json::Json(int value) : Json(JsonData::Integer(value)) {}
Json::Json(long value) : Json(JsonData::Integer(value)) {}
Json::Json(long long value) : Json(JsonData::Integer(value)) {}
Json::Json(unsigned value) : Json(JsonData::Integer(value)) {}
// `unsigned long` has 64 bits on some platforms, so it takes the range check that plain `unsigned`
// can do without.
Json::Json(unsigned long value) : Json(MakeUnsigned(value)) {}
Json::Json(unsigned long long value) : Json(MakeUnsigned(value)) {}
Json::Json(bool value) : Json(JsonData::Bool(value)) {}
Json::Json(const std::string& value) : Json(JsonData::Make<std::string>(value)) {}
Json::Json(std::string&& value) : Json(JsonData::Make<std::string>(std::move(value))) {}
// A null pointer becomes an empty string, not a null value; building a std::string from it would
// be undefined behaviour.
Json::Json(const char* value) : Json(JsonData::Make<std::string>(value != nullptr ? value : "")) {}
Json::Json(const array& values) : Json(JsonData::Make<array>(values)) {}
Json::Json(array&& values) : Json(JsonData::Make<array>(std::move(values))) {}
Json::Json(const object& values) : Json(JsonData::Make<object>(values)) {}
Json::Json(object&& values) : Json(JsonData::Make<object>(std::move(values))) {}

Json Json::from_sorted(member_list&& values) {
  if (InKeyOrder(values, KeyOfMember)) {
    return JsonData::Make<SortedMembers>(std::move(values));
  }
  object map;
  for (auto& [key, value] : values) {
    // Replaces an earlier value, where `insert` would keep it: b=1, a=2, b=3 ends as {"a": 2, "b":
    // 3}.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return Json(std::move(map));
}

Json Json::lazy_array(std::size_t count, std::function<Json(std::size_t)> make_item) {
  return JsonData::Make<LazyItems>(count, std::move(make_item));
}

// `keys_` and `values_` run in parallel, so the distance of the found key from the start is also
// the place of its value: a match at keys_[2] gives values_[2].
const Json* TableRow::Find(const std::string& key) const {
  const std::string* found = FindKey(std::span<const std::string>(keys_, count_), key, KeyItself);
  return found != nullptr ? &values_[found - keys_] : nullptr;
}

Json::Type Json::type() const {
  switch (kind_) {
    case Held::Null:
      return Type::Null;
    case Held::Bool:
      return Type::Bool;
    case Held::Integer:
    case Held::Real:
      return Type::Number;
    case Held::Data:
      break;
  }
  return held_.data->type();
}

bool Json::is_integer() const {
  return kind_ == Held::Integer;
}

double Json::number_value() const {
  // Integers beyond 2^53 may be rounded here: 2^53 + 1 reads as 2^53. Use int64_value where the
  // exact number matters.
  if (kind_ == Held::Integer) {
    return static_cast<double>(held_.integer);
  }
  return kind_ == Held::Real ? held_.real : 0;
}

int Json::int_value() const {
  // Going through int64_value first settles NaN, fractions and huge doubles, which leaves only a
  // clamp between integers: 5000000000 gives the largest int.
  const std::int64_t value = int64_value();
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::int64_t Json::int64_value() const {
  if (kind_ == Held::Integer) {
    return held_.integer;
  }
  // NaN needs its own test, as it would pass both range checks below and reach the cast.
  if (kind_ != Held::Real || std::isnan(held_.real)) {
    return 0;
  }
  const double real = held_.real;
  // Casting a double outside the target range is undefined behaviour, so saturate first.
  if (real >= kTwoPow63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (real < -kTwoPow63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(real);
}

bool Json::bool_value() const {
  return kind_ == Held::Bool && held_.boolean;
}

const std::string& Json::string_value() const {
  if (const JsonData* data = JsonData::Of(*this)) {
    if (const auto* text = data->Get<std::string>()) {
      return *text;
    }
    if (const auto* text = data->Get<ArenaText>()) {
      return text->String();
    }
  }
  return EmptyString();
}

const Json::array& Json::array_items() const {
  const JsonData* data = JsonData::Of(*this);
  const array* value = data != nullptr ? data->Get<array>() : nullptr;
  if (value == nullptr && data != nullptr) {
    // Asking a lazy or packed array for its vector makes all of its items; any_item and size avoid
    // that.
    if (const auto* lazy = data->Get<LazyItems>()) {
      return lazy->Items();
    }
    if (const auto* packed = data->Get<PackedItems>()) {
      return packed->Items();
    }
  }
  return value != nullptr ? *value : EmptyArray();
}

// Borrows any_item's walk with a visitor that never asks to stop.
void Json::for_each_item(const std::function<void(const Json& item)>& visit) const {
  any_item([&visit](const Json& item) {
    visit(item);
    return false;
  });
}

bool Json::any_item(const std::function<bool(const Json& item)>& visit) const {
  const JsonData* data = JsonData::Of(*this);
  if (const auto* lazy = data != nullptr ? data->Get<LazyItems>() : nullptr) {
    for (std::size_t i = 0; i < lazy->size(); ++i) {
      // The item may live only for this call, so a visitor that wants it later must copy the
      // value, not keep the reference.
      if (visit(lazy->Item(i))) {
        return true;
      }
    }
    return false;
  }
  if (const auto* packed = data != nullptr ? data->Get<PackedItems>() : nullptr) {
    for (std::size_t i = 0; i < packed->size(); ++i) {
      if (visit(packed->Item(i))) {
        return true;
      }
    }
    return false;
  }
  // A value that is not an array gets here too; its empty array_items() means no visits and a
  // result of false.
  for (const Json& item : array_items()) {
    if (visit(item)) {
      return true;
    }
  }
  return false;
}

const Json::object& Json::object_items() const {
  if (const JsonData* data = JsonData::Of(*this)) {
    if (const auto* map = data->Get<object>()) {
      return *map;
    }
    if (const auto* sorted = data->Get<SortedMembers>()) {
      return sorted->Map();
    }
    if (const auto* row = data->Get<TableRow>()) {
      return row->Map();
    }
    if (const auto* table = data->Get<JsonTextTable>()) {
      return table->Map();
    }
  }
  return EmptyObject();
}

void Json::for_each_member(
    const std::function<void(const std::string& key, const Json& value)>& visit) const {
  if (!is_object()) {
    return;
  }
  // The lambda is generic because the container it is handed differs with the form in which the
  // object is kept.
  VisitMembers(*this, [&visit](const auto& members) {
    for (const auto& [key, value] : members) {
      visit(key, value);
    }
  });
}

Json Json::owning_copy() const {
  const JsonData* data = JsonData::Of(*this);
  // A text table, a lazy array and packed items hold their own bytes and never lie in an arena.
  if (data == nullptr || data->Get<JsonTextTable>() != nullptr || data->Get<LazyItems>() != nullptr ||
      data->Get<PackedItems>() != nullptr) {
    return *this;
  }
  // Texts and objects may lie in a table's arena, arrays never do.
  switch (type()) {
    case Type::String:
      // The explicit std::string takes the bytes along; returning the value itself would share the
      // contents and keep a table's blocks alive.
      return Json(std::string(*data->Text()));
    case Type::Array: {
      array items;
      items.reserve(array_items().size());
      for (const Json& item : array_items()) {
        // The array itself may be free of an arena while its items are not, so each is copied in
        // turn, one level of recursion for each level of nesting.
        items.push_back(item.owning_copy());
      }
      return Json(std::move(items));
    }
    case Type::Object: {
      member_list members;
      members.reserve(size());
      for_each_member([&members](const std::string& key, const Json& value) {
        members.emplace_back(key, value.owning_copy());
      });
      // The members were visited in key order, so from_sorted can keep the list as it is instead
      // of building a map.
      return from_sorted(std::move(members));
    }
    default:
      return *this;
  }
}

std::size_t Json::size() const {
  const JsonData* data = JsonData::Of(*this);
  if (const array* items = data != nullptr ? data->Get<array>() : nullptr) {
    return items->size();
  }
  // Takes the row count from the table directly, without making its members as values.
  if (const auto* table = data != nullptr ? data->Get<JsonTextTable>() : nullptr) {
    return table->size();
  }
  if (const auto* lazy = data != nullptr ? data->Get<LazyItems>() : nullptr) {
    return lazy->size();
  }
  if (const auto* packed = data != nullptr ? data->Get<PackedItems>() : nullptr) {
    return packed->size();
  }
  return VisitMembers(*this, [](const auto& members) { return members.size(); });
}

const Json& Json::operator[](std::size_t index) const {
  const JsonData* data = JsonData::Of(*this);
  if (const auto* packed = data != nullptr ? data->Get<PackedItems>() : nullptr) {
    // Only the items around the one read are made as values: a reader of a few items of a long array
    // never holds them all twice.
    return index < packed->size() ? packed->KeptItem(index) : SharedNull();
  }
  // Unlike a packed array, a lazy one makes all its items here, even for a single read. The
  // reference returned points into the contents, so it must not outlive the last value holding
  // them.
  const array& items = array_items();
  return index < items.size() ? items[index] : SharedNull();
}

const Json& Json::operator[](const std::string& key) const {
  const JsonData* data = JsonData::Of(*this);
  if (data == nullptr) {
    return SharedNull();
  }
  if (const auto* map = data->Get<object>()) {
    const auto found = map->find(key);
    return found != map->end() ? found->second : SharedNull();
  }
  // Each form is searched in place, never through object_items(), which would build and keep a map
  // for a single lookup.
  if (const auto* row = data->Get<TableRow>()) {
    const Json* found = row->Find(key);
    return found != nullptr ? *found : SharedNull();
  }
  if (const auto* sorted = data->Get<SortedMembers>()) {
    const auto* found = FindKey(sorted->members(), key, KeyOfMember);
    return found != nullptr ? found->second : SharedNull();
  }
  if (const auto* table = data->Get<JsonTextTable>()) {
    const auto* found = FindKey(table->Members(), key, KeyOfMember);
    return found != nullptr ? found->second : SharedNull();
  }
  return SharedNull();
}

bool Json::operator==(const Json& other) const {
  const JsonData* data = JsonData::Of(*this);
  // Shared contents are equal without a walk. This also makes an array holding a NaN equal to its
  // own copy, although the NaN alone equals nothing; numbers have no contents and never take this
  // way.
  if (data != nullptr && data == JsonData::Of(other)) {
    return true;
  }
  const Type own_type = type();
  if (own_type != other.type()) {
    return false;
  }
  switch (own_type) {
    case Type::Null:
      return true;
    case Type::Number:
      // For a NaN the result is std::nullopt, which is not equal to 0, so the numbers count as
      // different.
      return CompareNumbers(*this, other) == 0;
    case Type::Bool:
      return bool_value() == other.bool_value();
    case Type::String:
      return data->Text() == JsonData::Of(other)->Text();
    case Type::Array:
      // One packed side is enough to go item by item, as array_items() would make and keep all its
      // items.
      if (PackedOf(*this) != nullptr || PackedOf(other) != nullptr) {
        return EqualItems(*this, other);
      }
      return array_items() == other.array_items();
    case Type::Object:
      // Two nested visits, because equal objects may be kept in different forms, say a map and
      // sorted members. Both list their members in key order, so comparing them pair by pair is
      // enough.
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
    // Follows the declaration order of Type, so any number sorts before any string; reordering the
    // enum would change how mixed values sort.
    return own_type < other_type;
  }
  switch (own_type) {
    case Type::Null:
      return false;
    case Type::Number:
      // Only a definite -1 counts as less, so a NaN is below nothing and nothing is below it.
      return CompareNumbers(*this, other) == -1;
    case Type::Bool:
      return bool_value() < other.bool_value();
    case Type::String:
      return *JsonData::Of(*this)->Text() < *JsonData::Of(other)->Text();
    case Type::Array: {
      if (PackedOf(*this) != nullptr || PackedOf(other) != nullptr) {
        return ItemsLess(*this, other);
      }
      const array& a = array_items();
      const array& b = other.array_items();
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    case Type::Object:
      return VisitMembers(*this, [&other](const auto& a) {
        return VisitMembers(other, [&a](const auto& b) {
          return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                              [](const auto& x, const auto& y) {
                                                // Values decide only between equal keys: {"a": 1} is
                                                // below {"a": 2}, and both are below {"b": 0}.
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
