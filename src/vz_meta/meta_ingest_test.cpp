// Ingest: the checks every envelope passes, gaps and duplicates, operations that wait for their key
// or grant, forks of this device's own log and of another's, the own floors, and two engines that
// exchange their logs as bytes in shuffled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "vz_meta/envelope_check.hpp"
#include "vz_meta/meta_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;

// A zarn founded by A (written by hand) that B joins with the zarn key of epoch 0. A adds B and D
// as members and creates the container c_.
class IngestTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    clock_.set(2'000'000);
    genesis_ = w_.genesis(a_);
    add_b_ = w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{b_.info, Role::Member}}, 0, k0_);
    add_d_ = w_.zarn(a_, ZarnOp{ZarnOp::AddDevice{d_.info, Role::Member}}, 0, k0_);
    create_ = w_.zarn(a_, ZarnOp{ZarnOp::CreateContainer{c_, "docs"}}, 0, k0_);
  }

  Meta join_b() {
    db_ = open_db("b.db");
    auto m = Meta::join(db_, clock_.clock(), b_.identity.clone(), w_.zarn_id(), genesis_.to_bytes(), 0, k0_.clone());
    if (!m) ADD_FAILURE() << m.error().to_string();
    return std::move(m).value();
  }

  static IngestOutcome ok(Meta& m, const OpEnvelope& env) {
    auto r = m.ingest(env.to_bytes());
    if (!r) ADD_FAILURE() << "seq " << env.seq << ": " << r.error().to_string();
    return r ? *r : IngestOutcome{IngestOutcome::Gap{}};
  }
  static void ok_all(Meta& m, std::initializer_list<const OpEnvelope*> envs) {
    for (const OpEnvelope* e : envs) ASSERT_TRUE(ok(m, *e).is<IngestOutcome::Applied>()) << "seq " << e->seq;
  }

  std::uint64_t stored_seq(const LogId& log, const Id32& author) const {
    return db_->op_max_seq(log.to_bytes(), author).value_or(999);
  }

  // An operation of `author` in the zarn log with the given header fields, sealed under k0_.
  OpEnvelope zarn_op_at(const TestDevice& author, std::uint64_t seq, const Id32& prev, const Id32& zarn_id,
                        std::uint8_t location) const {
    Header h;
    h.zarn_id = zarn_id;
    h.log = LogId::zarn();
    h.author = author.id();
    h.seq = seq;
    h.prev = prev;
    h.hlc = Hlc::from_ms(1'500'000);
    Id16 loc{};
    loc.fill(location);
    return OpEnvelope::new_encrypted(h, 0, log_key(LogId::zarn(), k0_),
                                     encode(ZarnOp{ZarnOp::AddLocation{loc, "somewhere"}}), author.identity.seed);
  }

  TestDevice a_{1, "Alpha"};
  TestDevice b_{2, "Bravo"};
  TestDevice d_{3, "Delta"};
  LogWriter w_;
  vz_crypto::Key k0_ = key_of(10);
  vz_crypto::Key ck_ = key_of(50);
  const Id16 c_ = cid(0xC1);
  OpEnvelope genesis_, add_b_, add_d_, create_;
  std::shared_ptr<vz_store::Db> db_;
};

