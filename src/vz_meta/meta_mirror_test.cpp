// The database mirror: after any sequence of changes the mirrored rows equal those of a fresh
// engine over the same operations; superseded times survive a rebuild; deleted files keep their
// tree rows; the zarn tables carry the values of the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <set>

#include "vz/hex.hpp"
#include "vz_meta/meta_test_util.hpp"
#include "vz_meta/names.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;
using vz_store::Conn;
using vz_store::Stmt;
using vz_store::StoreResult;

// Every row of a query, each rendered as text (blobs in hex, NULL as "null").
template <class... A>
std::vector<std::string> rows(const vz_store::Db& db, std::string_view sql, const A&... args) {
  auto out = db.with([&](Conn& c) -> StoreResult<std::vector<std::string>> {
    VZ_TRY_ASSIGN(Stmt s, c.query(sql, args...));
    std::vector<std::string> all;
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return all;
      std::string line;
      for (int i = 0; i < s.column_count(); ++i) {
        switch (s.type(i)) {
          case vz_store::ColumnType::Null: line += "null"; break;
          case vz_store::ColumnType::Integer: line += "i" + std::to_string(*s.i64(i)); break;
          case vz_store::ColumnType::Text: line += "t'" + *s.text(i) + "'"; break;
          default: {
            VZ_TRY_ASSIGN(vz_store::Bytes b, s.blob(i));
            line += "x'" + vz::to_hex(b) + "'";
          }
        }
        line += "|";
      }
      all.push_back(line);
    }
  });
  EXPECT_TRUE(out.has_value()) << sql << ": " << (out ? "" : out.error().to_string());
  return out.value_or(std::vector<std::string>{});
}

const std::vector<std::string_view> kMirroredTables = {
    "SELECT * FROM devices ORDER BY device_id",
    "SELECT * FROM stores ORDER BY store_id",
    "SELECT * FROM locations ORDER BY location_id",
    "SELECT * FROM containers ORDER BY container_id",
    "SELECT * FROM grants ORDER BY container_id, device_id",
    "SELECT * FROM store_container ORDER BY store_id, container_id",
    "SELECT * FROM versions ORDER BY version_id",
    "SELECT * FROM commits ORDER BY commit_id",
    // Everything but `id`, the row number each rewrite renews.
    "SELECT container_id, file_id, parent_id, name, name_folded, kind, size, mtime_ns, content_hash, version_id, "
    "deleted FROM tree ORDER BY container_id, file_id",
};

std::vector<std::string> name_search(const vz_store::Db& db, std::string_view text) {
  const std::string query = "\"" + std::string(text) + "\"";
  return rows(db,
              "SELECT t.container_id, t.file_id FROM tree_fts JOIN tree t ON t.id = tree_fts.rowid "
              "WHERE tree_fts MATCH ?1 ORDER BY 1, 2",
              query);
}

void expect_index_sound(const vz_store::Db& db) {
  auto r = db.with([](Conn& c) { return c.exec("INSERT INTO tree_fts(tree_fts) VALUES ('integrity-check')"); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
}

class MirrorTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    clock_.set(1'000'000'000'000);  // far after every clock value of the logs
  }

  // The zarn log's start: B, D and E admitted, the container created and granted to B and D.
  void found() {
    w_.genesis(a_);
    for (const TestDevice* d : {&b_, &d_, &e_}) w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{d->info, Role::Member}}, 0, k0_);
    w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0_);
    w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
    w_.zarn(a_, w_.grant(c_, d_, 0, ck_), 0, k0_);
  }

  OpEnvelope file(const TestDevice& by, const FileOp& op) { return w_.file(by, c_, op, 0, ck_); }

  // Stores what was written since the last call and refreshes `m`.
  void deliver(Meta& m, const vz_store::Db& db) {
    store(db, {w_.written().begin() + static_cast<std::ptrdiff_t>(delivered_), w_.written().end()});
    delivered_ = w_.written().size();
    ASSERT_TRUE(m.load_zarn_log().has_value());
    refresh_ok(m);
  }

  // B's engine over a new database holding every operation written so far.
  std::pair<std::shared_ptr<vz_store::Db>, Meta> fresh(const std::string& name) {
    auto db = open_db(name);
    store(*db, w_.written());
    Meta m = engine(db, b_, w_.zarn_id());
    give_zarn_key(m, 0, k0_);
    refresh_ok(m);
    return {db, std::move(m)};
  }

  TestDevice a_{1, "Alpha"};
  TestDevice b_{2, "Bravo"};
  TestDevice d_{3, "Delta"};
  TestDevice e_{4, "Echo"};
  LogWriter w_;
  const Id16 c_ = cid(0xC1);
  vz_crypto::Key k0_ = key_of(1);
  vz_crypto::Key ck_ = key_of(2);
  std::size_t delivered_ = 0;
};

