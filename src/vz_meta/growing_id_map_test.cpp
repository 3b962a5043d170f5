#include <gtest/gtest.h>

#include <string>

#include "vz_meta/container_fold.hpp"

namespace vz_meta {
namespace {

Id32 key(std::uint32_t n) {
  Id32 k{};
  // Keys that differ only in their last word share their first three, as chosen ids may.
  std::memcpy(k.data() + 28, &n, 4);
  return k;
}

TEST(GrowingIdMap, EntriesStayPutAsTheMapGrowsAndMoves) {
  GrowingMap<Id32, std::string> m;
  const std::string* first = &m[key(0)];
  m[key(0)] = "zero";
  constexpr std::uint32_t kCount = 20'000;  // many chunks and table sizes
  for (std::uint32_t i = 1; i < kCount; ++i) {
    const auto [it, fresh] = m.try_emplace(key(i), std::to_string(i));
    ASSERT_TRUE(fresh);
  }
  EXPECT_FALSE(m.try_emplace(key(7), "again").second);
  EXPECT_EQ(m.insert_or_assign(key(7), std::string("seven")).second, false);
  GrowingMap<Id32, std::string> moved(std::move(m));
  EXPECT_EQ(first, &moved.find(key(0))->second);
  EXPECT_EQ(moved.size(), kCount);
  EXPECT_EQ(moved.at(key(7)), "seven");
  EXPECT_EQ(moved.count(key(kCount)), 0u);
  EXPECT_EQ(moved.find(key(kCount)), moved.end());
  // Iteration visits every entry once, in insertion order.
  std::uint32_t n = 0;
  for (const auto& [k, v] : moved) {
    ASSERT_EQ(k, key(n));
    if (n != 0 && n != 7) ASSERT_EQ(v, std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, kCount);
}

}  // namespace
}  // namespace vz_meta