TEST_F(IngestTest, RefusesWhatDoesNotContinueAChainAndStoresNothing) {
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_});
  const Hlc hlc_before = m.last_hlc();

  OpEnvelope bad_sig = zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 1);
  bad_sig.sig[5] ^= 0x01;
  OpEnvelope other_genesis = LogWriter().genesis(d_);
  OpEnvelope wrong_version = zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 1);
  wrong_version.version = 2;
  Id32 some_prev{};
  some_prev[0] = 7;
  const Bytes truncated = [&] {
    Bytes b = zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 1).to_bytes();
    b.resize(b.size() - 10);
    return b;
  }();

  const struct {
    const char* name;
    Bytes bytes;
    std::string text;
  } cases[] = {
      {"seq 0", zarn_op_at(d_, 0, Id32{}, w_.zarn_id(), 1).to_bytes(), "envelope rejected: seq"},
      {"first op with a prev", zarn_op_at(d_, 1, some_prev, w_.zarn_id(), 1).to_bytes(),
       "envelope rejected: prev does not match"},
      {"bad signature", bad_sig.to_bytes(), "envelope rejected: bad signature"},
      {"sealed op without zarn id", zarn_op_at(d_, 1, Id32{}, Id32{}, 1).to_bytes(), "envelope rejected: wrong zarn"},
      {"another zarn's genesis", other_genesis.to_bytes(), "envelope rejected: genesis of another zarn"},
      {"truncated", truncated, "malformed envelope"},
      {"version 2", wrong_version.to_bytes(), "malformed envelope version"},
  };
  for (const auto& c : cases) {
    auto r = m.ingest(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  EXPECT_EQ(stored_seq(LogId::zarn(), d_.id()), 0u);
  EXPECT_EQ(m.last_hlc(), hlc_before);
  EXPECT_FALSE(m.halted());
}

TEST_F(IngestTest, SeqAtOrBelowTheStoredOneIsRefused) {
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_});
  const OpEnvelope d1 = zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 1);
  ASSERT_TRUE(ok(m, d1).is<IngestOutcome::Applied>());
  // A seq below the highest stored one whose row is missing is still behind the chain.
  const OpEnvelope d2 = zarn_op_at(d_, 2, d1.id(), w_.zarn_id(), 2);
  const OpEnvelope d3 = zarn_op_at(d_, 3, d2.id(), w_.zarn_id(), 3);
  ASSERT_TRUE(ok(m, d2).is<IngestOutcome::Applied>());
  ASSERT_TRUE(ok(m, d3).is<IngestOutcome::Applied>());
  ASSERT_TRUE(db_->with([](vz_store::Conn& c) { return c.exec("DELETE FROM ops WHERE seq = 2"); }).has_value());
  auto r = m.ingest(zarn_op_at(d_, 2, d1.id(), w_.zarn_id(), 7).to_bytes());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "envelope rejected: seq");
}

TEST_F(IngestTest, GapDuplicateAndCanonicalStorage) {
  Meta m = join_b();
  // add_d_ (seq 3) before add_b_ (seq 2): a gap, nothing written.
  EXPECT_TRUE(ok(m, add_d_).is<IngestOutcome::Gap>());
  EXPECT_EQ(stored_seq(LogId::zarn(), a_.id()), 1u);

  // Bytes a sender appended after the envelope are not stored.
  Bytes padded = add_b_.to_bytes();
  padded.push_back(0xAA);
  padded.push_back(0xBB);
  auto first = m.ingest(padded);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->is<IngestOutcome::Applied>());
  EXPECT_EQ(first->get_if<IngestOutcome::Applied>()->log, LogId::zarn());
  auto row = db_->op_get(LogId::zarn().to_bytes(), a_.id(), 2);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->envelope, add_b_.to_bytes());
  EXPECT_EQ((*row)->op_id, add_b_.id());

  // The gap is filled now.
  EXPECT_TRUE(ok(m, add_d_).is<IngestOutcome::Applied>());
  EXPECT_NE(m.state().active_device(d_.id()), nullptr);
  EXPECT_EQ(m.last_hlc(), add_d_.hlc);

  // The same envelope again is a duplicate that neither writes nor moves the clock.
  clock_.set(9'000'000);
  EXPECT_TRUE(ok(m, add_d_).is<IngestOutcome::Duplicate>());
  EXPECT_EQ(m.last_hlc(), add_d_.hlc);
  EXPECT_EQ(stored_seq(LogId::zarn(), a_.id()), 3u);
}

TEST_F(IngestTest, ContainerOpWaitsForItsKey) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope put = w_.file(a_, c_, put_op(file_id(1), std::nullopt, "a.txt", {}, false, 3), 0, ck_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_, &create_, &self_grant});

  // Stored, but B holds no key of the container yet: nothing changes.
  const IngestOutcome early = ok(m, put);
  ASSERT_TRUE(early.is<IngestOutcome::Applied>());
  EXPECT_TRUE(early.get_if<IngestOutcome::Applied>()->changed.empty());
  EXPECT_EQ(stored_seq(LogId::container(c_), a_.id()), 1u);
  EXPECT_EQ(m.slot(c_), nullptr);

  // The grant brings the key; its refresh applies the stored operation.
  ok_all(m, {&grant_b});
  ASSERT_NE(m.slot(c_), nullptr);
  EXPECT_TRUE(m.slot(c_)->fold.exists(file_id(1)));
}

