// Local stores and storage paths of a real node: the settings come from the zarn, the chunk files
// are real files, a move across file systems goes to a tmpfs mounted in the test folder (the tests
// run as root; without the mount that case is skipped).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "vz/hex.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/store_batch.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;

// Carries the data folder from AMoveKilledHalfWayIsFinishedByTheNext to the copy of this test
// program it starts. While it is set, SetUp founds no node; while it is unset, the child's test
// skips itself.
constexpr const char* kMoveChildEnv = "VZ_STORAGE_MOVE_CHILD_DIR";

// Each test works on one node and one container, c_. A storage path changes in two steps: set_path
// authors the setting, and apply_storage_paths then acts on it. Tests that need a setting left
// pending make the first call without the second.
class StoragePathTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (std::getenv(kMoveChildEnv) != nullptr) return;  // the child builds its own node
    ASSERT_TRUE(make_node());
    c_ = new_container();
  }
  void TearDown() override {
    node_.reset();
    // MNT_DETACH takes the tmpfs out of the folder tree at once, even if a file on it is still
    // open, so a busy mount does not stay behind in the test folder.
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    NodeTest::TearDown();
  }

  // The same node again, as the next session builds it over the same data directory.
  void reopen() {
    // The fixture lets go of the old node before meta.db is opened again, so that two sessions do
    // not work on the same data.
    node_.reset();
    // Opens the existing meta.db where make_node would found a new zarn. The zarn id stays the
    // same, and the node's root folder is named after it, so the new node finds the earlier chunks
    // and settings.
    auto meta = vz_meta::Meta::open(open_db("meta.db"), clock_.clock(), me_.identity.clone());
    ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
    auto built = Node::build(Node::Parts{std::move(*meta), dir_ / "data", NodeConfig{}, net_->add(me_.id()),
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), ioc_.get_executor()});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    node_ = *built;
  }

  // Sets (a path) or removes (none) the container's storage path on this device's store.
  void set_path(std::optional<std::string> path) {
    write_ok([&](vz_meta::Meta& m) {
      vz_meta::ZarnOp::SetStoreSettings op;
      op.store = node_->primary()->store_id();
      op.container = c_;
      op.storage_path = std::move(path);
      return m.author_zarn(vz_meta::ZarnOp{op});
    });
  }

  // `n` chunks stored in the primary store.
  std::vector<testing::TestChunk> store_chunks(std::size_t n, std::size_t size = 3000) {
    std::vector<testing::TestChunk> out;
    ChunkBatch batch(node_->primary(), 1);
    // The seeds run from 1000 upwards, clear of the 77 and 5 that tests here use for a chunk that
    // must not belong to the batch.
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(testing::make_chunk(1000 + i, size));
      EXPECT_TRUE(batch.put(c_, out.back().id, out.back().bytes).has_value());
    }
    EXPECT_TRUE(batch.commit().has_value());
    return out;
  }

  fs::path default_folder() const { return node_->root() / "chunks" / vz::to_hex(c_); }
  // What the store itself reports, while default_folder is worked out from the node's root and the
  // container id. Comparing the two shows whether a move took effect.
  fs::path root_now() const { return node_->primary()->chunk_dir()->container_root(c_); }
  // Chunk files are spread over subfolders named by the first two hex digits of the id: an id
  // starting with 0x4D lies in folder/4d/ under its full 64-digit name.
  static fs::path file_in(const fs::path& folder, const Id32& id) {
    const std::string hex = vz::to_hex(id);
    return folder / hex.substr(0, 2) / hex;
  }

  // Every chunk is in `folder`, holds its bytes, and reads back through the node.
  void expect_all_in(const std::vector<testing::TestChunk>& chunks, const fs::path& folder) {
    // Checks the move from three sides: the folder the store reports, the bytes of the file on
    // disk, and the bytes the node returns. A store pointing at the right folder with files left
    // behind fails the second check.
    EXPECT_EQ(root_now(), folder);
    for (const auto& c : chunks) {
      EXPECT_EQ(testing::read_file(file_in(folder, c.id)), c.bytes);
      EXPECT_EQ(node_->local_stored(c_, c.id), c.bytes);
    }
  }

  // Gives none both when the store has no status for the container and when its status carries no
  // error.
  std::optional<std::string> status_error() {
    auto all = node_->store_statuses();
    auto it = all.find(StoreContainer{node_->primary()->store_id(), c_});
    return it == all.end() ? std::nullopt : it->second.error;
  }

  // A tmpfs at dir_/name; false when it cannot be mounted.
  bool mount_tmpfs(const std::string& name) {
    const fs::path at = dir_ / name;
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") != 0) return false;
    // Set only after the mount succeeded, because TearDown unmounts whatever is named here.
    mounted_ = at;
    return true;
  }

  Id16 c_{};
  fs::path mounted_;
};

