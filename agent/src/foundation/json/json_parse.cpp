#include "foundation/json/json.h"

#include "foundation/json/json_parse.h"

#include "foundation/json/json_internal.h"
#include "foundation/json/json_packed_items.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxagent {

namespace {

using internal::LongString;

struct LongStrings {
  std::vector<LongString> found;
  // The decoded text of each, in the same order.
  std::vector<std::string> values;
};

constexpr const char* kNotAnObject = "the value is not an object";

// A document often holds the same short texts again and again (a state, a version, a flag as text):
// past its first thousand values, a parse makes each of them once and the values that repeat it share it,
// so that an array of a million alike costs its million items and one text. The latest text of each slot
// (by a hash of it) is kept: texts that do not repeat never cost more memory than they would alone. A
// look-up that misses reads a text made long before and replaces it, which costs more than making the
// value alone, so where few look-ups of a stretch found their text the next stretch makes its texts
// without. Numbers need none of this: a Json holds them itself.
class RepeatedTexts final {
 public:
  Json Text(std::string&& text) {
    if (text.size() > kShortText || !Counted()) {
      return Json(std::move(text));
    }
    if (resting_ != 0) {
      --resting_;
      return Json(std::move(text));
    }
    Json& slot = texts_[Slot(text)];
    const JsonData* held = JsonData::Of(slot);
    if (held != nullptr && held->As<std::string>() == text) {
      ++found_;
    } else {
      slot = Json(std::move(text));
    }
    if (++looked_up_ == kTrial) {
      resting_ = found_ < kTrial / 8 ? kRest : 0;
      looked_up_ = 0;
      found_ = 0;
    }
    return slot;
  }

 private:
  // Texts of up to this many bytes are held in their value itself (no block of their own).
  static constexpr std::size_t kShortText = 15;
  static constexpr std::size_t kFirstValues = 1024;
  static constexpr std::size_t kSlots = 4096;
  // Look-ups of a stretch, and texts made without look-up after a stretch that found too few.
  static constexpr std::size_t kTrial = 4096;
  static constexpr std::size_t kRest = 16 * kTrial;
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

  // A hash of a text of at most 15 bytes, read as two words filled up with zeros.
  static std::size_t Slot(const std::string& text) {
    std::uint64_t words[2] = {0, 0};
    std::memcpy(words, text.data(), text.size());
    const std::uint64_t mixed = (words[0] * kMultiplier ^ words[1] ^ text.size()) * kMultiplier;
    return static_cast<std::size_t>(mixed >> 52) % kSlots;
  }

  // False for the first values of a parse, which a small document never passes.
  bool Counted() {
    if (seen_ < kFirstValues) {
      ++seen_;
      return false;
    }
    if (texts_.empty()) {
      texts_.resize(kSlots);
    }
    return true;
  }

  std::size_t seen_ = 0;
  std::size_t looked_up_ = 0;
  std::size_t found_ = 0;
  std::size_t resting_ = 0;
  std::vector<Json> texts_;
};

// Builds the value straight from nlohmann's events, so the text is read once and no nlohmann::json
// tree is made. Containers under construction wait on a stack; a finished value goes into the one
// below it, or becomes the result.
class JsonBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonBuilder() = default;
  // `long_strings` stand in for the literals the text nlohmann reads holds as "" (see ParseText); they
  // are moved out as their literals come.
  explicit JsonBuilder(LongStrings* long_strings) : long_strings_(long_strings) {}
  // Member by member: each member of the outermost value, which must be an object, goes to `visit`
  // instead of into the object.
  explicit JsonBuilder(const JsonMemberVisitor* visit) : visit_(visit) {}

  Json& result() { return result_; }
  const std::string& error() const { return error_; }
  const std::exception_ptr& VisitFailure() const { return visit_failure_; }