TEST_F(IngestTest, ContainerOpWaitsForAnEarlierGrantOfItsAuthor) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  const OpEnvelope grant_d = w_.zarn(a_, w_.grant(c_, d_, 0, ck_), 0, k0_);
  const OpEnvelope put = w_.file(d_, c_, put_op(file_id(4), std::nullopt, "d.txt", {}, false, 4), 0, ck_);
  ASSERT_LT(grant_d.hlc, put.hlc);
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});
  ASSERT_NE(m.slot(c_), nullptr);

  const IngestOutcome early = ok(m, put);
  ASSERT_TRUE(early.is<IngestOutcome::Applied>());
  EXPECT_TRUE(early.get_if<IngestOutcome::Applied>()->changed.empty());
  EXPECT_FALSE(m.slot(c_)->fold.exists(file_id(4)));

  ok_all(m, {&grant_d});
  EXPECT_TRUE(m.slot(c_)->fold.exists(file_id(4)));
  // The tree row was written by the rebuild.
  auto rows = db_->with([](vz_store::Conn& c) -> vz_store::StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT count(*) FROM tree WHERE name = 'd.txt'"));
    VZ_TRY(s.step());
    return s.i64(0);
  });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 1);
}

TEST_F(IngestTest, AppliedContainerOpReportsChangedFilesAndWritesRows) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  const OpEnvelope put = w_.file(a_, c_, put_op(file_id(1), std::nullopt, "a.txt", {}, false, 3), 0, ck_);
  const OpEnvelope commit = w_.file(a_, c_, FileOp{FileOp::Commit{"first", {put.id()}}}, 0, ck_);
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});

  const IngestOutcome applied = ok(m, put);
  ASSERT_TRUE(applied.is<IngestOutcome::Applied>());
  EXPECT_EQ(applied.get_if<IngestOutcome::Applied>()->changed, std::vector<FileId>{file_id(1)});
  ASSERT_TRUE(ok(m, commit).is<IngestOutcome::Applied>());
  auto counts = db_->with([](vz_store::Conn& c) -> vz_store::StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    for (const char* sql : {"SELECT count(*) FROM versions WHERE committed = 1", "SELECT count(*) FROM commits",
                            "SELECT count(*) FROM tree"}) {
      VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare(sql));
      VZ_TRY(s.step());
      VZ_TRY_ASSIGN(std::int64_t n, s.i64(0));
      out.push_back(n);
    }
    return out;
  });
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::vector<std::int64_t>{1, 1, 1}));
}

TEST_F(IngestTest, OwnForkHaltsForGood) {
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_});
  auto mine = m.author_zarn(ZarnOp{ZarnOp::RequestGrant{c_}});
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  ASSERT_EQ(mine->seq, 1u);

  // Another copy of this device (say, restored from an old backup) signed a different seq 1.
  const OpEnvelope other = zarn_op_at(b_, 1, Id32{}, w_.zarn_id(), 1);
  const IngestOutcome out = ok(m, other);
  const auto* fork = out.get_if<IngestOutcome::Fork>();
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->author, b_.id());
  EXPECT_EQ(fork->seq, 1u);
  EXPECT_EQ(fork->log, LogId::zarn());
  EXPECT_TRUE(m.halted());
  EXPECT_EQ(stored_seq(LogId::zarn(), b_.id()), 1u);  // no report authored, the other op not stored

  const std::string forked = "this device's log has forked; it can no longer write";
  auto z = m.author_zarn(ZarnOp{ZarnOp::RequestGrant{c_}});
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().to_string(), forked);
  auto f = m.author_file(c_, put_op(file_id(1), std::nullopt, "x"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(), forked);
  auto p = m.author_plain(PlainOp{PlainOp::RotateZarnKey{1, {}, {}}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(), forked);

  // Still halted after a restart.
  auto stored = db_->local_get("halted");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto reopened = Meta::open(db_, clock_.clock(), b_.identity.clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_TRUE(reopened->halted());
  // A halted engine still ingests.
  EXPECT_TRUE(ok(*reopened, create_).is<IngestOutcome::Applied>());
}

TEST_F(IngestTest, AnotherDevicesForkIsReportedOnce) {
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_});
  const OpEnvelope d1 = zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 1);
  ASSERT_TRUE(ok(m, d1).is<IngestOutcome::Applied>());

  const OpEnvelope d1_again = zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 2);
  Bytes padded = d1_again.to_bytes();
  padded.push_back(0x00);
  auto out = m.ingest(padded);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->is<IngestOutcome::Fork>());
  EXPECT_FALSE(m.halted());

  // B reported it: its own seq 1 is a ReportFork naming both operations and D's final seqs.
  ASSERT_EQ(stored_seq(LogId::zarn(), b_.id()), 1u);
  auto row = db_->op_get(LogId::zarn().to_bytes(), b_.id(), 1);
  ASSERT_TRUE(row.has_value() && row->has_value());
  const ZarnItem* item = m.zarn_item((*row)->op_id);
  ASSERT_NE(item, nullptr);
  const auto* op = std::get_if<ZarnItem::Op>(&item->value);
  ASSERT_NE(op, nullptr);
  const auto* report = op->op.get_if<ZarnOp::ReportFork>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->first, d1.to_bytes());
  EXPECT_EQ(report->second, d1_again.to_bytes());
  EXPECT_EQ(report->final_seqs, (FinalSeqs{{LogId::zarn(), 1}}));
  const DeviceState& d = m.state().devices.at(d_.id());
  ASSERT_TRUE(d.removed.has_value());
  EXPECT_TRUE(d.removed->forked);

  // A third version at the same place: still a fork, reported no more.
  const IngestOutcome third = ok(m, zarn_op_at(d_, 1, Id32{}, w_.zarn_id(), 3));
  EXPECT_TRUE(third.is<IngestOutcome::Fork>());
  EXPECT_EQ(stored_seq(LogId::zarn(), b_.id()), 1u);
}

