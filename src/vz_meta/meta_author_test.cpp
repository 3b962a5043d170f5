// Authoring: chains and clock values of this device's operations, the refusals before anything is
// written, authoring as another identity, and the mirror that receives every authored operation.
#include <gtest/gtest.h>

#include "vz_meta/meta_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;

// A zarn founded by A through the engine, with container c_ created and its key of epoch 0 granted
// to A itself.
class AuthorTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    clock_.set(3'000'000);
    db_ = open_db("a.db");
    auto created = Meta::create(db_, clock_.clock(), a_.identity.clone(), "Alpha", "linux");
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    m_.emplace(std::move(created).value());
    zarn_ok(ZarnOp{ZarnOp::CreateContainer{c_, "docs"}});
    zarn_ok(ZarnOp{ZarnOp::Grant{c_, a_.id(), 0, seal_container_key(m().zarn_id(), a_, c_, 0, ck_)}});
    ASSERT_NE(m().slot(c_), nullptr);
  }

  Meta& m() { return *m_; }

  OpEnvelope zarn_ok(const ZarnOp& op) {
    auto r = m().author_zarn(op);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? *r : OpEnvelope{};
  }
  AuthoredFile put_ok(std::uint8_t file, std::string name, std::vector<Id32> supersedes = {}) {
    auto r = m().author_file(c_, put_op(file_id(file), std::nullopt, std::move(name), std::move(supersedes)));
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? std::move(r).value() : AuthoredFile{};
  }
  std::uint64_t stored_seq(const vz_store::Db& db, const LogId& log, const Id32& author) const {
    return db.op_max_seq(log.to_bytes(), author).value_or(999);
  }

  TestDevice a_{1, "Alpha"};
  TestDevice d_{3, "Delta"};
  const Id16 c_ = cid(0xC1);
  vz_crypto::Key ck_ = key_of(50);
  std::shared_ptr<vz_store::Db> db_;
  std::optional<Meta> m_;
};

TEST_F(AuthorTest, FileOpsExtendTheChainWithRisingClockValues) {
  const AuthoredFile first = put_ok(1, "a.txt");
  EXPECT_EQ(first.envelope.log, LogId::container(c_));
  EXPECT_EQ(first.envelope.seq, 1u);
  EXPECT_EQ(first.envelope.prev, Id32{});
  EXPECT_EQ(first.envelope.hlc.ms(), 3'000'000u);
  EXPECT_EQ(first.changed, std::vector<FileId>{file_id(1)});
  // The new version's id is the operation's id.
  ASSERT_NE(m().slot(c_)->fold.winner(file_id(1)), nullptr);
  EXPECT_EQ(m().slot(c_)->fold.winner(file_id(1))->id, first.envelope.id());

  // Same millisecond: the next value is one higher, and the chain goes on.
  const AuthoredFile second = put_ok(1, "b.txt", {first.envelope.id()});
  EXPECT_EQ(second.envelope.seq, 2u);
  EXPECT_EQ(second.envelope.prev, first.envelope.id());
  EXPECT_EQ(second.envelope.hlc.value(), first.envelope.hlc.value() + 1);
  // The last issued value is stored, big-endian.
  auto stored = db_->local_get("hlc");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  std::uint64_t v = 0;
  for (std::uint8_t b : **stored) v = (v << 8) | b;
  EXPECT_EQ(v, second.envelope.hlc.value());

  // A new millisecond starts at counter 0 again.
  clock_.set(3'000'001);
  EXPECT_EQ(put_ok(2, "c.txt").envelope.hlc, Hlc::from_ms(3'000'001));
}

TEST_F(AuthorTest, ObservedClockAheadOfTheWallClockCarriesOn) {
  // D's operation comes from a clock an hour ahead.
  zarn_ok(ZarnOp{ZarnOp::AddDevice{d_.info, Role::Member}});
  Header h;
  h.zarn_id = m().zarn_id();
  h.log = LogId::zarn();
  h.author = d_.id();
  h.seq = 1;
  h.hlc = Hlc(Hlc::from_ms(3'000'000 + 3'600'000).value() + 5);
  const OpEnvelope ahead = OpEnvelope::new_encrypted(h, 0, log_key(LogId::zarn(), *m().keyring().zarn_key(0)),
                                                     encode(ZarnOp{ZarnOp::RequestGrant{c_}}), d_.identity.seed);
  auto in = m().ingest(ahead.to_bytes());
  ASSERT_TRUE(in.has_value()) << in.error().to_string();
  EXPECT_EQ(m().last_hlc(), ahead.hlc);
  EXPECT_EQ(put_ok(1, "a.txt").envelope.hlc.value(), ahead.hlc.value() + 1);
}

