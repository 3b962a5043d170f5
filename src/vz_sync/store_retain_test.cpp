/*
 * Checks how a store's chunk counts follow its retained versions, and which chunks garbage
 * collection may then delete. Tests pass set_retained the old and new state with the reference
 * lists, then read back counts, rows and zero_since, the time collection compares with its cutoff.
 * Times are plain arguments, so each test picks small numbers and exact boundaries. The collection
 * tests also store real chunk bytes and check that rows and files go or stay together, including
 * when a write lands in the middle of a collection.
 */
#include "vz_store/test_triggers.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::make_chunk;
using testing::StoreTest;
using vz_meta::ChunkRef;
namespace fs = std::filesystem;

const Id16 kC = testing::container_id(0xC1);

// Fills all bytes with n, so different n give different ids.
Id32 version_id(std::uint8_t n) {
  Id32 v{};
  v.fill(n);
  return v;
}

class RetainTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store(false);
  }

  struct Counts {
    std::int64_t live;
    std::int64_t hist;
    bool operator==(const Counts&) const = default;
  };
  // A missing row reads as {-1, -1}, which keeps it apart from a row that exists with both counts
  // at 0.
  Counts counts(const testing::TestChunk& c) {
    const auto r = row(kC, c.id);
    if (!r) return Counts{-1, -1};
    return Counts{r->live_refs, r->hist_refs};
  }

  // Always passes expanded as false. A failed ASSERT here leaves only this helper, so the calling
  // test goes on to its next line.
  void retain(const Id32& v, std::optional<RetainKind> from, std::optional<RetainKind> to,
              const std::vector<ChunkRef>& counted, const std::vector<ChunkRef>& added, std::int64_t now) {
    auto r = ctx_->set_retained(kC, v, from, to, counted, added, false, now);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
};

// One version moved through its states: counts follow the references, a twice-listed chunk counts
// twice, zero_since marks when both counts last became 0, and counts never go below 0.
TEST_F(RetainTest, CountsFollowTheVersionsStates) {
  const auto a = make_chunk(1), b = make_chunk(2), extra = make_chunk(3);
  const Id32 v = version_id(1);
  const std::vector<ChunkRef> list = {a.ref(), b.ref(), a.ref()};
  const auto H = RetainKind::Head, S = RetainKind::History;

  // One call of set_retained and what must hold after it: a and b are the expected counts of the
  // two chunks, not the chunks themselves.
  struct Step {
    const char* what;
    std::optional<RetainKind> from, to;
    std::vector<ChunkRef> counted, added;
    std::int64_t now;
    Counts a, b;
    std::int64_t zero_since_a;
    bool retained;
  };
  // Chunk a is listed twice, so head to history applies {-1, +1} twice and turns {2, 0} into {0,
  // 2}. Its zero_since stays 100 while it is referenced and becomes 400 on the drop. The last step
  // gives back a twice though it was counted once, and b though it has no reference left; both
  // stop at 0.
  const std::vector<Step> steps = {
      {"none to head", std::nullopt, H, {}, list, 100, {2, 0}, {1, 0}, 100, true},
      {"head to history", H, S, list, {}, 200, {0, 2}, {0, 1}, 100, true},
      {"history to head", S, H, list, {}, 300, {2, 0}, {1, 0}, 100, true},
      {"head to none", H, std::nullopt, list, {}, 400, {0, 0}, {0, 0}, 400, false},
      {"none to history again", std::nullopt, S, {}, {a.ref()}, 500, {0, 1}, {0, 0}, 400, true},
      {"dropped with a longer list", S, std::nullopt, {a.ref(), a.ref(), b.ref()}, {}, 600, {0, 0}, {0, 0}, 600,
       false},
  };
  // The steps share one version and one store, so each starts from the counts the previous one
  // left.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    retain(v, s.from, s.to, s.counted, s.added, s.now);
    EXPECT_EQ(counts(a), s.a);
    EXPECT_EQ(counts(b), s.b);
    EXPECT_EQ(zero_since(kC, a.id), s.zero_since_a);
    EXPECT_EQ(*ctx_->is_retained(kC, v), s.retained);
  }
  // Counting a reference creates the row even though no bytes were ever stored, so it exists but
  // is not present.
  EXPECT_FALSE(row(kC, a.id)->present);
  EXPECT_FALSE(row(kC, extra.id).has_value());
}