TEST_F(IngestTest, OwnFloorsHoldBackAuthoringUntilTheOwnOpsArrive) {
  LogWriter& w = w_;
  const OpEnvelope b1 = w.zarn(b_, ZarnOp{ZarnOp::RequestGrant{c_}}, 0, k0_);
  const OpEnvelope b2 = w.zarn(b_, ZarnOp{ZarnOp::RequestGrant{cid(0xC2)}}, 0, k0_);
  const OpEnvelope b3 = w.zarn(b_, ZarnOp{ZarnOp::RequestGrant{cid(0xC3)}}, 0, k0_);
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_, &create_, &b1});
  EXPECT_FALSE(*m.is_catching_up());

  m.set_own_floor(LogId::zarn(), 3);
  m.set_own_floor(LogId::zarn(), 2);  // never lowered
  m.set_own_floor(LogId::container(c_), 0);
  EXPECT_TRUE(*m.is_catching_up());
  auto held = m.author_zarn(ZarnOp{ZarnOp::RequestGrant{cid(0xC4)}});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().to_string(), "this device is still fetching its own earlier ops from peers");
  // Another identity is not held back.
  auto as_d = m.author_zarn_as(&d_.identity, ZarnOp{ZarnOp::RequestGrant{cid(0xC4)}});
  ASSERT_TRUE(as_d.has_value()) << as_d.error().to_string();

  ok_all(m, {&b2});
  EXPECT_TRUE(*m.is_catching_up());
  ok_all(m, {&b3});
  EXPECT_FALSE(*m.is_catching_up());
  // A read error is no answer: "not catching up" would let this device author over its own ops.
  ASSERT_TRUE(db_->with([](vz_store::Conn& c) { return c.exec("ALTER TABLE ops RENAME TO ops_gone"); }).has_value());
  EXPECT_FALSE(m.is_catching_up().has_value());
  ASSERT_TRUE(db_->with([](vz_store::Conn& c) { return c.exec("ALTER TABLE ops_gone RENAME TO ops"); }).has_value());
  auto next = m.author_zarn(ZarnOp{ZarnOp::RequestGrant{cid(0xC4)}});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->seq, 4u);
  EXPECT_EQ(next->prev, b3.id());
}

