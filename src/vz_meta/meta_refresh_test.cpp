// The zarn refresh: keys learnt over several passes, operations that open once their key arrives,
// several keys of one epoch, and a refresh with nothing new that writes nothing.
#include <gtest/gtest.h>

#include "vz_meta/meta_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;

// Every byte of the id is 0x40 + n, so loc(1) is sixteen bytes of 0x41 and distinct small numbers
// give distinct ids.
Id16 loc(std::uint8_t n) {
  Id16 id{};
  id.fill(static_cast<std::uint8_t>(0x40 + n));
  return id;
}

ZarnOp add_location(std::uint8_t n, std::string name) { return ZarnOp{ZarnOp::AddLocation{loc(n), std::move(name)}}; }

// False both when the engine holds no item for the operation and when the item is still Unopened.
// Plain bodies need no key, so genesis and zarn rotations count as opened from the first decode.
bool opened(const Meta& m, const OpEnvelope& env) {
  const ZarnItem* item = m.zarn_item(env.id());
  return item != nullptr && !std::holds_alternative<ZarnItem::Unopened>(item->value);
}

// The names come in the iteration order of the state's locations, and the expected lists in the
// tests depend on that order.
std::vector<std::string> location_names(const Meta& m) {
  std::vector<std::string> out;
  for (const auto& [id, name] : m.state().locations) out.push_back(name);
  return out;
}

// One LogWriter authors for all devices, so written() holds the whole history of a test. The
// engine under test reads only what store() puts into its database.
class RefreshTest : public MetaTest {
 protected:
  TestDevice a_{1, "Alpha"};
  TestDevice b_{2, "Bravo"};
  TestDevice d_{3, "Delta"};
  LogWriter w_;
  const Id16 c_ = cid(0xC1);
};

// The zarn key went from epoch 0 to 3 before B could read it; B joins with the key of epoch 3.
class JoinedLate : public RefreshTest {
 protected:
  // Writes one history in which k_[e] is the zarn key of epoch e. B is added in epoch 0, but the
  // rotations to 1 and 2 are sealed to A alone, so B can reach those keys only backwards, through
  // the previous key that each rotation wraps.
  void SetUp() override {
    RefreshTest::SetUp();
    w_.genesis(a_);
    add_b_ = w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{b_.info, Role::Member}}, 0, k_[0]);
    w_.rotate_zarn(a_, 1, k_[1], {&a_}, k_[0]);
    at1_ = w_.zarn(a_, add_location(1, "one"), 1, k_[1]);
    w_.rotate_zarn(a_, 2, k_[2], {&a_}, k_[1]);
    at2_ = w_.zarn(a_, add_location(2, "two"), 2, k_[2]);
    // The first rotation that also names B. It wraps k_[2], the start of the chain 3 to 2 to 1 to
    // 0. The container and its grant follow in epoch 3, so they open with the key B joins with.
    w_.rotate_zarn(a_, 3, k_[3], {&a_, &b_}, k_[2]);
    w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 3, k_[3]);
    w_.zarn(a_, w_.grant(c_, b_, 0, ck0_), 3, k_[3]);
    w_.file(a_, c_, put_op(file_id(1), std::nullopt, "a.txt", {}, false, 3), 0, ck0_);
    db_ = open_db("meta.db");
    store(*db_, w_.written());
  }

  // Needs SetUp to have filled the database. The returned engine has been given the key of epoch 3
  // but has not been refreshed, so each test decides when the first refresh runs.
  Meta joined() {
    Meta m = engine(db_, b_, w_.zarn_id());
    give_zarn_key(m, 3, k_[3]);
    return m;
  }

  // A failed query is reported as a test failure and gives an empty list. Two failed reads would
  // therefore compare equal, so a caller that compares lists checks that the first is not empty.
  std::vector<std::int64_t> tree_ids() {
    auto ids = db_->with([](vz_store::Conn& c) -> vz_store::StoreResult<std::vector<std::int64_t>> {
      VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT id FROM tree ORDER BY id"));
      std::vector<std::int64_t> out;
      for (;;) {
        VZ_TRY_ASSIGN(bool row, s.step());
        if (!row) return out;
        VZ_TRY_ASSIGN(std::int64_t id, s.i64(0));
        out.push_back(id);
      }
    });
    EXPECT_TRUE(ids.has_value());
    return ids.value_or(std::vector<std::int64_t>{});
  }

  // The index is the epoch: k_[0] to k_[3] are key_of(10) to key_of(13).
  std::vector<vz_crypto::Key> k_ = [] {
    std::vector<vz_crypto::Key> keys;
    for (std::uint8_t i = 0; i < 4; ++i) keys.push_back(key_of(10 + i));
    return keys;
  }();
  vz_crypto::Key ck0_ = key_of(50);
  OpEnvelope add_b_, at1_, at2_;
  std::shared_ptr<vz_store::Db> db_;
};

