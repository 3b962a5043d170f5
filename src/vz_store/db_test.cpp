// Opening, keys, schema and the error texts.
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include "vz/hex.hpp"
#include "vz_store/db_test_util.hpp"

namespace vz_store {
namespace {

using testing::bytes_of;
using testing::DbTest;
using testing::id_of;
using testing::read_file;
using testing::test_key;

// Every schema object and every row, in a stable text form.
std::string dump(const Db& db) {
  auto r = db.with([](Conn& c) -> StoreResult<std::string> {
    std::string out;
    std::vector<std::string> tables;
    // Ordering by name fixes the order of the objects and so of the tables below. The rows
    // themselves are read without an ORDER BY, so two dumps compare equal only when the table
    // scans return them in the same order.
    VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) break;
      VZ_TRY_ASSIGN(std::string type, s.text(0));
      VZ_TRY_ASSIGN(std::string name, s.text(1));
      // SQLite keeps NULL in the sql column for the indexes it makes itself for a key, so that
      // case becomes empty text.
      std::string sql = s.is_null(3) ? "" : *s.text(3);
      out += type + " " + name + " " + sql + "\n";
      // Virtual tables are listed but their rows are not read. Their backing tables, such as
      // tree_fts_data, are ordinary CREATE TABLE entries, so their content is still compared.
      if (type == "table" && sql.rfind("CREATE VIRTUAL", 0) != 0) tables.push_back(name);
    }
    for (const auto& t : tables) {
      // A table name cannot be a bound parameter, so it goes into the text as a quoted identifier.
      VZ_TRY_ASSIGN(Stmt rows, c.prepare("SELECT * FROM \"" + t + "\""));
      for (;;) {
        VZ_TRY_ASSIGN(bool row, rows.step());
        if (!row) break;
        out += t + ":";
        for (int i = 0; i < rows.column_count(); ++i) {
          // The letter before each value keeps the types apart: the integer 5 prints as I5 and the
          // text 5 as T5, so a change of type alone changes the dump.
          switch (rows.type(i)) {
            case ColumnType::Null: out += " N"; break;
            case ColumnType::Integer: out += " I" + std::to_string(*rows.i64(i)); break;
            case ColumnType::Text: out += " T" + *rows.text(i); break;
            default: out += " B" + vz::to_hex(*rows.blob(i)); break;
          }
        }
        out += "\n";
      }
    }
    return out;
  });
  EXPECT_TRUE(r.has_value());
  // The fatal ASSERT macros work only in functions returning void, so the helpers here record a
  // failure with EXPECT and go on with an empty value.
  return r ? *r : std::string();
}

std::set<std::string> objects(const Db& db) {
  auto r = db.with([](Conn& c) -> StoreResult<std::set<std::string>> {
    std::set<std::string> out;
    // Joining type and name gives entries like "table ops", the form used in kShared and
    // kMetaOnly. The filter drops SQLite's own objects, among them the automatic key indexes.
    VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return out;
      VZ_TRY_ASSIGN(std::string t, s.text(0));
      out.insert(t);
    }
  });
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::set<std::string>();
}

std::int64_t count(const Db& db, const std::string& sql) {
  auto r = db.with([&](Conn& c) -> StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(Stmt s, c.prepare(sql));
    VZ_TRY(s.step());
    return s.i64(0);
  });
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
  return r ? *r : -1;
}

// Objects that both kinds of database must have. The comparison is for equality, so an object
// added to the schema has to be added here or to kMetaOnly too.
const std::set<std::string> kShared = {
    "table ops",   "index ops_by_id", "table chunks", "index chunks_by_verified", "table scrub_state",
    "table damaged", "table local",   "table retained", "table replica_state",
};
// SQLite creates the tree_fts_ tables along with the full-text table tree_fts. They appear here
// because the filter in objects drops only names that begin like SQLite's own.
const std::set<std::string> kMetaOnly = {
    "table keys",       "table devices",     "table stores",          "table locations",
    "table containers", "table grants",      "table store_container", "table versions",
    "index versions_by_file", "table commits", "table tree",          "index tree_by_parent", "index tree_by_name",
    "index tree_by_mtime",
    "table tree_fts",   "table tree_fts_data", "table tree_fts_idx", "table tree_fts_docsize",
    "table tree_fts_config", "trigger tree_ai", "trigger tree_ad",     "trigger tree_au",
};