// Random edits, moves, conflicts, deletions and commits by two writers, each round delivered with
// a change of authorisation that makes the refresh rebuild the fold.
class RandomEdits {
 public:
  explicit RandomEdits(std::uint64_t seed) : rng_(seed) {}

  void round(LogWriter& w, const TestDevice& a, const TestDevice& d, const Id16& c, const vz_crypto::Key& key) {
    for (int i = 0; i < 8; ++i) step(w, pick(2) == 0 ? a : d, c, key);
  }

 private:
  struct File {
    std::optional<Id16> parent;
    std::string name;
    bool dir;
    Id32 last;
  };

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::optional<Id16> some_dir() {
    std::vector<Id16> dirs;
    for (const auto& [id, f] : files_) {
      if (f.dir) dirs.push_back(id);
    }
    if (dirs.empty() || pick(3) == 0) return std::nullopt;
    return dirs[pick(dirs.size())];
  }

  void step(LogWriter& w, const TestDevice& by, const Id16& c, const vz_crypto::Key& key) {
    static const char* kNames[] = {"Café", "notes.txt", "Résumé.pdf", "plan", "ΟΔΟΣ.md", "data"};
    const std::size_t what = files_.empty() ? 0 : pick(6);
    if (what == 0) {  // a new file or directory
      const Id16 id = file_id(static_cast<std::uint8_t>(next_++));
      File f{some_dir(), std::string(kNames[pick(6)]) + std::to_string(next_), pick(3) == 0, {}};
      f.last = w.file(by, c, put_op(id, f.parent, f.name, {}, f.dir, pick(100)), 0, key).id();
      files_[id] = f;
      return;
    }
    auto it = std::next(files_.begin(), static_cast<std::ptrdiff_t>(pick(files_.size())));
    File& f = it->second;
    if (what == 1) {  // delete
      f.last = w.file(by, c, delete_op(it->first, {f.last}, pick(2) == 0), 0, key).id();
    } else if (what == 2) {  // move and rename
      f.parent = some_dir();
      f.name = std::string(kNames[pick(6)]) + "-" + std::to_string(next_++);
      f.last = w.file(by, c, put_op(it->first, f.parent, f.name, {f.last}, f.dir, pick(100)), 0, key).id();
    } else if (what == 3) {  // a conflict: two edits supersede the same version
      const Id32 base = f.last;
      w.file(by, c, put_op(it->first, f.parent, f.name, {base}, f.dir, 1), 0, key);
      f.last = w.file(by, c, put_op(it->first, f.parent, f.name, {base}, f.dir, 2), 0, key).id();
    } else if (what == 4) {  // commit
      w.file(by, c, FileOp{FileOp::Commit{"round " + std::to_string(next_), {f.last}}}, 0, key);
    } else {  // plain edit
      f.last = w.file(by, c, put_op(it->first, f.parent, f.name, {f.last}, f.dir, pick(100)), 0, key).id();
    }
  }

  std::mt19937_64 rng_;
  std::map<Id16, File> files_;
  int next_ = 1;
};

