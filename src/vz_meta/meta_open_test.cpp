// Founding, opening and joining a zarn, and the state hash that a reopened engine must reproduce.
#include <gtest/gtest.h>

#include "vz_meta/meta_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;

// Fixture for the ways an engine comes into being. Every test starts with the clock at 4,000,000
// ms and works through two fixed devices: a_ founds the zarn, and b_ joins it or lends its id to a
// planted row. Reopening here means building a second Meta over the same Db handle, so whatever
// the new engine knows was read back from the database.
class OpenTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    clock_.set(4'000'000);
  }

  Meta create(const std::shared_ptr<vz_store::Db>& db) {
    // The engine takes ownership of the identity it is given. The clone leaves a_.identity usable
    // for later opens and comparisons.
    auto m = Meta::create(db, clock_.clock(), a_.identity.clone(), "Alpha", "linux");
    if (!m) ADD_FAILURE() << m.error().to_string();
    return std::move(m).value();
  }

  // Writes directly to the database, past any engine, so only a later Meta::open sees the value. A
  // failed ASSERT here leaves just this helper, and the calling test runs on.
  static void set_local(const vz_store::Db& db, const char* key, const Bytes& value) {
    ASSERT_TRUE(db.local_set(key, value).has_value());
  }

  // Success yields "opened", so a single string comparison checks both that open failed and why.
  static std::string open_error(const std::shared_ptr<vz_store::Db>& db, const TestClock& clock, const Identity& id) {
    auto m = Meta::open(db, clock.clock(), id.clone());
    return m ? "opened" : m.error().to_string();
  }

  TestDevice a_{1, "Alpha"};
  TestDevice b_{2, "Bravo"};
};

TEST_F(OpenTest, CreateFoundsAZarnWithThisDeviceAsItsAdmin) {
  auto db = open_db("a.db");
  EXPECT_FALSE(*Meta::has_zarn(*db));
  Meta m = create(db);
  EXPECT_TRUE(*Meta::has_zarn(*db));

  auto summary = m.summary();
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].first, LogId::zarn());
  // Founding ingests exactly one operation, the genesis, as sequence 1 of the founder in the zarn
  // log.
  EXPECT_EQ((*summary)[0].second, (LogSeqs{{a_.id(), 1}}));

  auto genesis = db->op_get(LogId::zarn().to_bytes(), a_.id(), 1);
  ASSERT_TRUE(genesis.has_value() && genesis->has_value());
  EXPECT_EQ((*genesis)->op_id, m.zarn_id());
  auto env = OpEnvelope::from_bytes((*genesis)->envelope);
  ASSERT_TRUE(env.has_value());
  // The zarn id is the genesis's own op id, known only once the envelope is finished, so the
  // header carries zeros instead.
  EXPECT_EQ(env->zarn_id, Id32{});
  // create reads the clock once and uses that value for both the header's hlc and the created
  // field below.
  EXPECT_EQ(env->hlc, Hlc::from_ms(4'000'000));
  const auto* g = env->body.get_if<OpBody::Plain>()->op.get_if<PlainOp::Genesis>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->created, 4'000'000u);
  EXPECT_EQ(g->info.name, "Alpha");
  EXPECT_EQ(g->info.kx_pk, a_.identity.kx_pk());

  EXPECT_TRUE(m.state().is_admin(a_.id()));
  EXPECT_EQ(m.last_hlc(), Hlc::from_ms(4'000'000));
  auto zarn_id = db->local_get("zarn_id");
  ASSERT_TRUE(zarn_id.has_value() && zarn_id->has_value());
  EXPECT_EQ(**zarn_id, Bytes(m.zarn_id().begin(), m.zarn_id().end()));
  // Loads the ring from the database rather than from the engine, which shows that the random
  // epoch 0 key was stored and not just held in memory.
  auto ring = KeyRing::load(*db);
  ASSERT_TRUE(ring.has_value());
  ASSERT_NE(ring->zarn_key(0), nullptr);
  EXPECT_TRUE(*ring->zarn_key(0) == *m.keyring().zarn_key(0));
}

TEST_F(OpenTest, ReopenReproducesTheStateHash) {
  auto db = open_db("a.db");
  const Id16 c = cid(0xC1);
  std::array<std::uint8_t, 32> before{};
  Hlc last{};
  {
    Meta m = create(db);
    ASSERT_TRUE(m.author_zarn(ZarnOp{ZarnOp::CreateContainer{c, "docs"}}).has_value());
    ASSERT_TRUE(
        m.author_zarn(ZarnOp{ZarnOp::Grant{c, a_.id(), 0, seal_container_key(m.zarn_id(), a_, c, 0, key_of(50))}})
            .has_value());
    auto first = m.author_file(c, put_op(file_id(1), std::nullopt, "a.txt"));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // The 500 ms step gives the second put of file 1 a later hlc than the first, so the winner
    // checked after reopening must carry 4,000,500.
    clock_.set(4'000'500);
    ASSERT_TRUE(m.author_file(c, put_op(file_id(1), std::nullopt, "a2.txt", {first->envelope.id()})).has_value());
    ASSERT_TRUE(m.author_file(c, put_op(file_id(2), std::nullopt, "dir", {}, true)).has_value());
    ASSERT_TRUE(m.author_file(c, FileOp{FileOp::Commit{"snapshot", {first->envelope.id()}}}).has_value());
    before = m.state_hash();
    last = m.last_hlc();
  }
  // Moved well past the last operation: a reopened engine that took its time from the wall clock
  // instead of the stored "hlc" would fail the last_hlc comparison.
  clock_.set(4'009'000);
  auto reopened = Meta::open(db, clock_.clock(), a_.identity.clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->state_hash(), before);
  EXPECT_EQ(reopened->last_hlc(), last);
  EXPECT_FALSE(reopened->halted());
  ASSERT_NE(reopened->slot(c), nullptr);
  EXPECT_EQ(reopened->slot(c)->fold.winner(file_id(1))->hlc.ms(), 4'000'500u);
  // The hash sees what the fold holds: one more operation changes it.
  ASSERT_TRUE(reopened->author_file(c, put_op(file_id(3), std::nullopt, "b.txt")).has_value());
  EXPECT_NE(reopened->state_hash(), before);
}

