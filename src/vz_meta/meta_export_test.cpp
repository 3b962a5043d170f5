// Copying logs between meta.db and a store.db, rebuilding derived state, verifying stored chains,
// and two engines that administer, write and exchange their logs ending in the same state.
#include <gtest/gtest.h>

#include <random>

#include "vz/hex.hpp"
#include "vz_meta/meta_engine_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;
using vz_store::Conn;
using vz_store::StoreResult;

class ExportTest : public EngineFixture {
 protected:
  std::shared_ptr<vz_store::Db> open_store(const std::string& name) {
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    auto db = vz_store::Db::open(dir_ / name, key, true);
    if (!db) ADD_FAILURE() << db.error().to_string();
    return db ? *db : nullptr;
  }

  // Every row of a query, each rendered as text, sorted.
  static std::vector<std::string> rows_of(const vz_store::Db& db, const std::string& sql) {
    auto r = db.with([&](Conn& c) -> StoreResult<std::vector<std::string>> {
      VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare(sql));
      std::vector<std::string> out;
      for (;;) {
        VZ_TRY_ASSIGN(const bool row, s.step());
        if (!row) break;
        std::string line;
        for (int i = 0; i < s.column_count(); ++i) {
          switch (s.type(i)) {
            case vz_store::ColumnType::Null: line += "null"; break;
            case vz_store::ColumnType::Integer: line += std::to_string(*s.i64(i)); break;
            case vz_store::ColumnType::Text: line += '"' + *s.text(i) + '"'; break;
            default: line += "x" + vz::to_hex(*s.blob(i)); break;
          }
          line += '|';
        }
        out.push_back(std::move(line));
      }
      std::sort(out.begin(), out.end());
      return out;
    });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<std::string>{};
  }

  // The derived tables of meta.db; a tree row's id is local to each database.
  static std::vector<std::string> derived_tables(const vz_store::Db& db) {
    std::vector<std::string> all;
    for (const char* table : {"devices", "stores", "locations", "containers", "grants", "store_container", "versions",
                              "commits"}) {
      all.push_back(std::string("-- ") + table);
      for (std::string& row : rows_of(db, std::string("SELECT * FROM ") + table)) all.push_back(std::move(row));
    }
    all.push_back("-- tree");
    for (std::string& row : rows_of(db, "SELECT container_id, file_id, parent_id, name, name_folded, kind, size, "
                                        "mtime_ns, content_hash, version_id, deleted FROM tree")) {
      all.push_back(std::move(row));
    }
    return all;
  }

  template <class... A>
  static void exec(const vz_store::Db& db, const std::string& sql, const A&... args) {
    auto r = db.with([&](Conn& c) -> StoreResult<void> {
      VZ_TRY_ASSIGN(vz_store::Stmt s, c.query(sql, args...));
      return s.run();
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  static Id32 put(Meta& m, const Id16& container, const FileOp& op) {
    auto r = m.author_file(container, op);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? r->envelope.id() : Id32{};
  }
};

Bytes log_of(const Id16& container) { return LogId::container(container).to_bytes(); }

TEST_F(ExportTest, ExportCopiesOnlyAboveTheOtherSidesHighestSeq) {
  auto ours = open_db("meta.db");
  auto theirs = open_store("store.db");
  const TestDevice a(1), b(2);
  LogWriter w;
  const OpEnvelope genesis = w.genesis(a);
  std::vector<OpEnvelope> a_ops;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    a_ops.push_back(w.file(a, cid(1), put_op(file_id(i), std::nullopt, "f"), 0, key_of(1)));
  }
  w.file(b, cid(1), put_op(file_id(7), std::nullopt, "g"), 0, key_of(1));
  w.file(b, cid(1), put_op(file_id(8), std::nullopt, "h"), 0, key_of(1));
  store(*ours, w.written());
  store(*theirs, {genesis, a_ops[0], a_ops[1], a_ops[4]});  // seqs 1, 2 and 5 of a

  Meta m = Meta::empty(ours, clock_.clock(), a.identity.clone(), w.zarn_id());
  auto copied = m.export_ops_to(*theirs);
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  EXPECT_EQ(*copied, 3u);  // a's seq 6 and both of b's
  EXPECT_FALSE(theirs->op_get(log_of(cid(1)), a.id(), 3)->has_value());
  EXPECT_FALSE(theirs->op_get(log_of(cid(1)), a.id(), 4)->has_value());
  const auto six = *theirs->op_get(log_of(cid(1)), a.id(), 6);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->envelope, a_ops[5].to_bytes());
  EXPECT_EQ(six->op_id, a_ops[5].id());
  EXPECT_EQ(*theirs->op_max_seq(log_of(cid(1)), b.id()), 2u);

  EXPECT_EQ(*m.export_ops_to(*theirs), 0u);

  // Rows under any key form are copied; one that does not decode ends the export, and what was
  // copied before it stays.
  const OpEnvelope foreign = w.file(a, cid(2), put_op(file_id(9), std::nullopt, "x"), 0, key_of(1));
  ASSERT_TRUE(ours->op_insert(Bytes{0x01, 0x02}, a.id(), 1, foreign.id(), 5, foreign.to_bytes()).has_value());
  ASSERT_TRUE(ours->op_insert(Bytes{0x03}, a.id(), 1, Id32{}, 5, Bytes{0x01, 0x00}).has_value());
  auto broken = m.export_ops_to(*theirs);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), MetaError::malformed("envelope"));
  EXPECT_TRUE(theirs->op_get(Bytes{0x01, 0x02}, a.id(), 1)->has_value());
}

