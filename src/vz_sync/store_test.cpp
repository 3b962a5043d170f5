/*
 * Exercises StoreCtx against real files and a real database in a scratch folder. The tests put,
 * read, mark and delete chunks through the context, sometimes change the disk directly, and then
 * compare three views: the file, its row and the present set. Times are plain numbers passed in by
 * the caller, so a row's last_access shows which call wrote it. open_store has to run first in a
 * test, since it creates the database and the context the helpers use.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "vz/hex.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::make_chunk;
using testing::StoreTest;
namespace fs = std::filesystem;

const Id16 kC = testing::container_id(0xC1);

// Tells whether a path still names the same file: a new file renamed over it would have another
// inode.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The parameter goes to open_store: false opens the primary kind, true the removable one.
class StoreKinds : public StoreTest, public ::testing::WithParamInterface<bool> {};

// Writes, reads, losses and damage on the primary and on a removable store: files, rows and the
// set agree after every step and after the context is made again over the same store.
TEST_P(StoreKinds, FilesRowsAndSetAgreeThroughEveryOperation) {
  open_store(GetParam());
  const auto a = make_chunk(1), b = make_chunk(2), c = make_chunk(3);
  // Checks twice, because a change made in memory but not in the table would pass the first round.
  // reopen_ctx rebuilds the set from the rows, so the second round shows what was really stored.
  auto check_all = [&] {
    for (const auto* ch : {&a, &b, &c}) expect_agree(kC, ch->id);
    reopen_ctx();
    for (const auto* ch : {&a, &b, &c}) expect_agree(kC, ch->id);
  };

  for (const auto* ch : {&a, &b, &c}) ASSERT_TRUE(ctx_->put_chunk(kC, ch->id, ch->bytes, 1000).has_value());
  // The row's length leaves out 40 bytes of the stored chunk: make_chunk makes 100 bytes by
  // default, so the row says 60.
  EXPECT_EQ(row(kC, a.id)->len, a.bytes.size() - 40);
  EXPECT_TRUE(ctx_->has_all(kC, std::vector<vz_meta::ChunkRef>{a.ref(), b.ref(), c.ref()}));
  check_all();

  auto read = ctx_->read_chunk(kC, a.id, 2000);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->is<ChunkRead::Data>());
  EXPECT_EQ(std::get<ChunkRead::Data>(read->value).bytes, a.bytes);
  EXPECT_EQ(row(kC, a.id)->last_access, 2000);

  // An absent chunk keeps its row with present false, while delete_chunk below removes the row and
  // the file.
  ASSERT_TRUE(ctx_->mark_absent(kC, b.id).has_value());
  EXPECT_EQ(row(kC, b.id)->present, false);
  check_all();

  ASSERT_TRUE(ctx_->delete_chunk(kC, c.id).has_value());
  EXPECT_FALSE(row(kC, c.id).has_value());
  EXPECT_FALSE(fs::exists(ctx_->chunk_dir()->path(kC, c.id)));
  check_all();
  // One missing chunk is enough for a no: a is still present but c was deleted. The empty list
  // asks for nothing and so gives yes.
  EXPECT_FALSE(ctx_->has_all(kC, std::vector<vz_meta::ChunkRef>{a.ref(), c.ref()}));
  EXPECT_TRUE(ctx_->has_all(kC, std::vector<vz_meta::ChunkRef>{}));
}

INSTANTIATE_TEST_SUITE_P(PrimaryAndRemovable, StoreKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Removable" : "Primary"; });

TEST_F(StoreTest, PutOfAPresentChunkRefreshesItsRowWithoutRewritingTheFile) {
  open_store(false);
  const auto a = make_chunk(1);
  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 1000).has_value());
  const fs::path file = ctx_->chunk_dir()->path(kC, a.id);
  const ino_t before = inode_of(file);
  // The result is the number of rows newly marked. The mark is set here so that the put below has
  // something to clear.
  ASSERT_EQ(*ctx_->mark_damaged(kC, a.id, 1500), 1u);

  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 3000).has_value());
  // The same inode shows that the put kept the existing file, though it moved both times to 3000
  // and cleared the damage mark.
  EXPECT_EQ(inode_of(file), before);
  const auto r = row(kC, a.id);
  EXPECT_EQ(r->last_access, 3000);
  EXPECT_EQ(r->verified_ms, 3000);
  EXPECT_TRUE(damaged_rows().empty());

  // In the set but gone from the disk: written again.
  fs::remove(file);
  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 4000).has_value());
  expect_agree(kC, a.id);
}

TEST_F(StoreTest, AReadLeftUntouchedKeepsItsAccessTimeUntilTheTouchesAreRecorded) {
  open_store(false);
  const auto a = make_chunk(1), b = make_chunk(2);
  for (const auto* c : {&a, &b}) ASSERT_TRUE(ctx_->put_chunk(kC, c->id, c->bytes, 1000).has_value());
  for (const auto* c : {&a, &b}) {
    // The last argument turns off recording the access, so the row keeps the 1000 of its put until
    // touch_chunks writes 2000.
    auto read = ctx_->read_chunk(kC, c->id, 2000, false);
    ASSERT_TRUE(read.has_value() && read->is<ChunkRead::Data>());
    EXPECT_EQ(row(kC, c->id)->last_access, 1000);
  }
  const std::vector<Id32> touched{a.id, b.id, make_chunk(3).id};  // a chunk without a row changes nothing
  ASSERT_TRUE(ctx_->touch_chunks(kC, touched, 2000).has_value());
  for (const auto* c : {&a, &b}) EXPECT_EQ(row(kC, c->id)->last_access, 2000);
  EXPECT_FALSE(row(kC, make_chunk(3).id).has_value());
  // Without that argument a read records its own time.
  ASSERT_TRUE(ctx_->read_chunk(kC, a.id, 3000).has_value());
  EXPECT_EQ(row(kC, a.id)->last_access, 3000);
}

TEST_F(StoreTest, ShortChunkRecordsLengthZero) {
  open_store(false);
  // Twelve bytes are fewer than the 40 left out of the length, so the row must say 0 and not a
  // wrapped-around huge number.
  const auto tiny = make_chunk(9, 12);
  ASSERT_TRUE(ctx_->put_chunk(kC, tiny.id, tiny.bytes, 1).has_value());
  EXPECT_EQ(row(kC, tiny.id)->len, 0u);
}

TEST_F(StoreTest, FileDeletedBehindTheStoresBackReadsAbsent) {
  open_store(false);
  const auto a = make_chunk(1);
  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 1000).has_value());
  const fs::path file = ctx_->chunk_dir()->path(kC, a.id);
  // Removed without telling the context, so the set and the row still claim the chunk until the
  // read finds the file missing.
  fs::remove(file);

  auto read = ctx_->read_chunk(kC, a.id, 2000);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->is<ChunkRead::Absent>());
  // The read that missed the file also corrected the row, and expect_agree then checks that the
  // set followed.
  EXPECT_FALSE(row(kC, a.id)->present);
  expect_agree(kC, a.id);

  // Out of the set, the disk is not looked at, even when a file turns up again.
  ASSERT_FALSE(ctx_->chunk_dir()->write(kC, a.id, a.bytes));
  read = ctx_->read_chunk(kC, a.id, 3000);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->is<ChunkRead::Absent>());
  // Still the time of the put: neither read that answered Absent counts as an access.
  EXPECT_EQ(row(kC, a.id)->last_access, 1000);
}

TEST_F(StoreTest, DamagedCopyIsQuarantinedAndAGoodCopyRepairsIt) {
  open_store(false);
  const auto a = make_chunk(1);
  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 1000).has_value());
  Bytes flipped = a.bytes;
  // One changed bit is enough for the digest to differ from the chunk id.
  flipped[50] ^= 0x01;
  // Written through the chunk folder directly, so the row still says present. The write returns an
  // error value, so false means that it worked.
  ASSERT_FALSE(ctx_->chunk_dir()->write(kC, a.id, flipped));

  auto read = ctx_->read_chunk(kC, a.id, 2000);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->is<ChunkRead::Damaged>());
  const fs::path quarantined = root_ / "quarantine" / vz::to_hex(kC) / vz::to_hex(a.id);
  EXPECT_EQ(quarantined, ctx_->chunk_dir()->quarantine_path(kC, a.id));
  EXPECT_TRUE(fs::exists(quarantined));
  EXPECT_FALSE(fs::exists(ctx_->chunk_dir()->path(kC, a.id)));
  const auto damaged = damaged_rows();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].chunk, a.id);
  // Already marked by the read that found the damage, so no further row is counted.
  EXPECT_EQ(*ctx_->mark_damaged(kC, a.id, 2500), 0u);
  expect_agree(kC, a.id);
  // A chunk counts as repaired only while both a quarantined file and a good copy exist. Here the
  // good copy is lacking; after the put below both are there, and removing the quarantined file
  // empties the list again.
  EXPECT_TRUE(ctx_->chunks_repaired(kC).empty());

  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 3000).has_value());
  EXPECT_TRUE(damaged_rows().empty());
  const auto repaired = ctx_->chunks_repaired(kC);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].chunk, a.id);
  expect_agree(kC, a.id);
  fs::remove(quarantined);
  EXPECT_TRUE(ctx_->chunks_repaired(kC).empty());
}

TEST_F(StoreTest, DetachedRemovableStoreRefusesWritesAndChangesNothing) {
  open_store(true);
  const auto a = make_chunk(1);
  // Removing store.json alone makes the store count as detached while its root folder remains, so
  // a put could otherwise create files there.
  fs::remove(root_ / "store.json");
  auto put = ctx_->put_chunk(kC, a.id, a.bytes, 1000);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), SyncError::Kind::Io);
  EXPECT_EQ(put.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(put.error().to_string(), "io: the store is no longer attached");
  EXPECT_FALSE(ctx_->has(kC, a.id));
  EXPECT_FALSE(row(kC, a.id).has_value());
  // The refusal comes before even the chunks folder is made.
  EXPECT_FALSE(fs::exists(root_ / "chunks"));
}

TEST_F(StoreTest, SyncedSeqsRoundTripAndReadEmptyWhenUnknownOrUnreadable) {
  open_store(false);
  EXPECT_TRUE(ctx_->synced_seqs(kC)->empty());
  Id32 author{};
  author.fill(7);
  const SyncedSeqs seqs = {{author, 42}, {Id32{}, 1}};
  ASSERT_TRUE(ctx_->set_synced_seqs(kC, seqs).has_value());
  EXPECT_EQ(*ctx_->synced_seqs(kC), seqs);
  EXPECT_TRUE(ctx_->synced_seqs(testing::container_id(0xC2))->empty());
  const Bytes junk = {0xFF, 0xFF, 0xFF};
  // Overwrites the record under its own key with bytes that do not decode. The reader gives an
  // empty list for them, not an error.
  ASSERT_TRUE(db_->local_set("synced:" + vz::to_hex(kC), junk).has_value());
  EXPECT_TRUE(ctx_->synced_seqs(kC)->empty());
}

TEST_F(StoreTest, FreeSpaceOfAMissingRootIsItsNearestAncestorsVolume) {
  open_store(false);
  auto deep = StoreCtx::create(store_id_, false, db_, dir_ / "not" / "yet" / "there");
  ASSERT_TRUE(deep.has_value());
  // None of the three folders below dir_ exists, so the walk goes up three steps.
  EXPECT_EQ((*deep)->existing_base(), dir_);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
  // The total can be compared exactly, but free space may change between two calls and is only
  // checked to be above zero.
  EXPECT_EQ((*deep)->total_bytes(), std::uint64_t{st.f_blocks} * st.f_frsize);
  EXPECT_GT((*deep)->free_bytes(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "not"));

  // A relative path with no existing part has no ancestor to ask, so both sizes are 0.
  auto nowhere = StoreCtx::create(store_id_, false, db_, "no-such-folder-anywhere/below");
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_FALSE((*nowhere)->existing_base().has_value());
  EXPECT_EQ((*nowhere)->free_bytes(), 0u);
  EXPECT_EQ((*nowhere)->total_bytes(), 0u);
}

}  // namespace
}  // namespace vz_sync
