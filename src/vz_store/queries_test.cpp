// The named queries.
#include <algorithm>
#include <limits>

#include "vz_store/db_test_util.hpp"

namespace vz_store {
namespace {

using testing::bytes_of;
using testing::id_of;

// Opens one database per test and offers two log keys of different lengths, 1 and 17 bytes, so
// that the tests can check that rows of one log stay out of the other.
class QueriesTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = open_ok(dir_ / "meta.db", false);
    ASSERT_TRUE(db_);
  }
  std::shared_ptr<Db> db_;
  // Braces make this a one-byte key holding 0; parentheses would make an empty vector.
  const std::vector<std::uint8_t> zarn_log_{0};
  // A 1 followed by sixteen bytes of 0x44. The leading 1 sorts it after zarn_log_, which the
  // indexes into the sorted summary below rely on.
  const std::vector<std::uint8_t> container_log_ = [] {
    std::vector<std::uint8_t> v(17, 0x44);
    v[0] = 1;
    return v;
  }();
};

TEST_F(QueriesTest, OpInsertKeepsTheFirstRow) {
  auto a = id_of<32>(1);
  EXPECT_TRUE(*db_->op_insert(zarn_log_, a, 1, id_of<32>(9), 100, bytes_of("first")));
  // A taken (log, author, seq) yields false, not an error, and the checks below show that neither
  // the op id nor the envelope was replaced.
  EXPECT_FALSE(*db_->op_insert(zarn_log_, a, 1, id_of<32>(8), 200, bytes_of("second")));
  auto got = db_->op_get(zarn_log_, a, 1);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->op_id, id_of<32>(9));
  EXPECT_EQ((*got)->envelope, bytes_of("first"));
  // The same seq in another log or of another author is another row.
  EXPECT_TRUE(*db_->op_insert(container_log_, a, 1, id_of<32>(7), 100, bytes_of("c")));
  EXPECT_TRUE(*db_->op_insert(zarn_log_, id_of<32>(2), 1, id_of<32>(6), 100, bytes_of("b")));
  EXPECT_FALSE(db_->op_get(zarn_log_, a, 2)->has_value());
  // An author without rows has the highest seq 0, while op_get above reports a missing row as an
  // empty optional.
  EXPECT_EQ(*db_->op_max_seq(zarn_log_, id_of<32>(3)), 0u);
  EXPECT_EQ(*db_->op_max_seq(zarn_log_, a), 1u);
}

TEST_F(QueriesTest, U64ValuesKeepTheirBits) {
  auto a = id_of<32>(1);
  // This is 2^64 - 6, beyond the signed 64-bit integers that SQLite stores; the same bits read as
  // signed are -6. The value must therefore survive a conversion both ways.
  const std::uint64_t big_hlc = std::numeric_limits<std::uint64_t>::max() - 5;
  ASSERT_TRUE(db_->op_insert(zarn_log_, a, 1, id_of<32>(1), big_hlc, Bytes{}));
  auto got = db_->op_get(zarn_log_, a, 1);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->envelope.empty());
  auto hlc = db_->with([&](Conn& c) -> StoreResult<std::uint64_t> {
    // The column type is read as well, because an empty envelope has to be stored as a blob of
    // length zero and not as NULL.
    VZ_TRY_ASSIGN(Stmt s, c.query("SELECT hlc, typeof(envelope) FROM ops"));
    VZ_TRY(s.step());
    VZ_TRY_ASSIGN(std::string type, s.text(1));
    EXPECT_EQ(type, "blob");
    return s.u64(0);
  });
  EXPECT_EQ(*hlc, big_hlc);
}