TEST_F(IngestTest, PageGivesEachEnvelopeItsOwnResult) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  const OpEnvelope put1 = w_.file(a_, c_, put_op(file_id(1), std::nullopt, "one"), 0, ck_);
  const OpEnvelope put2 = w_.file(a_, c_, put_op(file_id(2), std::nullopt, "two"), 0, ck_);
  const OpEnvelope location = w_.zarn(a_, ZarnOp{ZarnOp::AddLocation{cid(0x40), "home"}}, 0, k0_);
  const OpEnvelope put3 = w_.file(a_, c_, put_op(file_id(3), std::nullopt, "three"), 0, ck_);
  const OpEnvelope put4 = w_.file(a_, c_, put_op(file_id(1), std::nullopt, "one again", {put1.id()}), 0, ck_);
  const OpEnvelope put5 = w_.file(a_, c_, put_op(file_id(5), std::nullopt, "five"), 0, ck_);
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});

  const std::vector<Bytes> page{put1.to_bytes(), put2.to_bytes(), location.to_bytes(), put3.to_bytes(),
                                put1.to_bytes(), put5.to_bytes(), Bytes{1, 2, 3}};
  const auto results = m.ingest_page(page);
  ASSERT_EQ(results.size(), page.size());
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().to_string();
    EXPECT_TRUE(results[i]->is<IngestOutcome::Applied>()) << i;
  }
  EXPECT_EQ(results[1]->get_if<IngestOutcome::Applied>()->changed, std::vector<FileId>{file_id(2)});
  EXPECT_TRUE(results[4]->is<IngestOutcome::Duplicate>());
  EXPECT_TRUE(results[5]->is<IngestOutcome::Gap>());
  ASSERT_FALSE(results[6].has_value());
  EXPECT_EQ(results[6].error().to_string(), "malformed envelope");
  EXPECT_EQ(m.state().locations.size(), 1u);

  // Everything is committed, the clock value included, and the connection is free again.
  auto hlc = db_->local_get("hlc");
  ASSERT_TRUE(hlc.has_value() && hlc->has_value());
  std::uint64_t v = 0;
  for (std::uint8_t b : **hlc) v = (v << 8) | b;
  EXPECT_EQ(v, m.last_hlc().value());
  EXPECT_EQ(m.last_hlc(), put3.hlc);
  ASSERT_TRUE(db_->tx([](vz_store::Conn&) { return vz_store::StoreResult<void>{}; }).has_value());

  // The derived rows of one operation fail alone; the operation itself stays stored.
  ASSERT_TRUE(db_->with([](vz_store::Conn& c) {
                   return c.exec(
                       "CREATE TRIGGER no_versions BEFORE INSERT ON versions BEGIN SELECT RAISE(ABORT, 'x'); END;");
                 })
                  .has_value());
  const auto failed = m.ingest_page(std::vector<Bytes>{put4.to_bytes()});
  ASSERT_FALSE(failed[0].has_value());
  EXPECT_EQ(failed[0].error().kind(), MetaError::Kind::Storage);
  EXPECT_EQ(stored_seq(LogId::container(c_), a_.id()), 4u);
  ASSERT_TRUE(db_->with([](vz_store::Conn& c) { return c.exec("DROP TRIGGER no_versions;"); }).has_value());
  const auto later = m.ingest_page(std::vector<Bytes>{put5.to_bytes()});
  ASSERT_TRUE(later[0].has_value()) << later[0].error().to_string();
  EXPECT_TRUE(later[0]->is<IngestOutcome::Applied>());

  // The same operations ingested one by one give the same state.
  db_ = open_db("single.db");
  auto single = Meta::join(db_, clock_.clock(), b_.identity.clone(), w_.zarn_id(), genesis_.to_bytes(), 0, k0_.clone());
  ASSERT_TRUE(single.has_value());
  ok_all(*single, {&add_b_, &add_d_, &create_, &self_grant, &grant_b, &put1, &put2, &location, &put3, &put4, &put5});
  // The failed rows of put4 are rewritten by a rebuild of the container on reopen.
  auto reopened = Meta::open(m.db(), clock_.clock(), b_.identity.clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->state_hash(), single->state_hash());
}