TEST_F(DbTest, BothKindsOpenWithTheirFullSchemaInNewFolders) {
  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable ? "store.db" : "meta.db");
    // Neither parent folder exists yet, so opening has to create both levels before the file.
    auto path = dir_ / (removable ? "a/b/store.db" : "x/y/meta.db");
    auto db = open_ok(path, removable);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->path(), path);
    std::set<std::string> want = kShared;
    if (!removable) want.insert(kMetaOnly.begin(), kMetaOnly.end());
    EXPECT_EQ(objects(*db), want);
    // replica_state is the one shared name whose shape differs: two columns in store.db and four
    // in meta.db, where store_id is also part of the key.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM pragma_table_info('replica_state')"), removable ? 2 : 4);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM scrub_state"), 1);
    // Opening a new database also seeds the single scrub_state row, with no pass started and
    // nothing counted.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM scrub_state WHERE id = 1 AND pass_started_ms = 0 AND cursor IS NULL "
                         "AND last_completed_ms = 0 AND unrepaired = 0"),
              1);
    auto mode = db->with([](Conn& c) -> StoreResult<std::string> {
      VZ_TRY_ASSIGN(Stmt s, c.prepare("PRAGMA journal_mode"));
      VZ_TRY(s.step());
      return s.text(0);
    });
    EXPECT_EQ(*mode, removable ? "delete" : "wal");
    // For SQLite 2 is FULL and 1 is NORMAL, so the rollback-journal file syncs more strictly than
    // the write-ahead-log one.
    EXPECT_EQ(count(*db, "PRAGMA synchronous"), removable ? 2 : 1);
    // SQLite keeps this setting per connection and not in the file, so every open has to turn it
    // on again.
    EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  }
}

// Each table's key: whether it is WITHOUT ROWID, and its primary-key columns in key order.
std::map<std::string, std::string> table_keys(const Db& db) {
  auto r = db.with([](Conn& c) -> StoreResult<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT t.name, t.wr, group_concat(i.name, ',') FROM pragma_table_list AS t "
                                    "LEFT JOIN pragma_table_info(t.name) AS i ON i.pk > 0 "
                                    "WHERE t.schema = 'main' AND t.type = 'table' AND t.name NOT LIKE 'sqlite_%' "
                                    "AND t.name NOT LIKE 'tree_fts_%' GROUP BY t.name"));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return out;
      VZ_TRY_ASSIGN(std::string name, s.text(0));
      VZ_TRY_ASSIGN(std::int64_t wr, s.i64(1));
      // Without key columns group_concat gives NULL, so the table keys becomes "rowid " with
      // nothing after the space. For ops the entry is "wr log_id,author,seq".
      out[name] = (wr ? "wr " : "rowid ") + (s.is_null(2) ? std::string() : *s.text(2));
    }
  });
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : std::map<std::string, std::string>();
}

TEST_F(DbTest, TablesHaveTheirKeys) {
  std::map<std::string, std::string> shared = {
      {"ops", "wr log_id,author,seq"},      {"chunks", "wr container_id,chunk_id"},
      {"scrub_state", "rowid id"},           {"damaged", "wr container_id,chunk_id"},
      {"local", "wr key"},                   {"retained", "wr container_id,version_id"},
  };
  auto meta = shared;
  // insert on a map leaves existing entries alone, so a table may stand here only if shared lacks
  // it. That is why replica_state, whose key differs between the two files, is set separately for
  // each.
  meta.insert({{"keys", "rowid "},
               {"devices", "wr device_id"},
               {"stores", "wr store_id"},
               {"locations", "wr location_id"},
               {"containers", "wr container_id"},
               {"grants", "wr container_id,device_id"},
               {"store_container", "wr store_id,container_id"},
               {"versions", "wr version_id"},
               {"commits", "wr commit_id"},
               {"tree", "rowid id"},
               {"replica_state", "wr store_id,container_id"}});
  auto store = shared;
  store["replica_state"] = "wr container_id";
  auto m = open_ok(dir_ / "meta.db", false);
  auto st = open_ok(dir_ / "store.db", true);
  // Both handles are checked before either is dereferenced below.
  ASSERT_TRUE(m && st);
  auto got_meta = table_keys(*m);
  got_meta.erase("tree_fts");
  EXPECT_EQ(got_meta, meta);
  EXPECT_EQ(table_keys(*st), store);
}

