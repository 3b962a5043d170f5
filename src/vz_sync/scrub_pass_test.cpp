// The scrub pass over real chunk files of real stores: each kind of damage and of stray file, what
// the pass does with it and how it reports it; the database checks; pausing, pacing, detaching
// and shutting down between batches; the status and the damaged-file report.
#include "vz_sync/scrub_test_util.hpp"

namespace vz_sync {
namespace {

using testing::make_chunk;
using testing::ScrubTest;
using testing::TestChunk;

// Where a case's file ends up.
enum class Place { Chunk, Quarantine, Gone };

struct Case {
  const char* name;
  // What is done to the store before the pass; returns the chunk id the case is about.
  std::function<Id32(ScrubTest&, StoreCtx&, const Id16&)> arrange;
  Place place;
  std::optional<bool> present;  // the row's present column; nullopt: no row
  bool damaged;                 // a `damaged` row, an activity line and one integrity_error
};

class ScrubPass : public ScrubTest {
 public:
  using ScrubTest::file_of;
  using ScrubTest::set_mtime_ms;
  using ScrubTest::stored;
  using ScrubTest::write_bytes;
  std::int64_t now_ms() { return now(); }
};

// The damaged file of a stored chunk: `change` gets its bytes and returns the new ones.
Id32 damage(ScrubPass& t, StoreCtx& s, const Id16& c, std::uint64_t seed, std::function<Bytes(Bytes)> change) {
  TestChunk k = t.stored(seed, 300);
  ScrubPass::write_bytes(ScrubPass::file_of(s, c, k.id), change(k.bytes));
  return k.id;
}

// A valid chunk file the store has no row for, modified `age_ms` before now.
Id32 stray(ScrubPass& t, StoreCtx& s, const Id16& c, std::uint64_t seed, std::int64_t age_ms) {
  TestChunk k = make_chunk(seed, 300);
  const auto p = ScrubPass::file_of(s, c, k.id);
  ScrubPass::write_bytes(p, k.bytes);
  ScrubPass::set_mtime_ms(p, t.now_ms() - age_ms);
  return k.id;
}

TEST_F(ScrubPass, EveryKindOfDamageAndStrayIsFoundReportedAndCounted) {
  const std::vector<Case> cases = {
      {"a flipped byte",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         return damage(static_cast<ScrubPass&>(t), s, c, 1, [](Bytes b) { b[17] ^= 0x01; return b; });
       },
       Place::Quarantine, false, true},
      {"one byte too many",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         return damage(static_cast<ScrubPass&>(t), s, c, 2, [](Bytes b) { b.push_back(0); return b; });
       },
       Place::Quarantine, false, true},
      {"a truncated file",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         return damage(static_cast<ScrubPass&>(t), s, c, 3, [](Bytes b) { b.resize(100); return b; });
       },
       Place::Quarantine, false, true},
      {"other content of the right length",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         return damage(static_cast<ScrubPass&>(t), s, c, 4, [](Bytes) { return make_chunk(99, 300).bytes; });
       },
       Place::Quarantine, false, true},
      {"a deleted file",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         TestChunk k = static_cast<ScrubPass&>(t).stored(5, 300);
         std::filesystem::remove(ScrubPass::file_of(s, c, k.id));
         return k.id;
       },
       Place::Gone, false, false},
      {"a folder at the chunk's path",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         TestChunk k = static_cast<ScrubPass&>(t).stored(6, 300);
         const auto p = ScrubPass::file_of(s, c, k.id);
         std::filesystem::remove(p);
         std::filesystem::create_directories(p / "inner");
         return k.id;
       },
       Place::Quarantine, false, true},
      {"a stray valid file older than a day",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         return stray(static_cast<ScrubPass&>(t), s, c, 7, kStrayAgeMs);
       },
       Place::Gone, std::nullopt, false},
      {"a stray valid file a day old exactly",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         return stray(static_cast<ScrubPass&>(t), s, c, 8, kStrayAgeMs - 1);
       },
       Place::Chunk, std::nullopt, false},
      {"a valid file the store lost track of, still referenced",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         TestChunk k = static_cast<ScrubPass&>(t).stored(9, 300);
         const std::vector<vz_meta::ChunkRef> refs{k.ref()};
         EXPECT_TRUE(s.set_retained(c, Id32{9}, std::nullopt, RetainKind::Head, refs, refs, false, 1).has_value());
         EXPECT_TRUE(s.mark_absent(c, k.id).has_value());
         return k.id;
       },
       Place::Chunk, true, false},
      {"a young stray whose content does not hash to its name",
       [](ScrubTest& t, StoreCtx& s, const Id16& c) {
         TestChunk k = make_chunk(10, 300);
         const auto p = ScrubPass::file_of(s, c, k.id);
         ScrubPass::write_bytes(p, make_chunk(11, 300).bytes);
         return k.id;
       },
       Place::Gone, std::nullopt, false},
  };
  StoreCtx& s = *node_->primary();
  std::vector<Id32> ids;
  for (const Case& k : cases) ids.push_back(k.arrange(*this, s, c_));
  // A name that is not a chunk id, in a fan-out folder: never touched.
  const auto odd = s.chunk_dir()->container_root(c_) / "ab" / "ab-not-a-chunk";
  write_bytes(odd, {1, 2, 3});
  set_mtime_ms(odd, now() - 10 * kStrayAgeMs);
  // A healthy chunk alongside.
  const TestChunk healthy = stored(12, 300);

  auto rx = node_->subscribe();
  const ScrubReport r = pass_ok();
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.checked, 5u);  // four damaged contents and the healthy chunk
  EXPECT_EQ(r.missing, 1u);
  EXPECT_EQ(r.adopted, 1u);
  EXPECT_EQ(r.removed, 2u);
  EXPECT_TRUE(r.db_ok);

  const auto errors = events_of<Event::IntegrityError>(rx);
  std::size_t expected_damaged = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const Id32& id = ids[i];
    const bool at_chunk = std::filesystem::exists(file_of(s, c_, id));
    const bool in_quarantine = std::filesystem::exists(s.chunk_dir()->quarantine_path(c_, id));
    EXPECT_EQ(at_chunk, k.place == Place::Chunk);
    EXPECT_EQ(in_quarantine, k.place == Place::Quarantine);
    EXPECT_EQ(present_row(s, c_, id), k.present);
    EXPECT_EQ(s.has(c_, id), k.present.value_or(false));
    EXPECT_EQ(damaged_row(s, c_, id), k.damaged);
    const std::string hex = vz::to_hex(id);
    EXPECT_EQ(activity_with("integrity: chunk " + hex.substr(0, 8)), k.damaged ? 1u : 0u);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const Event::IntegrityError& e) {
                              return e.chunk == id && e.container == c_ && !e.repaired && !e.database;
                            }),
              k.damaged ? 1 : 0);
    if (k.damaged) {
      ++expected_damaged;
      EXPECT_NE(std::find(r.damaged.begin(), r.damaged.end(), std::pair{c_, id}), r.damaged.end());
    }
  }
  EXPECT_EQ(r.damaged.size(), expected_damaged);
  EXPECT_EQ(errors.size(), expected_damaged);
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_TRUE(s.has(c_, healthy.id));
  EXPECT_EQ(activity_with("scrub of store " + vz::to_hex(s.store_id()).substr(0, 8) + " finished: 5 chunks checked, " +
                          std::to_string(expected_damaged) + " corrupt, 1 missing, 1 adopted"),
            1u);

  // Completed: both times the same, nothing left in progress, the damage counted as unrepaired.
  const auto [started, completed] = times(node_->primary());
  EXPECT_EQ(started, completed);
  auto st = scrub_status(*node_);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st[0].unrepaired.size(), expected_damaged);
  EXPECT_EQ(st[0].chunks_remaining, 0u);
}