TEST_F(RetainTest, UnchangedStateWritesTheRowOnlyAndKeepsItsLastAccess) {
  const auto a = make_chunk(1);
  const Id32 v = version_id(1);
  ASSERT_TRUE(ctx_->set_retained(kC, v, std::nullopt, RetainKind::Head, {}, std::vector{a.ref()}, false, 100));
  // Equal old and new states skip the counted list, so a is neither added again nor given back.
  // The row is still written: expanded changes, while last_access stays 100 despite the time 900.
  ASSERT_TRUE(ctx_->set_retained(kC, v, RetainKind::Head, RetainKind::Head, std::vector{a.ref()}, {}, true, 900));
  EXPECT_EQ(counts(a), (Counts{1, 0}));
  auto rows = *ctx_->retained(kC);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[v].head);
  EXPECT_TRUE(rows[v].expanded);
  EXPECT_EQ(rows[v].last_access, 100);

  EXPECT_EQ(*ctx_->touch_retained(kC, v, 1234), 1u);
  EXPECT_EQ((*ctx_->retained(kC))[v].last_access, 1234);
  // The result is the number of rows changed; an unknown version gives 0, not an error.
  EXPECT_EQ(*ctx_->touch_retained(kC, version_id(9), 1234), 0u);
}

TEST_F(RetainTest, AFailingStatementLeavesBothTablesAsBefore) {
  const auto a = make_chunk(1), b = make_chunk(2), poisoned = make_chunk(3);
  const Id32 v = version_id(1), w = version_id(2);
  retain(v, std::nullopt, RetainKind::Head, {}, {a.ref(), b.ref()}, 100);
  // From here on, writes to the poisoned chunk's row fail, which breaks a transaction after its
  // earlier references were already applied.
  ASSERT_TRUE(db_->with([&](vz_store::Conn& c) { return vz_store::testing::refuse_chunk_writes(c, poisoned.id); }));

  // A new version whose last reference fails, and a change of the old one that fails midway.
  auto r = ctx_->set_retained(kC, w, std::nullopt, RetainKind::Head, {}, std::vector{a.ref(), poisoned.ref()}, false,
                              200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Store);
  r = ctx_->set_retained(kC, v, RetainKind::Head, std::nullopt, std::vector{a.ref(), b.ref(), poisoned.ref()}, {},
                         false, 300);
  ASSERT_FALSE(r.has_value());

  // The first call had raised a to 2 and the second had lowered a and b to 0 before failing; the
  // rollback undoes both.
  EXPECT_EQ(counts(a), (Counts{1, 0}));
  EXPECT_EQ(counts(b), (Counts{1, 0}));
  EXPECT_FALSE(row(kC, poisoned.id).has_value());
  // The undone drop at 300 must not leave its time behind either, or a's age would be wrong for
  // collection.
  EXPECT_EQ(zero_since(kC, a.id), 100);
  const auto rows = *ctx_->retained(kC);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(v));
}