TEST_F(StoragePathTest, LocalStoresArePrimaryFirstThenAttachedById) {
  EXPECT_EQ(node_->local_stores(), std::vector{node_->primary()});
  EXPECT_EQ(node_->local_store(node_->primary()->store_id()), node_->primary());
  std::vector<std::shared_ptr<StoreCtx>> attached;
  // Inserted with the higher id first, so that order of insertion and order of id differ. The
  // folders are named in decimal: 0xB2 becomes "usb178".
  for (std::uint8_t id : {0xB2, 0xB1}) {
    const fs::path root = dir_ / ("usb" + std::to_string(id));
    fs::create_directories(root);
    auto db = vz_store::Db::open(root / "store.db", testing::db_key(), true);
    ASSERT_TRUE(db.has_value());
    auto store = StoreCtx::create(testing::container_id(id), true, *db, root);
    ASSERT_TRUE(store.has_value());
    node_->attached().lock()->emplace((*store)->store_id(), *store);
    attached.push_back(*store);
  }
  // attached[1] is the store with id 0xB1 and attached[0] the one with 0xB2, so the expected list
  // is the primary, then ascending ids.
  EXPECT_EQ(node_->local_stores(), (std::vector{node_->primary(), attached[1], attached[0]}));
  EXPECT_EQ(node_->local_store(testing::container_id(0xB2)), attached[0]);
  EXPECT_EQ(node_->local_store(testing::container_id(0xEE)), nullptr);
}

TEST_F(StoragePathTest, AMoveThereAndBackKeepsEveryChunkAndTheUsersFiles) {
  const auto chunks = store_chunks(20);
  const fs::path user = dir_ / "photos";
  // The file gets a full chunk name in the matching two-digit subfolder, so neither its name nor
  // its place tells it from a chunk. A move back that took files by their looks would carry it off
  // or delete it.
  const std::string stranger = vz::to_hex(testing::make_chunk(77).id);  // looks like a chunk, is not ours
  fs::create_directories(user / stranger.substr(0, 2));
  std::ofstream(user / "notes.txt") << "mine";
  std::ofstream(user / stranger.substr(0, 2) / stranger) << "not a chunk of this store";
  // An ofstream that cannot open its file says nothing, so the file's presence is checked before
  // the test relies on it.
  ASSERT_TRUE(fs::exists(user / stranger.substr(0, 2) / stranger));

  set_path(user.string());
  node_->apply_storage_paths();
  expect_all_in(chunks, user);
  EXPECT_FALSE(fs::exists(default_folder()));
  EXPECT_EQ(status_error(), std::nullopt);

  set_path(std::nullopt);
  node_->apply_storage_paths();
  expect_all_in(chunks, default_folder());
  EXPECT_TRUE(fs::exists(user / "notes.txt"));
  EXPECT_TRUE(fs::exists(user / stranger.substr(0, 2) / stranger));
  for (const auto& c : chunks) EXPECT_FALSE(fs::exists(file_in(user, c.id)));
  EXPECT_TRUE(fs::is_directory(user));  // the user's folder stays
}

TEST_F(StoragePathTest, APathNamingTheCurrentFolderMovesNothing) {
  const auto chunks = store_chunks(3);
  const fs::path moved = dir_ / "moved";
  fs::create_directories(moved);
  set_path(moved.string());
  node_->apply_storage_paths();
  expect_all_in(chunks, moved);
  struct stat before {};
  ::stat(file_in(moved, chunks[0].id).c_str(), &before);
  // Three spellings of the folder already in use: a trailing slash, a dot in the middle and a dot
  // at the end. Compared as text, each differs from the path set before.
  for (const std::string& same : {moved.string() + "/", (dir_ / "." / "moved").string(), moved.string() + "/./"}) {
    SCOPED_TRACE(same);
    set_path(same);
    node_->apply_storage_paths();
    struct stat after {};
    ASSERT_EQ(::stat(file_in(moved, chunks[0].id).c_str(), &after), 0);
    // A file that was copied and deleted would have a new inode. A rename would keep it, which is
    // why the store's folder is compared as well.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Equality of fs::path goes by its elements and not by the file system, so "moved/" is unequal
    // to "moved". The store must still report the first spelling.
    EXPECT_EQ(root_now(), moved);
  }
  // The default folder, named outright while it is current, moves nothing either.
  set_path(std::nullopt);
  node_->apply_storage_paths();
  set_path(default_folder().string());
  node_->apply_storage_paths();
  expect_all_in(chunks, default_folder());
}

TEST_F(StoragePathTest, AnUnusablePathIsReportedAndNothingMoves) {
  const auto chunks = store_chunks(2);
  struct Case {
    std::string path;
    std::string error;
  };
  // The second and third paths do not exist either, yet their error is about their form: that is
  // checked before existence. Only the first path is well formed and fails because its folder is
  // missing.
  const Case cases[] = {
      {(dir_ / "missing" / "sub").string(), "storage_path: storage path does not exist"},
      {"relative/folder", "storage_path: storage path must be absolute and without \"..\""},
      {(dir_ / "a" / ".." / "b").string(), "storage_path: storage path must be absolute and without \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Subscribed anew for each case, so that an event of an earlier case cannot stand in for this
    // one.
    auto events = node_->subscribe();
    set_path(c.path);
    node_->apply_storage_paths();
    EXPECT_EQ(status_error(), c.error);
    const auto sent = testing::drain<Event>(events);
    ASSERT_FALSE(sent.empty());
    // Authoring the setting can send events of its own, so the last one is examined, not the
    // first.
    const auto* e = sent.back().get_if<Event::SettingsError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->store, node_->primary()->store_id());
    EXPECT_EQ(e->error, c.error);
    expect_all_in(chunks, default_folder());
  }
  // A later success leaves the last error text in place.
  set_path(std::nullopt);
  node_->apply_storage_paths();
  EXPECT_EQ(status_error(), cases[2].error);
}

TEST_F(StoragePathTest, AContainerWithoutChunksJustTakesTheFolder) {
  const fs::path there = dir_ / "empty";
  fs::create_directories(there);
  set_path(there.string());
  node_->apply_storage_paths();
  EXPECT_EQ(root_now(), there);
  EXPECT_TRUE(fs::is_empty(there));
  EXPECT_FALSE(fs::exists(default_folder()));
  const auto c = testing::make_chunk(5);
  // Stored after the switch, so the new folder must also be the one that later writes go to.
  ASSERT_TRUE(node_->primary()->put_chunk(c_, c.id, c.bytes, 1).has_value());
  EXPECT_TRUE(fs::exists(file_in(there, c.id)));
}

TEST_F(StoragePathTest, ASettingChangedBetweenSessionsIsCarriedOutAtTheNext) {
  const auto chunks = store_chunks(4);
  const fs::path moved = dir_ / "moved";
  fs::create_directories(moved);
  set_path(moved.string());
  node_->apply_storage_paths();
  // The setting is unchanged here. The new node has to see that it was already carried out and
  // leave the files where they are.
  reopen();
  node_->apply_storage_paths();
  expect_all_in(chunks, moved);  // the folder applied last is where the next session looks

  set_path(std::nullopt);  // removed, but not applied in this session
  reopen();
  node_->apply_storage_paths();
  expect_all_in(chunks, default_folder());
}

TEST_F(StoragePathTest, AMoveAcrossFileSystemsCopiesThenDeletes) {
  if (!mount_tmpfs("other_volume")) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const auto chunks = store_chunks(12, 100'000);
  // A rename cannot cross from one mount to another, so the files must be copied. The folder
  // "chunks" does not exist yet, but its parent does, and that is enough; in
  // AnUnusablePathIsReportedAndNothingMoves the parent is missing too.
  const fs::path there = mounted_ / "chunks";
  set_path(there.string());
  node_->apply_storage_paths();
  expect_all_in(chunks, there);
  EXPECT_FALSE(fs::exists(default_folder()));
  set_path(std::nullopt);
  node_->apply_storage_paths();
  expect_all_in(chunks, default_folder());
  EXPECT_TRUE(fs::is_directory(there));
}

// The child: applies a move of many chunks to the folder named in the environment, until killed.
TEST_F(StoragePathTest, MoveChildAppliesUntilKilled) {
  const char* dir = std::getenv(kMoveChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of AMoveKilledHalfWayIsFinishedByTheNext";
  // Drops the folder made for the child's own fixture and points dir_ at the parent's, so that
  // reopen builds the node over the parent's data.
  fs::remove_all(dir_);
  dir_ = dir;
  reopen();
  node_->apply_storage_paths();
  std::this_thread::sleep_for(std::chrono::minutes(1));  // done too soon: the parent kills it anyway
}

TEST_F(StoragePathTest, AMoveKilledHalfWayIsFinishedByTheNext) {
  if (!mount_tmpfs("other_volume")) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // 400 chunks of 20,000 bytes make 8 MB. That fits the 64 MB tmpfs and leaves 360 chunks to go
  // when the kill comes at 40 files.
  const auto chunks = store_chunks(400, 20'000);
  const fs::path there = mounted_ / "chunks";
  set_path(there.string());
  // The parent gives up its node first, since the child opens a node over the same data.
  node_.reset();

  const pid_t child = testing::spawn_self("StoragePathTest.MoveChildAppliesUntilKilled", kMoveChildEnv, dir_.string());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing::kill_when(child, [&] { return testing::chunk_files_under(there) >= 40; }));

  reopen();
  // Asked for only now because default_folder needs a node, and there was none while the child
  // ran.
  const fs::path old_folder = default_folder();
  std::size_t moved = 0;
  for (const auto& c : chunks) {
    // Between copy and delete a chunk lies in both folders. The old file is then the one compared,
    // so the new one is looked into only once the old is gone: a chunk may lose its old file only
    // when the new one is whole.
    const bool in_old = fs::exists(file_in(old_folder, c.id));
    const fs::path at = in_old ? file_in(old_folder, c.id) : file_in(there, c.id);
    EXPECT_EQ(testing::read_file(at), c.bytes) << "chunk readable from neither folder";
    moved += fs::exists(file_in(there, c.id));
  }
  // The child was killed after at least 40 files had appeared in the new folder, and those must
  // still be there.
  EXPECT_GE(moved, 40u);
  node_->apply_storage_paths();
  expect_all_in(chunks, there);
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(status_error(), std::nullopt);
}

}  // namespace
}  // namespace vz_sync