  bool null() override {
    if (RowTakes()) {
      AppendPackedNull(Top().row);
      return true;
    }
    return Add(Json());
  }
  bool boolean(bool value) override {
    if (RowTakes()) {
      AppendPackedBool(Top().row, value);
      return true;
    }
    return Add(Json(value));
  }
  bool number_integer(number_integer_t value) override { return AddInteger(value); }
  bool number_unsigned(number_unsigned_t value) override {
    // Above the int64 range, the nearest double, as Json(unsigned long long) keeps it.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return AddReal(static_cast<double>(value));
    }
    return AddInteger(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return AddReal(value); }
  bool string(string_t& value) override {
    string_t& text = Literal(value);
    if (text.size() < kLongestTextInRow && RowTakes()) {
      AppendPackedText(Top().row, text);
      return true;
    }
    if (depth_ != 0 && Top().in_row) {
      Spill(Top());
    }
    return AddText(text);
  }
  bool binary(binary_t& /*value*/) override {
    // JSON text has no binary values; only the binary formats produce this event.
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t /*elements*/) override { return Enter(true); }
  bool key(string_t& value) override {
    string_t& text = Literal(value);
    Frame& frame = Top();
    if (frame.in_row) {
      // A record holds its keys in ascending order, as an object keeps them; keys that come in another
      // order are sorted when the record ends (a key given twice then makes it values).
      if (frame.row_keys_used != 0 && !KeyLess(frame.row_keys[frame.row_keys_used - 1], text)) {
        frame.row_unsorted = true;
      }
      if (frame.row_keys_used == frame.row_keys.size()) {
        frame.row_keys.emplace_back();
      }
      frame.row_keys[frame.row_keys_used++].assign(text);
      return true;
    }
    frame.key = std::move(text);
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
    // An object's members while their keys ascend, as printed documents list them; at the first key
    // out of order they move into `members`.
    Json::member_list in_order;
    // The items of an array while they are all of one form that packs, in place of `items`.
    PackedItemsBuilder packed;
    // A record or tuple whose array packs them (or is yet to hold anything): its scalars packed in `row`
    // (a tuple's after a byte for its count) and a record's keys in the first `row_keys_used` of
    // `row_keys`, until it ends or stops fitting.
    bool in_row = false;
    std::string row;
    std::vector<std::string> row_keys;
    std::size_t row_keys_used = 0;
    std::size_t row_items = 0;
    // Whether a key of the record came before a key it does not follow in order.
    bool row_unsorted = false;
    // Room for sorting a record's keys and scalars, kept from record to record.
    std::vector<std::size_t> row_order;
    std::vector<std::size_t> row_starts;
    std::string sorted_row;
    std::vector<std::string> sorted_keys;
    bool out_of_order = false;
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

  // Whether the array being read holds its items packed, as it does from its first item when that is a
  // number or a string (of `form`), until an item of another form comes.
  bool Packs(PackedItems::Form form) {
    if (depth_ == 0 || Top().is_object) {
      return false;
    }
    Frame& frame = Top();
    if (!frame.packed.active() && frame.items.empty()) {
      frame.packed.Start(form);
    }
    return frame.packed.active();
  }

  // Whether the scalar about to come goes into the record or tuple being read; one that would pass the
  // bound of a row becomes values first.
  bool RowTakes() {
    if (depth_ == 0 || !Top().in_row) {
      return false;
    }
    Frame& frame = Top();
    if (frame.row_items < PackedItemsBuilder::kMostInARow) {
      ++frame.row_items;
      return true;
    }
    Spill(frame);
    return false;
  }

  // Makes the record or tuple read so far into values, as they would have come without it, and goes on
  // with it as any other object or array.
  void Spill(Frame& frame) {
    frame.in_row = false;
    const char* at = frame.row.data() + (frame.is_object ? 0 : 1);
    PackedScalar scalar;
    for (std::size_t i = 0; i < frame.row_items; ++i) {
      if (frame.is_object) {
        frame.key = frame.row_keys[i];
      }
      at = ReadPackedScalar(at, scalar);
      AddScalar(scalar);
    }
    // A key read whose value is a container.
    if (frame.is_object && frame.row_keys_used > frame.row_items) {
      frame.key = frame.row_keys[frame.row_items];
    }
    frame.row.clear();
  }

  void AddScalar(const PackedScalar& scalar) {
    switch (scalar.kind) {
      case PackedScalar::Kind::kNull:
        Add(Json());
        break;
      case PackedScalar::Kind::kBool:
        Add(Json(scalar.boolean));
        break;
      case PackedScalar::Kind::kInteger:
        AddInteger(scalar.integer);
        break;
      case PackedScalar::Kind::kReal:
        AddReal(scalar.real);
        break;
      case PackedScalar::Kind::kText: {
        std::string text(scalar.text);
        AddText(text);
        break;
      }
    }
  }

  bool AddText(std::string& text) {
    if (Packs(PackedItems::Form::kTexts) && Top().packed.AddText(text)) {
      return true;
    }
    return Add(repeated_.Text(std::move(text)));
  }

  // Whether an array (`parent`) takes an object (`is_object`) or an array as a packed record or tuple:
  // when it holds nothing yet, or only such items.
  static bool TakesRows(const Frame& parent, bool is_object) {
    if (parent.is_object) {
      return false;
    }
    if (parent.packed.active()) {
      return parent.packed.form() == (is_object ? PackedItems::Form::kRecords : PackedItems::Form::kTuples);
    }
    return parent.items.empty();
  }

  // Adds the record or tuple that ends to its array packed; false, when it does not fit there, after it
  // has become values.
  bool EndRow(Frame& frame) {
    if (frame.is_object && frame.row_unsorted && !SortRow(frame)) {
      Spill(frame);
      return false;
    }
    frame.in_row = false;
    Frame& parent = stack_[depth_ - 2];
    const PackedItems::Form form = frame.is_object ? PackedItems::Form::kRecords : PackedItems::Form::kTuples;
    const std::span<const std::string> keys(frame.row_keys.data(), frame.is_object ? frame.row_keys_used : 0);
    if (!frame.is_object) {
      frame.row[0] = static_cast<char>(frame.row_items);
    }
    if (!parent.packed.active() && parent.items.empty()) {
      parent.packed.StartRows(form, keys);
    }
    if (parent.packed.active() && parent.packed.form() == form && parent.packed.SameKeys(keys) &&
        parent.packed.AddRow(frame.row)) {
      frame.row.clear();
      return true;
    }
    Spill(frame);
    return false;
  }

  // Puts a record's keys, and its scalars with them, in ascending order of the keys; false, with the
  // record as it was, when a key is there twice.
  static bool SortRow(Frame& frame) {
    const std::size_t count = frame.row_items;
    if (frame.row_keys_used != count) {
      return false;
    }
    frame.row_order.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      frame.row_order[i] = i;
    }
    std::sort(frame.row_order.begin(), frame.row_order.end(), [&frame](std::size_t a, std::size_t b) {
      return KeyLess(frame.row_keys[a], frame.row_keys[b]);
    });
    for (std::size_t i = 1; i < count; ++i) {
      if (!KeyLess(frame.row_keys[frame.row_order[i - 1]], frame.row_keys[frame.row_order[i]])) {
        return false;
      }
    }
    frame.row_starts.resize(count + 1);
    const char* at = frame.row.data();
    PackedScalar scalar;
    for (std::size_t i = 0; i < count; ++i) {
      frame.row_starts[i] = static_cast<std::size_t>(at - frame.row.data());
      at = ReadPackedScalar(at, scalar);
    }
    frame.row_starts[count] = static_cast<std::size_t>(at - frame.row.data());
    frame.sorted_row.clear();
    frame.sorted_keys.resize(std::max(frame.sorted_keys.size(), count));
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = frame.row_order[i];
      frame.sorted_row.append(frame.row, frame.row_starts[from],
                              frame.row_starts[from + 1] - frame.row_starts[from]);
      frame.sorted_keys[i].swap(frame.row_keys[from]);
    }
    frame.row.swap(frame.sorted_row);
    for (std::size_t i = 0; i < count; ++i) {
      frame.row_keys[i].swap(frame.sorted_keys[i]);
    }
    frame.row_unsorted = false;
    return true;
  }

  bool AddInteger(std::int64_t value) {
    if (RowTakes()) {
      AppendPackedInteger(Top().row, value);
      return true;
    }
    if (Packs(PackedItems::Form::kIntegers) && Top().packed.AddInteger(value)) {
      return true;
    }
    return Add(JsonData::Integer(value));
  }
  bool AddReal(double value) {
    if (RowTakes()) {
      AppendPackedReal(Top().row, value);
      return true;
    }
    if (Packs(PackedItems::Form::kReals) && Top().packed.AddReal(value)) {
      return true;
    }
    return Add(JsonData::Real(value));
  }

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
  bool Enter(bool is_object) {
    if (depth_ >= static_cast<std::size_t>(Json::kMaxDepth)) {
      error_ = "exceeded maximum nesting depth";
      return false;
    }
    if (visit_ != nullptr && depth_ == 0 && !is_object) {
      error_ = kNotAnObject;
      return false;
    }
    // A record or tuple holds scalars only.
    if (depth_ != 0 && Top().in_row) {
      Spill(Top());
    }
    if (depth_ == stack_.size()) {
      stack_.emplace_back();
    }
    ++depth_;
    Frame& frame = Top();
    frame.is_object = is_object;
    frame.out_of_order = false;
    frame.packed.Reset();
    frame.in_row = depth_ >= 2 && TakesRows(stack_[depth_ - 2], is_object);
    frame.row.assign(is_object ? 0 : 1, '\0');
    frame.row_keys_used = 0;
    frame.row_items = 0;
    frame.row_unsorted = false;
    return true;
  }

  bool Leave() {
    Frame& frame = Top();
    if (frame.in_row && EndRow(frame)) {
      --depth_;
      return true;
    }
    Json value;
    if (frame.is_object && !frame.out_of_order) {
      // Kept in key order, copied out at its exact size: one block of members that a walk reads in
      // turn, where a map's nodes lie wherever the heap had room. A large one is handed over whole.
      value = JsonData::Make<SortedMembers>(
          frame.in_order.size() >= kHandedOverWhole
              ? std::move(frame.in_order)
              : Json::member_list(std::make_move_iterator(frame.in_order.begin()),
                                  std::make_move_iterator(frame.in_order.end())));
      frame.in_order.clear();
    } else if (frame.is_object) {
      value = Json(std::move(frame.members));
      frame.members.clear();
    } else if (frame.packed.active() && frame.packed.size() >= PackedItemsBuilder::kFewestPacked) {
      value = frame.packed.Finish();
    } else {
      if (frame.packed.active()) {
        frame.packed.Unpack(frame.items);
      }
      // Copied out at its exact size; the buffer stays for the next array at this level. A large one is
      // handed over whole: its room past the items is mapped memory never touched, while a copy would
      // hold the items twice for a moment.
      value = frame.items.size() >= kHandedOverWhole
                  ? Json(std::move(frame.items))
                  : Json(Json::array(std::make_move_iterator(frame.items.begin()),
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
      AddItem(frame, std::move(value));
    } else if (!frame.out_of_order &&
               (frame.in_order.empty() || KeyLess(frame.in_order.back().first, frame.key))) {
      frame.in_order.emplace_back(std::move(frame.key), std::move(value));
    } else {
      if (!frame.out_of_order) {
        for (auto& [key, member] : frame.in_order) {
          frame.members.emplace_hint(frame.members.end(), std::move(key), std::move(member));
        }
        frame.in_order.clear();
        frame.out_of_order = true;
      }
      // A repeated key keeps the value given last.
      frame.members.insert_or_assign(std::move(frame.key), std::move(value));
    }
    return true;
  }

  // An item that is not of the form of the items packed so far makes them values again.
  static void AddItem(Frame& frame, Json value) {
    if (frame.packed.active()) {
      frame.packed.Unpack(frame.items);
    }
    frame.items.push_back(std::move(value));
  }

  // Items (or members) of a container from which its buffer is handed over rather than copied: a buffer of
  // 1 MiB and more, mapped apart from the heap.
  static constexpr std::size_t kHandedOverWhole = 65536;
  // Longer texts are not packed in a record or tuple, which would copy them twice on their way.
  static constexpr std::size_t kLongestTextInRow = 4096;

  std::vector<Frame> stack_;
  RepeatedTexts repeated_;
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
std::optional<Json> ParseWithLongStringsApart(const std::string& text, std::size_t long_string,
                                              std::size_t piece) {
  LongStrings long_strings{FindLongStrings(text, long_string), {}};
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

Json ParseJson(const std::string& text, std::string& error, std::size_t long_string, std::size_t piece) {
  error.clear();
  if (!RefuseNulByte(text, error)) {
    return Json();
  }
  try {
    if (std::optional<Json> value = ParseWithLongStringsApart(text, long_string, piece)) {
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
  if (builder.VisitFailure()) {
    std::rethrow_exception(builder.VisitFailure());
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

}  // namespace qxagent