// Collection by age and count: a zero_since equal to the cutoff goes, a later one stays, a
// referenced chunk never goes; a collected damaged chunk loses its quarantined copy and damage row.
TEST_F(RetainTest, CollectionTakesExactlyTheOldUnreferencedChunks) {
  const auto at_cutoff = make_chunk(1), later = make_chunk(2), referenced = make_chunk(3), damaged = make_chunk(4),
             listed_only = make_chunk(5);
  ASSERT_TRUE(ctx_->put_chunk(kC, at_cutoff.id, at_cutoff.bytes, 1000));
  ASSERT_TRUE(ctx_->put_chunk(kC, later.id, later.bytes, 1001));
  // Old enough to go by its age of 10; only the history reference added next keeps it.
  ASSERT_TRUE(ctx_->put_chunk(kC, referenced.id, referenced.bytes, 10));
  retain(version_id(1), std::nullopt, RetainKind::History, {}, {referenced.ref()}, 10);
  ASSERT_TRUE(ctx_->put_chunk(kC, damaged.id, damaged.bytes, 500));
  retain(version_id(2), std::nullopt, RetainKind::Head, {}, {listed_only.ref()}, 20);
  // Referenced and released without ever being stored, this chunk leaves a row with zero_since 900
  // and no file, which collection must still clear.
  retain(version_id(2), RetainKind::Head, std::nullopt, {listed_only.ref()}, {}, 900);

  Bytes flipped = damaged.bytes;
  flipped[0] ^= 0xFF;
  // Writes straight to the chunk directory, so the database does not learn of the change. The
  // result is an error code, hence false means success.
  ASSERT_FALSE(ctx_->chunk_dir()->write(kC, damaged.id, flipped));
  // Reading finds that the bytes do not match the id and moves the file to quarantine, as the next
  // check confirms.
  ASSERT_TRUE(ctx_->read_chunk(kC, damaged.id, 600)->is<ChunkRead::Damaged>());
  const fs::path quarantined = ctx_->chunk_dir()->quarantine_path(kC, damaged.id);
  ASSERT_TRUE(fs::exists(quarantined));

  auto collected = ctx_->collect_garbage(1000);
  ASSERT_TRUE(collected.has_value()) << collected.error().to_string();
  EXPECT_EQ(*collected, 3u);  // at_cutoff, damaged (absent now) and the never-stored listed_only
  for (const auto* gone : {&at_cutoff, &damaged, &listed_only}) {
    EXPECT_FALSE(row(kC, gone->id).has_value());
    EXPECT_FALSE(ctx_->has(kC, gone->id));
    EXPECT_FALSE(fs::exists(ctx_->chunk_dir()->path(kC, gone->id)));
  }
  // collect_garbage clears quarantined copies last, once the chunk rows are gone, because a chunk
  // that still has a row keeps its damage record.
  EXPECT_FALSE(fs::exists(quarantined));
  EXPECT_TRUE(damaged_rows().empty());
  for (const auto* kept : {&later, &referenced}) expect_agree(kC, kept->id);
  EXPECT_TRUE(ctx_->has(kC, later.id));
  EXPECT_TRUE(ctx_->has(kC, referenced.id));
}

// Content that deduplicates onto an old unreferenced chunk: whether the write lands between the
// collection's selection and its deletion, or after the deletion, the chunk survives with its file.
TEST_F(RetainTest, ADedupWriteRacingACollectionKeepsTheChunk) {
  const auto a = make_chunk(1);
  for (const bool write_before_delete : {true, false}) {
    SCOPED_TRACE(write_before_delete ? "write between selection and deletion" : "write after deletion");
    ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 100));
    int hook_calls = 0;
    // The hook runs after the selection and before collect_one takes the chunk's lock, so it can
    // store the same chunk without deadlock.
    ctx_->set_collect_hook([&](const ChunkKey& k) {
      ++hook_calls;
      EXPECT_EQ(k.chunk, a.id);
      if (write_before_delete) {
        // Storing the unreferenced chunk again moves its zero_since from 100 to 5000, past the
        // cutoff of 1000, so the conditional delete no longer matches.
        ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 5000));
      }
    });
    auto collected = ctx_->collect_garbage(1000);
    // The hook captures locals of this round by reference, so it must not outlive them or run in
    // the later collection.
    ctx_->set_collect_hook(nullptr);
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(*collected, write_before_delete ? 0u : 1u);
    if (!write_before_delete) {
      ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 5000));
    }
    expect_agree(kC, a.id);
    EXPECT_TRUE(ctx_->has(kC, a.id));
    EXPECT_EQ(zero_since(kC, a.id), 5000);
    // Not collectable until the minimum age has passed from the write.
    EXPECT_EQ(*ctx_->collect_garbage(4999), 0u);
    // Removes the chunk so that the second round starts from a new write at 100.
    ASSERT_TRUE(ctx_->delete_chunk(kC, a.id));
  }
}

TEST_F(RetainTest, PutKeepsTheZeroSinceOfAReferencedChunk) {
  const auto a = make_chunk(1);
  retain(version_id(1), std::nullopt, RetainKind::Head, {}, {a.ref()}, 100);
  ASSERT_TRUE(ctx_->put_chunk(kC, a.id, a.bytes, 5000));
  // The row dates from the reference at 100. Storing bytes for a referenced chunk marks it present
  // without moving zero_since, unlike the unreferenced chunk in the race test.
  EXPECT_EQ(zero_since(kC, a.id), 100);
  EXPECT_EQ(counts(a), (Counts{1, 0}));
  EXPECT_TRUE(row(kC, a.id)->present);
}

}  // namespace
}  // namespace vz_sync