TEST_F(AuthorTest, RefusalsWriteNothing) {
  const Id16 unknown = cid(0xEE);
  const Id16 rotated = cid(0xC2);
  zarn_ok(ZarnOp{ZarnOp::CreateContainer{rotated, "rotated"}});
  zarn_ok(ZarnOp{ZarnOp::Grant{rotated, a_.id(), 0, seal_container_key(m().zarn_id(), a_, rotated, 0, ck_)}});
  // The key of epoch 1 is sealed to nobody here, so this device holds only epoch 0.
  zarn_ok(ZarnOp{ZarnOp::RotateContainerKey{rotated, 1, {}, {}}});
  ASSERT_EQ(m().state().container(rotated)->epoch, 1u);
  const Id16 deleted = cid(0xC3);
  zarn_ok(ZarnOp{ZarnOp::CreateContainer{deleted, "gone"}});
  zarn_ok(ZarnOp{ZarnOp::DeleteContainer{deleted}});

  const Hlc before = m().last_hlc();
  const struct {
    Id16 container;
    std::string text;
  } cases[] = {
      {unknown, "not allowed: no grant for this container"},
      {rotated, "no key for container"},
      // The creator's grant stays open on a deleted container.
      {deleted, "not found: container"},
  };
  for (const auto& c : cases) {
    auto r = m().author_file(c.container, put_op(file_id(1), std::nullopt, "x"));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(stored_seq(*db_, LogId::container(c.container), a_.id()), 0u) << c.text;
  }
  EXPECT_EQ(m().last_hlc(), before);

  // A zarn operation needs the zarn key of the current epoch.
  MetaTestAccess::keyring(m()).zarn_keys.clear();
  auto z = m().author_zarn(ZarnOp{ZarnOp::RequestGrant{c_}});
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().to_string(), "no key for zarn");
}

TEST_F(AuthorTest, AnotherIdentityContinuesItsOwnChain) {
  zarn_ok(ZarnOp{ZarnOp::AddDevice{d_.info, Role::Member}});
  m().set_own_floor(LogId::zarn(), 100);  // floors hold back only this device
  const std::uint64_t own_seq = stored_seq(*db_, LogId::zarn(), a_.id());

  auto first = m().author_zarn_as(&d_.identity, ZarnOp{ZarnOp::RequestGrant{c_}});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = m().author_zarn_as(&d_.identity, ZarnOp{ZarnOp::RequestGrant{cid(0xC9)}});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(first->author, d_.id());
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(second->prev, first->id());
  EXPECT_TRUE(second->verify_signature());
  EXPECT_EQ(stored_seq(*db_, LogId::zarn(), a_.id()), own_seq);
  EXPECT_EQ(stored_seq(*db_, LogId::zarn(), d_.id()), 2u);
}

TEST_F(AuthorTest, PlainRotationIsSignedInTheZarnLog) {
  auto env = m().author_plain(PlainOp{PlainOp::RotateZarnKey{1, {}, {}}});
  ASSERT_TRUE(env.has_value()) << env.error().to_string();
  EXPECT_NE(env->body.get_if<OpBody::Plain>(), nullptr);
  EXPECT_EQ(env->author, a_.id());
  EXPECT_EQ(env->log, LogId::zarn());
  EXPECT_EQ(stored_seq(*db_, LogId::zarn(), a_.id()), env->seq);
}