TEST_F(ExportTest, ImportPutsTheZarnLogFirstAndSkipsRefusedOperations) {
  const TestDevice a(1), b(2);
  auto ma = found(a, "a.db");
  ASSERT_TRUE(ma->author_zarn(ZarnOp{ZarnOp::AddDevice{b.info, Role::Member}}).has_value());
  const Id16 x = ma->create_container("x")->first;
  ASSERT_TRUE(ma->grant_as(nullptr, x, b.id()).has_value());
  for (std::uint8_t i = 1; i <= 3; ++i) put(*ma, x, put_op(file_id(i), std::nullopt, "f" + std::to_string(i)));

  auto st = open_store("store.db");
  const std::uint64_t a_zarn = zarn_seq(*ma, a.id());
  ASSERT_EQ(*ma->export_ops_to(*st), a_zarn + 3);
  // The store's copy of a's second file operation now carries a broken signature.
  Bytes env = (*st->op_get(log_of(x), a.id(), 2))->envelope;
  env.back() ^= 0x01;
  exec(*st, "UPDATE ops SET envelope = ?1 WHERE seq = 2 AND log_id = ?2", env, log_of(x));

  // B knows only the genesis and the zarn key.
  auto sealed = *ma->seal_zarn_key_for(b.identity.kx_pk());
  auto mb = take(Meta::join(open_db("b.db"), clock_.clock(), b.identity.clone(), ma->zarn_id(),
                            ma->zarn_ops().at(ma->zarn_id()).to_bytes(), sealed.first,
                            *Meta::open_sealed_zarn_key(ma->zarn_id(), b.identity.kx_secret, 0, sealed.second)));
  auto imported = mb.import_ops_from(*st);
  ASSERT_TRUE(imported.has_value()) << imported.error().to_string();
  // Every zarn operation after the genesis, and the first file operation; the refused second one
  // is skipped and the third waits behind it as a gap.
  EXPECT_EQ(*imported, (a_zarn - 1) + 1);
  EXPECT_EQ(*mb.db()->op_max_seq(log_of(x), a.id()), 1u);
  EXPECT_TRUE(mb.state().has_grant(x, b.id()));
  ASSERT_NE(mb.slot(x), nullptr);
  EXPECT_NE(mb.state_hash(), ma->state_hash());

  // Importing again from the store changes nothing; from a's database the rest arrives.
  EXPECT_EQ(*mb.import_ops_from(*st), 0u);
  EXPECT_EQ(*mb.import_ops_from(*ma->db()), 2u);
  EXPECT_EQ(mb.state_hash(), ma->state_hash());
}

