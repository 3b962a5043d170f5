// The records the view callbacks fill, the listing they hand over, and path resolution over a
// real node.
#include "vz_vfs_fuse/libfuse_view.hpp"

#include <gtest/gtest.h>

#include "vz_vfs/vfs_test_util.hpp"
#include "vz_vfs_fuse/libfuse_resolve.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

using vz_vfs::Attr;
using vz_vfs::VfsError;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

// Each row is one view record with the mode, block count and time expected from it. The sizes 0,
// 1, 512 and 513 sit around the 512-byte block edge and give 0, 1, 1 and 2 blocks. The first time
// splits into 1 s and 500'000'001 ns.
TEST(LibfuseView, StatRecords) {
  const struct {
    Attr a;
    mode_t mode;
    blkcnt_t blocks;
    time_t sec;
    long nsec;
  } cases[] = {
      {{7, 0, 1'500'000'001, 0644, 0, false}, S_IFREG | 0644, 0, 1, 500'000'001},
      {{7, 1, 0, 0644, 0, true}, S_IFREG | 0444, 1, 0, 0},
      {{7, 512, 0, 04755, 0, true}, S_IFREG | 04555, 1, 0, 0},
      {{7, 513, 0, 0755, 1, false}, S_IFDIR | 0755, 2, 0, 0},
      {{7, 3, -1'000'000'000, 0777, 2, false}, S_IFLNK | 0777, 1, 0, 0},  // before 1970
  };
  for (const auto& c : cases) {
    struct stat st;
    // The record starts as garbage, so a field that fill_stat did not set or zero would show up,
    // st_rdev among them.
    std::memset(&st, 0xab, sizeof st);
    fill_stat(c.a, 1000, 100, &st);
    EXPECT_EQ(st.st_mode, c.mode) << c.a.size;
    EXPECT_EQ(st.st_blocks, c.blocks) << c.a.size;
    EXPECT_EQ(st.st_ino, 7u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.a.size);
    EXPECT_EQ(st.st_blksize, 4096);
    for (const auto& t : {st.st_atim, st.st_mtim, st.st_ctim}) {
      EXPECT_EQ(t.tv_sec, c.sec);
      EXPECT_EQ(t.tv_nsec, c.nsec);
    }
    EXPECT_EQ(st.st_rdev, 0u);
  }
  struct stat v;
  // `v` is deliberately left uninitialised: the size of 0 checked below has to come from
  // fill_virtual_stat.
  fill_virtual_stat(5, 6, &v);
  EXPECT_EQ(v.st_mode, S_IFREG | 0444);
  EXPECT_EQ(v.st_ino, ~std::uint64_t{0} - 1);
  EXPECT_EQ(v.st_size, 0);
  EXPECT_EQ(v.st_uid, 5u);
}

// The rows cover an ordinary drive, a full one, one with a byte less than a block free, and a
// block size of 0 raised to 512. In the last row 2^64 - 1 bytes make 2^55 - 1 blocks, and twice
// that still fits a 64-bit count.
TEST(LibfuseView, VolumeRecords) {
  constexpr std::uint64_t GiB = 1ull << 30;
  const struct {
    std::uint64_t free;
    std::uint32_t bsize;
    unsigned long want_bsize;
    fsblkcnt_t bfree, blocks;
  } cases[] = {
      {10 * GiB, 4096, 4096, 2'621'440, 5'242'880},
      {0, 4096, 4096, 0, 2},
      {4095, 4096, 4096, 0, 2},
      {1024, 0, 512, 2, 4},
      {1024, 512, 512, 2, 4},
      {~std::uint64_t{0}, 512, 512, ~std::uint64_t{0} / 512, ~std::uint64_t{0} / 512 * 2},  // 64-bit counts
  };
  for (const auto& c : cases) {
    struct statvfs sv;
    // Garbage again, so that f_files and f_flag prove to be zeroed.
    std::memset(&sv, 0xab, sizeof sv);
    fill_statvfs(vz_vfs::StatFs{c.free, c.free, c.bsize}, &sv);
    EXPECT_EQ(sv.f_bsize, c.want_bsize) << c.free;
    EXPECT_EQ(sv.f_frsize, c.want_bsize) << c.free;
    EXPECT_EQ(sv.f_bfree, c.bfree) << c.free;
    EXPECT_EQ(sv.f_bavail, c.bfree) << c.free;
    EXPECT_EQ(sv.f_blocks, c.blocks) << c.free;
    EXPECT_EQ(sv.f_namemax, 255u);
    EXPECT_EQ(sv.f_files, 0u);
    EXPECT_EQ(sv.f_flag, 0u);
  }
}

TEST(LibfuseView, ListingItems) {
  // The name with a NUL is built with an explicit length of 4; from a plain literal it would end
  // at "n" and be a valid name.
  const std::vector<vz_vfs::DirEntry> entries = {
      {"b", 9, 0}, {"", 10, 0}, {".", 11, 1}, {"..", 12, 1}, {"x/y", 13, 0}, {std::string("n\0ul", 4), 14, 0},
      {"a", 15, 1}, {"l", 16, 2},
  };
  // The three valid entries keep the order they were given in ("b" before "a"): the listing is not
  // sorted.
  const std::vector<ListItem> below = {
      {4, S_IFDIR, "."}, {1, S_IFDIR, ".."}, {9, S_IFREG, "b"}, {15, S_IFDIR, "a"}, {16, S_IFLNK, "l"}};
  EXPECT_EQ(listing_items(4, entries), below);
  // Inode 1 is the root, so the virtual file appears between ".." and the entries, and "." and
  // ".." are both inode 1.
  const auto root = listing_items(1, {{"docs", 3, 1}});
  const std::vector<ListItem> want = {
      {1, S_IFDIR, "."}, {1, S_IFDIR, ".."}, {~std::uint64_t{0} - 1, S_IFREG, ".metadata_never_index"},
      {3, S_IFDIR, "docs"}};
  EXPECT_EQ(root, want);
}

// Runs the path functions over the fixture's node and view, blocking the test until each coroutine
// has answered.
class ResolveTest : public vz_vfs::testing::VfsTest {
 protected:
  vz_vfs::VfsResult<Attr> at(const std::string& path) { return vz_vfs::testing::await(resolve(vfs_, path)); }
  // The pair is the parent's inode and the last segment of the path.
  vz_vfs::VfsResult<std::pair<std::uint64_t, std::string>> parent(const std::string& path) {
    return vz_vfs::testing::await(parent_of(vfs_, path));
  }
};

TEST_F(ResolveTest, PathsAndParents) {
  const vz_meta::Id16 sub = mt::file_id(1);
  ASSERT_TRUE(node_->put_entry_with(c_, sub, dir_entry("Sub"), std::nullopt, std::nullopt).has_value());
  vz_meta::Entry in_sub = entry_of("a.txt", content("hello", c_));
  in_sub.parent = sub;
  ASSERT_TRUE(node_->put_entry_with(c_, mt::file_id(2), in_sub, std::nullopt, std::nullopt).has_value());

  auto root = at("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->ino, 1u);
  // An empty path has no segments, just as "/" has none, so it is the root too.
  EXPECT_EQ(at("")->ino, 1u);
  auto file = at("/docs/Sub/a.txt");
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->size, 5u);
  // Empty segments carry no meaning; container and child names match ignoring case.
  for (const char* same : {"//docs///Sub/a.txt/", "/DOCS/sub/A.TXT"}) {
    auto a = at(same);
    ASSERT_TRUE(a.has_value()) << same;
    EXPECT_EQ(a->ino, file->ino) << same;
  }
  // A step below a file is NotDir, while a missing step is NotFound wherever it stands. "." and
  // ".." get no special meaning: they are looked up as names and not found.
  const struct {
    const char* path;
    K error;
  } failures[] = {
      {"/docs/Sub/a.txt/b", K::NotDir}, {"/docs/missing/a.txt", K::NotFound}, {"/docs/.", K::NotFound},
      {"/docs/Sub/..", K::NotFound},    {"/nope", K::NotFound},
  };
  for (const auto& f : failures) EXPECT_EQ(vz_vfs::testing::error_of(at(f.path)), VfsError(f.error)) << f.path;

  const auto docs = at("/docs");
  ASSERT_TRUE(docs.has_value());
  // Trailing slashes are dropped before the last segment is split off.
  for (const char* p : {"/a", "/a/", "/a//"}) {
    auto r = parent(p);
    ASSERT_TRUE(r.has_value()) << p;
    EXPECT_EQ(*r, (std::pair<std::uint64_t, std::string>{1, "a"})) << p;
  }
  // The last segment need not exist, which is what creating a file needs.
  EXPECT_EQ(*parent("/docs/new name"), (std::pair<std::uint64_t, std::string>{docs->ino, "new name"}));
  // A parent that is a file is handed over all the same.
  EXPECT_EQ(parent("/docs/Sub/a.txt/x")->first, file->ino);
  // Without a leading slash, or with no segment to split off, there is no parent to name.
  for (const char* p : {"/", "a", "", "///"})
    EXPECT_EQ(vz_vfs::testing::error_of(parent(p)), VfsError(K::Invalid)) << p;
  // The parent itself has to exist; its error is the one that resolving it gives.
  EXPECT_EQ(vz_vfs::testing::error_of(parent("/missing/x")), VfsError(K::NotFound));
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse
