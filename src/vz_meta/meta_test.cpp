// The engine's data model: identity, summaries of the database, the mirror of authored operations
// and the reading of container operations.
#include <gtest/gtest.h>

#include "vz_crypto/keystore.hpp"
#include "vz_meta/meta_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;

// The secrets are generated anew in each run, so the expected public keys are derived from them
// here instead of being fixed values.
TEST(Identity, IsBuiltFromTheKeystoreSecrets) {
  const vz_crypto::DeviceSecrets secrets = vz_crypto::DeviceSecrets::generate();
  const Identity id = Identity::from_device(secrets);
  EXPECT_EQ(id.device_id, vz_crypto::signing_public(secrets.seed));
  EXPECT_TRUE(id.seed == secrets.seed);
  EXPECT_TRUE(id.kx_secret == secrets.kx_secret);

  const DeviceInfo info = id.info("Laptop", "macos", DeviceKind{DeviceKind::Physical{}});
  EXPECT_EQ(info.id, id.device_id);
  EXPECT_EQ(info.kx_pk, *vz_crypto::kx_public(secrets.kx_secret));
  EXPECT_EQ(info.name, "Laptop");
  EXPECT_EQ(info.platform, "macos");

  const Identity copy = id.clone();
  EXPECT_EQ(copy.device_id, id.device_id);
  EXPECT_TRUE(copy.seed == id.seed);
}

class EngineTest : public MetaTest {};

// Each log is reported with the highest sequence number of each author, not with a count of rows.
TEST_F(EngineTest, SummaryGroupsLogsInLogOrderAndSkipsForeignKeys) {
  auto db = open_db("meta.db");
  const TestDevice a(1), b(2);
  const Id16 c1 = cid(0x01), c2 = cid(0x02);
  // The summary is expected to come from the log, author and sequence number of the rows, so one
  // envelope of a single byte serves them all.
  const Bytes env{9};
  // Sequence number, last byte of the log and first byte of the author together keep the op ids
  // apart. A failing ASSERT leaves only this lambda, not the test.
  const auto put = [&](const Bytes& log, const TestDevice& who, std::uint64_t seq) {
    Id32 op{};
    op[0] = static_cast<std::uint8_t>(seq);
    op[1] = log.back();
    op[2] = who.id()[0];
    ASSERT_TRUE(db->op_insert(log, who.id(), seq, op, seq, env).has_value());
  };
  // The second container goes in first and the first one last, so the expected order cannot come
  // from the order of insertion.
  put(LogId::container(c2).to_bytes(), a, 1);
  put(Bytes{2, 0}, a, 1);  // no log of this system
  put(LogId::zarn().to_bytes(), a, 1);
  put(LogId::zarn().to_bytes(), a, 2);
  put(LogId::zarn().to_bytes(), b, 1);
  put(LogId::container(c1).to_bytes(), b, 3);

  Meta m = Meta::empty(db, clock_.clock(), a.identity.clone(), Id32{});
  auto summary = m.summary();
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->size(), 3u);
  EXPECT_EQ((*summary)[0].first, LogId::zarn());
  EXPECT_EQ((*summary)[1].first, LogId::container(c1));
  EXPECT_EQ((*summary)[2].first, LogId::container(c2));
  // The order of authors within a log is left open, so both are searched for. The size of 2 shows
  // that Alpha's rows 1 and 2 became a single entry, with 2.
  const LogSeqs zarn = (*summary)[0].second;
  EXPECT_EQ(zarn.size(), 2u);
  EXPECT_TRUE(std::find(zarn.begin(), zarn.end(), std::pair{a.id(), std::uint64_t{2}}) != zarn.end());
  EXPECT_TRUE(std::find(zarn.begin(), zarn.end(), std::pair{b.id(), std::uint64_t{1}}) != zarn.end());
  // The only row has sequence number 3, which tells the highest number apart from a count of 1.
  EXPECT_EQ((*summary)[1].second, (LogSeqs{{b.id(), 3}}));

  auto seqs = m.log_seqs(LogId::container(c2));
  ASSERT_TRUE(seqs.has_value());
  EXPECT_EQ(*seqs, (LogSeqs{{a.id(), 1}}));
  EXPECT_EQ(*m.log_seqs(LogId::zarn()), zarn);
}