// Rotations are walked in op-id order, so the number of passes depends on the ids. If the rotation
// to 3 comes before the one to 2, keys 2 and 1 are both learnt in one pass; otherwise key 1 waits
// for the next. The loop repeats until a pass learns nothing, so the result is the same either
// way.
TEST_F(JoinedLate, LearnsEveryEarlierEpochAndReadsItsOperations) {
  Meta m = joined();
  refresh_ok(m);

  for (std::uint32_t e = 0; e < 4; ++e) {
    const vz_crypto::Key* key = m.keyring().zarn_key(e);
    ASSERT_NE(key, nullptr) << "epoch " << e;
    EXPECT_TRUE(*key == k_[e]) << "epoch " << e;
  }
  for (const OpEnvelope& env : w_.written()) {
    // The engine keeps items for the zarn log only; the file operation of the container has none
    // and would count as unopened here.
    if (env.log.is_zarn()) {
      EXPECT_TRUE(opened(m, env)) << "seq " << env.seq;
    }
  }
  // The operation that added B lies in epoch 0, so B finds itself in the state only after the last
  // step back.
  EXPECT_NE(m.state().active_device(b_.id()), nullptr);
  EXPECT_EQ(location_names(m), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(m.state().zarn_epoch, 3u);

  // The keys table equals the ring, and the granted container is loaded with its file.
  auto stored = KeyRing::load(*db_);
  // Read from the database, not from the engine: refresh_zarn saves the ring after the key loop
  // when a pass changed it. Four epochs are the given 3 and the learnt 2, 1 and 0.
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->zarn_keys.size(), 4u);
  EXPECT_TRUE(stored->container_key(c_, 0) != nullptr && *stored->container_key(c_, 0) == ck0_);
  ASSERT_NE(m.slot(c_), nullptr);
  EXPECT_TRUE(m.slot(c_)->fold.exists(file_id(1)));
  EXPECT_EQ(tree_ids().size(), 1u);
}

// The second refresh unwraps the same keys again, but inserting a key already held reports no
// change, so the loop ends in its first pass and the ring is not saved. Both fingerprints of the
// slot still match, so check_slot returns before any rebuild.
TEST_F(JoinedLate, SecondRefreshWithNothingNewWritesNoKeysAndRebuildsNoFold) {
  Meta m = joined();
  refresh_ok(m);
  const std::vector<std::int64_t> ids_before = tree_ids();
  ASSERT_FALSE(ids_before.empty());

  // Count every write to the key ring's table and to the container rows from here on.
  auto armed = db_->with([](vz_store::Conn& c) {
    // Temporary triggers live on the connection that creates them and count the writes made
    // through it. For the tree only deletions are counted; an added row shows up in the comparison
    // of ids at the end.
    return c.exec(
        "CREATE TEMP TABLE writes(what TEXT);"
        "CREATE TEMP TRIGGER w1 AFTER INSERT ON main.keys BEGIN INSERT INTO writes VALUES ('keys'); END;"
        "CREATE TEMP TRIGGER w2 AFTER DELETE ON main.keys BEGIN INSERT INTO writes VALUES ('keys'); END;"
        "CREATE TEMP TRIGGER w3 AFTER INSERT ON main.versions BEGIN INSERT INTO writes VALUES ('versions'); END;"
        "CREATE TEMP TRIGGER w4 AFTER UPDATE ON main.versions BEGIN INSERT INTO writes VALUES ('versions'); END;"
        "CREATE TEMP TRIGGER w5 AFTER DELETE ON main.tree BEGIN INSERT INTO writes VALUES ('tree'); END;");
  });
  ASSERT_TRUE(armed.has_value()) << armed.error().to_string();

  refresh_ok(m);

  auto writes = db_->with([](vz_store::Conn& c) -> vz_store::StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT count(*) FROM writes"));
    // A count gives exactly one row, even for an empty table, so the step's result needs no test
    // beyond its error.
    VZ_TRY(s.step());
    return s.i64(0);
  });
  ASSERT_TRUE(writes.has_value());
  EXPECT_EQ(*writes, 0);
  EXPECT_EQ(tree_ids(), ids_before);
}