TEST_F(MirrorTest, MirrorAfterChangesEqualsAFreshMirror) {
  auto db = open_db("meta.db");
  found();
  Meta m = engine(db, b_, w_.zarn_id());
  give_zarn_key(m, 0, k0_);
  deliver(m, *db);

  RandomEdits edits(20240601);
  for (int round = 0; round < 6; ++round) {
    edits.round(w_, a_, d_, c_, ck_);
    // Granting or revoking Echo changes the container's authorisation, so the fold is rebuilt.
    if (round % 2 == 0) {
      w_.zarn(a_, w_.grant(c_, e_, 0, ck_), 0, k0_);
    } else {
      w_.zarn(a_, ZarnOp{ZarnOp::RevokeGrant{c_, e_.id()}}, 0, k0_);
    }
    deliver(m, *db);
  }
  // Delta adds one last file and is removed with final seqs that leave it out: its stale rows go.
  const OpEnvelope last = file(d_, put_op(file_id(0xEE), std::nullopt, "dropped"));
  w_.zarn(a_, w_.grant(c_, e_, 0, ck_), 0, k0_);
  deliver(m, *db);
  ASSERT_TRUE(m.slot(c_)->fold.exists(file_id(0xEE)));
  const char* kDroppedRows = "SELECT version_id FROM versions WHERE version_id = ?1";
  EXPECT_EQ(rows(*db, kDroppedRows, last.id()).size(), 1u);
  w_.zarn(a_, ZarnOp{ZarnOp::RemoveDevice{d_.id(), {{LogId::container(c_), last.seq - 1}}}}, 0, k0_);
  deliver(m, *db);
  EXPECT_FALSE(m.slot(c_)->fold.exists(file_id(0xEE)));
  EXPECT_TRUE(rows(*db, kDroppedRows, last.id()).empty());

  auto [fresh_db, fresh_engine] = fresh("fresh.db");
  for (std::string_view sql : kMirroredTables) {
    EXPECT_EQ(rows(*db, sql), rows(*fresh_db, sql)) << sql;
  }
  EXPECT_FALSE(rows(*db, "SELECT * FROM tree").empty());
  for (std::string_view text : {"caf", "notes", "resume", "οδοσ", "data", "plan", "dropped"}) {
    EXPECT_EQ(name_search(*db, text), name_search(*fresh_db, text)) << text;
  }
  EXPECT_FALSE(name_search(*db, "caf").empty());
  expect_index_sound(*db);
  expect_index_sound(*fresh_db);
}

// The rows ingest writes operation by operation (a row updated in place where the file keeps its
// parent and folded name, rewritten where it moves or its folded name changes) equal those of a
// fresh engine over the same operations, the trigram index included.
TEST_F(MirrorTest, IngestedRowsEqualAFreshMirror) {
  found();
  RandomEdits edits(20261217);
  for (int round = 0; round < 6; ++round) edits.round(w_, a_, d_, c_, ck_);
  // A rename that changes the case alone keeps the folded name.
  const OpEnvelope upper = file(a_, put_op(file_id(0xE0), std::nullopt, "Case.TXT"));
  file(a_, put_op(file_id(0xE0), std::nullopt, "case.txt", {upper.id()}));

  auto db = open_db("meta.db");
  Meta m = engine(db, b_, w_.zarn_id());
  give_zarn_key(m, 0, k0_);
  const std::vector<OpEnvelope>& all = w_.written();
  const std::size_t half = all.size() / 2;
  for (std::size_t i = 0; i < half; ++i) {
    auto r = m.ingest(all[i].to_bytes());
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().to_string();
  }
  std::vector<Bytes> page;
  for (std::size_t i = half; i < all.size(); ++i) page.push_back(all[i].to_bytes());
  for (auto& r : m.ingest_page(page)) ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_NE(m.slot(c_), nullptr);

  auto [fresh_db, fresh_engine] = fresh("fresh.db");
  EXPECT_EQ(m.state_hash(), fresh_engine.state_hash());
  for (std::string_view sql : kMirroredTables) {
    EXPECT_EQ(rows(*db, sql), rows(*fresh_db, sql)) << sql;
  }
  EXPECT_EQ(rows(*db, "SELECT name FROM tree WHERE file_id = ?1", file_id(0xE0)),
            std::vector<std::string>{"t'case.txt'|"});
  for (std::string_view text : {"caf", "notes", "resume", "οδοσ", "data", "plan", "case"}) {
    EXPECT_EQ(name_search(*db, text), name_search(*fresh_db, text)) << text;
  }
  EXPECT_FALSE(name_search(*db, "case").empty());
  expect_index_sound(*db);
}

