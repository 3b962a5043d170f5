// Storage reports on a real node with real stores and folders: logical and full-copy figures,
// store rows by mode, the device's own use as found on disk, a failing store database, and the
// storage tree of a small folder hierarchy.
#include <fstream>

#include "vz_store/conn.hpp"
#include "vz_sync/replica_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using testing::ReplicaTest;
using vz_meta::Mode;

void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // test measures it.
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// A missing file counts as 0 instead of throwing, because the side files of a database need not
// exist at the time of the check.
std::uint64_t size_or_0(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class StorageTest : public ReplicaTest {
 protected:
  // A failed report marks the test as failed and yields an empty summary, so callers must still
  // check that their entry exists before using it.
  StorageSummary summary() {
    auto s = node_->storage_summary();
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : StorageSummary{};
  }
  // The pointer leads into the caller's summary: it needs a named object that lives on, and a new
  // lookup after that object is assigned again. Null when the container has no entry.
  const ContainerStorage* entry(const StorageSummary& s, const Id16& c) {
    for (const ContainerStorage& x : s.containers) {
      if (x.container == c) return &x;
    }
    return nullptr;
  }
  // A put whose content is `w`, superseding `base`.
  Id32 put_content(const Id16& file, const std::string& name, const WrittenContent& w, std::optional<Id32> base,
                   vz_meta::Parent parent = std::nullopt) {
    auto v = node_->put_entry_with(c_, file, entry_of(name, w, parent), base, true);
    EXPECT_TRUE(v.has_value());
    return v ? *v : Id32{};
  }
  // The id is derived from n, so a test must not use the same number for a directory and a file.
  // The id returned serves as the parent of further entries.
  Id16 dir(std::uint8_t n, const std::string& name, vz_meta::Parent parent = std::nullopt) {
    const Id16 id = vz_meta::meta_test::file_id(n);
    auto v = node_->put_entry_with(c_, id, dir_entry(name, parent), std::nullopt, true);
    EXPECT_TRUE(v.has_value());
    return id;
  }
};

TEST_F(StorageTest, SharedChunksCountOnceInTheFullCopy) {
  const WrittenContent w = content("shared text of two versions");
  const Id16 file = vz_meta::meta_test::file_id(1);
  const Id32 v1 = put_content(file, "a.txt", w, std::nullopt);
  // The same content is put again on top of v1, so one version is live and one is history while
  // both refer to the same chunks.
  put_content(file, "a.txt", w, v1);
  const StorageSummary s = summary();
  const ContainerStorage* c = entry(s, c_);
  ASSERT_NE(c, nullptr);
  const auto& refs = std::get<vz_meta::Content::Refs>(w.content.value).refs;
  std::uint64_t one_copy = 0;
  // 40 is the per-chunk overhead, written out here so that a change of the constant in the code
  // shows up as a failure.
  for (const auto& r : refs) one_copy += r.len + 40;
  EXPECT_EQ(c->full_copy_bytes, one_copy);
  // Logical sizes do not share: the text counts in full as live and again in full as history,
  // although the full copy holds it once.
  EXPECT_EQ(c->logical_live, w.size);
  EXPECT_EQ(c->logical_history, w.size);
  EXPECT_EQ(c->previous_versions, 1u);
  EXPECT_EQ(c->files, 1u);
}

TEST_F(StorageTest, StoreRowsFollowTheModeAndPendingCleanupLeavesOutOnlineStores) {
  put(vz_meta::meta_test::file_id(1), "a.txt", "some text");
  // A chunk that no version refers to: the store counts its 70 bytes as unreferenced, which the
  // two modes below report in different places.
  const auto loose = testing::make_chunk(3, 70);
  ASSERT_TRUE(node_->primary()->put_chunk(c_, loose.id, loose.bytes, 1));
  auto bytes = node_->primary()->db()->chunk_bytes(c_);
  ASSERT_TRUE(bytes.has_value());

  set_settings(mine(), Mode::Pinned);
  StorageSummary s = summary();
  const ContainerStorage* c = entry(s, c_);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->stores.size(), 1u);  // the peer's store has sent no state
  // In Pinned mode the row shows the referenced bytes only; the loose 70 appear in the device's
  // pending cleanup.
  EXPECT_EQ(c->stores[0].live_bytes, bytes->live);
  EXPECT_EQ(c->stores[0].cache_bytes, 0u);
  EXPECT_TRUE(c->stores[0].local && c->stores[0].connected && !c->stores[0].removable);
  EXPECT_EQ(c->stores[0].as_of_ms, now());
  EXPECT_EQ(s.device.pending_cleanup_bytes, 70u);

  set_settings(mine(), Mode::Online);
  s = summary();
  // The assignment to s replaced its vectors, so the earlier pointer must not be used any more.
  c = entry(s, c_);
  EXPECT_EQ(c->stores[0].live_bytes, 0u);
  // After the switch to Online the same bytes, the loose 70 included, move into the cache figure
  // and pending cleanup falls to 0.
  EXPECT_EQ(c->stores[0].cache_bytes, bytes->live + bytes->history + 70);
  EXPECT_EQ(c->total_cache, c->stores[0].cache_bytes);
  EXPECT_EQ(s.device.pending_cleanup_bytes, 0u);

  // The peer's store appears once it has reported, as it reported.
  auto st = state_of(theirs(), peer_, now() - 5);
  st.live_bytes = 123;
  accept(st, peer_);
  s = summary();
  c = entry(s, c_);
  ASSERT_EQ(c->stores.size(), 2u);
  // The order of the rows is not part of what is tested, so the peer's row is picked by its store
  // id.
  const StoreStorage& remote = c->stores[0].store == theirs() ? c->stores[0] : c->stores[1];
  EXPECT_EQ(remote.live_bytes, 123u);
  // The time is that of the peer's report, 5 ms before now, whereas the local row above carries
  // the time of the pass.
  EXPECT_EQ(remote.as_of_ms, now() - 5);
  // Having reported is not enough: the peer is not among the connected ones, so its row is shown
  // with its old figures but as unreachable.
  EXPECT_FALSE(remote.connected);
  EXPECT_EQ(remote.store_name, "peer");
}

TEST_F(StorageTest, DeviceFiguresEqualWhatIsOnDisk) {
  // The volume's free space moves with every other program's writes: a fixed answer stands in.
  node_->primary()->set_volume_query([](const fs::path&) { return StoreCtx::VolumeSpace{4321, 1ull << 40}; });
  write_bytes(node_->root() / "staging" / "0123", 300);
  // Lies one level deeper, so the expected 300 + 20 = 320 holds only if subdirectories are added
  // up too.
  write_bytes(node_->root() / "staging" / "sub" / "x", 20);
  write_bytes(node_->primary()->chunk_dir()->quarantine_root() / "c" / "k", 45);
  const fs::path db = dir_ / "meta.db";
  const DeviceStorage d = summary().device;
  EXPECT_EQ(d.staging_bytes, 320u);
  EXPECT_EQ(d.quarantined_bytes, 45u);
  // SQLite in write-ahead mode keeps data in the -wal and -shm files beside the database, and the
  // reported size covers all three.
  EXPECT_EQ(d.database_bytes, size_or_0(db) + size_or_0(db.string() + "-wal") + size_or_0(db.string() + "-shm"));
  EXPECT_GT(d.database_bytes, 0u);
  EXPECT_EQ(d.free_bytes, 4321u);
}

TEST_F(StorageTest, ADeletedContainerHasNoEntryAndContainersSortByName) {
  // Created after the fixture's own container but sorting before it, so creation order alone would
  // not pass.
  const Id16 other = new_container("alpha");
  const Id16 gone = new_container("zulu");
  zarn_op(vz_meta::ZarnOp::DeleteContainer{gone});
  const StorageSummary s = summary();
  ASSERT_EQ(s.containers.size(), 2u);
  EXPECT_EQ(s.containers[0].container, other);
  EXPECT_EQ(s.containers[1].container, c_);  // "docs"
}

TEST_F(StorageTest, AnUnreadableStoreDatabaseFailsTheReportAndChangesNothing) {
  put(vz_meta::meta_test::file_id(1), "a.txt", "some text");
  const StorageSummary before = summary();
  // ASSERT_TRUE returns from the enclosing function without a value, which works here because the
  // lambda returns void.
  const auto exec = [&](const char* sql) {
    ASSERT_TRUE(node_->primary()->db()->with([&](vz_store::Conn& c) { return c.exec(sql); }));
  };
  // With the table renamed the store's size query fails while its rows stay intact, so renaming it
  // back restores the earlier state exactly.
  exec("ALTER TABLE chunks RENAME TO chunks_away");
  auto failed = node_->storage_summary();
  ASSERT_FALSE(failed.has_value());
  // The failure of one store's database reaches the caller as an error of the whole report, not as
  // a missing row.
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Store);
  exec("ALTER TABLE chunks_away RENAME TO chunks");
  const StorageSummary after = summary();
  ASSERT_EQ(after.containers.size(), before.containers.size());
  // Free space is the volume's, which other programs change meanwhile.
  const auto without_free = [](std::vector<StoreStorage> rows) {
    for (StoreStorage& r : rows) r.free_bytes = 0;
    return rows;
  };
  EXPECT_EQ(without_free(after.containers[0].stores), without_free(before.containers[0].stores));
  EXPECT_EQ(after.device.pending_cleanup_bytes, before.device.pending_cleanup_bytes);
}

// The sizes are chosen so that each rule shows: 500 bytes two levels down, 4 bytes one level down,
// two equal files of 4 bytes in the root, and an empty directory and an empty file that tie at 0.
TEST_F(StorageTest, TreeTotalsReachEveryAncestorAndOrderByTotalThenName) {
  const Id16 docs = dir(1, "docs");
  const Id16 deep = dir(2, "deep", docs);
  const Id16 empty_dir = dir(3, "empty");
  put_content(vz_meta::meta_test::file_id(4), "big.bin", content(std::string(500, 'b')), std::nullopt, deep);
  put_content(vz_meta::meta_test::file_id(5), "small.txt", content("tiny"), std::nullopt, docs);
  put_content(vz_meta::meta_test::file_id(6), "b.txt", content("1234"), std::nullopt);
  put_content(vz_meta::meta_test::file_id(7), "a.txt", content("5678"), std::nullopt);
  put_content(vz_meta::meta_test::file_id(8), "zero", content(""), std::nullopt);

  for (const std::string path : {"", "/"}) {
    auto root = node_->storage_tree(c_, path);
    ASSERT_TRUE(root.has_value());
    // "docs" gets 500 from deep/big.bin and 4 from small.txt, so 504 bytes and 2 files. The ties
    // at 4 and at 0 are settled by name. The empty file still counts as 1 file, the empty
    // directory as 0.
    const std::vector<TreeEntry> want{{"docs", docs, true, 504, 0, 2},
                                      {"a.txt", vz_meta::meta_test::file_id(7), false, 4, 0, 1},
                                      {"b.txt", vz_meta::meta_test::file_id(6), false, 4, 0, 1},
                                      {"empty", empty_dir, true, 0, 0, 0},
                                      {"zero", vz_meta::meta_test::file_id(8), false, 0, 0, 1}};
    EXPECT_EQ(*root, want) << path;
  }
  // Slashes at both ends are dropped, so this names the same directory as "docs".
  auto below = node_->storage_tree(c_, "/docs/");
  ASSERT_TRUE(below.has_value());
  ASSERT_EQ(below->size(), 2u);
  EXPECT_EQ((*below)[0].name, "deep");
  EXPECT_EQ((*below)[0].live_bytes, 500u);

  auto not_dir = node_->storage_tree(c_, "/docs/small.txt/");
  ASSERT_FALSE(not_dir.has_value());
  // A path that leads to a file is refused like a missing one, and the error carries the path
  // without its outer slashes.
  EXPECT_EQ(not_dir.error(), SyncError::not_found("docs/small.txt"));
  auto unknown = node_->storage_tree(testing::container_id(0x55), "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), SyncError::not_found("container"));
}

TEST_F(StorageTest, TreeListsADeletedFileOnlyWhileItsHistoryIsKept) {
  const Id16 kept = vz_meta::meta_test::file_id(1);
  const Id16 lost = vz_meta::meta_test::file_id(2);
  put_content(kept, "kept.txt", content("kept text"), std::nullopt);
  put_content(lost, "lost.txt", content("lost text"), std::nullopt);
  ASSERT_TRUE(node_->delete_file(c_, kept, true));   // kept restorable: its version stays history
  ASSERT_TRUE(node_->delete_file(c_, lost, false));  // gone for good
  auto root = node_->storage_tree(c_, "");
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), 1u);
  // The 9 bytes are the length of "kept text", now all history: nothing is live and no existing
  // file is counted. "lost.txt" has no kept history and therefore no entry.
  EXPECT_EQ((*root)[0], (TreeEntry{"kept.txt", kept, false, 0, 9, 0}));
}

}  // namespace
}  // namespace vz_sync