TEST_F(DbTest, ReopeningChangesNothing) {
  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable ? "store.db" : "meta.db");
    auto path = dir_ / (removable ? "store.db" : "meta.db");
    std::string before;
    {
      // The inner scope closes the database before the file is read and opened again.
      auto db = open_ok(path, removable);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->op_insert(std::vector<std::uint8_t>{0}, id_of<32>(1), 1, id_of<32>(2), 7, bytes_of("env")));
      // Values other than the defaults show whether a second open seeds scrub_state again: a reset
      // row would lose the 5 and the 3.
      ASSERT_TRUE(db->with([](Conn& c) { return c.exec("UPDATE scrub_state SET pass_started_ms = 5, unrepaired = 3"); }));
      before = dump(*db);
    }
    auto bytes_before = read_file(path);
    {
      auto db = open_ok(path, removable);
      ASSERT_TRUE(db);
      EXPECT_EQ(dump(*db), before);
    }
    // Equal dumps would prove little if the update had never landed. The expected text is id 1,
    // pass_started_ms 5, a NULL cursor, last_completed_ms 0 and unrepaired 3.
    EXPECT_NE(before.find("scrub_state: I1 I5 N I0 I3"), std::string::npos) << before;
    // A rollback-journal file is not even rewritten by a second open.
    if (removable) {
      EXPECT_EQ(read_file(path), bytes_before);
    }
  }
}

TEST_F(DbTest, WrongKeyIsCorruptAndLeavesTheFileAsItWas) {
  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable ? "store.db" : "meta.db");
    auto path = dir_ / (removable ? "store.db" : "meta.db");
    {
      auto db = open_ok(path, removable);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->local_set("k", bytes_of("v")));
    }
    auto before = read_file(path);
    // Taken before and after the failed open, so a companion file left behind, such as a -wal or
    // -journal, shows up as an extra name.
    auto listing = [&] {
      std::set<std::string> names;
      for (auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
      return names;
    };
    auto names_before = listing();
    auto wrong = test_key(2);
    auto r = Db::open(path, wrong, removable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Corrupt);
    // One text covers both causes, since a page that fails to decrypt looks the same with a wrong
    // key as with damaged content.
    EXPECT_EQ(r.error().to_string(), "corrupt: database key is wrong or the file is damaged");
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(listing(), names_before);
    // The right key must still work after the refused attempt, and the stored value must be
    // intact.
    auto db = open_ok(path, removable);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->local_get("k"), bytes_of("v"));
  }
}

TEST_F(DbTest, ForeignOrPlainFilesDoNotOpen) {
  auto plain = dir_ / "plain.db";
  {
    // The engine's own interface is used without setting a key, which gives a valid but
    // unencrypted SQLite database.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(plain.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto text = dir_ / "text.db";
  testing::write_file(text, Bytes(5000, 'A'));
  // One file is a real database without encryption, the other is 5000 bytes of text. Both must be
  // refused as Corrupt and neither may be converted or overwritten.
  for (const auto& p : {plain, text}) {
    auto before = read_file(p);
    auto key = test_key(1);
    auto r = Db::open(p, key, true);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Corrupt);
    EXPECT_EQ(read_file(p), before);
  }
}

TEST_F(DbTest, ZeroLengthFileOpensAsNewDatabase) {
  auto path = dir_ / "meta.db";
  // Zero bytes count as a database not yet written, so the schema and the seeded row are created.
  // Compare the 5000 bytes of text above, which are refused.
  testing::write_file(path, {});
  auto db = open_ok(path, false);
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM scrub_state"), 1);
}

// A transaction opened and ended by separate calls inside `held` spans the calls made in between
// on the holding thread, and another thread's statement waits until the hold ends instead of
// landing inside it.
TEST_F(DbTest, HeldSpansNestedCallsAndKeepsOtherThreadsOut) {
  auto db = open_ok(dir_ / "meta.db", false);
  ASSERT_TRUE(db);
  std::atomic<bool> other_done{false};
  std::thread other;
  // An ASSERT that fails in this lambda leaves only the lambda and not the test, so the code after
  // the hold must cope with a thread that was never started.
  db->held([&] {
    ASSERT_TRUE(db->with([](Conn& c) { return begin_transaction(c); }));
    ASSERT_TRUE(db->local_set("inside", bytes_of("x")));
    // Started while the hold is taken, so its local_set has to wait until the outer held returns.
    other = std::thread([&] {
      EXPECT_TRUE(db->local_set("other", bytes_of("y")));
      other_done = true;
    });
    // Nested holds, then a second level of `held`, leave the outer hold in place.
    db->held([&] { EXPECT_TRUE(db->local_get("inside").has_value()); });
    EXPECT_TRUE(db->with([](Conn& c) { return local_set(c, "inside2", bytes_of("z")); }));
    // A working lock passes this however the threads are scheduled. A broken one is caught here
    // only if the other thread has already run.
    EXPECT_FALSE(other_done.load());
    db->with([](Conn& c) {
      rollback_transaction(c);
      return 0;
    });
  });
  // The join has to stay outside held: the other thread needs the lock to finish, so joining
  // inside would wait forever.
  if (other.joinable()) other.join();
  EXPECT_TRUE(other_done.load());
  // The rollback took every row written inside the hold, and only those.
  EXPECT_EQ(*db->local_get("inside"), std::nullopt);
  EXPECT_EQ(*db->local_get("inside2"), std::nullopt);
  // This write ran after the rollback, outside the transaction, so it is kept.
  EXPECT_EQ(*db->local_get("other"), bytes_of("y"));
}