// Symbolic links lead nowhere: an old valid stray reached through a linked fan-out folder, and
// one a link at a chunk's name points to, both outside the store, stay.
TEST_F(ScrubPass, TheWalkFollowsNoSymbolicLinks) {
  StoreCtx& s = *node_->primary();
  const auto outside = dir_ / "outside";
  const TestChunk linked = make_chunk(1, 300), pointed = make_chunk(2, 300);
  const std::string lhex = vz::to_hex(linked.id), phex = vz::to_hex(pointed.id);
  write_bytes(outside / lhex, linked.bytes);
  write_bytes(outside / phex, pointed.bytes);
  set_mtime_ms(outside / lhex, now() - 2 * kStrayAgeMs);
  set_mtime_ms(outside / phex, now() - 2 * kStrayAgeMs);
  const auto root = s.chunk_dir()->container_root(c_);
  std::filesystem::create_directories(root / phex.substr(0, 2));
  std::filesystem::create_directory_symlink(outside, root / lhex.substr(0, 2));
  std::filesystem::create_symlink(outside / phex, root / phex.substr(0, 2) / phex);
  const ScrubReport r = pass_ok();
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_TRUE(std::filesystem::exists(outside / lhex));
  EXPECT_TRUE(std::filesystem::exists(outside / phex));
}

