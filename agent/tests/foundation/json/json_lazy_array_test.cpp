#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

// Items {"n": <index>, "t": "<index>"}, counting the items made.
Json CountedLazyArray(std::size_t count, std::atomic<std::size_t>& made) {
  return Json::lazy_array(count, [&made](std::size_t index) {
    made.fetch_add(1, std::memory_order_relaxed);
    return Json(Json::object{{"n", Json(static_cast<int>(index))}, {"t", Json(std::to_string(index))}});
  });
}

Json EagerArray(std::size_t count) {
  Json::array items;
  for (std::size_t index = 0; index < count; ++index) {
    items.emplace_back(
        Json::object{{"n", Json(static_cast<int>(index))}, {"t", Json(std::to_string(index))}});
  }
  return Json(std::move(items));
}

// A lazy array reads, prints and compares as the array of its items. The printer and for_each_item make each
// item when they come to it and keep none, so that a print of a long list holds one item at a time;
// array_items(), operator[] and comparisons make all the items once and keep them, and later prints use
// those.
TEST(JsonLazyArrayTest, ReadsAsItsItemsAndMakesThemWhenRead) {
  std::atomic<std::size_t> made{0};
  const Json lazy = CountedLazyArray(3, made);
  const Json eager = EagerArray(3);
  EXPECT_TRUE(lazy.is_array());
  EXPECT_EQ(lazy.type(), Json::Type::Array);
  EXPECT_EQ(lazy.size(), 3u);
  EXPECT_EQ(made.load(), 0u);

  EXPECT_EQ(lazy.dump(), eager.dump());
  std::string line;
  lazy.dump(line, "\r\n");
  EXPECT_EQ(line, eager.dump() + "\r\n");
  std::string pieces;
  lazy.dump([&pieces](std::string_view piece) { pieces += piece; });
  EXPECT_EQ(pieces, eager.dump());
  std::string start;
  EXPECT_EQ(lazy.dump_prefix(start, 5), eager.dump().size());
  EXPECT_EQ(start, eager.dump().substr(0, 5));
  std::vector<int> visited;
  lazy.for_each_item([&visited](const Json& item) { visited.push_back(item["n"].int_value()); });
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2}));
  const std::size_t made_by_reads = made.load();
  EXPECT_GT(made_by_reads, 0u);

  // The items as values, made once for all.
  EXPECT_EQ(lazy[2]["t"].string_value(), "2");
  EXPECT_EQ(made.load(), made_by_reads + 3);
  EXPECT_EQ(lazy.array_items().size(), 3u);
  EXPECT_EQ(lazy, eager);
  EXPECT_FALSE(lazy < eager);
  EXPECT_FALSE(eager < lazy);
  EXPECT_EQ(lazy.dump(), eager.dump());
  lazy.for_each_item([](const Json&) {});
  EXPECT_EQ(made.load(), made_by_reads + 3);
  EXPECT_TRUE(lazy[3].is_null());
  EXPECT_EQ(lazy.owning_copy(), eager);

  const Json empty = Json::lazy_array(0, [](std::size_t) { return Json(); });
  EXPECT_EQ(empty.dump(), "[]");
  EXPECT_EQ(empty, Json(Json::array{}));
  // An array holding lazy arrays prints them as items.
  EXPECT_EQ(Json(Json::array{lazy, empty}).dump(), "[" + eager.dump() + ", []]");
}

// Readers on several threads at once: each print makes its own items, and the first read that needs them
// all makes them once for every reader.
TEST(JsonLazyArrayTest, IsReadFromManyThreadsAtOnce) {
  std::atomic<std::size_t> made{0};
  constexpr std::size_t kItems = 200;
  const Json lazy = CountedLazyArray(kItems, made);
  const std::string expected = EagerArray(kItems).dump();
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&lazy, &expected, &wrong, reader] {
      for (int round = 0; round < 5; ++round) {
        if (lazy.dump() != expected || (reader % 2 == 0 && lazy.array_items().size() != kItems)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(lazy.array_items().size(), kItems);
}

}  // namespace
}  // namespace qxagent