TEST_F(OpenTest, StoredValuesAreReadAsTheyStand) {
  auto db = open_db("a.db");
  { Meta m = create(db); }

  // An "hlc" value of another length reads as 0: the next value comes from the wall clock alone.
  set_local(*db, "hlc", Bytes(7, 0xFF));
  clock_.set(3'000'000);  // behind the genesis: the stored clock value would have won
  {
    auto m = Meta::open(db, clock_.clock(), a_.identity.clone());
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->last_hlc(), Hlc());
    EXPECT_FALSE(m->halted());
    auto env = m->author_zarn(ZarnOp{ZarnOp::AddLocation{cid(0x40), "home"}});
    ASSERT_TRUE(env.has_value()) << env.error().to_string();
    // The genesis in the log still carries 4,000,000, yet the new operation gets 3,000,000:
    // replaying the log during open does not raise last_hlc.
    EXPECT_EQ(env->hlc, Hlc::from_ms(3'000'000));
  }
  // Any "halted" value, even an empty one, means halted.
  set_local(*db, "halted", Bytes{});
  {
    auto m = Meta::open(db, clock_.clock(), a_.identity.clone());
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->halted());
  }
}

TEST_F(OpenTest, OpenRefusesWhatIsNoZarn) {
  {
    auto db = open_db("empty.db");
    EXPECT_EQ(open_error(db, clock_, a_.identity), "not found: no zarn in this database");
  }
  // One byte either side of the required 32. has_zarn reports true for both, while open also
  // checks the length and refuses.
  for (std::size_t len : {31u, 33u}) {
    auto db = open_db("len" + std::to_string(len) + ".db");
    set_local(*db, "zarn_id", Bytes(len, 1));
    EXPECT_TRUE(*Meta::has_zarn(*db));
    EXPECT_EQ(open_error(db, clock_, a_.identity), "not found: no zarn in this database") << len;
  }
  // A stored zarn operation that does not decode makes every open fail.
  auto db = open_db("a.db");
  Meta m = create(db);
  // Inserted straight into the store, past ingest, under b_'s id so that it does not collide with
  // the founder's genesis at sequence 1.
  ASSERT_TRUE(db->op_insert(LogId::zarn().to_bytes(), b_.id(), 1, Id32{9}, 1, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(open_error(db, clock_, a_.identity), "malformed envelope");
}

TEST_F(OpenTest, JoinChecksTheGenesisAndKeepsTheGivenKey) {
  auto db_a = open_db("a.db");
  Meta founder = create(db_a);
  auto genesis = db_a->op_get(LogId::zarn().to_bytes(), a_.id(), 1);
  ASSERT_TRUE(genesis.has_value() && genesis->has_value());
  const Bytes bytes = (*genesis)->envelope;

  // Another zarn's id: nothing written.
  auto db_b = open_db("b.db");
  Id32 other = founder.zarn_id();
  // One flipped bit keeps the id well formed, so the genesis decodes and only the id comparison
  // can fail.
  other[0] ^= 1;
  auto wrong = Meta::join(db_b, clock_.clock(), b_.identity.clone(), other, bytes, 0, key_of(1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "envelope rejected: genesis does not match the zarn id");
  EXPECT_FALSE(*Meta::has_zarn(*db_b));
  // A failed query would yield 9, so it cannot pass for the expected 0.
  EXPECT_EQ(db_b->op_max_seq(LogId::zarn().to_bytes(), a_.id()).value_or(9), 0u);

  // The zarn id is right this time, but decoding comes before the id comparison and fails first.
  auto garbage = Meta::join(db_b, clock_.clock(), b_.identity.clone(), founder.zarn_id(), Bytes{1, 2}, 0, key_of(1));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().to_string(), "malformed envelope");

  // The key goes under the epoch given, whatever it is.
  auto joined = Meta::join(db_b, clock_.clock(), b_.identity.clone(), founder.zarn_id(), bytes, 5, key_of(7));
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  // Only the founder is known: join ingests the genesis alone and does not add b_ as a device.
  EXPECT_EQ(joined->state().devices.size(), 1u);
  EXPECT_EQ(joined->keyring().zarn_keys.size(), 1u);
  ASSERT_NE(joined->keyring().zarn_key(5), nullptr);
  EXPECT_TRUE(*joined->keyring().zarn_key(5) == key_of(7));
  auto ring = KeyRing::load(*db_b);
  ASSERT_TRUE(ring.has_value());
  EXPECT_NE(ring->zarn_key(5), nullptr);

  // A joined database opens again as the same zarn.
  auto reopened = Meta::open(db_b, clock_.clock(), b_.identity.clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->zarn_id(), founder.zarn_id());
  // One engine ingested the genesis and the other read it back from the database, and both must
  // arrive at the same state.
  EXPECT_EQ(reopened->state_hash(), joined->state_hash());
}

}  // namespace
}  // namespace vz_meta
