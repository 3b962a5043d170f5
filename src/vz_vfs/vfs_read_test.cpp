// The chunk cache and reads of committed content through handles: chunk boundaries, the end of
// the file, conflict versions, junk files and content that no store holds.
#include <random>
#include <set>

#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::error_of;
using testing::VfsTest;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

Plain bytes_of(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, 0xAB); }
Id32 id_of(std::uint8_t n) { return Id32{n}; }

TEST(ChunkCacheTest, LeastRecentlyUsedLeavesFirst) {
  ChunkCache c(200);
  c.put(id_of(1), bytes_of(100));
  c.put(id_of(2), bytes_of(100));
  EXPECT_TRUE(c.get(id_of(1)));  // A used after B
  c.put(id_of(3), bytes_of(100));
  EXPECT_TRUE(c.contains(id_of(1)));
  EXPECT_FALSE(c.contains(id_of(2)));
  EXPECT_TRUE(c.contains(id_of(3)));
  EXPECT_EQ(c.total(), 200u);

  // A miss counts as a use too.
  const std::uint64_t before = c.tick();
  EXPECT_FALSE(c.get(id_of(9)));
  EXPECT_EQ(c.tick(), before + 1);

  // Replacing an entry keeps the total exact.
  c.put(id_of(3), bytes_of(50));
  EXPECT_EQ(c.total(), 150u);

  // An entry larger than the whole capacity stays alone.
  c.put(id_of(4), bytes_of(500));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.contains(id_of(4)));
  EXPECT_EQ(c.total(), 500u);
}

// Random text: content-defined cuts give a multi-chunk file.
std::string random_text(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

class VfsReadTest : public VfsTest {};

TEST_F(VfsReadTest, ReadsCommittedContentAcrossChunks) {
  const std::string text = random_text(3u << 20, 1);
  put(mt::file_id(1), "big", text);
  const auto refs = std::get<vz_meta::Content::Refs>(shown(mt::file_id(1)).content.value).refs;
  ASSERT_GE(refs.size(), 2u);
  const std::uint64_t boundary = refs[0].len;

  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), false);
  const struct {
    std::uint64_t offset, size;
  } reads[] = {
      {0, 131072},                                // the first bytes
      {boundary - 100, 200},                      // across a chunk boundary
      {boundary + 7, 65536},                      // starting inside a later chunk
      {text.size() - 10, 100},                    // across the end: only what lies before it
      {text.size(), 100},                         // at the end: nothing
      {text.size() + 5000, 10},                   // beyond: nothing
      {0, text.size()},                           // everything at once
  };
  for (const auto& r : reads) {
    auto got = read(fh, r.offset, r.size);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const std::string want = r.offset >= text.size() ? "" : text.substr(r.offset, r.size);
    EXPECT_EQ(*got, want) << r.offset << "+" << r.size;
  }
  EXPECT_EQ(vfs_->cache().with([](ChunkCache& c) { return c.size(); }), refs.size());
  EXPECT_TRUE(release(fh).has_value());
}

TEST_F(VfsReadTest, ContentNoStoreHoldsIsUnavailableAtOnce) {
  // An entry whose chunk no local store holds and no peer is connected to serve.
  const vz_sync::WrittenContent w{vz_meta::Content{vz_meta::Content::Refs{{vz_meta::ChunkRef{id_of(7), 1000, 0}}}},
                                  Id32{}, 1000};
  ASSERT_TRUE(node_->put_entry_with(c_, mt::file_id(1), entry_of("gone", w), std::nullopt, std::nullopt));
  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), false);
  EXPECT_EQ(error_of(read(fh, 0, 10)), VfsError(K::Unavailable));
  EXPECT_EQ(error_of(read(fh, 2000, 10)), std::nullopt);  // past the end needs no chunk
  EXPECT_TRUE(release(fh).has_value());
}