TEST_F(ScrubPass, AStoreWithoutChunksCompletesWithAFinalProgressEvent) {
  auto rx = node_->subscribe();
  const ScrubReport r = pass_ok();
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.checked, 0u);
  const auto progress = events_of<Event::ScrubProgress>(rx);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].checked, 0u);
  EXPECT_EQ(progress[0].total, 0u);
  EXPECT_TRUE(progress[0].done);
  EXPECT_FALSE(node_->flag(scrub_running_key(node_->primary()->store_id())));
}

TEST_F(ScrubPass, NewPassStartsAfterTheLastCompletionEvenWithTheClockBehind) {
  clock_.set(2'000'000'000'000);
  pass_ok();
  const auto [s1, c1] = times(node_->primary());
  EXPECT_EQ(s1, 2'000'000'000'000);
  EXPECT_EQ(c1, s1);
  clock_.set(1'000'000'000'000);
  pass_ok();
  const auto [s2, c2] = times(node_->primary());
  EXPECT_EQ(s2, s1 + 1);
  EXPECT_EQ(c2, s2);  // never below the pass's start
}

// Pausing after a batch: the batch, its event and its pause finish, then the pass stops, and a
// later run goes on with the same pass and only the chunks not yet verified.
TEST_F(ScrubPass, PauseStopsAtTheBatchBoundaryAndResumeSkipsVerifiedChunks) {
  constexpr std::uint64_t kChunks = 300;
  stored_many(1000, kChunks, 100);
  const Id16 store = node_->primary()->store_id();
  std::vector<std::uint64_t> pauses;
  set_scrub_pace_hook([&](const Id16&, std::uint64_t ms) {
    pauses.push_back(ms);
    scrub_pause(*node_, store, true);
  });
  auto rx = node_->subscribe();
  const ScrubReport first = pass_ok(nullptr, false);
  EXPECT_FALSE(first.completed);
  EXPECT_EQ(first.checked, 256u);
  EXPECT_EQ(first.bytes, 256u * 100);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0], first.bytes * 1000 / node_->config().scrub_rate);
  const auto progress = events_of<Event::ScrubProgress>(rx);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].checked, 256u);
  EXPECT_EQ(progress[0].total, kChunks);
  EXPECT_FALSE(progress[0].done);

  const auto [ps, completed] = times(node_->primary());
  EXPECT_GT(ps, completed);
  auto st = scrub_status(*node_);
  EXPECT_TRUE(st[0].paused);
  EXPECT_EQ(st[0].chunks_remaining, kChunks - 256);
  EXPECT_TRUE(scrub_due(*node_, *node_->primary(), false));

  // The tick leaves a paused store alone, due as it is.
  scrub_if_due(node_);
  EXPECT_FALSE(node_->flag(scrub_running_key(store)));

  set_scrub_pace_hook([&](const Id16&, std::uint64_t ms) { pauses.push_back(ms); });
  scrub_pause(*node_, store, false);
  clock_.set(node_->now_ms() + 5);
  const ScrubReport rest = pass_ok();
  EXPECT_TRUE(rest.completed);
  EXPECT_EQ(rest.checked, kChunks - 256);
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[1], 0u);  // unthrottled: a yield, no pause
  const auto [s2, c2] = times(node_->primary());
  EXPECT_GE(s2, ps);
  EXPECT_EQ(s2, c2);
}

TEST_F(ScrubPass, DetachingOrShuttingDownStopsThePassAtTheNextBatch) {
  auto removable = attach_store(0x77);
  ASSERT_TRUE(removable);
  // One batch each: what follows the batch decides whether the pass completes.
  stored_many(2000, 3, 100, removable);
  stored_many(3000, 3, 100);
  set_scrub_pace_hook([&](const Id16& s, std::uint64_t) { detach_store(s); });
  ScrubReport r = pass_ok(removable);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.checked, 3u);

  set_scrub_pace_hook([&](const Id16&, std::uint64_t) { node_->raise_shutdown_flag(); });
  r = pass_ok();
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.checked, 3u);
  EXPECT_FALSE(node_->flag(scrub_running_key(node_->primary()->store_id())));
}