// Envelopes of a page are decoded and verified on several threads ahead of the serial steps: each
// still gets exactly the result ingest gives it alone, in order, and an envelope behind one that
// failed stays a gap even though its own checks finished first.
TEST_F(IngestTest, PageCheckedAheadGivesTheResultsOfIngestInOrder) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  std::vector<OpEnvelope> puts;
  for (std::uint8_t i = 1; i <= 40; ++i) {
    puts.push_back(w_.file(a_, c_, put_op(file_id(i), std::nullopt, "f" + std::to_string(i)), 0, ck_));
  }
  OpEnvelope bad_sig = puts[10];
  bad_sig.sig[0] ^= 1;
  OpEnvelope bad_body = puts[10];
  bad_body.hlc = Hlc(bad_body.hlc.value() + 1);
  OpEnvelope other_zarn = puts[10];
  other_zarn.zarn_id[0] ^= 1;
  Bytes trailing = puts[3].to_bytes();
  trailing.push_back(0);

  std::vector<Bytes> page;
  for (std::size_t i = 0; i < 10; ++i) page.push_back(puts[i].to_bytes());
  for (const OpEnvelope* e : {&bad_sig, &bad_body, &other_zarn}) page.push_back(e->to_bytes());
  for (std::size_t i = 11; i < 25; ++i) page.push_back(puts[i].to_bytes());  // behind the missing 11th
  page.push_back(Bytes{1, 2, 3});
  page.push_back(trailing);
  for (std::size_t i = 10; i < 40; ++i) page.push_back(puts[i].to_bytes());
  ASSERT_GE(page.size(), PageChecker::kMinParallel * 4);

  Meta paged = join_b();
  ok_all(paged, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});
  const auto results = paged.ingest_page(page);
  db_ = open_db("single.db");
  auto single = Meta::join(db_, clock_.clock(), b_.identity.clone(), w_.zarn_id(), genesis_.to_bytes(), 0, k0_.clone());
  ASSERT_TRUE(single.has_value());
  ok_all(*single, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});

  ASSERT_EQ(results.size(), page.size());
  std::size_t gaps = 0, rejected = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto want = single->ingest(page[i]);
    ASSERT_EQ(results[i].has_value(), want.has_value()) << i;
    if (!want) {
      EXPECT_EQ(results[i].error().to_string(), want.error().to_string()) << i;
      rejected += 1;
      continue;
    }
    ASSERT_EQ(results[i]->value.index(), want->value.index()) << i;
    gaps += want->is<IngestOutcome::Gap>() ? 1 : 0;
    if (const auto* applied = want->get_if<IngestOutcome::Applied>()) {
      EXPECT_EQ(results[i]->get_if<IngestOutcome::Applied>()->changed, applied->changed) << i;
    }
  }
  EXPECT_EQ(gaps, 14u);
  EXPECT_EQ(rejected, 4u);
  EXPECT_EQ(stored_seq(LogId::container(c_), a_.id()), 40u);
  EXPECT_EQ(paged.state_hash(), single->state_hash());
}

// Another thread's writes on the same database while a page is ingested: each runs in a
// transaction of its own, neither failing for finding the page's open nor joining it.
TEST_F(IngestTest, OtherWritersStayOutOfThePageTransaction) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  std::vector<Bytes> page;
  for (int i = 1; i <= 200; ++i) {
    page.push_back(w_.file(a_, c_, put_op(file_id(static_cast<std::uint8_t>(i)), std::nullopt, "f" + std::to_string(i)), 0, ck_)
                       .to_bytes());
  }
  Meta m = join_b();
  ok_all(m, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  int writes = 0;
  std::thread other([&] {
    while (!done.load() || writes == 0) {
      const std::string text = std::to_string(++writes);
      const Bytes value(text.begin(), text.end());
      auto r = db_->tx([&](vz_store::Conn& conn) { return vz_store::local_set(conn, "probe", value); });
      if (!r) failures += 1;
    }
  });
  const auto results = m.ingest_page(page);
  done = true;
  other.join();

  for (std::size_t i = 0; i < results.size(); ++i) ASSERT_TRUE(results[i].has_value()) << i;
  EXPECT_EQ(failures.load(), 0);
  const std::string last = std::to_string(writes);
  EXPECT_EQ(db_->local_get("probe").value(), Bytes(last.begin(), last.end()));
  EXPECT_EQ(stored_seq(LogId::container(c_), a_.id()), 200u);
}