TEST_F(QueriesTest, OpsOfLogOrdersByClockThenAuthor) {
  struct Row {
    std::uint8_t author;
    std::uint64_t seq, hlc;
    const char* env;
  };
  // a2 and b1 share clock 30, so the author decides and a2 comes first. b2 at 20 precedes b1 at 30
  // although its seq is higher, which shows that seq does not lead the order.
  const Row rows[] = {{2, 1, 30, "b1"}, {1, 1, 10, "a1"}, {1, 2, 30, "a2"}, {2, 2, 20, "b2"}, {3, 1, 5, "c1"}};
  for (const auto& r : rows) {
    ASSERT_TRUE(db_->op_insert(container_log_, id_of<32>(r.author), r.seq, id_of<32>(r.author), r.hlc, bytes_of(r.env)));
  }
  // Clock 1 is the lowest of all, so this row would come first if the query did not filter by log.
  ASSERT_TRUE(db_->op_insert(zarn_log_, id_of<32>(1), 1, id_of<32>(1), 1, bytes_of("other log")));
  std::vector<Bytes> want;
  for (const char* e : {"c1", "a1", "b2", "a2", "b1"}) want.push_back(bytes_of(e));
  EXPECT_EQ(*db_->ops_of_log(container_log_), want);

  auto summary = *db_->op_summary();
  // Sorted here so that the indexes below do not depend on the order in which op_summary returns
  // its rows.
  std::sort(summary.begin(), summary.end(), [](const LogHead& x, const LogHead& y) {
    return std::tie(x.log, x.author) < std::tie(y.log, y.author);
  });
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_EQ(summary[0].log, zarn_log_);
  EXPECT_EQ(summary[0].max_seq, 1u);
  EXPECT_EQ(summary[1].log, container_log_);
  EXPECT_EQ(summary[1].author, id_of<32>(1));
  EXPECT_EQ(summary[1].max_seq, 2u);
  EXPECT_EQ(summary[2].max_seq, 2u);
  EXPECT_EQ(summary[3].author, id_of<32>(3));
  EXPECT_EQ(summary[3].max_seq, 1u);
}

// The chain head and the streamed log both follow the primary key: author bytewise, then seq,
// whatever order the rows went in and whatever their clocks say.
TEST_F(QueriesTest, OpHeadAndOpsEachFollowTheKey) {
  struct Row {
    std::uint8_t author;
    std::uint64_t seq, hlc;
    const char* env;
  };
  // Author 1 has its highest clock, 40, on seq 1, so a head chosen by clock would be a1 instead of
  // a3. The seqs also have holes, and the rows go in out of key order.
  const Row rows[] = {{2, 1, 30, "b1"}, {1, 3, 10, "a3"}, {1, 1, 40, "a1"}, {2, 2, 20, "b2"}, {3, 7, 5, "c7"}};
  // Gives each row its own op id as long as seq stays below 16: author 2 with seq 1 passes 33.
  const auto op_of = [](std::uint8_t author, std::uint64_t seq) {
    return id_of<32>(static_cast<std::uint8_t>(author * 16 + seq));
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(db_->op_insert(container_log_, id_of<32>(r.author), r.seq, op_of(r.author, r.seq), r.hlc,
                               bytes_of(r.env)));
  }
  // Seq 9 exceeds author 1's 3 in the container log, so a head lookup that ignored the log would
  // return this row.
  ASSERT_TRUE(db_->op_insert(zarn_log_, id_of<32>(1), 9, id_of<32>(99), 1, bytes_of("other log")));

  struct HeadCase {
    std::uint8_t author;
    std::optional<std::uint64_t> seq;  // none: no rows for the pair
  };
  for (const HeadCase& c : {HeadCase{1, 3}, HeadCase{2, 2}, HeadCase{3, 7}, HeadCase{4, std::nullopt}}) {
    SCOPED_TRACE(int(c.author));
    auto head = db_->op_head(container_log_, id_of<32>(c.author));
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->has_value(), c.seq.has_value());
    if (!c.seq) continue;
    EXPECT_EQ((*head)->seq, *c.seq);
    EXPECT_EQ((*head)->op_id, op_of(c.author, *c.seq));
  }

  std::vector<std::pair<Id32, Bytes>> seen;
  // The callback stores the row before it answers, so the row that ends the walk is included: with
  // 2, the second call returns false and two rows are kept. A limit of 100 never stops these five.
  const auto collect = [&](std::size_t stop_after) {
    seen.clear();
    return db_->with([&](Conn& c) {
      return ops_each(c, container_log_, [&](const Id32& id, std::span<const std::uint8_t> env) {
        // The envelope is copied because a span owns no bytes and the result must outlive the
        // walk.
        seen.emplace_back(id, Bytes(env.begin(), env.end()));
        return seen.size() < stop_after;
      });
    });
  };
  ASSERT_TRUE(collect(100).has_value());
  std::vector<std::pair<Id32, Bytes>> want;
  const Row in_key_order[] = {{1, 1, 40, "a1"}, {1, 3, 10, "a3"}, {2, 1, 30, "b1"}, {2, 2, 20, "b2"}, {3, 7, 5, "c7"}};
  for (const Row& r : in_key_order) want.emplace_back(op_of(r.author, r.seq), bytes_of(r.env));
  EXPECT_EQ(seen, want);
  // A false from the callback ends the walk there.
  ASSERT_TRUE(collect(2).has_value());
  want.resize(2);
  EXPECT_EQ(seen, want);
}