TEST_F(ExportTest, RebuildKeepsTheStateHashAndSupersededTimes) {
  const TestDevice a(1);
  auto ma = found(a, "a.db");
  const Id16 x = ma->create_container("x")->first;
  const Id32 dir = put(*ma, x, put_op(file_id(1), std::nullopt, "docs", {}, true));
  const Id32 v1 = put(*ma, x, put_op(file_id(2), std::nullopt, "a.txt", {}, false, 10));
  put(*ma, x, put_op(file_id(3), std::nullopt, "gone.txt"));
  clock_.set(clock_.now->load() + 60'000);
  const Id32 v2 = put(*ma, x, put_op(file_id(2), file_id(1), "moved.txt", {v1}, false, 11));
  ASSERT_TRUE(ma->author_file(x, delete_op(file_id(3), {ma->slot(x)->fold.heads(file_id(3)).front()->id})).has_value());
  (void)dir;
  (void)v2;

  const auto hash = ma->state_hash();
  const auto tables = derived_tables(*ma->db());
  const std::string superseded_sql = "SELECT superseded_ms FROM versions WHERE version_id = x'" + vz::to_hex(v1) + "'";
  const auto superseded = rows_of(*ma->db(), superseded_sql);
  ASSERT_EQ(superseded.size(), 1u);
  EXPECT_NE(superseded[0], "null|");

  clock_.set(clock_.now->load() + 3'600'000);
  ASSERT_TRUE(ma->rebuild_state().has_value());
  EXPECT_EQ(ma->state_hash(), hash);
  EXPECT_EQ(derived_tables(*ma->db()), tables);
  EXPECT_EQ(rows_of(*ma->db(), superseded_sql), superseded);

  // A fresh engine on the same database folds to the same state.
  auto reopened = take(Meta::open(ma->db(), clock_.clock(), a.identity.clone()));
  EXPECT_EQ(reopened.state_hash(), hash);
}

// A reopened engine reads a container log in its stored order (each author's operations in turn),
// not in clock order. Over a generated log of two authors whose edits interleave (supersessions of
// each other's versions, merges, moves, deletions, commits, concurrent edits left in conflict) it
// must fold to the same state and leave every derived row as it was.
TEST_F(ExportTest, AReopenedEngineFoldsALogOfSeveralAuthorsToTheSameStateAndRows) {
  const TestDevice a(1, "alpha"), b(2, "beta");
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");
  const Id16 x = ma->create_container("shared")->first;
  ASSERT_TRUE(ma->grant_as(nullptr, x, b.id()).has_value());
  sync_all({ma.get(), mb.get()});
  ASSERT_NE(mb->slot(x), nullptr);

  Meta* engines[] = {ma.get(), mb.get()};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 120; ++i) {
    clock_.set(clock_.now->load() + 1 + rng() % 3);
    Meta& m = *engines[rng() % 2];
    const std::uint8_t n = static_cast<std::uint8_t>(1 + rng() % 10);
    std::vector<Id32> heads;
    for (const Version* v : m.slot(x)->fold.heads(file_id(n))) heads.push_back(v->id);
    const std::optional<Id16> parent = rng() % 3 == 0 ? std::optional<Id16>(file_id(10)) : std::nullopt;
    switch (rng() % 6) {
      case 0:
        if (!heads.empty()) put(m, x, delete_op(file_id(n), heads, rng() % 2 == 0));
        break;
      case 1:
        put(m, x, FileOp{FileOp::Commit{"c" + std::to_string(i), heads}});
        break;
      default:
        put(m, x, put_op(file_id(n), parent, "f" + std::to_string(i), heads, n == 10, static_cast<std::uint64_t>(i)));
    }
    if (rng() % 4 == 0) sync_all({ma.get(), mb.get()});
  }
  sync_all({ma.get(), mb.get()});
  ASSERT_EQ(ma->state_hash(), mb->state_hash());

  for (Meta* m : engines) {
    const auto hash = m->state_hash();
    const auto tables = derived_tables(*m->db());
    auto reopened = take(Meta::open(m->db(), clock_.clock(), m->identity().clone()));
    EXPECT_EQ(reopened.state_hash(), hash);
    EXPECT_EQ(derived_tables(*m->db()), tables);
  }
}

TEST_F(ExportTest, ChainVerificationFindsEveryBadRowAndNothingElse) {
  auto db = open_db("store-like.db");
  EXPECT_EQ(verify_op_chains(*db)->total, 0u);
  EXPECT_EQ(verify_op_chains(*db)->bad, 0u);

  const TestDevice a(1), b(2);
  LogWriter w;
  w.genesis(a);
  std::vector<OpEnvelope> ops;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    ops.push_back(w.file(a, cid(1), put_op(file_id(i), std::nullopt, "f"), 0, key_of(1)));
  }
  for (std::uint8_t i = 1; i <= 3; ++i) w.file(b, cid(1), put_op(file_id(i + 10), std::nullopt, "g"), 0, key_of(1));
  store(*db, w.written());
  const std::uint64_t n = w.written().size();
  auto sound = verify_op_chains(*db);
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(sound->total, n);
  EXPECT_EQ(sound->bad, 0u);

  struct Step {
    const char* what;
    std::function<void()> damage;
    std::uint64_t total;
    std::uint64_t bad;
  };
  const Bytes log = log_of(cid(1));
  Bytes altered = ops[1].to_bytes();
  altered[altered.size() - 80] ^= 0x40;  // inside the sealed body
  Id32 short_author{};
  const std::vector<Step> steps{
      // The altered row's op id no longer matches; the next row still chains to the stored op id.
      {"altered envelope", [&] { exec(*db, "UPDATE ops SET envelope = ?1 WHERE log_id = ?2 AND seq = 2 AND author = ?3",
                                      altered, log, Bytes(a.id().begin(), a.id().end())); },
       n, 1},
      // A row with a 31-byte author is bad and takes no part in the chains around it.
      {"short author", [&] { ASSERT_TRUE(db->with([&](Conn& c) -> StoreResult<void> {
                               VZ_TRY_ASSIGN(vz_store::Stmt s,
                                             c.query("INSERT INTO ops VALUES (?1, ?2, 4, ?3, 1, ?4)", log,
                                                     Bytes(31, 0x01), short_author, ops[3].to_bytes()));
                               return s.run();
                             }).has_value()); },
       n + 1, 2},
      // After a hole the next row has nothing to chain to; the one after it chains again.
      {"hole", [&] { exec(*db, "DELETE FROM ops WHERE seq = 3 AND author = ?1", Bytes(a.id().begin(), a.id().end())); },
       n, 3},
      // An author whose first stored row is not seq 1.
      {"missing start", [&] { exec(*db, "DELETE FROM ops WHERE seq = 1 AND author = ?1",
                                   Bytes(b.id().begin(), b.id().end())); },
       n - 1, 4},
  };
  for (const Step& s : steps) {
    s.damage();
    auto r = verify_op_chains(*db);
    ASSERT_TRUE(r.has_value()) << s.what;
    EXPECT_EQ(r->total, s.total) << s.what;
    EXPECT_EQ(r->bad, s.bad) << s.what;
  }

  exec(*db, "UPDATE ops SET seq = 'four' WHERE author = ?1 AND seq = 4", Bytes(31, 0x01));
  auto failed = verify_op_chains(*db);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), vz_store::StoreError::Kind::Database);
}

