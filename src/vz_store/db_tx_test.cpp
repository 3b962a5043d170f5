// Transactions, the lock, and the name index that triggers keep in step with `tree`.
#include <thread>

#include "vz_store/db_test_util.hpp"

namespace vz_store {
namespace {

using testing::bytes_of;
using testing::DbTest;
using testing::id_of;

// Inserts a tree row through `c`; returns its id.
StoreResult<std::int64_t> insert_tree(Conn& c, std::uint8_t file, std::string_view name) {
  // The name is bound once as ?4 and fills both name and name_folded, so a fresh row has the two
  // equal. `file` serves as file id and as version id, which keeps rows with different `file`
  // values apart.
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO tree(container_id, file_id, parent_id, name, name_folded, kind, size, "
                                "mtime_ns, content_hash, version_id) VALUES (?1, ?2, ?3, ?4, ?4, 0, 1, 2, ?5, ?6)",
                                id_of<16>(1), id_of<16>(file), Null{}, name, id_of<32>(3), id_of<32>(file)));
  VZ_TRY(s.run());
  // The row id belongs to the connection, so it is read through the same `c`, before another
  // insert can replace it. Rows that a trigger inserts do not count here once the trigger has
  // ended.
  VZ_TRY_ASSIGN(Stmt id, c.prepare("SELECT last_insert_rowid()"));
  VZ_TRY(id.step());
  return id.i64(0);
}

// Returns the ids of the tree rows whose indexed name contains `needle`. A failed query is
// recorded as a test failure and gives an empty list, so the calling test goes on.
std::vector<std::int64_t> search(const Db& db, std::string_view needle) {
  auto r = db.with([&](Conn& c) -> StoreResult<std::vector<std::int64_t>> {
    // User text goes into MATCH as a quoted FTS string, bound like any value.
    std::string quoted = "\"" + std::string(needle) + "\"";
    // Inside the quotes the needle is one phrase: the hyphen of "ter-tr" would otherwise be read
    // as query syntax. The order by rowid makes the result comparable with a fixed list.
    VZ_TRY_ASSIGN(Stmt s, c.query("SELECT rowid FROM tree_fts WHERE tree_fts MATCH ?1 ORDER BY rowid", quoted));
    std::vector<std::int64_t> out;
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return out;
      VZ_TRY_ASSIGN(std::int64_t id, s.i64(0));
      out.push_back(id);
    }
  });
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : std::vector<std::int64_t>{};
}

TEST_F(DbTest, TrigramNameSearchFollowsTreeRows) {
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  const std::string name = "holiday-photos.jpg";
  auto a = db->with([&](Conn& c) { return insert_tree(c, 1, name); });
  auto b = db->with([&](Conn& c) { return insert_tree(c, 2, "notes.txt"); });
  ASSERT_TRUE(a && b);
  using Ids = std::vector<std::int64_t>;
  // The name has 18 characters, so i runs from 0 ("hol") to 15 ("jpg"), 16 trigrams in all. None
  // of them occurs in "notes.txt", so each search must give the first row alone.
  for (std::size_t i = 0; i + 3 <= name.size(); ++i) EXPECT_EQ(search(*db, name.substr(i, 3)), Ids{*a}) << i;
  EXPECT_EQ(search(*db, "tes"), Ids{*b});

  // A change of another column leaves the index as it is; a rename replaces the indexed name.
  ASSERT_TRUE(db->with([&](Conn& c) -> StoreResult<void> {
    // Here name changes but name_folded does not. That "photos" is still found afterwards shows
    // that the index follows name_folded.
    VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE tree SET size = 99, name = 'x' WHERE id = ?1", *a));
    return s.run();
  }));
  EXPECT_EQ(search(*db, "photos"), Ids{*a});
  ASSERT_TRUE(db->with([&](Conn& c) -> StoreResult<void> {
    VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE tree SET name = ?1, name_folded = ?1 WHERE id = ?2", "winter-trip.png", *a));
    return s.run();
  }));
  EXPECT_EQ(search(*db, "photos"), Ids{});
  EXPECT_EQ(search(*db, "day"), Ids{});
  // Six characters make four overlapping trigrams (ter, er-, r-t, -tr), which must match in
  // sequence across the hyphen.
  EXPECT_EQ(search(*db, "ter-tr"), Ids{*a});
  EXPECT_EQ(search(*db, "png"), Ids{*a});

  ASSERT_TRUE(db->with([&](Conn& c) -> StoreResult<void> {
    VZ_TRY_ASSIGN(Stmt s, c.query("DELETE FROM tree WHERE id = ?1", *a));
    return s.run();
  }));
  EXPECT_EQ(search(*db, "png"), Ids{});
  EXPECT_EQ(search(*db, "tes"), Ids{*b});
  // The index agrees with its content table.
  EXPECT_TRUE(db->with([](Conn& c) { return c.exec("INSERT INTO tree_fts(tree_fts, rank) VALUES ('integrity-check', 1)"); }));
}

