// Journals across sessions and crashes: what recovery commits, keeps and deletes; a writer
// killed before its release; sync at lock.
#include <asio/io_context.hpp>

#include <fstream>
#include <thread>

#include "vz/hex.hpp"
#include "vz_sync/store_test_util.hpp"
#include "vz_vfs/vfs_restart_test_util.hpp"
#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::await;
using testing::error_of;
using testing::VfsTest;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;
namespace fs = std::filesystem;

constexpr const char* kChildDirEnv = "VZ_VFS_CRASH_CHILD_DIR";
constexpr std::uint64_t kPiece = 1000;

// The bytes the crash child writes at `offset`.
std::string piece(std::uint64_t index) { return std::string(kPiece, static_cast<char>('a' + index % 26)); }

class VfsRecoverTest : public VfsTest {
 protected:
  vz::Secret<32> key() const { return vz_store::staging_key(node_->local_secret()); }
  VfsResult<std::uint64_t> recover() { return await(vfs_->recover(key())); }
  // Writes `text` at `offset` of file `n` through a new handle and leaves the handle open.
  void leave_open(std::uint8_t n, std::uint64_t offset, const std::string& text) {
    write_bytes(open_ok(file_ino(mt::file_id(n)), true), offset, text);
  }
  // A new Vfs over the same node: what a new session starts with (the old one's open files are
  // dropped without a release, their journals left on disk).
  void new_session() { vfs_ = Vfs::with_cache(node_, true, false, Vfs::kDefaultCacheBytes); }
  // A new node over this test's data directory and meta.db, as a restart makes it.
  void restart() {
    vfs_.reset();
    node_.reset();
    node_ = testing::reopen_node(dir_, clock_.clock(), me_, ioc_.get_executor());
    ASSERT_TRUE(node_);
    new_session();
  }
};

TEST_F(VfsRecoverTest, NothingToRecover) {
  EXPECT_EQ(recover().value(), 0u);  // no staging folder at all
  fs::create_directories(vfs_->staging_dir());
  EXPECT_EQ(recover().value(), 0u);
}

TEST_F(VfsRecoverTest, TwoJournalsGiveTwoVersions) {
  put(mt::file_id(1), "one", "1111");
  put(mt::file_id(2), "two", "2222");
  leave_open(1, 0, "A");
  leave_open(2, 4, "B");
  new_session();
  EXPECT_EQ(journals(), 2u);
  EXPECT_EQ(recover().value(), 2u);
  EXPECT_EQ(content_of(mt::file_id(1)), "A111");
  EXPECT_EQ(content_of(mt::file_id(2)), "2222B");
  EXPECT_EQ(journals(), 0u);
}

// Whatever does not open as a journal of this device is deleted without a version; what cannot
// be judged now stays.
TEST_F(VfsRecoverTest, UnreadableAndUnjudgeableEntries) {
  put(mt::file_id(1), "one", "1111");
  leave_open(1, 0, "A");
  new_session();
  const fs::path dir = vfs_->staging_dir();
  const fs::path journal = fs::directory_iterator(dir)->path();
  // A damaged header, a stranger's file, another device's journal, a folder.
  fs::copy_file(journal, dir / "damaged");
  {
    std::fstream f(dir / "damaged", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x55');
  }
  std::ofstream(dir / "notes.txt") << "hello";
  vz_store::StagingHeader h;
  h.container_id = c_;
  h.file_id = mt::file_id(1);
  h.length = 1;
  ASSERT_TRUE(vz_store::StagingFile::create(dir / "foreign", vz::Secret<32>(std::array<std::uint8_t, 32>{3}), h));
  fs::create_directories(dir / "folder");
  const std::size_t before = versions_of(mt::file_id(1));

  EXPECT_EQ(recover().value(), 1u);
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  EXPECT_EQ(content_of(mt::file_id(1)), "A111");
  EXPECT_FALSE(fs::exists(dir / "damaged"));
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  EXPECT_FALSE(fs::exists(dir / "foreign"));
  EXPECT_TRUE(fs::exists(dir / "folder"));
}

TEST_F(VfsRecoverTest, DeletedFileAndDiscardedJournal) {
  put(mt::file_id(1), "one", "1111");
  put(mt::file_id(2), "two", "2222");
  leave_open(1, 0, "A");
  leave_open(2, 0, "B");
  new_session();
  ASSERT_TRUE(node_->delete_file(c_, mt::file_id(1), true));
  const std::size_t before = versions_of(mt::file_id(2));
  // The journal of file 2 marked discarded by hand.
  for (const auto& e : fs::directory_iterator(vfs_->staging_dir())) {
    auto j = vz_store::StagingFile::open(e.path(), key());
    ASSERT_TRUE(j.has_value());
    if (j->header().file_id != mt::file_id(2)) continue;
    auto h = j->header();
    h.discarded = true;
    auto rewritten = vz_store::StagingFile::create(e.path().string() + "x", key(), h);
    ASSERT_TRUE(rewritten.has_value());
    fs::remove(e.path());
  }
  EXPECT_EQ(recover().value(), 0u);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(versions_of(mt::file_id(2)), before);
}

// An edit based on a version that lost meanwhile supersedes only its base: a conflict.
TEST_F(VfsRecoverTest, JournalOnAnOldBaseLeavesAConflict) {
  put(mt::file_id(1), "one", "1111");
  leave_open(1, 0, "A");
  new_session();
  put(mt::file_id(1), "one", "newer");
  EXPECT_EQ(recover().value(), 1u);
  EXPECT_EQ(head_ids(mt::file_id(1)).size(), 2u);
}

// A kill after a commit recorded its version but before it deleted the journal: the journal
// left behind holds what the file shows already, and gives no second version.
TEST_F(VfsRecoverTest, JournalAlreadyCommittedGivesNoSecondVersion) {
  put(mt::file_id(1), "one", "1111");
  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), true);
  write_bytes(fh, 4, "more");
  const fs::path journal = fs::directory_iterator(vfs_->staging_dir())->path();
  const fs::path kept = dir_ / "kept";
  fs::copy_file(journal, kept);
  ASSERT_TRUE(release(fh).has_value());
  const std::size_t before = versions_of(mt::file_id(1));
  fs::copy_file(kept, journal);

  new_session();
  EXPECT_EQ(recover().value(), 0u);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  EXPECT_EQ(head_ids(mt::file_id(1)).size(), 1u);
  EXPECT_EQ(content_of(mt::file_id(1)), "1111more");

  // A journal whose bytes differ from what the file shows still gives its version.
  const std::uint64_t again = open_ok(file_ino(mt::file_id(1)), true);
  write_bytes(again, 0, "2222");
  fs::copy_file(fs::directory_iterator(vfs_->staging_dir())->path(), kept, fs::copy_options::overwrite_existing);
  new_session();
  put(mt::file_id(1), "one", "3333more");  // the same length, other bytes
  fs::copy_file(kept, vfs_->staging_dir() / "00000000000000000000000000000001");
  const std::size_t now = versions_of(mt::file_id(1));
  EXPECT_EQ(recover().value(), 1u);
  EXPECT_EQ(versions_of(mt::file_id(1)), now + 1);
}