// Across the whole engine: a zarn founded on A with devices B and C, two containers granted to A
// and B, files written and moved on both, keys rotated, C removed; A and B exchange their logs
// and end in the same state, mirrored the same.
TEST_F(ExportTest, TwoEnginesExchangingTheirLogsEndInTheSameState) {
  const TestDevice a(1, "alpha"), b(2, "beta"), c(3, "gamma");
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");
  auto mc = add(*ma, c, Role::Member, "c.db");
  const Id16 x = ma->create_container("photos")->first;
  const Id16 y = ma->create_container("notes")->first;
  for (const Id16& id : {x, y}) ASSERT_TRUE(ma->grant_as(nullptr, id, b.id()).has_value());
  ASSERT_TRUE(ma->grant_as(nullptr, x, c.id()).has_value());
  sync_all({ma.get(), mb.get(), mc.get()});

  const Id32 album = put(*ma, x, put_op(file_id(1), std::nullopt, "album", {}, true));
  const Id32 pic = put(*ma, x, put_op(file_id(2), std::nullopt, "pic.jpg", {}, false, 100));
  const Id32 todo = put(*mb, y, put_op(file_id(3), std::nullopt, "todo.md", {}, false, 5));
  const Id32 folder = put(*mb, y, put_op(file_id(4), std::nullopt, "archive", {}, true));
  sync(*mb, *ma);
  sync(*ma, *mb);
  clock_.set(clock_.now->load() + 1'000);
  put(*mb, x, put_op(file_id(2), file_id(1), "pic.jpg", {pic}, false, 100));     // B moves A's file
  put(*ma, y, put_op(file_id(3), file_id(4), "done.md", {todo}, false, 5));      // A moves B's file
  (void)album;
  (void)folder;

  ASSERT_TRUE(mb->rotate_container_key(y).has_value());
  ASSERT_TRUE(ma->rotate_zarn_key().has_value());
  ASSERT_TRUE(ma->remove_device(c.id()).has_value());
  put(*ma, x, put_op(file_id(5), file_id(1), "new.jpg", {}, false, 7));
  put(*mb, y, put_op(file_id(6), std::nullopt, "later.md", {}, false, 9));

  for (int round = 0; round < 2; ++round) {
    sync(*ma, *mb);
    sync(*mb, *ma);
  }
  EXPECT_EQ(ma->state().zarn_epoch, 2u);  // rotated by hand, then by the removal
  EXPECT_EQ(ma->state().container(x)->epoch, 1u);
  EXPECT_EQ(ma->state().container(y)->epoch, 1u);
  EXPECT_EQ(ma->state().active_device(c.id()), nullptr);
  EXPECT_EQ(ma->state_hash(), mb->state_hash());
  EXPECT_EQ(derived_tables(*ma->db()), derived_tables(*mb->db()));
  EXPECT_EQ(verify_op_chains(*ma->db())->bad, 0u);
  EXPECT_EQ(verify_op_chains(*mb->db())->bad, 0u);
  // Six files, all in place on both.
  EXPECT_EQ(rows_of(*mb->db(), "SELECT name FROM tree WHERE deleted = 0").size(), 6u);
}

}  // namespace
}  // namespace vz_meta
