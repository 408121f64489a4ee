#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"
#include "foundation/system/freed_memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_TEST_SANITIZED 1
#endif
#endif

#ifdef QX_TEST_SANITIZED
// The sanitizers' runtime, whose header g++ does not install.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // NOLINT(readability-identifier-naming)
#endif

namespace qxagent {
namespace {

// What the heap has in use, by the allocator this program runs under.
std::size_t InUseBytes() {
#ifdef QX_TEST_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// What was in use when the agent last gave its freed memory back, and how many times it did.
std::atomic<std::size_t> in_use_at_last_trim{0};
std::atomic<int> trims{0};

}  // namespace
}  // namespace qxagent

// The agent gives freed memory back with malloc_trim: this program's own notes what is still in use then,
// and hands on to the C library's.
extern "C" int malloc_trim(std::size_t pad) noexcept {  // NOLINT(readability-identifier-naming)
  qxagent::in_use_at_last_trim = qxagent::InUseBytes();
  ++qxagent::trims;
  using Trim = int (*)(std::size_t);
  static const auto library_trim = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return library_trim != nullptr ? library_trim(pad) : 0;
}

namespace qxagent {
namespace {

using Texts = std::vector<std::optional<std::string>>;

struct TableRowCase {
  std::string key;
  Texts texts;
};

// The views the builder takes: a view without data for a null cell.
std::vector<std::string_view> ViewsOf(const Texts& texts) {
  std::vector<std::string_view> views;
  for (const std::optional<std::string>& text : texts) {
    views.push_back(text ? std::string_view(*text) : std::string_view());
  }
  return views;
}

// The same rows as an ordinary object of objects: what the text table must print and read as.
Json Reference(const std::vector<std::string>& cell_keys, const std::vector<TableRowCase>& rows) {
  Json::object object;
  for (const TableRowCase& row : rows) {
    Json::object cells;
    for (std::size_t cell = 0; cell < cell_keys.size(); ++cell) {
      cells.emplace(cell_keys[cell], row.texts[cell] ? Json(*row.texts[cell]) : Json());
    }
    object.insert_or_assign(row.key, Json(std::move(cells)));
  }
  return Json(std::move(object));
}

// Builds the rows in the order given and lists them in key order.
Json Build(const std::vector<std::string>& cell_keys, const std::vector<TableRowCase>& rows) {
  JsonTextTableBuilder builder(cell_keys);
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const TableRowCase& row : rows) {
    order.emplace_back(row.key, static_cast<std::uint32_t>(builder.rows()));
    builder.AddRow(row.key, ViewsOf(row.texts));
  }
  std::sort(order.begin(), order.end());
  std::vector<std::uint32_t> numbers;
  for (const auto& [key, number] : order) {
    numbers.push_back(number);
  }
  return builder.Finish(std::move(numbers));
}

// A text table prints, compares and reads as the object of objects of its texts and nulls: escapes,
// bytes that are not UTF-8 (keys that read back alike get their numbers), an empty text apart from a
// null, texts shared with the row before and a text that fills several cells of a row.
TEST(JsonTextTableTest, PrintsAndReadsAsTheObjectOfItsRows) {
  const std::vector<std::string> keys = {"0", "1", "10", "2"};
  const std::string shared = "same text in several cells, longer than a string holds in place";
  const std::vector<TableRowCase> rows = {
      {"b", {"x", std::nullopt, "", "\x01\"\\\n"}},
      {"a", {"x", "y", std::nullopt, std::nullopt}},
      {"a\xff", {shared, shared, shared, "\xe2\x80\xa8"}},
      {"a\xfe", {"\xff", "z", "z", "z"}},
      {"", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  const Json table = Build(keys, rows);
  const Json reference = Reference(keys, rows);
  EXPECT_EQ(table.dump(), reference.dump());
  EXPECT_EQ(table, reference);
  EXPECT_FALSE(table < reference || reference < table);
  EXPECT_TRUE(table.is_object());
  EXPECT_EQ(table.size(), rows.size());
  EXPECT_TRUE(KeepsMembersInKeyOrder(table));
  EXPECT_EQ(table["b"]["10"], Json(""));
  EXPECT_TRUE(table["b"]["1"].is_null());
  EXPECT_EQ(table["a\xff"]["10"].string_value(), shared);
  EXPECT_TRUE(table["missing"].is_null());
  EXPECT_EQ(table.object_items(), reference.object_items());
  std::vector<std::string> visited;
  table.for_each_member([&visited](const std::string& key, const Json&) { visited.push_back(key); });
  EXPECT_EQ(visited, (std::vector<std::string>{"", "a", "a\xfe", "a\xff", "b"}));
  EXPECT_EQ(table.owning_copy().dump(), reference.dump());
  std::string head;
  EXPECT_EQ(table.dump_prefix(head, 10), reference.dump().size());
  EXPECT_EQ(head, reference.dump().substr(0, 10));
  std::string chunks;
  table.dump([&chunks](std::string_view chunk) { chunks.append(chunk); });
  EXPECT_EQ(chunks, reference.dump());
}

// Rows dropped by KeepRows leave the others as they were, numbered again in order; Clear drops them all.
// Texts shared with a dropped row still read right.
TEST(JsonTextTableTest, KeepsTheRowsItIsToldAndClears) {
  const std::vector<std::string> keys = {"0"};
  JsonTextTableBuilder builder(keys);
  for (int row = 0; row < 6; ++row) {
    const std::string text = row < 3 ? "first" : "t" + std::to_string(row);
    builder.AddRow("k" + std::to_string(row), std::vector<std::string_view>{text});
  }
  const std::vector<std::uint32_t> kept = {1, 2, 5};
  builder.KeepRows(kept);
  ASSERT_EQ(builder.rows(), 3u);
  EXPECT_EQ(builder.Key(0), "k1");
  EXPECT_EQ(builder.Text(1, 0), "first");
  EXPECT_EQ(builder.Key(2), "k5");
  builder.AddRow("k6", std::vector<std::string_view>{"t5"});
  const Json table = builder.Finish({0, 1, 2, 3});
  EXPECT_EQ(table.dump(),
            R"({"k1": {"0": "first"}, "k2": {"0": "first"}, "k5": {"0": "t5"}, "k6": {"0": "t5"}})");

  JsonTextTableBuilder cleared(keys);
  cleared.AddRow("a", std::vector<std::string_view>{"1"});
  cleared.Clear();
  cleared.AddRow("none", std::vector<std::string_view>{std::string_view()});
  EXPECT_EQ(cleared.Finish({0}).dump(), R"({"none": {"0": null}})");
}

// Readers on several threads at once make the members once and all see the same.
TEST(JsonTextTableTest, IsReadFromManyThreadsAtOnce) {
  const std::vector<std::string> keys = {"0", "1"};
  std::vector<TableRowCase> rows;
  for (int row = 0; row < 500; ++row) {
    rows.push_back({"r" + std::to_string(row), {std::to_string(row), std::nullopt}});
  }
  const Json table = Build(keys, rows);
  const std::string printed = Reference(keys, rows).dump();
  std::vector<std::thread> readers;
  std::vector<int> right(4, 0);
  for (std::size_t reader = 0; reader < right.size(); ++reader) {
    readers.emplace_back([&table, &printed, &right, reader] {
      right[reader] = static_cast<int>(table["r77"]["0"].string_value() == "77" && table.dump() == printed &&
                                       table.object_items().size() == 500);
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(right, std::vector<int>(4, 1));
}

// The table of a large answer frees its texts (and the values a reader made of them) before it gives the
// freed memory back, so that none of it stays resident: freed by assigning an empty value, a string keeps
// its buffer, and a COMMAND's answer of one 20 MiB cell kept 20 MiB resident after it was sent.
TEST(JsonTextTableTest, LargeTableIsFreedBeforeItsMemoryIsGivenBack) {
  constexpr std::size_t kCell = 2 * kFreedMemoryWorthReturning;
  for (const bool read_as_values : {false, true}) {
    SCOPED_TRACE(read_as_values ? "read as values" : "printed only");
    std::optional<Json> table;
    {
      const std::string cell(kCell, 'x');
      JsonTextTableBuilder builder({"0"});
      builder.AddRow("none", std::vector<std::string_view>{cell});
      table = builder.Finish({0});
    }
    if (read_as_values) {
      ASSERT_EQ((*table)["none"]["0"].string_value().size(), kCell);
    }
    const std::size_t held = InUseBytes();
    const int trims_before = trims;
    table.reset();
    ASSERT_EQ(trims, trims_before + 1);
    EXPECT_LT(in_use_at_last_trim, held - kCell * (read_as_values ? 2 : 1) + (std::size_t{1} << 20));
  }
}

}  // namespace
}  // namespace qxagent