// A page whose transaction is lost hands back no success: every operation it held comes back as a
// Storage error, nothing of it is stored, and the folds hold only what is stored. Once the fault is
// gone, the same page gives the state of an engine that took the operations one by one.
TEST_F(IngestTest, LostPageTransactionFailsEveryOperationItHeld) {
  const OpEnvelope self_grant = w_.zarn(a_, w_.grant(c_, a_, 0, ck_), 0, k0_);
  const OpEnvelope grant_b = w_.zarn(a_, w_.grant(c_, b_, 0, ck_), 0, k0_);
  const OpEnvelope put1 = w_.file(a_, c_, put_op(file_id(1), std::nullopt, "one"), 0, ck_);
  const OpEnvelope put2 = w_.file(a_, c_, put_op(file_id(2), std::nullopt, "two"), 0, ck_);
  const OpEnvelope put3 = w_.file(a_, c_, put_op(file_id(3), std::nullopt, "three"), 0, ck_);
  const OpEnvelope put4 = w_.file(a_, c_, put_op(file_id(4), std::nullopt, "four"), 0, ck_);
  const std::vector<Bytes> page{put1.to_bytes(), put2.to_bytes(), put1.to_bytes(), put3.to_bytes(), put4.to_bytes()};

  struct Case {
    const char* name;
    const char* fault;
    // Whether each result of the page is a Storage error (else a Gap).
    std::vector<bool> storage;
  };
  const Case cases[] = {
      // The commit at the end of the page fails on a deferred foreign-key check.
      {"commit fails",
       "CREATE TABLE trap_parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE trap(p INTEGER REFERENCES trap_parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER fault AFTER INSERT ON ops BEGIN INSERT INTO trap(p) VALUES (1); END;",
       {true, true, true, true, true}},
      // The engine rolls the transaction back in the middle of the page: the operations before
      // the failing one are lost with it, and the one after it lies beyond a gap.
      {"rolled back mid-page",
       "CREATE TRIGGER fault BEFORE INSERT ON ops WHEN NEW.seq = 3 BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;",
       {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    db_ = open_db("paged-" + n + ".db");
    auto joined = Meta::join(db_, clock_.clock(), b_.identity.clone(), w_.zarn_id(), genesis_.to_bytes(), 0, k0_.clone());
    ASSERT_TRUE(joined.has_value());
    Meta m = std::move(joined).value();
    ok_all(m, {&add_b_, &add_d_, &create_, &self_grant, &grant_b});
    const auto before = m.state_hash();
    const std::string fault = c.fault;
    ASSERT_TRUE(db_->with([&](vz_store::Conn& conn) { return conn.exec(fault.c_str()); }).has_value());

    const auto results = m.ingest_page(page);
    ASSERT_EQ(results.size(), c.storage.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (c.storage[i]) {
        ASSERT_FALSE(results[i].has_value()) << i;
        EXPECT_EQ(results[i].error().kind(), MetaError::Kind::Storage) << i;
      } else {
        ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().to_string();
        EXPECT_TRUE(results[i]->is<IngestOutcome::Gap>()) << i;
      }
    }
    EXPECT_EQ(stored_seq(LogId::container(c_), a_.id()), 0u);
    EXPECT_EQ(m.state_hash(), before);
    ASSERT_TRUE(db_->tx([](vz_store::Conn&) { return vz_store::StoreResult<void>{}; }).has_value());

    ASSERT_TRUE(db_->with([](vz_store::Conn& conn) { return conn.exec("DROP TRIGGER fault;"); }).has_value());
    const auto again = m.ingest_page(std::vector<Bytes>{put1.to_bytes(), put2.to_bytes(), put3.to_bytes()});
    for (const auto& r : again) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(r->is<IngestOutcome::Applied>());
    }
    auto single_db = open_db("single-" + n + ".db");
    auto single =
        Meta::join(single_db, clock_.clock(), b_.identity.clone(), w_.zarn_id(), genesis_.to_bytes(), 0, k0_.clone());
    ASSERT_TRUE(single.has_value());
    ok_all(*single, {&add_b_, &add_d_, &create_, &self_grant, &grant_b, &put1, &put2, &put3});
    EXPECT_EQ(m.state_hash(), single->state_hash());
  }
}

// ---- two engines exchanging their logs ----

std::vector<Bytes> all_ops(const vz_store::Db& db) {
  std::vector<Bytes> out;
  auto heads = db.op_summary();
  EXPECT_TRUE(heads.has_value());
  for (const vz_store::LogHead& h : heads.value_or(std::vector<vz_store::LogHead>{})) {
    auto rows = db.ops_range(h.log, h.author, 1, UINT64_MAX);
    EXPECT_TRUE(rows.has_value());
    for (Bytes& b : rows.value_or(std::vector<Bytes>{})) out.push_back(std::move(b));
  }
  return out;
}

// Delivers every operation of `from` to `to` in shuffled order, holding back those that leave a gap
// until a later round. The number of gaps met.
int deliver(const vz_store::Db& from, Meta& to, std::mt19937_64& rng) {
  std::vector<Bytes> pending = all_ops(from);
  std::shuffle(pending.begin(), pending.end(), rng);
  int gaps = 0;
  for (int round = 0; !pending.empty() && round < 100; ++round) {
    std::vector<Bytes> later;
    for (Bytes& b : pending) {
      auto r = to.ingest(b);
      if (!r) {
        ADD_FAILURE() << r.error().to_string();
        continue;
      }
      EXPECT_FALSE(r->is<IngestOutcome::Fork>());
      if (r->is<IngestOutcome::Gap>()) {
        ++gaps;
        later.push_back(std::move(b));
      }
    }
    pending = std::move(later);
  }
  EXPECT_TRUE(pending.empty());
  return gaps;
}

class ExchangeTest : public MetaTest {};

TEST_F(ExchangeTest, TwoEnginesConvergeWhateverTheOrder) {
  clock_.set(5'000'000);
  const TestDevice a(1, "Alpha"), b(2, "Bravo");
  auto db_a = open_db("a.db");
  auto db_b = open_db("b.db");
  auto created = Meta::create(db_a, clock_.clock(), a.identity.clone(), "Alpha", "linux");
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  Meta ma = std::move(created).value();
  const Id16 c = cid(0xC1);
  const vz_crypto::Key ck = key_of(50);
  for (const ZarnOp& op : {ZarnOp{ZarnOp::AddDevice{b.info, Role::Member}}, ZarnOp{ZarnOp::CreateContainer{c, "docs"}},
                           ZarnOp{ZarnOp::Grant{c, a.id(), 0, seal_container_key(ma.zarn_id(), a, c, 0, ck)}},
                           ZarnOp{ZarnOp::Grant{c, b.id(), 0, seal_container_key(ma.zarn_id(), b, c, 0, ck)}}}) {
    ASSERT_TRUE(ma.author_zarn(op).has_value());
  }
  std::vector<Id32> a_versions;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    auto put = ma.author_file(c, put_op(file_id(i), std::nullopt, "a" + std::to_string(i)));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    a_versions.push_back(put->envelope.id());
  }

  auto genesis = db_a->op_get(LogId::zarn().to_bytes(), a.id(), 1);
  ASSERT_TRUE(genesis.has_value() && genesis->has_value());
  auto joined = Meta::join(db_b, clock_.clock(), b.identity.clone(), ma.zarn_id(), (*genesis)->envelope, 0,
                           ma.keyring().zarn_key(0)->clone());
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  Meta mb = std::move(joined).value();

  std::mt19937_64 rng(42);
  EXPECT_GT(deliver(*db_a, mb, rng), 0);
  ASSERT_NE(mb.slot(c), nullptr);
  EXPECT_EQ(mb.state_hash(), ma.state_hash());

  // Both write while apart: B edits A's first file and adds its own, A deletes its second file.
  clock_.set(5'000'100);
  ASSERT_TRUE(mb.author_file(c, put_op(file_id(1), std::nullopt, "a1-by-b", {a_versions[0]})).has_value());
  ASSERT_TRUE(mb.author_file(c, put_op(file_id(20), std::nullopt, "b20")).has_value());
  ASSERT_TRUE(ma.author_file(c, put_op(file_id(1), std::nullopt, "a1-by-a", {a_versions[0]})).has_value());
  ASSERT_TRUE(ma.author_file(c, delete_op(file_id(2), {a_versions[1]})).has_value());
  ASSERT_TRUE(mb.author_zarn(ZarnOp{ZarnOp::RequestGrant{cid(0xC2)}}).has_value());
  EXPECT_NE(mb.state_hash(), ma.state_hash());

  deliver(*db_b, ma, rng);
  deliver(*db_a, mb, rng);
  EXPECT_EQ(mb.state_hash(), ma.state_hash());
  EXPECT_EQ(ma.summary().value(), mb.summary().value());
  // The concurrent edits of file 1 are a conflict on both sides.
  EXPECT_EQ(ma.slot(c)->fold.conflict_losers(file_id(1)).size(), 1u);
}

}  // namespace
}  // namespace vz_meta