TEST_F(VfsRecoverTest, SyncAllCommitsOpenFilesWithChanges) {
  put(mt::file_id(1), "one", "1111");
  put(mt::file_id(2), "two", "2222");
  const std::size_t before = versions_of(mt::file_id(2));
  leave_open(1, 0, "A");
  open_ok(file_ino(mt::file_id(2)), true);  // open, unchanged
  ASSERT_TRUE(await(vfs_->sync_all()).has_value());
  EXPECT_EQ(content_of(mt::file_id(1)), "A111");
  EXPECT_EQ(versions_of(mt::file_id(2)), before);
  EXPECT_EQ(journals(), 0u);
}

// The crash child: writes pieces through a Vfs of its own over the parent's data directory,
// recording each acknowledged piece, and never releases.
TEST(VfsCrashChild, WritesUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of VfsRecoverTest.KilledWriterLosesNoAcknowledgedByte";
  const fs::path root(dir);
  std::string container_hex;
  std::ifstream(root / "container") >> container_hex;
  auto hex = vz::from_hex(container_hex);
  ASSERT_TRUE(hex && hex->size() == 16);
  Id16 container{};
  std::copy(hex->begin(), hex->end(), container.begin());

  mt::TestDevice me(1, "me");
  mt::TestClock clock;
  clock.set(1'700'000'000'000);
  asio::io_context ioc;
  auto node = testing::reopen_node(root, clock.clock(), me, ioc.get_executor());
  ASSERT_TRUE(node);
  auto vfs = Vfs::with_cache(node, true, false, Vfs::kDefaultCacheBytes);
  auto fh = await(vfs->open(vfs->ino(Key{KeyNode{container, mt::file_id(1)}}), true));
  ASSERT_TRUE(fh.has_value());
  for (std::uint64_t i = 0;; ++i) {
    const std::string p = piece(i);
    auto n = await(vfs->write(*fh, i * kPiece, std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())));
    ASSERT_TRUE(n.has_value());
    std::ofstream(root / "acked.tmp") << (i + 1);
    fs::rename(root / "acked.tmp", root / "acked");
    if (i >= 400) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
}

std::uint64_t acked(const fs::path& root) {
  std::uint64_t n = 0;
  std::ifstream(root / "acked") >> n;
  return n;
}

TEST_F(VfsRecoverTest, KilledWriterLosesNoAcknowledgedByte) {
  put(mt::file_id(1), "victim", "base");
  std::ofstream(dir_ / "container") << vz::to_hex(c_);
  vfs_.reset();
  node_.reset();
  const pid_t child = vz_sync::testing::spawn_self("VfsCrashChild.WritesUntilKilled", kChildDirEnv, dir_.string());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(vz_sync::testing::kill_when(child, [&] { return acked(dir_) >= 150; }));
  const std::uint64_t pieces = acked(dir_);
  ASSERT_GE(pieces, 150u);

  restart();
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(recover().value(), 1u);
  EXPECT_EQ(journals(), 0u);
  const std::string got = content_of(mt::file_id(1));
  ASSERT_GE(got.size(), pieces * kPiece);
  for (std::uint64_t i = 0; i < pieces; ++i) ASSERT_EQ(got.substr(i * kPiece, kPiece), piece(i)) << i;
}

}  // namespace
}  // namespace vz_vfs