// A page in which the derived rows of some operations fail to be written (their first statement,
// or a later one after others went in), among duplicates, an operation beyond a gap, a malformed
// envelope and a zarn operation: every envelope gets the result ingest gives it alone, and the
// stored operations, the mirrored rows, the clock value and the state equal those of an engine that
// took the same envelopes one by one with the same writes refused.
TEST_F(MirrorTest, PageWithRefusedRowsEqualsIngestOneByOne) {
  found();
  const std::size_t zarn_start = w_.written().size();
  RandomEdits edits(20261218);
  for (int round = 0; round < 3; ++round) edits.round(w_, a_, d_, c_, ck_);
  // The versions row of the first is refused; the tree row of the second, after its versions rows.
  const OpEnvelope refused_version = file(a_, put_op(file_id(0xF0), std::nullopt, "refused version"));
  edits.round(w_, a_, d_, c_, ck_);
  w_.zarn(a_, w_.grant(c_, e_, 0, ck_), 0, k0_);
  edits.round(w_, a_, d_, c_, ck_);
  edits.round(w_, a_, d_, c_, ck_);
  const OpEnvelope refused_tree = file(d_, put_op(file_id(0xF1), std::nullopt, "refused tree"));
  edits.round(w_, a_, d_, c_, ck_);
  const std::vector<OpEnvelope>& all = w_.written();

  std::vector<Bytes> page;
  for (std::size_t i = zarn_start; i < all.size(); ++i) page.push_back(all[i].to_bytes());
  page.insert(page.begin() + 4, page[12]);  // beyond a gap
  page.insert(page.begin() + 9, page[6]);   // a duplicate
  page.insert(page.begin() + 30, Bytes{1, 2, 3});
  page.push_back(page[20]);
  ASSERT_GT(page.size(), 50u);

  const std::string refuse =
      "CREATE TEMP TRIGGER refuse_version BEFORE INSERT ON main.versions WHEN new.version_id = x'" +
      vz::to_hex(refused_version.id()) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;" +
      "CREATE TEMP TRIGGER refuse_tree_insert BEFORE INSERT ON main.tree WHEN new.version_id = x'" +
      vz::to_hex(refused_tree.id()) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;" +
      "CREATE TEMP TRIGGER refuse_tree_update BEFORE UPDATE ON main.tree WHEN new.version_id = x'" +
      vz::to_hex(refused_tree.id()) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  const auto start = [&](const std::string& name) {
    auto db = open_db(name);
    Meta m = engine(db, b_, w_.zarn_id());
    give_zarn_key(m, 0, k0_);
    for (std::size_t i = 0; i < zarn_start; ++i) {
      auto r = m.ingest(all[i].to_bytes());
      EXPECT_TRUE(r.has_value()) << i << ": " << r.error().to_string();
    }
    EXPECT_TRUE(db->with([&](Conn& c) { return c.exec(refuse.c_str()); }).has_value());
    return std::make_pair(db, std::move(m));
  };
  auto [paged_db, paged] = start("paged.db");
  auto [single_db, single] = start("single.db");

  // Two pages, so that each refused write is met before any other in its page.
  const auto at = [&](const OpEnvelope& env) {
    return static_cast<std::size_t>(std::find(page.begin(), page.end(), env.to_bytes()) - page.begin());
  };
  const std::size_t split = (at(refused_version) + at(refused_tree)) / 2;
  ASSERT_LT(at(refused_version) + 10, split);
  ASSERT_LT(split + 10, at(refused_tree));
  auto results = paged.ingest_page(std::span<const Bytes>(page).first(split));
  for (auto& r : paged.ingest_page(std::span<const Bytes>(page).subspan(split))) results.push_back(std::move(r));
  ASSERT_EQ(results.size(), page.size());
  std::size_t refused = 0, applied = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto want = single.ingest(page[i]);
    ASSERT_EQ(results[i].has_value(), want.has_value())
        << i << ": " << (want ? results[i].error().to_string() : want.error().to_string());
    if (!want) {
      EXPECT_EQ(results[i].error().to_string(), want.error().to_string()) << i;
      refused += want.error().kind() == MetaError::Kind::Storage ? 1 : 0;
      continue;
    }
    ASSERT_EQ(results[i]->value.index(), want->value.index()) << i;
    if (const auto* a = want->get_if<IngestOutcome::Applied>()) {
      EXPECT_EQ(results[i]->get_if<IngestOutcome::Applied>()->changed, a->changed) << i;
      applied += 1;
    }
  }
  // The two refused operations, and the grant: its rebuild of the fold meets the missing row again.
  EXPECT_EQ(refused, 3u);
  EXPECT_GT(applied, 40u);
  EXPECT_EQ(paged.state_hash(), single.state_hash());
  std::vector<std::string_view> tables = kMirroredTables;
  tables.push_back("SELECT * FROM ops ORDER BY log_id, author, seq");
  tables.push_back("SELECT * FROM local WHERE key = 'hlc'");
  for (std::string_view sql : tables) EXPECT_EQ(rows(*paged_db, sql), rows(*single_db, sql)) << sql;
  EXPECT_EQ(rows(*paged_db, "SELECT * FROM versions WHERE version_id = ?1", refused_tree.id()).size(), 0u);
  EXPECT_EQ(name_search(*paged_db, "refused"), name_search(*single_db, "refused"));
  expect_index_sound(*paged_db);
}