TEST_F(DbTest, TxCommitsOrRollsBack) {
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  const std::vector<std::uint8_t> log{0};
  auto committed = db->tx([&](Conn& c) -> StoreResult<int> {
    // VZ_TRY leaves the closure, not the test, so a failing insert would reach `tx` as the
    // closure's error.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) VZ_TRY(op_insert(c, log, id_of<32>(1), seq, id_of<32>(2), seq, bytes_of("e")));
    VZ_TRY(local_set(c, "k", bytes_of("v")));
    return 42;
  });
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(*committed, 42);
  EXPECT_EQ(*db->op_max_seq(log, id_of<32>(1)), 3u);

  // Writes to three tables succeed before the closure returns an error, so the checks below can
  // tell a full rollback from a partial one: the highest seq must be 3, not 6.
  auto failed = db->tx([&](Conn& c) -> StoreResult<void> {
    for (std::uint64_t seq = 4; seq <= 6; ++seq) VZ_TRY(op_insert(c, log, id_of<32>(1), seq, id_of<32>(2), seq, bytes_of("e")));
    VZ_TRY(local_set(c, "k", bytes_of("changed")));
    VZ_TRY(chunk_mark_present(c, id_of<16>(1), id_of<32>(1), 10, 5));
    return vz::unexpected(StoreError::corrupt("not a staging file"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), StoreError::corrupt("not a staging file"));
  EXPECT_EQ(*db->op_max_seq(log, id_of<32>(1)), 3u);
  EXPECT_EQ(*db->local_get("k"), bytes_of("v"));
  // The arrow goes through the result of the query, and has_value then asks the optional inside:
  // the query succeeded and found no row.
  EXPECT_FALSE(db->chunk_get(id_of<16>(1), id_of<32>(1))->has_value());

  // A statement error inside the closure rolls back what came before it.
  auto bad = db->tx([&](Conn& c) -> StoreResult<void> {
    VZ_TRY(local_set(c, "k", bytes_of("changed")));
    return c.exec("INSERT INTO scrub_state(id) VALUES (2)");
  });
  ASSERT_FALSE(bad.has_value());
  // This is the extended code, 275, rather than the plain constraint code 19, so it tells a failed
  // CHECK from other constraint failures.
  EXPECT_EQ(bad.error().db_code(), SQLITE_CONSTRAINT_CHECK);
  EXPECT_EQ(*db->local_get("k"), bytes_of("v"));
}

TEST_F(DbTest, TxThatCannotBeginDoesNotRunItsClosure) {
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  // The engine does not nest transactions, so with this one left open the BEGIN of `tx` must fail.
  ASSERT_TRUE(db->with([](Conn& c) { return c.exec("BEGIN"); }));
  bool ran = false;
  auto r = db->tx([&](Conn&) -> StoreResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  EXPECT_FALSE(ran);
  // ROLLBACK succeeds only while a transaction is open, so this also shows that the failed `tx`
  // did not end the outer one.
  ASSERT_TRUE(db->with([](Conn& c) { return c.exec("ROLLBACK"); }));
}

TEST_F(DbTest, WithRunsWithoutATransaction) {
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  auto r = db->with([](Conn& c) -> StoreResult<void> {
    VZ_TRY(local_set(c, "a", bytes_of("1")));
    return vz::unexpected(StoreError::corrupt("store.json"));
  });
  ASSERT_FALSE(r.has_value());
  // Each statement committed on its own: the error does not undo it.
  EXPECT_EQ(*db->local_get("a"), bytes_of("1"));
}

using DbDeathTest = DbTest;

TEST_F(DbDeathTest, TheDbLockIsNotReentrant) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  const std::vector<std::uint8_t> log{0};
  // The closure calls the method of `db`, which takes the lock again, where the function taking
  // `c` would not.
  EXPECT_DEATH((void)db->tx([&](Conn&) -> StoreResult<void> {
    VZ_TRY(db->op_max_seq(log, id_of<32>(1)));
    return {};
  }),
               "db lock");
  EXPECT_DEATH((void)db->with([&](Conn&) { return db->local_get("k"); }), "db lock");
}

TEST_F(DbTest, ThreadsShareOneDb) {
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  const std::vector<std::uint8_t> log{0};
  std::vector<std::thread> threads;
  for (std::uint8_t t = 1; t <= 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (std::uint64_t seq = 1; seq <= 50; ++seq) {
        if (seq % 2 == 0) {
          EXPECT_TRUE(db->op_insert(log, id_of<32>(t), seq, id_of<32>(t), seq, bytes_of("e")));
        } else {
          // Odd seqs go through a transaction and even ones through the single method, so both
          // ways of taking the lock compete. Each thread writes as its own author, so no insert
          // meets an existing key.
          EXPECT_TRUE(db->tx([&](Conn& c) { return op_insert(c, log, id_of<32>(t), seq, id_of<32>(t), seq, bytes_of("e")); }));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto summary = db->op_summary();
  ASSERT_TRUE(summary);
  // One log and four authors make four (log, author) pairs.
  ASSERT_EQ(summary->size(), 4u);
  for (const auto& h : *summary) EXPECT_EQ(h.max_seq, 50u);
}

}  // namespace
}  // namespace vz_store