TEST_F(QueriesTest, OpsRangePages) {
  auto a = id_of<32>(1);
  ASSERT_TRUE(db_->tx([&](Conn& c) -> StoreResult<void> {
    // 300 rows exceed the page of 256 used below, and each envelope is its own seq in decimal, so
    // the contents reveal a gap or a wrong order.
    for (std::uint64_t seq = 1; seq <= 300; ++seq) {
      Bytes env = bytes_of(std::to_string(seq));
      VZ_TRY(op_insert(c, zarn_log_, a, seq, id_of<32>(2), seq, env));
    }
    VZ_TRY(op_insert(c, zarn_log_, id_of<32>(2), 1, id_of<32>(2), 1, bytes_of("other author")));
    return {};
  }));
  const std::uint64_t kAll = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::uint64_t first, limit;
    std::size_t count;
    std::uint64_t first_seq;
  };
  // Starting at 200 leaves 300 - 200 + 1 = 101 rows. A first seq of 0 starts at the first row, and
  // a limit of 0 returns none. The unsigned maximum has the bits of -1: taken as a signed first
  // seq it would lie below every row and match them all, yet the expected count is 0.
  const Case cases[] = {
      {1, 256, 256, 1},  {200, 256, 101, 200}, {300, 256, 1, 300},
      {301, 256, 0, 0},  {0, kAll, 300, 1},    {5, 0, 0, 0},
      {1, std::numeric_limits<std::uint64_t>::max(), 300, 1},
      {std::numeric_limits<std::uint64_t>::max(), 256, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.limit));
    auto got = db_->ops_range(zarn_log_, a, c.first, c.limit);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.count);
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], bytes_of(std::to_string(c.first_seq + i)));
  }
}

TEST_F(QueriesTest, BadStoredValuesAreDatabaseErrors) {
  auto a = id_of<32>(1);
  ASSERT_TRUE(db_->op_insert(zarn_log_, a, 1, id_of<32>(1), 1, bytes_of("good")));
  // A short op id and an envelope stored as text, written behind the queries' back.
  ASSERT_TRUE(db_->with([&](Conn& c) -> StoreResult<void> {
    // The op id has 31 bytes instead of 32, and the quoted literal is stored as text instead of a
    // blob. Its seq 2 makes this row the author's head, so the op_head call below meets it too.
    VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO ops VALUES (?1, ?2, 2, ?3, 2, 'text')", zarn_log_, a, Bytes(31, 1)));
    return s.run();
  }));
  for (auto r : {db_->op_get(zarn_log_, a, 2)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  }
  // One unreadable row fails the whole read, although the row at seq 1 is good.
  auto all = db_->ops_of_log(zarn_log_);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), StoreError::Kind::Database);
  auto head = db_->op_head(zarn_log_, a);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), StoreError::Kind::Database);
  std::size_t handed = 0;
  auto each = db_->with([&](Conn& c) {
    // The callback's answer is always true, so only the bad row can end the walk. Rows are handed
    // over as they are read, so a caller may have handled some before the error arrives.
    return ops_each(c, zarn_log_, [&](const Id32&, std::span<const std::uint8_t>) { return ++handed > 0; });
  });
  ASSERT_FALSE(each.has_value());
  EXPECT_EQ(each.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(handed, 1u);  // the good row came first
  // A limit of 1 stops at the good row, so the bad one behind it is never read.
  EXPECT_TRUE(db_->ops_range(zarn_log_, a, 1, 1).has_value());
}