// B starts with the key of epoch 0 only, and the rotation to 1 is not sealed to it. An item left
// Unopened is decoded again in each pass, which lets the late operation open without being stored
// a second time.
TEST_F(RefreshTest, OperationUnderUnknownKeyOpensOnceItsKeyArrives) {
  const auto k0 = key_of(20), k1 = key_of(21), k2 = key_of(22);
  w_.genesis(a_);
  w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{b_.info, Role::Member}}, 0, k0);
  w_.rotate_zarn(a_, 1, k1, {&a_}, k0);
  const OpEnvelope late = w_.zarn(a_, add_location(1, "late"), 1, k1);
  auto db = open_db("meta.db");
  store(*db, w_.written());

  Meta m = engine(db, b_, w_.zarn_id());
  give_zarn_key(m, 0, k0);
  refresh_ok(m);
  EXPECT_FALSE(opened(m, late));
  EXPECT_TRUE(m.state().locations.empty());
  EXPECT_EQ(m.keyring().zarn_key(1), nullptr);

  // The next rotation reaches B, and with it the key of epoch 1 wrapped inside.
  const std::size_t before = w_.written().size();
  // B opens k2 with its own secret and then k1 from the wrapped previous key. The late operation
  // is decoded in the pass after that.
  w_.rotate_zarn(a_, 2, k2, {&a_, &b_}, k1);
  store(*db, {w_.written().begin() + static_cast<std::ptrdiff_t>(before), w_.written().end()});
  // store() writes to the database behind the engine's back, so the new rows must be loaded before
  // the refresh can see them. Operations already held are kept as they are.
  ASSERT_TRUE(m.load_zarn_log().has_value());
  refresh_ok(m);
  EXPECT_TRUE(opened(m, late));
  EXPECT_EQ(location_names(m), (std::vector<std::string>{"late"}));
  ASSERT_NE(m.keyring().zarn_key(1), nullptr);
  EXPECT_TRUE(*m.keyring().zarn_key(1) == k1);
}

TEST_F(RefreshTest, TwoKeysOfOneContainerEpochBothOpen) {
  const auto k0 = key_of(30), ck0 = key_of(31), x = key_of(32), y = key_of(33);
  w_.genesis(a_);
  w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{b_.info, Role::Member}}, 0, k0);
  w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{d_.info, Role::Member}}, 0, k0);
  w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0);
  w_.zarn(a_, w_.grant(c_, b_, 0, ck0), 0, k0);
  w_.zarn(a_, w_.grant(c_, d_, 0, ck0), 0, k0);
  // Two holders rotate to epoch 1 with keys of their own; Alpha's comes first and counts.
  const OpEnvelope first = w_.zarn(a_, w_.rotate_container(c_, 1, x, {&a_, &b_, &d_}, ck0), 0, k0);
  // Delta rotates from the same epoch 0 to the same epoch 1. The state applies only the first
  // rotation, yet the keys of both are learnt, since learning does not require an operation to be
  // applied.
  const OpEnvelope second = w_.zarn(d_, w_.rotate_container(c_, 1, y, {&a_, &b_, &d_}, ck0), 0, k0);
  w_.file(a_, c_, put_op(file_id(1), std::nullopt, "under-x"), 1, x);
  w_.file(d_, c_, put_op(file_id(2), std::nullopt, "under-y"), 1, y);
  auto db = open_db("meta.db");
  store(*db, w_.written());

  Meta m = engine(db, b_, w_.zarn_id());
  give_zarn_key(m, 0, k0);
  refresh_ok(m);

  EXPECT_TRUE(m.state().applied.contains(first.id()));
  EXPECT_FALSE(m.state().applied.contains(second.id()));
  const auto list = m.keyring().container_keys.find({c_, 1});
  ASSERT_NE(list, m.keyring().container_keys.end());
  // The walk in op-id order may meet y before x. Because only Alpha's rotation is applied, x is
  // inserted as preferred and must stand first whichever was learnt first.
  ASSERT_EQ(list->second.size(), 2u);
  EXPECT_TRUE(list->second[0] == x);
  EXPECT_TRUE(list->second[1] == y);

  ASSERT_NE(m.slot(c_), nullptr);
  EXPECT_TRUE(m.slot(c_)->fold.exists(file_id(1)));
  // Delta's file is sealed under y, the second key of the epoch, so it appears only if decoding
  // goes on after x fails.
  EXPECT_TRUE(m.slot(c_)->fold.exists(file_id(2)));

  // Chunk keys come from the preferred key alone, never from y, so devices that hold both keys
  // derive the same pair. An epoch or a container without a key gives none.
  auto keys = m.chunk_keys(c_, 1);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->encryption_key == vz_crypto::derive_key(vz_crypto::kChunkEncryptionContext.view(), x.span()));
  EXPECT_TRUE(keys->nonce_key == vz_crypto::derive_key(vz_crypto::kChunkNonceContext.view(), x.span()));
  EXPECT_FALSE(m.chunk_keys(c_, 2).has_value());
  EXPECT_FALSE(m.chunk_keys(cid(0x99), 0).has_value());
}

