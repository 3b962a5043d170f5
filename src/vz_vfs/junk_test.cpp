#include "vz_vfs/junk.hpp"

#include <gtest/gtest.h>

namespace vz_vfs {
namespace {

TEST(Junk, Names) {
  const struct {
    const char* name;
    bool junk;
  } cases[] = {
      {".DS_Store", true},     {".ds_store", false},     {".DS_STORE", false},  {"._", true},
      {"._photo.jpg", true},   {"_.x", false},           {"desktop.ini", true}, {"Desktop.INI", true},
      {"desktop.ini2", false}, {"desktop.in", false},    {"thumbs.db", true},   {"THUMBS.DB", true},
      {"thumbs.db.bak", false}, {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_junk(c.name), c.junk) << c.name;
}

Id16 id(std::uint8_t n) {
  Id16 out{};
  out.fill(n);
  return out;
}

JunkFile file_of(std::uint64_t size, std::int64_t mtime) {
  return JunkFile{std::vector<std::uint8_t>(size), mtime};
}

std::uint64_t total(const JunkStore& s) {
  std::uint64_t sum = 0;
  for (const auto& [dir, files] : s)
    for (const auto& [name, f] : files) sum += f.bytes.size();
  return sum;
}

// Removes oldest first; equal times go by container, parent (top directory first) and name.
TEST(Junk, TrimRemovesOldestUntilTheTarget) {
  constexpr std::uint64_t kMiB = 1 << 20;
  JunkStore s;
  const DirRef top_b{id(2), std::nullopt}, top_a{id(1), std::nullopt}, sub_a{id(1), id(9)};
  // 8 MiB each at time 5, in an order the trim must sort: these go first.
  s[top_b]["a"] = file_of(8 * kMiB, 5);
  s[sub_a]["a"] = file_of(8 * kMiB, 5);
  s[top_a]["z"] = file_of(8 * kMiB, 5);
  s[top_a]["y"] = file_of(8 * kMiB, 5);
  // Newer files: 32 MiB, then one byte over the threshold.
  s[top_b]["new"] = file_of(32 * kMiB, 9);
  s[top_a]["._one"] = file_of(1, 7);
  ASSERT_EQ(total(s), 64 * kMiB + 1);

  trim_local(s);
  // 64 MiB + 1: the one-byte file at 7 outlives the four at 5, of which the first three in
  // (container, parent, name) order go: top_a/y, top_a/z, sub_a/a.
  EXPECT_LE(total(s), 48 * kMiB);
  EXPECT_EQ(s.count(sub_a), 0u);  // its last file went, and so did the directory
  EXPECT_EQ(s[top_a].count("y"), 0u);
  EXPECT_EQ(s[top_a].count("z"), 0u);
  EXPECT_EQ(s[top_a].count("._one"), 1u);
  EXPECT_EQ(s[top_b].count("a"), 1u);
  EXPECT_EQ(total(s), 40 * kMiB + 1);
}

TEST(Junk, ExactlyTheThresholdTrimsNothing) {
  JunkStore s;
  s[DirRef{id(1), std::nullopt}]["a"] = file_of(32 << 20, 1);
  s[DirRef{id(1), id(2)}]["b"] = file_of(32 << 20, 2);
  trim_local(s);
  EXPECT_EQ(total(s), 64u << 20);
  JunkStore empty;
  trim_local(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vz_vfs