TEST_F(QueriesTest, ChunkRowLifecycle) {
  auto c = id_of<16>(1);
  auto k = id_of<32>(2);
  ASSERT_TRUE(db_->chunk_mark_present(c, k, 1000, 50));
  auto row = *db_->chunk_get(c, k);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->len, 1000u);
  EXPECT_TRUE(row->present);
  EXPECT_EQ(row->last_access, 50);
  EXPECT_EQ(row->verified_ms, 50);
  EXPECT_EQ(row->live_refs, 0);
  EXPECT_EQ(row->hist_refs, 0);
  auto zero_since = [&] {
    auto r = db_->with([&](Conn& conn) -> StoreResult<std::int64_t> {
      VZ_TRY_ASSIGN(Stmt s, conn.query("SELECT zero_since FROM chunks WHERE container_id = ?1 AND chunk_id = ?2", c, k));
      VZ_TRY(s.step());
      return s.i64(0);
    });
    return *r;
  };
  EXPECT_EQ(zero_since(), 50);

  // There is no WHERE because the table holds a single row here. Nonzero counts set up the next
  // check, that marking absent and present again leaves the counts alone.
  ASSERT_TRUE(db_->with([&](Conn& conn) { return conn.exec("UPDATE chunks SET live_refs = 2, hist_refs = 1"); }));
  ASSERT_TRUE(db_->chunk_mark_absent(c, k));
  EXPECT_FALSE((*db_->chunk_get(c, k))->present);
  ASSERT_TRUE(db_->chunk_mark_present(c, k, 900, 70));
  row = *db_->chunk_get(c, k);
  EXPECT_EQ(row->len, 900u);
  EXPECT_TRUE(row->present);
  EXPECT_EQ(row->last_access, 70);
  EXPECT_EQ(row->verified_ms, 70);
  EXPECT_EQ(row->live_refs, 2);
  EXPECT_EQ(row->hist_refs, 1);
  // The row is still referenced, so the write at 70 must not move its zero-since time.
  EXPECT_EQ(zero_since(), 50);

  // The two times differ so that the checks show each call moving its own column only.
  ASSERT_TRUE(db_->chunk_touch(c, k, 80));
  ASSERT_TRUE(db_->chunk_set_verified(c, k, 90));
  row = *db_->chunk_get(c, k);
  EXPECT_EQ(row->last_access, 80);
  EXPECT_EQ(row->verified_ms, 90);

  // Statements on rows that do not exist succeed and create nothing.
  auto other = id_of<32>(3);
  EXPECT_TRUE(db_->chunk_mark_absent(c, other));
  EXPECT_TRUE(db_->chunk_touch(c, other, 1));
  EXPECT_TRUE(db_->chunk_set_verified(c, other, 1));
  EXPECT_TRUE(db_->chunk_delete_row(c, other));
  EXPECT_FALSE(db_->chunk_get(c, other)->has_value());

  ASSERT_TRUE(db_->chunk_delete_row(c, k));
  EXPECT_FALSE(db_->chunk_get(c, k)->has_value());
}

TEST_F(QueriesTest, ChunkLenIsTheLow32Bits) {
  auto c = id_of<16>(1);
  // All 32 bits are set, so a length read through a signed 32-bit type would come back as -1.
  ASSERT_TRUE(db_->chunk_mark_present(c, id_of<32>(1), std::numeric_limits<std::uint32_t>::max(), 1));
  EXPECT_EQ((*db_->chunk_get(c, id_of<32>(1)))->len, std::numeric_limits<std::uint32_t>::max());
  // The column can hold more than 32 bits; 2^32 + 7 is cut to its low 32 bits, 7.
  ASSERT_TRUE(db_->with([](Conn& conn) { return conn.exec("UPDATE chunks SET len = 4294967296 + 7"); }));
  EXPECT_EQ((*db_->chunk_get(c, id_of<32>(1)))->len, 7u);
}