TEST_F(VfsReadTest, HandlesAndKinds) {
  const Id32 base = put(mt::file_id(1), "a.txt", "base");
  put(mt::file_id(1), "a.txt", "mine", base);
  put(mt::file_id(1), "a.txt", "theirs", base);
  std::set<std::string> seen;
  for (const Id32& head : head_ids(mt::file_id(1))) {
    auto fh = open(vfs_->ino(Key{KeyConflictVersion{c_, mt::file_id(1), head}}), false);
    ASSERT_TRUE(fh.has_value()) << fh.error().to_string();
    seen.insert(read(*fh, 0, 100).value());
    EXPECT_TRUE(release(*fh).has_value());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"mine", "theirs"}));
  const std::uint64_t cv = vfs_->ino(Key{KeyConflictVersion{c_, mt::file_id(1), head_ids(mt::file_id(1))[0]}});
  auto cfh = open(cv, false);
  ASSERT_TRUE(cfh.has_value());
  EXPECT_EQ(error_of(write(*cfh, 0, "x")), VfsError(K::BadHandle));
  EXPECT_EQ(error_of(open(cv, true)), VfsError(K::PermissionDenied));
  EXPECT_TRUE(release(*cfh).has_value());
  EXPECT_EQ(error_of(release(*cfh)), VfsError(K::BadHandle));
  EXPECT_EQ(error_of(read(*cfh, 0, 1)), VfsError(K::BadHandle));

  EXPECT_EQ(error_of(open(1, false)), VfsError(K::IsDir));
  EXPECT_EQ(error_of(open(container_ino(c_), false)), VfsError(K::IsDir));
  EXPECT_EQ(error_of(open(9999, false)), VfsError(K::NotFound));

  // A read handle reads, but never writes.
  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), false);
  EXPECT_EQ(error_of(write(fh, 0, "x")), VfsError(K::BadHandle));
  EXPECT_TRUE(release(fh).has_value());
}

TEST_F(VfsReadTest, JunkFilesInMemory) {
  const Key junk{KeyLocal{c_, std::nullopt, ".DS_Store"}};
  vfs_->tables().with([&](Tables& t) { t.local[DirRef{c_, std::nullopt}][".DS_Store"] = JunkFile{{}, 0}; });
  const std::uint64_t fh = open_ok(vfs_->ino(junk), true);
  const std::string limit(16, 'z');
  write_bytes(fh, 3, "abc");
  EXPECT_EQ(read(fh, 0, 100).value(), std::string("\0\0\0abc", 6));
  EXPECT_EQ(read(fh, 100, 10).value(), "");
  // A write may end at 16 MiB exactly, not one byte later.
  EXPECT_TRUE(write(fh, kJunkFileMaxBytes - 1, "x").has_value());
  EXPECT_EQ(error_of(write(fh, kJunkFileMaxBytes, "x")), VfsError(K::NoSpace));
  // A truncation stops at 16 MiB.
  EXPECT_TRUE(truncate(vfs_->ino(junk), 20u << 20).has_value());
  EXPECT_EQ(vfs_->local_get(c_, std::nullopt, ".DS_Store")->first, kJunkFileMaxBytes);
  EXPECT_TRUE(release(fh).has_value());
}

// A junk write that takes the store past its bound trims the other files, never the one written.
TEST_F(VfsReadTest, JunkWriteTrimsOthersOldestFirst) {
  vfs_->tables().with([&](Tables& t) {
    for (int i = 0; i < 4; ++i) {
      t.local[DirRef{c_, std::nullopt}]["._" + std::to_string(i)] =
          JunkFile{std::vector<std::uint8_t>(kJunkFileMaxBytes), i};
    }
  });
  const Key junk{KeyLocal{c_, std::nullopt, ".DS_Store"}};
  vfs_->tables().with([&](Tables& t) { t.local[DirRef{c_, std::nullopt}][".DS_Store"] = JunkFile{{}, -5}; });
  const std::uint64_t fh = open_ok(vfs_->ino(junk), true);
  write_bytes(fh, 0, std::string(1000, 'j'));
  EXPECT_TRUE(vfs_->local_get(c_, std::nullopt, ".DS_Store").has_value());
  EXPECT_FALSE(vfs_->local_get(c_, std::nullopt, "._0").has_value());
  EXPECT_TRUE(vfs_->local_get(c_, std::nullopt, "._3").has_value());
  EXPECT_TRUE(release(fh).has_value());
}

}  // namespace
}  // namespace vz_vfs
