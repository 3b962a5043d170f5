// The identity layer and the root of the drive on a real node: inode numbers and handles, the
// mounted containers and their names, and whether this device may write a container.
#include <algorithm>

#include "vz/hex.hpp"
#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::VfsTest;
using testing::await;
using testing::error_of;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

TEST_F(VfsTest, InodesAreGivenOnceAndKeptThroughRenames) {
  EXPECT_EQ(vfs_->key(1), Key{KeyRoot{}});
  EXPECT_EQ(vfs_->key(2), std::nullopt);
  const Key a{KeyNode{c_, mt::file_id(1)}};
  EXPECT_EQ(vfs_->ino(a), 2u);
  EXPECT_EQ(vfs_->ino(a), 2u);
  EXPECT_EQ(vfs_->ino(Key{KeyContainer{c_}}), 3u);
  EXPECT_EQ(vfs_->key(2), a);

  // A file keeps its number when renamed through the node; the old name is gone.
  const Id16 f = mt::file_id(7);
  put(f, "before.txt", "text");
  auto found = lookup(3, "before.txt");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->ino, 4u);
  put(f, "after.txt", "text");
  auto renamed = lookup(3, "after.txt");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->ino, 4u);
  EXPECT_EQ(error_of(lookup(3, "before.txt")), VfsError(K::NotFound));
  // Every new key takes the next number.
  EXPECT_EQ(vfs_->ino(Key{KeyLocal{c_, std::nullopt, ".DS_Store"}}), 5u);
}

TEST_F(VfsTest, HandlesCountFromOneAndAreNeverReused) {
  EXPECT_EQ(error_of(vfs_->handle(1)), VfsError(K::BadHandle));
  const Key k{KeyNode{c_, mt::file_id(1)}};
  EXPECT_EQ(vfs_->new_handle(k, false, nullptr), 1u);
  EXPECT_EQ(vfs_->new_handle(k, true, nullptr), 2u);
  auto h = vfs_->handle(2);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->key, k);
  EXPECT_TRUE(h->write);
  // Released handles leave the table; their numbers are not given again.
  vfs_->tables().with([](Tables& t) { t.handles.erase(1); });
  EXPECT_EQ(error_of(vfs_->handle(1)), VfsError(K::BadHandle));
  EXPECT_EQ(vfs_->new_handle(k, false, nullptr), 3u);
}

TEST_F(VfsTest, RootAttributes) {
  auto root = getattr(1);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, (Attr{1, 0, 0, 0755, 1, true, true}));
  EXPECT_EQ(error_of(getattr(42)), VfsError(K::NotFound));
  EXPECT_EQ(error_of(readlink(42)), VfsError(K::NotFound));
  EXPECT_EQ(error_of(readdir(42)), VfsError(K::NotFound));
  EXPECT_EQ(error_of(lookup(42, "x")), VfsError(K::NotFound));
  EXPECT_EQ(error_of(vfs_->dir_target(1)), VfsError(K::ReadOnly));
}

// Containers sharing a name are numbered in id order; names that could not be directory entries
// show as the id; each of two names differing in case is reached by its exact name.
TEST_F(VfsTest, RootNamesContainers) {
  std::vector<Id16> photos = {new_container("Photos"), new_container("Photos"), new_container("Photos")};
  std::sort(photos.begin(), photos.end());
  const Id16 lower = new_container("photos");
  const Id16 slash = new_container("a/b");
  const Id16 dots = new_container("..");
  // docs (c_) is the fixture's.
  EXPECT_EQ(names(1), (std::vector<std::string>{vz::to_hex(dots), "Photos", "Photos (2)", "Photos (3)",
                                                 vz::to_hex(slash), "docs", "photos"}));
  auto entries = readdir(1);
  ASSERT_TRUE(entries.has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vfs_->key((*entries)[1 + i].ino), Key{KeyContainer{photos[i]}});
    EXPECT_EQ((*entries)[1 + i].kind, 1);
  }

  const struct {
    const char* name;
    Id16 container;
  } lookups[] = {
      {"Photos", photos[0]}, {"photos", lower},     {"PHOTOS", photos[0]}, {"Photos (3)", photos[2]},
      {"photos (2)", photos[1]}, {"DOCS", c_},
  };
  for (const auto& l : lookups) {
    auto a = lookup(1, l.name);
    ASSERT_TRUE(a.has_value()) << l.name;
    EXPECT_EQ(vfs_->key(a->ino), Key{KeyContainer{l.container}}) << l.name;
    EXPECT_EQ(a->kind, 1);
    EXPECT_FALSE(a->read_only);
  }
  auto by_id = lookup(1, vz::to_hex(slash));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(vfs_->key(by_id->ino), Key{KeyContainer{slash}});
  EXPECT_EQ(error_of(lookup(1, "a/b")), VfsError(K::NotFound));
  EXPECT_EQ(error_of(lookup(1, "Photos (4)")), VfsError(K::NotFound));
  // Junk and hidden names are not looked up in the root.
  EXPECT_EQ(error_of(lookup(1, ".DS_Store")), VfsError(K::NotFound));
}