// Flips one bit of the last page of the store's database file (a page of the filler value).
void damage_last_page(StoreCtx& s) {
  const std::uint64_t filler_bytes = 64 << 10;
  ASSERT_TRUE(s.db()->local_set("filler", std::vector<std::uint8_t>(filler_bytes, 0x5C)).has_value());
  const auto path = s.db()->path();
  const auto size = std::filesystem::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(size - 2000));
  char b = 0;
  f.read(&b, 1);
  b = static_cast<char>(b ^ 0x10);
  f.seekp(static_cast<std::streamoff>(size - 2000));
  f.write(&b, 1);
}

// Alters the signature of the newest op copied into the store.
void alter_an_op(StoreCtx& s) {
  auto altered = s.db()->with([](vz_store::Conn& c) -> vz_store::StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt st, c.prepare(
        "UPDATE ops SET envelope = substr(envelope, 1, length(envelope) - 1) || "
        "CASE WHEN substr(envelope, -1) = x'00' THEN x'01' ELSE x'00' END "
        "WHERE (log_id, author, seq) = (SELECT log_id, author, seq FROM ops ORDER BY seq DESC LIMIT 1)"));
    VZ_TRY(st.step());
    return c.changes();
  });
  ASSERT_TRUE(altered.has_value() && *altered == 1);
}

// A damaged page of a removable store's database, and an altered op in it: one activity line
// and one integrity_error each, and the pass completes.
TEST_F(ScrubPass, DatabaseDamageIsReportedAndThePassCompletes) {
  const struct {
    const char* name;
    void (*arrange)(StoreCtx&);
    bool db_ok;
    std::uint64_t ops_bad;
  } cases[] = {
      {"a damaged page", damage_last_page, false, 0},
      {"an altered op", alter_an_op, true, 1},
  };
  std::uint8_t n = 0x60;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto removable = attach_store(++n);
    ASSERT_TRUE(removable);
    stored(n, 300, removable);
    auto copied = node_->read([&](const vz_meta::Meta& m) { return m.export_ops_to(*removable->db()); });
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
    ASSERT_GE(*copied, 2u);
    k.arrange(*removable);
    auto rx = node_->subscribe();
    ScrubReport r = pass_ok(removable);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.db_ok, k.db_ok);
    EXPECT_EQ(r.ops_bad, k.ops_bad);
    if (k.db_ok) EXPECT_EQ(r.ops_checked, *copied);
    const std::string line = "integrity: database check on store " +
                             vz::to_hex(removable->store_id()).substr(0, 8) + " failed (database ok: " +
                             (k.db_ok ? "true" : "false") + ", bad ops: " + std::to_string(k.ops_bad) +
                             "); rebuild from peers with `vz debug rebuild-state` after syncing";
    EXPECT_EQ(activity_with(line), 1u);
    auto errors = events_of<Event::IntegrityError>(rx);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].database);
    EXPECT_EQ(errors[0].store, removable->store_id());
    const auto [started, completed] = times(removable);
    EXPECT_EQ(started, completed);
    detach_store(removable->store_id());
  }
}

TEST_F(ScrubPass, DamagedFilesNameTheVersionsHoldingADamagedChunk) {
  const TestChunk a = stored(1, 300), b = stored(2, 300);
  vz_meta::Entry e;
  e.name = "report.txt";
  e.size = 520;
  e.mode = 0644;
  e.content.value = vz_meta::Content::Refs{{a.ref(), b.ref()}};
  auto put = node_->put_entry_with(c_, Id16{7}, e, std::nullopt, std::nullopt);
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  // Damaged: b in the readable container, and a chunk of a container this device holds no key for.
  write_bytes(file_of(*node_->primary(), c_, b.id), make_chunk(50, 300).bytes);
  const Id16 unreadable = testing::container_id(0xEE);
  const TestChunk other = stored(3, 300, nullptr, unreadable);
  write_bytes(file_of(*node_->primary(), unreadable, other.id), make_chunk(51, 300).bytes);
  const ScrubReport r = pass_ok();
  EXPECT_EQ(r.damaged.size(), 2u);
  const auto files = damaged_files(*node_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].store, node_->primary()->store_id());
  EXPECT_EQ(files[0].container, c_);
  EXPECT_EQ(files[0].path, "report.txt");
  EXPECT_EQ(files[0].version, *put);
}

}  // namespace
}  // namespace vz_sync
