// The key sort of a script output's table: the rows' keys sorted by key and then by record, the last
// record of each key kept; and the order of the cell positions in a row.
//
// Threads:   no state; any thread.
// Ownership: a KeyedRecord is places in the scanned output, which must outlive it.
// Errors:    nothing raises but std::bad_alloc.
// Blocking: a sort of the records, done in place.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasources/script_output_scanner.h"

namespace qxagent::script_output {

// The positions as their decimal texts, listed in the texts' byte order ("0", "1", "10", "2", ...), so
// that every row is built by appending at the end of its map.
using Positions = std::vector<std::pair<std::string, std::size_t>>;

inline Positions PositionsInKeyOrder(std::size_t count) {
  Positions positions;
  positions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    positions.emplace_back(std::to_string(i), i);
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

// A row key with the first eight bytes that follow the prefix common to all keys, packed so that integer
// order is byte order: most comparisons of the sort are then one integer comparison. The key is a place in
// the output, 24 bytes for each record of an output under 4 GiB.
template <typename Offset>
struct KeyedRecord {
  std::uint64_t head;
  Offset key_begin;
  Offset key_size;
  Offset record;
};

inline std::uint64_t PackHead(std::string_view key, std::size_t skip) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = skip + i;
    head = (head << 8) | (at < key.size() ? static_cast<unsigned char>(key[at]) : 0u);
  }
  return head;
}

// Orders keyed records of one output by key and then by record.
template <typename Offset>
class KeyThenRecordLess {
 public:
  explicit KeyThenRecordLess(std::string_view text) : text_(text) {}

  bool operator()(const KeyedRecord<Offset>& a, const KeyedRecord<Offset>& b) const {
    if (a.head != b.head) {
      return a.head < b.head;
    }
    const int order = Key(a).compare(Key(b));
    return order != 0 ? order < 0 : a.record < b.record;
  }

  std::string_view Key(const KeyedRecord<Offset>& keyed) const {
    return std::string_view(text_.data() + keyed.key_begin, keyed.key_size);
  }

 private:
  std::string_view text_;
};

// Sorts keys by key and then by record, in place: a radix sort of the heads from their first byte, each
// bucket of records sorted apart by the next byte, and a comparison sort for buckets of a few records and
// for heads that are equal, whose keys are compared whole. A pass costs one walk over its bucket, where a
// comparison sort would cost about log2(n) comparisons a key, and the sort takes no second array.
template <typename Offset>
void SortKeys(KeyedRecord<Offset>* first, KeyedRecord<Offset>* last, int shift,
              const KeyThenRecordLess<Offset>& less) {
  constexpr std::ptrdiff_t kRadixMinimum = 256;
  const auto byte_of = [&shift](const KeyedRecord<Offset>& keyed) { return (keyed.head >> shift) & 0xff; };
  for (; shift >= 0 && last - first >= kRadixMinimum; shift -= 8) {
    std::array<std::size_t, 256> counts{};
    for (const KeyedRecord<Offset>* keyed = first; keyed != last; ++keyed) {
      ++counts[byte_of(*keyed)];
    }
    if (counts[byte_of(*first)] == static_cast<std::size_t>(last - first)) {
      continue;
    }
    std::array<std::size_t, 256> next{};
    std::array<std::size_t, 256> ends{};
    std::size_t total = 0;
    for (std::size_t bucket = 0; bucket < 256; ++bucket) {
      next[bucket] = total;
      total += counts[bucket];
      ends[bucket] = total;
    }
    for (std::size_t bucket = 0; bucket < 256; ++bucket) {
      while (next[bucket] < ends[bucket]) {
        KeyedRecord<Offset> moving = first[next[bucket]];
        for (std::size_t home = byte_of(moving); home != bucket; home = byte_of(moving)) {
          std::swap(moving, first[next[home]++]);
        }
        first[next[bucket]++] = moving;
      }
    }
    std::size_t begin = 0;
    for (std::size_t bucket = 0; bucket < 256; ++bucket) {
      if (ends[bucket] - begin > 1) {
        SortKeys(first + begin, first + ends[bucket], shift - 8, less);
      }
      begin = ends[bucket];
    }
    return;
  }
  std::sort(first, last, less);
}

// Sorts `keys` by key and then by record, and keeps the last record of each key: rows with equal keys
// replace one another. The keys are places in `text`.
template <typename Offset>
void KeepLastOfEachKey(std::vector<KeyedRecord<Offset>>& keys, std::string_view text) {
  if (keys.empty()) {
    return;
  }
  const KeyThenRecordLess<Offset> less(text);
  // The heads skip the prefix common to all keys, so that they tell most keys apart.
  const std::string_view first = less.Key(keys.front());
  std::size_t common = first.size();
  for (const KeyedRecord<Offset>& keyed : keys) {
    const std::string_view key = less.Key(keyed);
    common = std::min(common, key.size());
    common = static_cast<std::size_t>(
        std::mismatch(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(common), first.begin()).first -
        key.begin());
  }
  for (KeyedRecord<Offset>& keyed : keys) {
    keyed.head = PackHead(less.Key(keyed), common);
  }
  // Scripts often print their rows in key order already.
  if (!std::is_sorted(keys.begin(), keys.end(), less)) {
    SortKeys(keys.data(), keys.data() + keys.size(), 56, less);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 == keys.size() || keys[i + 1].head != keys[i].head ||
        !SameText(less.Key(keys[i + 1]), less.Key(keys[i]))) {
      keys[kept++] = keys[i];
    }
  }
  keys.resize(kept);
}

}  // namespace qxagent::script_output