// A container held with mode None on this device's built-in store, or whose keys this device
// lacks, is not mounted: not listed, and its known inodes and lookups below it answer NotFound.
TEST_F(VfsTest, ContainersNotHeldHereAreNotMounted) {
  const Id16 off = new_container("off");
  const Id16 f = mt::file_id(1);
  put(f, "kept.txt", "text", std::nullopt, std::nullopt, off);
  const std::uint64_t off_ino = container_ino(off);
  ASSERT_TRUE(lookup(off_ino, "kept.txt").has_value());
  set_settings(off, vz_meta::Mode::None, std::nullopt);

  // Another admin creates a container and grants this device a key it cannot open.
  add_peer();
  auto theirs = peer_meta_->create_container("theirs");
  ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
  const Id16 locked = theirs->first;
  ASSERT_TRUE(peer_meta_
                  ->author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::Grant{locked, me_.id(), 0, vz_meta::Bytes(80, 7)}})
                  .has_value());
  node_learns();
  ASSERT_TRUE(node_->read([&](const vz_meta::Meta& m) { return m.state().has_grant(locked, me_.id()); }));
  ASSERT_EQ(node_->read([&](const vz_meta::Meta& m) { return m.slot(locked); }), nullptr);

  EXPECT_EQ(names(1), (std::vector<std::string>{"docs"}));
  for (const Id16& c : {off, locked}) {
    const std::uint64_t ino = container_ino(c);
    EXPECT_EQ(error_of(getattr(ino)), VfsError(K::NotFound));
    EXPECT_EQ(error_of(readdir(ino)), VfsError(K::NotFound));
    EXPECT_EQ(error_of(lookup(ino, "kept.txt")), VfsError(K::NotFound));
    EXPECT_EQ(error_of(vfs_->check_mounted(c)), VfsError(K::NotFound));
    EXPECT_EQ(error_of(vfs_->check_writable(c)), VfsError(K::NotFound));
  }
  EXPECT_EQ(error_of(lookup(1, "off")), VfsError(K::NotFound));
  EXPECT_EQ(error_of(lookup(1, "theirs")), VfsError(K::NotFound));

  // Held again: back, with the same inode.
  set_settings(off, vz_meta::Mode::Pinned, std::nullopt);
  auto back = lookup(1, "off");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ino, off_ino);
}

// Writability answers in order: mounted, then this device's own log, then the store setting.
TEST_F(VfsTest, WritableCheckAndTheReadOnlyAttribute) {
  auto writable_attr = [&](const Id16& c) {
    auto a = getattr(container_ino(c));
    EXPECT_TRUE(a.has_value());
    return a ? a->read_only : false;
  };
  put(mt::file_id(1), "f.txt", "text");
  auto file_read_only = [&] {
    auto a = lookup(container_ino(c_), "f.txt");
    EXPECT_TRUE(a.has_value());
    return a ? a->read_only : false;
  };
  EXPECT_TRUE(vfs_->check_writable(c_).has_value());
  EXPECT_FALSE(writable_attr(c_));
  EXPECT_FALSE(file_read_only());

  // Read-only on this device's built-in store.
  set_settings(c_, std::nullopt, true);
  EXPECT_EQ(error_of(vfs_->check_writable(c_)), VfsError(K::ReadOnly));
  EXPECT_TRUE(writable_attr(c_));
  EXPECT_TRUE(file_read_only());
  set_settings(c_, std::nullopt, false);
  EXPECT_TRUE(vfs_->check_writable(c_).has_value());

  // Catching up on this device's own log: every container is read-only, the read-only setting
  // is not even asked.
  const Id16 other = new_container("other");
  set_settings(other, std::nullopt, true);
  node_->write([&](vz_meta::Meta& m) { m.set_own_floor(vz_meta::LogId::container(c_), 1000); });
  for (const Id16& c : {c_, other}) {
    EXPECT_EQ(error_of(vfs_->check_writable(c)), VfsError(K::ReadOnly));
    EXPECT_TRUE(writable_attr(c));
  }
  // An unmounted container answers NotFound first.
  set_settings(other, vz_meta::Mode::None, std::nullopt);
  EXPECT_EQ(error_of(vfs_->check_writable(other)), VfsError(K::NotFound));
}

