// The connection's kept statements: reuse, nested use of one text, schema changes.
#include "vz_store/db_test_util.hpp"

namespace vz_store {
namespace {

class ConnTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = open_ok(dir_ / "meta.db", false);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->with([](Conn& c) {
      return c.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');");
    }));
  }
  std::shared_ptr<Db> db_;
};

constexpr std::string_view kAll = "SELECT k, v FROM t ORDER BY k";

TEST_F(ConnTest, AStatementComesBackFreshForTheNextUser) {
  ASSERT_TRUE(db_->with([](Conn& c) -> StoreResult<void> {
    sqlite3_stmt* first = nullptr;
    {
      // Left in the middle of its rows, with a parameter bound.
      VZ_TRY_ASSIGN(Stmt s, c.query("SELECT k, ?1 FROM t ORDER BY k", 7));
      first = StmtTestAccess::handle(s);
      VZ_TRY(s.step());
      VZ_TRY(s.step());
    }
    VZ_TRY_ASSIGN(Stmt again, c.prepare("SELECT k, ?1 FROM t ORDER BY k"));
    EXPECT_EQ(StmtTestAccess::handle(again), first);
    // It starts at the first row, and the parameter it was not given is NULL.
    VZ_TRY_ASSIGN(bool row, again.step());
    EXPECT_TRUE(row);
    EXPECT_EQ(*again.i64(0), 1);
    EXPECT_TRUE(again.is_null(1));
    return {};
  }));
}

TEST_F(ConnTest, NestedUseOfOneTextGetsItsOwnStatement) {
  auto pairs = db_->with([](Conn& c) -> StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    VZ_TRY_ASSIGN(Stmt outer, c.prepare(kAll));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, outer.step());
      if (!row) break;
      VZ_TRY_ASSIGN(std::int64_t k, outer.i64(0));
      for (int depth = 0; depth < 6; ++depth) {
        VZ_TRY_ASSIGN(Stmt inner, c.prepare(kAll));
        EXPECT_NE(StmtTestAccess::handle(inner), StmtTestAccess::handle(outer));
        VZ_TRY_ASSIGN(bool inner_row, inner.step());
        EXPECT_TRUE(inner_row);
        out.push_back(k * 10 + *inner.i64(0));
      }
    }
    return out;
  });
  ASSERT_TRUE(pairs);
  // The outer walk was not disturbed by the inner ones.
  ASSERT_EQ(pairs->size(), 18u);
  EXPECT_EQ((*pairs)[0], 11);
  EXPECT_EQ((*pairs)[6], 21);
  EXPECT_EQ((*pairs)[17], 31);
}

