/*
 * Checks the in-memory storage alone and through its maker: what a fresh one reads as, how long a
 * name keeps its value, and whether both stand parallel use.
 */
#include "foundation/storage/memory_storage.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace qxagent {
namespace {

TEST(MemoryStorageTest, HoldsNullUntilWrittenThenTheLastValue) {
  const auto storage = MakeMemoryStorage();
  EXPECT_TRUE(storage->Read().is_null());
  storage->Write(Json(Json::object{{"a", 1}}));
  storage->Write(Json("second"));
  EXPECT_EQ(storage->Read(), Json("second"));
  EXPECT_TRUE(MakeMemoryStorage()->Read().is_null()) << "storages share nothing";
}

TEST(MemoryStorageTest, MakerGivesTheSameStorageWhileHeldAndAFreshOneAfterwards) {
  const auto maker = MakeMemoryStorageMaker();
  auto first = maker->Make("a");
  first->Write(Json(1));
  EXPECT_EQ(maker->Make("a"), first);
  EXPECT_TRUE(maker->Make("b")->Read().is_null());
  // Watches without owning, so expiry after the reset shows that the maker held no owning
  // reference either.
  const std::weak_ptr<IStorage> watch = first;
  first.reset();
  EXPECT_TRUE(watch.expired());
  // Nothing outlives the last user in memory.
  EXPECT_TRUE(maker->Make("a")->Read().is_null());
}

TEST(MemoryStorageTest, UsableFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  const auto maker = MakeMemoryStorageMaker();
  const auto shared = maker->Make("shared");
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        const auto storage = maker->Make("shared");
        storage->Write(Json(t));
        const int seen = storage->Read().int_value();
        // Another thread may write between this Write and Read, so any index from 0 to 7 is right,
        // not just t.
        EXPECT_TRUE(seen >= 0 && seen < kThreads);
        // Only this temporary holds the name, so each pass creates a storage and drops it, amid
        // other threads' lookups of the shared one.
        maker->Make("own" + std::to_string(t))->Write(Json(i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(maker->Make("shared"), shared);
}

}  // namespace
}  // namespace qxagent