// A copy of this device restored from an old backup wrote its own operations: once the node sees
// them its log has forked and no container can be written.
TEST_F(VfsTest, ForkedDeviceMakesEveryContainerReadOnly) {
  auto clone = node_->read([&](const vz_meta::Meta& m) {
    auto sealed = m.seal_zarn_key_for(me_.identity.kx_pk());
    EXPECT_TRUE(sealed.has_value());
    auto key = vz_meta::Meta::open_sealed_zarn_key(m.zarn_id(), me_.identity.kx_secret, sealed->first, sealed->second);
    EXPECT_TRUE(key.has_value());
    auto joined = vz_meta::Meta::join(open_db("clone.db"), clock_.clock(), me_.identity.clone(), m.zarn_id(),
                                      m.zarn_ops().at(m.zarn_id()).to_bytes(), sealed->first, std::move(key).value());
    EXPECT_TRUE(joined.has_value());
    auto out = std::make_unique<vz_meta::Meta>(std::move(joined).value());
    sync(*out, m);
    return out;
  });
  auto theirs = clone->author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddLocation{mt::cid(5), "attic"}});
  ASSERT_TRUE(theirs.has_value());
  write_ok([&](vz_meta::Meta& m) {
    return m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddLocation{mt::cid(6), "cellar"}});
  });
  // The clone's operation takes the same place in this device's log.
  write_ok([&](vz_meta::Meta& m) { return m.ingest(theirs->to_bytes()); });
  ASSERT_TRUE(node_->read([](const vz_meta::Meta& m) { return m.halted(); }));
  EXPECT_EQ(error_of(vfs_->check_writable(c_)), VfsError(K::ReadOnly));
  auto a = getattr(container_ino(c_));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->read_only);
}

// A node keeping the default free-space reserve of 1 GiB.
class StatfsTest : public vz_sync::testing::NodeTest {};

TEST_F(StatfsTest, FreeSpaceBelowTheReserveIsNone) {
  ASSERT_TRUE(make_node());
  constexpr std::uint64_t kMiB = 1 << 20;
  node_->primary()->set_volume_query([](const std::filesystem::path&) {
    return vz_sync::StoreCtx::VolumeSpace{500 * kMiB, 100 * kMiB};
  });
  auto vfs = Vfs::with_cache(node_, true, false, Vfs::kDefaultCacheBytes);
  auto s = await(vfs->statfs());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (StatFs{0, 100 * kMiB, 4096}));
}

TEST_F(VfsTest, StatfsKeepsTheReserve) {
  constexpr std::uint64_t kMiB = 1 << 20;
  node_->primary()->set_volume_query([](const std::filesystem::path&) {
    return vz_sync::StoreCtx::VolumeSpace{500 * kMiB, 400 * kMiB};
  });
  // The fixture's node keeps no reserve: the volume reports less in all than free.
  auto s = await(vfs_->statfs());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (StatFs{500 * kMiB, 500 * kMiB, 4096}));

  const struct {
    std::uint64_t free, total, reserve;
    StatFs want;
  } cases[] = {
      {500 * kMiB, 2048 * kMiB, 1024 * kMiB, {0, 2048 * kMiB, 4096}},
      {1024 * kMiB, 2048 * kMiB, 1024 * kMiB, {0, 2048 * kMiB, 4096}},
      {1025 * kMiB, 2048 * kMiB, 1024 * kMiB, {kMiB, 2048 * kMiB, 4096}},
      {3000 * kMiB, 0, 1024 * kMiB, {1976 * kMiB, 1976 * kMiB, 4096}},
      {0, 0, 0, {0, 0, 4096}},
  };
  for (const auto& c : cases) EXPECT_EQ(statfs_of(c.free, c.total, c.reserve), c.want) << c.free;
}

}  // namespace
}  // namespace vz_vfs