TEST_F(ConnTest, KeptStatementsFollowSchemaChanges) {
  ASSERT_TRUE(db_->with([](Conn& c) -> StoreResult<void> {
    {
      VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT * FROM t"));
      EXPECT_EQ(s.column_count(), 2);
    }
    VZ_TRY(c.exec("DROP TABLE t; CREATE TABLE t(a, b, c); INSERT INTO t VALUES (4, 5, 6);"));
    VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT * FROM t"));
    VZ_TRY_ASSIGN(bool row, s.step());
    EXPECT_TRUE(row);
    EXPECT_EQ(s.column_count(), 3);
    EXPECT_EQ(*s.i64(2), 6);
    return {};
  }));
  // A text whose table is gone fails at each use, as a fresh statement would.
  for (int i = 0; i < 2; ++i) {
    auto r = db_->with([](Conn& c) -> StoreResult<bool> {
      VZ_TRY(c.exec("DROP TABLE IF EXISTS gone; CREATE TABLE gone(x);"));
      VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT x FROM gone"));
      VZ_TRY(c.exec("DROP TABLE gone"));
      return s.step();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  }
}

TEST_F(ConnTest, BadTextsStayErrors) {
  const std::string_view bad[] = {"SELECT 1; SELECT 2", "SELEC 1", "", "  ;  "};
  for (std::string_view sql : bad) {
    for (int i = 0; i < 2; ++i) {
      auto r = db_->with([sql](Conn& c) { return c.prepare(sql); });
      ASSERT_FALSE(r.has_value()) << sql;
      EXPECT_EQ(r.error().kind(), StoreError::Kind::Database) << sql;
    }
  }
}

TEST_F(ConnTest, TransactionsRunBesideKeptStatements) {
  // Kept statements, one of them left mid-read, hold nothing that stops a commit, a rollback or a
  // write from the next transaction.
  ASSERT_TRUE(db_->tx([](Conn& c) -> StoreResult<void> {
    VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO t VALUES (?1, ?2)", 4, "d"));
    VZ_TRY(s.run());
    VZ_TRY_ASSIGN(Stmt r, c.prepare(kAll));
    VZ_TRY(r.step());
    return {};
  }));
  auto failed = db_->tx([](Conn& c) -> StoreResult<void> {
    VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO t VALUES (?1, ?2)", 5, "e"));
    VZ_TRY(s.run());
    VZ_TRY_ASSIGN(Stmt dup, c.query("INSERT INTO t VALUES (?1, ?2)", 5, "again"));
    return dup.run();
  });
  ASSERT_FALSE(failed.has_value());
  auto keys = db_->with([](Conn& c) -> StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    VZ_TRY_ASSIGN(Stmt s, c.prepare(kAll));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return out;
      out.push_back(*s.i64(0));
    }
  });
  EXPECT_EQ(*keys, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(ConnTest, ColumnTypesAndBlobLengthsAreTold) {
  ASSERT_TRUE(db_->with([](Conn& c) -> StoreResult<void> {
    const Bytes two{1, 2};
    VZ_TRY_ASSIGN(Stmt s, c.query("SELECT ?1, ?2, 1.5, 'x', NULL, ?3", std::int64_t{7}, two, Bytes{}));
    VZ_TRY(s.step());
    EXPECT_EQ(s.column_count(), 6);
    const ColumnType want[] = {ColumnType::Integer, ColumnType::Blob, ColumnType::Real,
                               ColumnType::Text,    ColumnType::Null, ColumnType::Blob};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.type(i), want[i]) << i;
    EXPECT_TRUE(s.is_blob(1));
    EXPECT_TRUE(s.is_blob(1, 2));
    EXPECT_FALSE(s.is_blob(1, 3));
    EXPECT_FALSE(s.is_blob(0));
    EXPECT_FALSE(s.is_blob(3, 1));  // one byte of text is no blob
    EXPECT_TRUE(s.is_blob(5, 0));   // the empty byte string stays a blob
    EXPECT_TRUE(s.is_null(4));
    return {};
  }));
}

TEST_F(ConnTest, TellsWhetherATransactionIsOpenAlsoAfterTheEngineEndedIt) {
  ASSERT_TRUE(db_->with([](Conn& c) -> StoreResult<void> {
    EXPECT_FALSE(c.in_transaction());
    VZ_TRY(c.exec("BEGIN"));
    EXPECT_TRUE(c.in_transaction());
    VZ_TRY(c.exec("INSERT INTO t VALUES (9, 'z')"));
    // A trigger's RAISE(ROLLBACK) ends the whole transaction, not only its statement.
    VZ_TRY(c.exec("CREATE TEMP TRIGGER stop BEFORE INSERT ON t WHEN NEW.k = 10 BEGIN SELECT RAISE(ROLLBACK, 'no'); END"));
    EXPECT_FALSE(c.exec("INSERT INTO t VALUES (10, 'y')").has_value());
    EXPECT_FALSE(c.in_transaction());
    VZ_TRY_ASSIGN(Stmt n, c.prepare("SELECT count(*) FROM t WHERE k = 9"));
    VZ_TRY(n.step());
    EXPECT_EQ(*n.i64(0), 0);
    return {};
  }));
}

}  // namespace
}  // namespace vz_store