TEST_F(QueriesTest, ChunkBytesAndUnreferenced) {
  auto c = id_of<16>(1);
  struct Row {
    std::uint8_t chunk;
    std::int64_t len, present, live, hist, zero_since;
  };
  const Row rows[] = {
      {1, 1000, 1, 1, 0, 10},  // live
      {2, 500, 1, 2, 3, 10},   // live
      {3, 200, 1, 0, 1, 10},   // history
      {4, 100, 1, 0, 0, 10},   // unreferenced
      {5, 50, 1, 0, 0, 20},    // unreferenced, newer
      {6, 7000, 0, 0, 0, 10},  // absent: counted nowhere, yet unreferenced
      {7, 9000, 0, 1, 0, 10},  // absent
  };
  ASSERT_TRUE(db_->with([&](Conn& conn) -> StoreResult<void> {
    for (const auto& r : rows) {
      VZ_TRY_ASSIGN(Stmt s, conn.query("INSERT INTO chunks(container_id, chunk_id, len, present, live_refs, hist_refs, "
                                       "zero_since) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                       c, id_of<32>(r.chunk), r.len, r.present, r.live, r.hist, r.zero_since));
      VZ_TRY(s.run());
    }
    // Another container's row counts for that container only.
    VZ_TRY_ASSIGN(Stmt s, conn.query("INSERT INTO chunks(container_id, chunk_id, len, present, zero_since) "
                                     "VALUES (?1, ?2, 5, 1, 10)",
                                     id_of<16>(2), id_of<32>(1)));
    return s.run();
  }));
  auto b = *db_->chunk_bytes(c);
  // Each present chunk counts its length plus 40: 1000 and 500 give 1040 and 540. Chunk 2 has both
  // kinds of references and counts as live only, so the history is chunk 3 alone, 200 + 40. The
  // absent chunks 6 and 7 add nothing.
  EXPECT_EQ(b.live, 1040u + 540u);
  EXPECT_EQ(b.history, 240u);
  EXPECT_EQ(b.unreferenced, 140u + 90u);
  auto none = *db_->chunk_bytes(id_of<16>(9));
  EXPECT_EQ(none.live + none.history + none.unreferenced, 0u);

  // Reduces each key to the first byte of its two ids and sorts the pairs, so that the order of
  // the query does not matter.
  auto keys = [&](std::int64_t cutoff) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
    auto rows = db_->chunks_unreferenced(cutoff);
    EXPECT_TRUE(rows.has_value());
    for (const auto& k : rows.value()) out.emplace_back(k.container[0], k.chunk[0]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Keys = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  EXPECT_EQ(keys(9), Keys{});
  // The cutoff is inclusive, so zero-since 10 matches at 10 but not at 9. The list spans
  // containers and includes the absent chunk 6, since only the counts and the time decide. Chunk
  // 5, at 20, joins in the next case.
  EXPECT_EQ(keys(10), (Keys{{1, 4}, {1, 6}, {2, 1}}));
  EXPECT_EQ(keys(20), (Keys{{1, 4}, {1, 5}, {1, 6}, {2, 1}}));
}

TEST_F(QueriesTest, LocalValues) {
  EXPECT_FALSE(db_->local_get("zarn_id")->has_value());
  // An empty value is still a value: the key must read back as present and empty, unlike the key
  // never set above.
  ASSERT_TRUE(db_->local_set("halted", Bytes{}));
  auto empty = *db_->local_get("halted");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(db_->local_set("hlc", bytes_of("12345678")));
  // The second, shorter value replaces the first entirely, with no bytes of the old one left
  // behind.
  ASSERT_TRUE(db_->local_set("hlc", bytes_of("abc")));
  EXPECT_EQ(**db_->local_get("hlc"), bytes_of("abc"));
  // Keys are exact text, quotes and all.
  ASSERT_TRUE(db_->local_set("x' OR '1'='1", bytes_of("q")));
  // The quoted key must not be found under its first letter, which is where a key pasted into the
  // SQL text would have been cut.
  EXPECT_FALSE(db_->local_get("x")->has_value());
  EXPECT_EQ(**db_->local_get("x' OR '1'='1"), bytes_of("q"));
}

}  // namespace
}  // namespace vz_store