// Makes every insert into `table` of `db` fail.
void break_inserts(const vz_store::Db& db, const char* sql) {
  auto r = db.with([&](vz_store::Conn& c) { return c.exec(sql); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

TEST_F(AuthorTest, AGroupIsAuthoredInOrderAndARefusalLeavesTheOthers) {
  const Id16 unknown = cid(0xEE);
  const FileOp a = put_op(file_id(1), std::nullopt, "a.txt");
  const FileOp refused = put_op(file_id(2), std::nullopt, "b.txt");
  const FileOp c = put_op(file_id(3), std::nullopt, "c.txt");
  const FileOpFor group[] = {{c_, a}, {unknown, refused}, {c_, c}};
  auto results = m().author_files(group);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().to_string();
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().to_string(), "not allowed: no grant for this container");
  ASSERT_TRUE(results[2].has_value()) << results[2].error().to_string();
  EXPECT_EQ(results[0]->envelope.seq, 1u);
  EXPECT_EQ(results[2]->envelope.seq, 2u);
  EXPECT_EQ(results[2]->envelope.prev, results[0]->envelope.id());
  EXPECT_GT(results[2]->envelope.hlc, results[0]->envelope.hlc);
  EXPECT_EQ(results[2]->changed, std::vector<FileId>{file_id(3)});
  // The clock value stored is the group's last.
  auto stored = db_->local_get("hlc");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  std::uint64_t v = 0;
  for (std::uint8_t b : **stored) v = (v << 8) | b;
  EXPECT_EQ(v, results[2]->envelope.hlc.value());
  // What was handed out is what the database holds.
  auto reopened = Meta::open(db_, clock_.clock(), a_.identity.clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->state_hash(), m().state_hash());
}

TEST_F(AuthorTest, AGroupsLostTransactionFailsEveryOperationInIt) {
  put_ok(1, "a.txt");
  // Storing seq 3 rolls back the whole open transaction, which holds seq 2 already.
  break_inserts(*db_,
                "CREATE TRIGGER lose_tx BEFORE INSERT ON ops WHEN NEW.seq = 3 BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
  const FileOp b = put_op(file_id(2), std::nullopt, "b.txt");
  const FileOp c = put_op(file_id(3), std::nullopt, "c.txt");
  const FileOpFor group[] = {{c_, b}, {c_, c}};
  auto results = m().author_files(group);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MetaError::Kind::Storage);
  }
  EXPECT_EQ(stored_seq(*db_, LogId::container(c_), a_.id()), 1u);
  // The fold holds no version the database lost; the next put continues the stored chain.
  ASSERT_NE(m().slot(c_), nullptr);
  EXPECT_EQ(m().slot(c_)->fold.winner(file_id(2)), nullptr);
  const AuthoredFile next = put_ok(4, "d.txt");
  EXPECT_EQ(next.envelope.seq, 2u);
  auto reopened = Meta::open(db_, clock_.clock(), a_.identity.clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->state_hash(), m().state_hash());
}

TEST_F(AuthorTest, MirrorReceivesAuthoredOpsAndLosesThoseNeverStored) {
  auto mirror = open_db("store.db");
  m().set_mirror(mirror);
  const AuthoredFile put = put_ok(1, "a.txt");
  auto row = mirror->op_get(LogId::container(c_).to_bytes(), a_.id(), 1);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->envelope, put.envelope.to_bytes());

  // Storing fails locally: the mirror must not keep an operation this device will replace.
  break_inserts(*db_, "CREATE TRIGGER no_ops BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'full'); END;");
  auto failed = m().author_file(c_, put_op(file_id(2), std::nullopt, "b.txt"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MetaError::Kind::Storage);
  EXPECT_EQ(stored_seq(*mirror, LogId::container(c_), a_.id()), 1u);

  // Stored locally, then applying fails: both keep the operation.
  break_inserts(*db_, "DROP TRIGGER no_ops;");
  break_inserts(*db_, "CREATE TRIGGER no_versions BEFORE INSERT ON versions BEGIN SELECT RAISE(ABORT, 'full'); END;");
  auto half = m().author_file(c_, put_op(file_id(3), std::nullopt, "c.txt"));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(stored_seq(*db_, LogId::container(c_), a_.id()), 2u);
  EXPECT_EQ(stored_seq(*mirror, LogId::container(c_), a_.id()), 2u);
  auto local = db_->op_get(LogId::container(c_).to_bytes(), a_.id(), 2);
  auto mirrored = mirror->op_get(LogId::container(c_).to_bytes(), a_.id(), 2);
  ASSERT_TRUE(local.has_value() && local->has_value() && mirrored.has_value() && mirrored->has_value());
  EXPECT_EQ((*local)->op_id, (*mirrored)->op_id);

  // Nothing is mirrored when no mirror is set.
  break_inserts(*db_, "DROP TRIGGER no_versions;");
  m().set_mirror(nullptr);
  put_ok(4, "d.txt");
  EXPECT_EQ(stored_seq(*mirror, LogId::container(c_), a_.id()), 2u);
}

}  // namespace
}  // namespace vz_meta