// A rebuild writes only the rows that differ from the fold; whatever is missing, wrong or left over
// (rows a failed write left out, a crash between writes) is mended, and the rows then equal a
// fresh engine's.
TEST_F(MirrorTest, RebuildMendsRowsThatDifferAndKeepsTheRest) {
  found();
  RandomEdits edits(77);
  for (int round = 0; round < 8; ++round) edits.round(w_, a_, d_, c_, ck_);
  auto [db, m] = fresh("meta.db");
  const std::vector<std::string> tree_ids = rows(*db, "SELECT id FROM tree ORDER BY id");
  ASSERT_GE(tree_ids.size(), 4u);

  delivered_ = w_.written().size();
  const Id16 stray = file_id(0xFE);
  const Id32 stray_version{0xFE};
  const auto damage = [&](std::string_view sql, const auto&... args) {
    auto r = db->with([&](Conn& c) -> StoreResult<void> {
      VZ_TRY_ASSIGN(Stmt s, c.query(sql, args...));
      return s.run();
    });
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
  };
  damage("DELETE FROM versions WHERE version_id = (SELECT MIN(version_id) FROM versions)");
  damage("UPDATE versions SET superseded = 1 - superseded WHERE version_id = (SELECT MAX(version_id) FROM versions)");
  damage("UPDATE versions SET superseded_ms = NULL WHERE superseded_ms IS NOT NULL");
  damage("INSERT INTO versions(version_id, container_id, file_id, author, seq, hlc) VALUES (?1, ?2, ?3, ?4, 1, 1)",
         stray_version, c_, stray, a_.id());
  damage("DELETE FROM tree WHERE id = (SELECT MIN(id) FROM tree)");
  damage("UPDATE tree SET size = size + 1 WHERE id = (SELECT MAX(id) FROM tree)");
  damage("UPDATE tree SET name = 'renamed', name_folded = 'renamed' WHERE id = (SELECT MAX(id) - 1 FROM tree)");
  damage("UPDATE tree SET parent_id = ?1 WHERE id = (SELECT MAX(id) - 2 FROM tree)", stray);
  damage("INSERT INTO tree(container_id, file_id, name, name_folded, kind, size, mtime_ns, content_hash, version_id) "
         "VALUES (?1, ?2, 'stray', 'stray', 0, 0, 0, ?3, ?3)",
         c_, stray, stray_version);

  // A changed authorisation makes the refresh rebuild the fold and its rows.
  w_.zarn(a_, w_.grant(c_, e_, 0, ck_), 0, k0_);
  deliver(m, *db);
  auto [fresh_db, fresh_engine] = fresh("fresh.db");
  for (std::string_view sql : kMirroredTables) {
    EXPECT_EQ(rows(*db, sql), rows(*fresh_db, sql)) << sql;
  }
  for (std::string_view text : {"caf", "notes", "resume", "data", "plan", "renamed", "stray"}) {
    EXPECT_EQ(name_search(*db, text), name_search(*fresh_db, text)) << text;
  }
  expect_index_sound(*db);
  // Rows that were right keep their place.
  const std::vector<std::string> after = rows(*db, "SELECT id FROM tree ORDER BY id");
  EXPECT_EQ(after.front(), tree_ids[1]);
}

