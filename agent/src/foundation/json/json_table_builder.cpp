#include "foundation/json/json.h"

#include "foundation/json/json_internal.h"
#include "foundation/system/freed_memory.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxagent {

// Memory for the values of one JsonTableBuilder: handed out front to back from blocks that grow with the
// table and never reused, all freed together once neither the builder nor any value it made is left. Only
// the builder's thread takes memory; values give theirs back from any thread.
class JsonArena final {
 public:
  JsonArena() = default;
  JsonArena(const JsonArena&) = delete;
  JsonArena& operator=(const JsonArena&) = delete;

  void* Take(std::size_t bytes, std::size_t alignment) {
    const std::size_t skip = (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    if (next_ == nullptr || skip + bytes > left_) {
      return TakeFromNewBlock(bytes);
    }
    std::byte* taken = next_ + skip;
    next_ = taken + bytes;
    left_ -= skip + bytes;
    return taken;
  }

  // Copies of `keys` that live as long as the arena.
  std::string* PlaceKeys(std::span<const std::string> keys) {
    auto* placed = static_cast<std::string*>(Take(keys.size() * sizeof(std::string), alignof(std::string)));
    key_lists_.reserve(key_lists_.size() + 1);
    std::size_t made = 0;
    try {
      for (; made < keys.size(); ++made) {
        new (placed + made) std::string(keys[made]);
      }
    } catch (...) {
      std::destroy(placed, placed + made);
      throw;
    }
    key_lists_.emplace_back(placed, keys.size());
    return placed;
  }

  // Counts a value made in the arena; only the builder's thread makes values.
  void Hold() { ++made_; }

  // One value made in the arena is gone; from any thread.
  void Release() { Release(1); }

  // The builder is done: from now on the arena lives as long as the values it holds.
  void EndBuilding() { Release(kBuilding - made_); }

 private:
  // A table of one row of a few cells fits the first two blocks.
  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kLargestBlock = 256 * 1024;
  // While the builder works, `users_` starts from this many and counts down only the values given back;
  // the values made are counted apart and settled when it ends, which spares an atomic operation each.
  static constexpr std::size_t kBuilding = std::numeric_limits<std::size_t>::max() / 2;

  // Out of line, so that the common case of Take stays small enough to be inlined.
  [[gnu::noinline]] void* TakeFromNewBlock(std::size_t bytes) {
    // Blocks grow with the table, so that a small one costs little and a large one few allocations. A new
    // block is aligned for anything.
    const std::size_t size = std::max(bytes, next_block_);
    next_block_ = std::min(next_block_ * 2, kLargestBlock);
    std::unique_ptr<std::byte[]> memory(new std::byte[size]);
    std::byte* block = memory.get();
    blocks_.push_back(Block{std::move(memory), size});
    held_ += size;
    next_ = block + bytes;
    left_ = size - bytes;
    return block;
  }

  void Release(std::size_t count) {
    if (users_.fetch_sub(count, std::memory_order_acq_rel) == count) {
      // The table of a large answer is gone: what it freed is given back rather than kept resident.
      const bool large = held_ >= kFreedMemoryWorthReturning;
      delete this;
      if (large) {
        ReturnFreedMemory();
      }
    }
  }

  ~JsonArena() {
    for (const std::span<std::string> keys : key_lists_) {
      std::destroy(keys.begin(), keys.end());
    }
    for (const Block& block : blocks_) {
      UnpoisonArenaBlock(block.bytes.get(), block.size);
    }
  }

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
  };

  std::vector<Block> blocks_;
  std::vector<std::span<std::string>> key_lists_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = kFirstBlock;
  // The bytes of all the blocks.
  std::size_t held_ = 0;
  std::size_t made_ = 0;
  std::atomic<std::size_t> users_{kBuilding};
};

void ReleaseArenaValue(JsonArena* arena, void* at, std::size_t bytes) noexcept {
  PoisonFreedArenaBytes(at, bytes);
  arena->Release();
}

template <typename T, typename... Args>
Json JsonData::MakeIn(JsonArena* arena, Args&&... args) {
  static_assert(alignof(ArenaSlot<T>) <= alignof(std::max_align_t));
  auto* slot = static_cast<ArenaSlot<T>*>(arena->Take(sizeof(ArenaSlot<T>), alignof(ArenaSlot<T>)));
  arena->Hold();
  slot->arena = arena;
  try {
    return Wrap(new (slot->node) JsonNode<T>(true, std::forward<Args>(args)...));
  } catch (...) {
    ReleaseArenaValue(arena, slot, sizeof(ArenaSlot<T>));
    throw;
  }
}

JsonTableBuilder::JsonTableBuilder() : arena_(new JsonArena) {}

JsonTableBuilder::~JsonTableBuilder() {
  arena_->EndBuilding();
}

Json JsonTableBuilder::Text(std::string_view text) {
  // A text that fits the string's own buffer costs no allocation of its own.
  static const std::size_t kInPlace = std::string().capacity();
  if (text.size() <= kInPlace) {
    return JsonData::MakeIn<std::string>(arena_, text);
  }
  char* bytes = static_cast<char*>(arena_->Take(text.size(), 1));
  std::memcpy(bytes, text.data(), text.size());
  return JsonData::MakeIn<ArenaText>(arena_, std::string_view(bytes, text.size()));
}

JsonTableBuilder::RowKeys JsonTableBuilder::Keys(std::span<const std::string> keys) {
  RowKeys made;
  made.arena_ = arena_;
  made.keys_ = arena_->PlaceKeys(keys);
  made.count_ = keys.size();
  made.in_order_ = InKeyOrder(keys, KeyItself);
  return made;
}

Json JsonTableBuilder::Object(const RowKeys& keys, std::span<Json> values) {
  const std::size_t count = std::min(keys.count_, values.size());
  // Keys of another builder may not live as long as this one's rows.
  if (!keys.in_order_ || keys.arena_ != arena_) {
    Json::object map;
    for (std::size_t i = 0; i < count; ++i) {
      map.insert_or_assign(keys.keys_[i], std::move(values[i]));
    }
    return Json(std::move(map));
  }
  auto* placed = static_cast<Json*>(arena_->Take(count * sizeof(Json), alignof(Json)));
  std::uninitialized_move(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count), placed);
  try {
    return JsonData::MakeIn<TableRow>(arena_, keys.keys_, placed, count);
  } catch (...) {
    std::destroy(placed, placed + count);
    throw;
  }
}

}  // namespace qxagent
