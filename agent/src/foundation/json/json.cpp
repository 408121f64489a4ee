#include "foundation/json/json.h"

#include "foundation/json/json_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace qxagent {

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

const Json& SharedNull() {
  static const Json value;
  return value;
}

// The item of `items`, in ascending order of their keys (`key_of` of each), whose key is `key`; nullptr
// when there is none.
template <typename T, typename KeyOf>
const T* FindKey(std::span<const T> items, const std::string& key, KeyOf key_of) {
  const auto found = std::lower_bound(
      items.begin(), items.end(), key,
      [&key_of](const T& item, const std::string& wanted) { return KeyLess(key_of(item), wanted); });
  return found != items.end() && !KeyLess(key, key_of(*found)) ? &*found : nullptr;
}

const std::string& KeyOfMember(const Json::member_list::value_type& member) {
  return member.first;
}

template <typename T>
std::shared_ptr<const JsonData> MakeData(T&& value) {
  return std::make_shared<const JsonData>(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value));
}

// The integers that documents hold most (counts, codes, flags, positions), false and true are made once
// and shared by every value that holds one, with no count of their users: an array of a million small
// numbers then costs its million 16-byte items and no allocation each. Made on first use and never freed,
// so that no value outlives them at the process's end.
constexpr std::int64_t kLeastShared = -128;
constexpr std::int64_t kMostShared = 1023;

class SharedScalars final {
 public:
  SharedScalars() {
    for (std::int64_t value = kLeastShared; value <= kMostShared; ++value) {
      values_.emplace_back(std::in_place_type<std::int64_t>, value);
    }
    values_.emplace_back(std::in_place_type<bool>, false);
    values_.emplace_back(std::in_place_type<bool>, true);
  }

  static const SharedScalars& Get() {
    static const SharedScalars* const scalars = new SharedScalars;
    return *scalars;
  }

  // Null when `value` is not one of them.
  std::shared_ptr<const JsonData> Integer(std::int64_t value) const {
    if (value < kLeastShared || value > kMostShared) {
      return nullptr;
    }
    return Unowned(values_[static_cast<std::size_t>(value - kLeastShared)]);
  }

  std::shared_ptr<const JsonData> Bool(bool value) const {
    return Unowned(values_[static_cast<std::size_t>(kMostShared - kLeastShared + 1 + (value ? 1 : 0))]);
  }

 private:
  // A pointer without ownership: copies and drops of it touch no count.
  static std::shared_ptr<const JsonData> Unowned(const JsonData& data) {
    return std::shared_ptr<const JsonData>(std::shared_ptr<const JsonData>(), &data);
  }

  // A deque, whose items never move: JsonData can be neither copied nor moved.
  std::deque<JsonData> values_;
};

std::shared_ptr<const JsonData> MakeInteger(std::int64_t value) {
  if (std::shared_ptr<const JsonData> shared = SharedScalars::Get().Integer(value)) {
    return shared;
  }
  return MakeData(value);
}

std::shared_ptr<const JsonData> MakeUnsigned(unsigned long long value) {
  // Values above the int64 range are kept as the nearest double rather than wrapping to negatives.
  if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    return MakeData(static_cast<double>(value));
  }
  return MakeInteger(static_cast<std::int64_t>(value));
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

}  // namespace

Json::Json() noexcept = default;
Json::Json(std::nullptr_t) noexcept {}
Json::Json(double value) : data_(MakeData(value)) {}
Json::Json(int value) : data_(MakeInteger(value)) {}
Json::Json(long value) : data_(MakeInteger(value)) {}
Json::Json(long long value) : data_(MakeInteger(value)) {}
Json::Json(unsigned value) : data_(MakeInteger(value)) {}
Json::Json(unsigned long value) : data_(MakeUnsigned(value)) {}
Json::Json(unsigned long long value) : data_(MakeUnsigned(value)) {}
Json::Json(bool value) : data_(SharedScalars::Get().Bool(value)) {}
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

void Json::for_each_member(
    const std::function<void(const std::string& key, const Json& value)>& visit) const {
  if (!is_object()) {
    return;
  }
  VisitMembers(*this, [&visit](const auto& members) {
    for (const auto& [key, value] : members) {
      visit(key, value);
    }
  });
}

Json Json::owning_copy() const {
  if (!data_) {
    return Json();
  }
  // Texts and objects may lie in a table's arena, numbers and booleans never do.
  switch (type()) {
    case Type::String:
      return Json(std::string(*data_->Text()));
    case Type::Array: {
      array items;
      items.reserve(array_items().size());
      for (const Json& item : array_items()) {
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
      return from_sorted(std::move(members));
    }
    default:
      return *this;
  }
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