// Key material that cannot be used is skipped without failing the refresh.
TEST_F(RefreshTest, UnusableKeyMaterialIsSkipped) {
  const auto k0 = key_of(40), k1 = key_of(41), ck0 = key_of(42);
  w_.genesis(a_);
  w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{b_.info, Role::Member}}, 0, k0);
  w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{d_.info, Role::Member}}, 0, k0);
  w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0);
  const Id16 other = cid(0xC2);
  w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{other, "other"}}, 0, k0);
  // A grant to another device, and a grant to B whose key was sealed to someone else.
  w_.zarn(a_, w_.grant(c_, d_, 0, ck0), 0, k0);
  ZarnOp misdirected = w_.grant(other, d_, 0, ck0);
  // Only the addressee changes; the key inside stays sealed to Delta.
  std::get<ZarnOp::Grant>(misdirected.value).device = b_.id();
  w_.zarn(a_, misdirected, 0, k0);
  // A zarn rotation sealed to B whose wrapped previous key is one byte short of opening.
  PlainOp::RotateZarnKey rot{1, {{b_.id(), seal_zarn_key(w_.zarn_id(), b_, 1, k1)}}, Bytes(39, 0xAB)};
  w_.plain(a_, PlainOp{rot});
  w_.file(a_, c_, put_op(file_id(1), std::nullopt, "x"), 0, ck0);
  auto db = open_db("meta.db");
  store(*db, w_.written());

  Meta m = engine(db, b_, w_.zarn_id());
  refresh_ok(m);  // B holds no zarn key at all: only the rotation sealed to it gives one
  // The key sealed to B is taken before the wrapped one is tried, so a failing unwrap does not
  // cost it. A nonce of 24 bytes and a tag of 16 need at least 40 bytes; 39 cannot open, and epoch
  // 0 stays unknown.
  ASSERT_NE(m.keyring().zarn_key(1), nullptr);
  EXPECT_EQ(m.keyring().zarn_key(0), nullptr);
  // Without the key of epoch 0 the grants stay unopened, so the ring gets no container key, and
  // check_slot makes no slot for a container without one.
  EXPECT_FALSE(m.keyring().has_container(c_));
  EXPECT_FALSE(m.keyring().has_container(other));
  EXPECT_TRUE(m.loaded_containers().empty());
}

TEST_F(RefreshTest, ContainerGetsItsSlotInTheRefreshThatFoldsItsGrant) {
  const auto k0 = key_of(60), ck0 = key_of(61);
  w_.genesis(a_);
  w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{b_.info, Role::Member}}, 0, k0);
  w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0);
  w_.file(a_, c_, put_op(file_id(1), std::nullopt, "x"), 0, ck0);
  auto db = open_db("meta.db");
  store(*db, w_.written());

  Meta m = engine(db, b_, w_.zarn_id());
  give_zarn_key(m, 0, k0);
  refresh_ok(m);
  // The container is in the state, but the ring has no key for it, so check_slot passes it over.
  EXPECT_EQ(m.slot(c_), nullptr);

  const std::size_t before = w_.written().size();
  // The file operation was stored before this grant. The rebuild reads the container's whole log,
  // so it is picked up without being taken in again.
  w_.zarn(a_, w_.grant(c_, b_, 0, ck0), 0, k0);
  store(*db, {w_.written().begin() + static_cast<std::ptrdiff_t>(before), w_.written().end()});
  ASSERT_TRUE(m.load_zarn_log().has_value());
  refresh_ok(m);
  ASSERT_NE(m.slot(c_), nullptr);
  EXPECT_TRUE(m.slot(c_)->fold.exists(file_id(1)));
}

TEST_F(RefreshTest, UndecodableContainerOperationFailsEveryRebuild) {
  const auto k0 = key_of(70), ck0 = key_of(71);
  w_.genesis(a_);
  w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0);
  auto db = open_db("meta.db");
  store(*db, w_.written());
  const Bytes junk{1, 2, 3};
  // The row goes in directly, since op_insert does not refuse bytes that are no envelope.
  ASSERT_TRUE(db->op_insert(LogId::container(c_).to_bytes(), a_.id(), 1, Id32{}, 5, junk).has_value());

  Meta m = engine(db, a_, w_.zarn_id());
  give_zarn_key(m, 0, k0);
  // The key is put into the ring by hand, so no grant is needed. The zarn key given above matters
  // too: without it the container would not be in the state and its log would never be read.
  MetaTestAccess::keyring(m).add_container(c_, 0, ck0.clone(), true);
  // The fold is stored in a slot only after the whole log was read. A failure leaves no slot
  // behind, so the second refresh reads the log again and must report the same error.
  for (int round = 0; round < 2; ++round) {
    auto r = m.refresh_zarn();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MetaError::malformed("envelope"));
  }
  EXPECT_EQ(m.slot(c_), nullptr);
}

}  // namespace
}  // namespace vz_meta