TEST_F(MirrorTest, SupersededTimeSurvivesARebuild) {
  found();
  const OpEnvelope v = file(a_, put_op(file_id(1), std::nullopt, "draft"));
  file(a_, put_op(file_id(1), std::nullopt, "draft", {v.id()}));
  auto db = open_db("meta.db");
  store(*db, w_.written());
  const auto stored_ms = [&](const vz_store::Db& d) {
    return rows(d, "SELECT superseded_ms FROM versions WHERE version_id = ?1", v.id());
  };

  // The superseder's clock value lies ahead of this device's clock: the local time counts.
  clock_.set(500);
  {
    Meta m = engine(db, b_, w_.zarn_id());
    give_zarn_key(m, 0, k0_);
    refresh_ok(m);
    EXPECT_EQ(stored_ms(*db), std::vector<std::string>{"i500|"});

    // A new key of the container rebuilds the fold later on; the time stays.
    clock_.set(9'000'000'000);
    MetaTestAccess::keyring(m).add_container(c_, 1, key_of(99), false);
    refresh_ok(m);
    EXPECT_EQ(m.slot(c_)->fold.local_superseded_ms(v.id()), 500u);
    EXPECT_EQ(stored_ms(*db), std::vector<std::string>{"i500|"});
  }
  // So does a new engine over the same database.
  Meta reopened = engine(db, b_, w_.zarn_id());
  give_zarn_key(reopened, 0, k0_);
  refresh_ok(reopened);
  EXPECT_EQ(reopened.slot(c_)->fold.local_superseded_ms(v.id()), 500u);

  // A database that never saw the early time gets the superseder's own time.
  auto [other_db, other] = fresh("other.db");
  EXPECT_NE(stored_ms(*other_db), std::vector<std::string>{"i500|"});
}

TEST_F(MirrorTest, DeletedFileKeepsItsTreeRow) {
  found();
  const Id16 dir = file_id(1), doc = file_id(2), ghost = file_id(3), accent = file_id(4);
  const OpEnvelope mk = file(a_, put_op(dir, std::nullopt, "Projects", {}, true));
  const OpEnvelope put = file(a_, put_op(doc, dir, "report.txt", {}, false, 42));
  file(d_, delete_op(doc, {put.id()}));
  file(a_, delete_op(ghost, {}));  // a file whose only version is a deletion
  const OpEnvelope plain = file(a_, put_op(accent, std::nullopt, "cafe.txt"));
  file(a_, put_op(accent, std::nullopt, "Café Crème.txt", {plain.id()}));
  auto [db, m] = fresh("meta.db");

  const auto row_of = [&](const Id16& f) {
    return rows(*db, "SELECT parent_id, name, name_folded, kind, size, content_hash, version_id, deleted FROM tree "
                     "WHERE container_id = ?1 AND file_id = ?2", c_, f);
  };
  const Id32 hash = std::get<FileOp::Put>(put_op(doc, dir, "report.txt", {}, false, 42).value).entry.content_hash;
  const std::string expected = "x'" + vz::to_hex(dir) + "'|t'report.txt'|t'report.txt'|i0|i42|x'" +
                               vz::to_hex(hash) + "'|x'" + vz::to_hex(put.id()) + "'|i1|";
  EXPECT_EQ(row_of(doc), std::vector<std::string>{expected});
  EXPECT_TRUE(row_of(ghost).empty());
  EXPECT_EQ(row_of(dir).size(), 1u);
  EXPECT_EQ(name_search(*db, "report").size(), 1u);  // search finds deleted files

  const std::vector<std::string> accented = rows(*db, "SELECT name, name_folded FROM tree WHERE file_id = ?1", accent);
  EXPECT_EQ(accented, std::vector<std::string>{"t'Café Crème.txt'|t'cafe creme.txt'|"});
  EXPECT_EQ(name_search(*db, "creme").size(), 1u);
  expect_index_sound(*db);
  (void)mk;
}

// One lower-casing for the search key and the fold's index: the Greek final sigma where a word
// ends, the plain one where a letter follows.
TEST_F(MirrorTest, GreekSigmaFoldsAlikeInSearchKeyAndIndex) {
  found();
  const Id16 doc = file_id(1);
  const std::string name = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3.txt";  // ΟΔΟΣ ΣΟΦΙΑΣ.txt
  const std::string lowered = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x83.txt";  // οδος σοφιασ.txt
  file(a_, put_op(doc, std::nullopt, name));
  auto [db, m] = fresh("meta.db");
  EXPECT_EQ(rows(*db, "SELECT name_folded FROM tree WHERE file_id = ?1", doc), std::vector<std::string>{"t'" + lowered + "'|"});
  // What a user types, folded as the search folds it, finds the file.
  const std::string typed = fold_name("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3");  // ΟΔΟΣ
  EXPECT_EQ(typed, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(name_search(*db, typed).size(), 1u);
  EXPECT_EQ(m.slot(c_)->fold.folded_matches(std::nullopt, lowered), std::vector<FileId>{doc});
}

TEST_F(MirrorTest, ZarnTablesCarryTheState) {
  TestDevice f(5, "Foxtrot");
  w_.genesis(a_);
  for (const TestDevice* d : {&b_, &d_, &e_, &f}) w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{d->info, Role::Member}}, 0, k0_);
  const Id16 usb = cid(0x51), gone = cid(0x52);
  w_.zarn(a_, ZarnOp{ZarnOp::AddStore{usb, "usb"}}, 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::AddStore{gone, "gone"}}, 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0_);
  ZarnOp pin{ZarnOp::SetStoreSettings{usb, c_, Mode::Pinned, {}, {}, {}, {}, {}}};
  w_.zarn(a_, pin, 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::SetStoreSettings{gone, c_, Mode::Pinned, {}, {}, {}, {}, {}}}, 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::RemoveStore{gone}}, 0, k0_);
  w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::RevokeGrant{c_, b_.id()}}, 0, k0_);
  w_.zarn(a_, w_.grant(c_, e_, 0, ck_), 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::RevokeGrant{c_, e_.id()}}, 0, k0_);
  w_.zarn(a_, w_.grant(c_, e_, 0, ck_), 0, k0_);
  w_.zarn(a_, w_.grant(c_, d_, 0, ck_), 0, k0_);
  w_.zarn(a_, ZarnOp{ZarnOp::RemoveDevice{f.id(), {}}}, 0, k0_);
  // Delta signs two different operations at one place; Alpha reports it.
  Header h;
  h.zarn_id = w_.zarn_id();
  h.author = d_.id();
  h.seq = 1;
  h.hlc = Hlc::from_ms(7);
  const Bytes one = OpEnvelope::finish(h, OpBody{OpBody::Sealed{0, {}, Bytes{1}}}, d_.identity.seed).to_bytes();
  const Bytes two = OpEnvelope::finish(h, OpBody{OpBody::Sealed{0, {}, Bytes{2}}}, d_.identity.seed).to_bytes();
  w_.zarn(a_, ZarnOp{ZarnOp::ReportFork{one, two, {}}}, 0, k0_);
  auto [db, m] = fresh("meta.db");

  const auto device = [&](const TestDevice& d) {
    return rows(*db, "SELECT kind, role, status, removed_hlc IS NULL, final_seqs FROM devices WHERE device_id = ?1",
                d.id());
  };
  const std::string zarn_final_zero = "x'" + vz::to_hex(encode_to_vec(FinalSeqs{{LogId::zarn(), 0}})) + "'";
  EXPECT_EQ(device(a_), std::vector<std::string>{"t'physical'|t'admin'|t'active'|i1|null|"});
  EXPECT_EQ(device(b_), std::vector<std::string>{"t'physical'|t'member'|t'active'|i1|null|"});
  EXPECT_EQ(device(d_), std::vector<std::string>{"t'physical'|t'member'|t'forked'|i0|" + zarn_final_zero + "|"});
  EXPECT_EQ(device(f), std::vector<std::string>{"t'physical'|t'member'|t'removed'|i0|x'00'|"});

  const auto store_row = [&](const Id16& s) {
    return rows(*db, "SELECT kind, name, device_id, settings, removed FROM stores WHERE store_id = ?1", s);
  };
  EXPECT_EQ(store_row(usb), std::vector<std::string>{"t'removable'|t'usb'|null|x'1eb401'|i0|"});
  EXPECT_EQ(store_row(gone).size(), 1u);
  EXPECT_EQ(store_row(gone)[0].substr(store_row(gone)[0].size() - 3), "i1|");
  EXPECT_EQ(store_row(builtin_store_id(a_.id())),
            std::vector<std::string>{"t'builtin'|t'Alpha'|x'" + vz::to_hex(a_.id()) + "'|x'1e1e'|i0|"});

  // Open grants only: Alpha (creator) and Echo (granted again); Bravo revoked, Delta forked.
  const auto hex = [](const auto& id) { return "x'" + vz::to_hex(id) + "'|"; };
  std::vector<std::string> grants = {hex(c_) + hex(a_.id()), hex(c_) + hex(e_.id())};
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(rows(*db, "SELECT container_id, device_id FROM grants ORDER BY 1, 2"), grants);

  // The pinned removable store and the built-in stores of the holders; no row for the removed
  // store or for stores whose mode is None with nothing assigned.
  std::vector<std::string> pairs = {hex(usb) + hex(c_), hex(builtin_store_id(a_.id())) + hex(c_),
                                    hex(builtin_store_id(e_.id())) + hex(c_)};
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(rows(*db, "SELECT store_id, container_id FROM store_container ORDER BY 1, 2"), pairs);
}

}  // namespace
}  // namespace vz_meta