TEST_F(DbTest, RekeyMovesTheFileToTheNewKey) {
  auto path = dir_ / "store.db";
  {
    auto db = open_ok(path, true, 1);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->local_set("k", bytes_of("kept")));
    auto next = test_key(9);
    // The file is moved from the key of seed 1 to that of seed 9 while it is open, with a row
    // already in it.
    ASSERT_TRUE(db->rekey(next));
    // The open connection goes on under the new key.
    EXPECT_EQ(*db->local_get("k"), bytes_of("kept"));
  }
  // The old key must now fail just as any wrong key does, which shows that the file itself was
  // changed and not only the connection.
  auto old_key = test_key(1);
  auto r = Db::open(path, old_key, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "corrupt: database key is wrong or the file is damaged");
  auto db = open_ok(path, true, 9);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->local_get("k"), bytes_of("kept"));
}

TEST_F(DbTest, PathErrors) {
  auto key = test_key(1);
  // A NUL inside the path is refused before the engine could cut the path at it.
  std::string with_nul = (dir_ / "a").string() + std::string(1, '\0') + "b.db";
  auto r = Db::open(std::filesystem::path(with_nul), key, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  // Had the path been cut at the NUL, a database named "a" would now exist.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));

  // A parent that is a file cannot become a folder.
  testing::write_file(dir_ / "file", bytes_of("x"));
  // This fails while the parent folders are being made, before the engine is reached, so the kind
  // is Io and the text is the system's own message.
  r = Db::open(dir_ / "file" / "sub" / "meta.db", key, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "io: " + r.error().io_error().message());

  // A folder where the file should be cannot be opened.
  std::filesystem::create_directories(dir_ / "folder.db");
  // Here the parent exists and it is the engine that fails to open the path, so the kind is
  // Database and not Io.
  r = Db::open(dir_ / "folder.db", key, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
}

TEST_F(DbTest, UriLookingNamesArePlainFiles) {
  // The name must begin with "file:" to look like a URI, and joining it to dir_ would put a folder
  // in front. The test therefore moves into dir_ and opens a relative name.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto db = open_ok("file:x.db?mode=ro", true);
  // The working folder belongs to the whole process, so it is put back before the ASSERT, which
  // could otherwise leave the test with it still changed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db);
  // Written although the name asks for read-only: it is a name, not a URI.
  ASSERT_TRUE(db->local_set("k", bytes_of("v")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "file:x.db?mode=ro"));
  // path() gives the name as it was passed in; it is not made absolute.
  EXPECT_EQ(db->path(), std::filesystem::path("file:x.db?mode=ro"));
}

TEST_F(DbTest, ScrubStateKeepsOneRow) {
  auto db = open_ok(dir_ / "store.db", true);
  ASSERT_TRUE(db);
  // Opening already made the row with id 1. A second row needs another id, and the table's CHECK
  // refuses 2.
  auto r = db->with([](Conn& c) { return c.exec("INSERT INTO scrub_state(id) VALUES (2)"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  // This is SQLite's extended result code, which names the kind of constraint; the primary code
  // would be plain SQLITE_CONSTRAINT.
  EXPECT_EQ(r.error().db_code(), SQLITE_CONSTRAINT_CHECK);
  EXPECT_NE(r.error().to_string().find("CHECK constraint failed"), std::string::npos) << r.error().to_string();
}

// Each text is the kind, a colon and the detail. The ENOENT detail is taken from the system, since
// its wording differs between platforms. No file is touched, so this is a plain TEST without the
// scratch folder.
TEST(StoreErrorText, DisplayTexts) {
  struct Case {
    StoreError e;
    std::string text;
  };
  const Case cases[] = {
      {StoreError::io(std::error_code(ENOENT, std::generic_category())),
       "io: " + std::error_code(ENOENT, std::generic_category()).message()},
      {StoreError::database(SQLITE_BUSY, "database is locked"), "database: database is locked"},
      {StoreError::crypto(vz_crypto::CryptoError::decrypt()), "crypto: decryption failed"},
      {StoreError::corrupt("not a staging file"), "corrupt: not a staging file"},
      {StoreError::corrupt(kWrongKeyText), "corrupt: database key is wrong or the file is damaged"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

}  // namespace
}  // namespace vz_store