TEST_F(EngineTest, SummaryOfAGenesisOnly) {
  auto db = open_db("meta.db");
  const TestDevice a(1);
  LogWriter w;
  w.genesis(a);
  store(*db, w.written());
  Meta m = Meta::empty(db, clock_.clock(), a.identity.clone(), w.zarn_id());
  EXPECT_EQ(*m.summary(), (Summary{{LogId::zarn(), {{a.id(), 1}}}}));
}

TEST_F(EngineTest, HasZarnReadsAnyStoredValue) {
  auto db = open_db("meta.db");
  EXPECT_FALSE(*Meta::has_zarn(*db));
  // A zarn id has 32 bytes; 33 show that only the presence of the value is looked at, not its
  // length.
  ASSERT_TRUE(db->local_set("zarn_id", Bytes(33, 1)).has_value());
  EXPECT_TRUE(*Meta::has_zarn(*db));
  // A database that cannot be read is not one without a zarn.
  ASSERT_TRUE(db->with([](vz_store::Conn& c) { return c.exec("DROP TABLE local"); }).has_value());
  auto unreadable = Meta::has_zarn(*db);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), vz_store::StoreError::Kind::Database);
}

// Without a mirror the call succeeds and does nothing. Storing the same operation a second time
// must succeed as well, and the row read back holds the envelope byte for byte.
TEST_F(EngineTest, MirrorOpStoresOnceAndNothingWithoutAMirror) {
  auto mirror = open_db("mirror.db");
  const TestDevice a(1);
  LogWriter w;
  const OpEnvelope g = w.genesis(a);
  EXPECT_TRUE(Meta::mirror_op(nullptr, g).has_value());
  ASSERT_TRUE(Meta::mirror_op(mirror.get(), g).has_value());
  ASSERT_TRUE(Meta::mirror_op(mirror.get(), g).has_value());
  auto row = mirror->op_get(LogId::zarn().to_bytes(), a.id(), 1);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->op_id, g.id());
  EXPECT_EQ((*row)->envelope, g.to_bytes());
}

// Each case fills a fresh ring for epoch 3, and the operation must open if any key listed there
// fits, wherever it stands.
TEST(DecodeFileOp, TriesEveryKeyOfTheEpochInOrder) {
  const TestDevice a(1);
  LogWriter w;
  w.genesis(a);
  const Id16 c = cid(7);
  const auto good = key_of(1), other = key_of(2);
  const FileOp op = put_op(file_id(1), std::nullopt, "x");
  const OpEnvelope env = w.file(a, c, op, 3, good);

  struct Case {
    const char* what;
    std::vector<const vz_crypto::Key*> keys;  // of epoch 3, in order
    bool opens;
  };
  const std::vector<Case> cases = {
      {"preferred key opens", {&good, &other}, true},
      {"second key opens", {&other, &good}, true},
      {"no key opens", {&other}, false},
      {"no keys of the epoch", {}, false},
  };
  for (const Case& k : cases) {
    KeyRing ring;
    // No key is inserted as preferred, so none is moved ahead of the order given in the case.
    for (const auto* key : k.keys) ring.add_container(c, 3, key->clone(), false);
    // This is the very key that opens the operation, but under epoch 2. A lookup that ignored the
    // epoch would open the two cases that expect nothing.
    ring.add_container(c, 2, good.clone(), false);  // another epoch never counts
    const std::optional<FileOp> got = Meta::decode_file_op(ring, c, env);
    EXPECT_EQ(got.has_value(), k.opens) << k.what;
    if (got) {
      EXPECT_EQ(*got, op) << k.what;
    }
  }

  KeyRing ring;
  ring.add_container(c, 0, good.clone(), false);
  // A genesis has a plain body, which is never a file operation. The ring does hold a key of epoch
  // 0, so the empty result does not come from a missing key.
  EXPECT_FALSE(Meta::decode_file_op(ring, c, w.genesis(a)).has_value()) << "plain body";
}

}  // namespace
}  // namespace vz_meta
