// The key ring: preference order, container queries, wrap_aad, and its rows in the keys table.
#include "vz_meta/keyring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "vz/hex.hpp"

namespace vz_meta {
namespace {

// Every byte is `n`, so the first byte alone identifies a key; `firsts` depends on this.
vz_crypto::Key key(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  k.fill(n);
  return vz_crypto::Key(std::move(k));
}

// Ids built this way sort by `n`, which lets a test place containers before and after one another.
Id16 cid(std::uint8_t n) {
  Id16 id{};
  id.fill(n);
  return id;
}

// The first byte of each key, in list order.
std::vector<int> firsts(const KeyList& list) {
  std::vector<int> out;
  for (const auto& k : list) out.push_back(k.data()[0]);
  return out;
}

// Pushes directly instead of calling keyring::insert, so a starting list does not depend on the
// function under test.
KeyList list_of(std::initializer_list<std::uint8_t> ns) {
  KeyList l;
  for (auto n : ns) l.push_back(key(n));
  return l;
}

// Each case runs one insert on a fresh list and checks both the returned flag and the resulting
// order. The two cases expecting false are a known key without `prefer` and a preferred key
// already in front.
TEST(KeyRingInsert, KeepsEachKeyOnceInPreferenceOrder) {
  const struct {
    const char* what;
    std::initializer_list<std::uint8_t> before;
    std::uint8_t key;
    bool prefer;
    bool changed;
    std::vector<int> after;
  } cases[] = {
      {"new key appended", {1}, 2, false, true, {1, 2}},
      {"new key preferred", {1}, 2, true, true, {2, 1}},
      {"known key moved to the front", {1, 2, 3}, 3, true, true, {3, 1, 2}},
      {"known key not preferred", {1, 2}, 2, false, false, {1, 2}},
      {"already first", {1, 2}, 1, true, false, {1, 2}},
      {"into an empty list", {}, 7, false, true, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyList l = list_of(c.before);
    EXPECT_EQ(keyring::insert(l, key(c.key), c.prefer), c.changed);
    EXPECT_EQ(firsts(l), c.after);
  }
}

// Containers 0 and 2 sort directly around container 1, so a range reaching too far at either end
// would change their counts or remove their keys.
TEST(KeyRingContainers, QueriesCoverOneContainerOnly) {
  KeyRing ring;
  EXPECT_TRUE(ring.add_container(cid(1), 0, key(1), false));
  EXPECT_TRUE(ring.add_container(cid(1), 0, key(2), false));
  EXPECT_TRUE(ring.add_container(cid(1), 1, key(3), true));
  EXPECT_TRUE(ring.add_container(cid(2), 0, key(4), true));
  EXPECT_TRUE(ring.add_container(cid(0), 7, key(5), true));
  // Two keys in epoch 0 plus one in epoch 1.
  EXPECT_EQ(ring.fingerprint(cid(1)), 3u);
  // Key 2 was added without `prefer`, so key 1 stays in front.
  EXPECT_EQ(ring.container_key(cid(1), 0)->data()[0], 1);
  EXPECT_EQ(ring.container_key(cid(1), 2), nullptr);
  EXPECT_TRUE(ring.has_container(cid(1)));
  EXPECT_FALSE(ring.has_container(cid(3)));

  ring.forget_container(cid(1));
  EXPECT_EQ(ring.fingerprint(cid(1)), 0u);
  EXPECT_FALSE(ring.has_container(cid(1)));
  // The neighbours on both sides must survive the erased range.
  EXPECT_EQ(ring.fingerprint(cid(2)), 1u);
  EXPECT_EQ(ring.fingerprint(cid(0)), 1u);
}

// Offsets follow from the field sizes: the label fills 0 to 20, the zarn id 21 to 52, and a
// container id, when present, 53 to 68. The epoch takes the last four bytes in both forms.
TEST(KeyRingWrapAad, LayoutOfZarnAndContainerKeys) {
  Id32 zarn{};
  zarn.fill(0xAA);
  Bytes z = keyring::wrap_aad(zarn, std::nullopt, 1);
  ASSERT_EQ(z.size(), 57u);
  EXPECT_EQ(vz::to_hex(std::span(z).last(4)), "00000001");
  EXPECT_EQ(vz::to_hex(std::span(z).subspan(21, 32)), vz::to_hex(zarn));

  Bytes c = keyring::wrap_aad(zarn, cid(0x42), 256);
  ASSERT_EQ(c.size(), 73u);
  EXPECT_EQ(vz::to_hex(std::span(c).subspan(53, 16)), vz::to_hex(cid(0x42)));
  // 256 sets the third of the four bytes, which shows the order is big-endian.
  EXPECT_EQ(vz::to_hex(std::span(c).last(4)), "00000100");
  EXPECT_TRUE(std::equal(z.begin(), z.begin() + 21, c.begin()));  // one label for both
}

// Gives each test its own database file in a temporary directory and removes it afterwards.
class KeyRingDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep test processes running at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vz_keyring_test_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    std::array<std::uint8_t, 32> k{};
    k.fill(9);
    auto db = vz_store::Db::open(dir_ / "meta.db", k, false);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // `db_`.
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = *db;
  }
  void TearDown() override {
    // The fixture's hold on the database is released before its directory is deleted.
    db_.reset();
    // With an error code, remove_all reports a failed cleanup there instead of throwing a
    // filesystem error.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Runs SQL that returns no rows.
  void exec(const char* sql) {
    auto r = db_->with([&](vz_store::Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void save(const KeyRing& ring) {
    // Runs in a transaction, as KeyRing::save expects, since it deletes the old rows before
    // inserting.
    auto r = db_->tx([&](vz_store::Conn& c) { return ring.save(c); });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::filesystem::path dir_;
  std::shared_ptr<vz_store::Db> db_;
};

TEST_F(KeyRingDb, SavesRowsInPreferenceOrderAndLoadsThemBack) {
  KeyRing ring;
  keyring::insert(ring.zarn_keys[0], key(0xA), false);
  keyring::insert(ring.zarn_keys[0], key(0xB), false);
  ring.add_container(cid(0x11), 3, key(0xC), false);
  save(ring);

  auto rows = db_->with([](vz_store::Conn& c) -> vz_store::StoreResult<std::vector<std::string>> {
    std::vector<std::string> out;
    // Blobs are read as hex text so rows compare as strings. An empty scope gives no digits, so
    // zarn rows start with the slash.
    VZ_TRY_ASSIGN(auto st, c.prepare("SELECT hex(scope), epoch, hex(substr(key, 1, 1)) FROM keys ORDER BY rowid"));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, st.step());
      if (!row) return out;
      VZ_TRY_ASSIGN(auto scope, st.text(0));
      VZ_TRY_ASSIGN(auto epoch, st.i64(1));
      VZ_TRY_ASSIGN(auto first, st.text(2));
      out.push_back(scope + "/" + std::to_string(epoch) + "/" + first);
    }
  });
  ASSERT_TRUE(rows);
  // Sixteen bytes of 0x11 as 32 hex digits.
  const std::string x = "11111111111111111111111111111111";
  EXPECT_EQ(*rows, (std::vector<std::string>{"/0/0A", "/0/0B", x + "/3/0C"}));

  // Preferring b and saving again keeps b first after a reload.
  keyring::insert(ring.zarn_keys[0], key(0xB), true);
  // The list is now {0xB, 0xA}, and the rewritten rows must carry that order to the reload.
  save(ring);
  auto loaded = KeyRing::load(*db_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(firsts(loaded->zarn_keys.at(0)), (std::vector<int>{0xB, 0xA}));
  EXPECT_EQ(loaded->container_key(cid(0x11), 3)->data()[0], 0xC);
  EXPECT_EQ(loaded->fingerprint(cid(0x11)), 1u);
}

TEST_F(KeyRingDb, LoadReadsOddScopesAsZarnKeysAndCollapsesDuplicates) {
  // The first two rows hold equal keys, and the five-byte scope is read as the zarn, so both land
  // in epoch 4 as one entry. The third epoch is 2^32 + 2, whose low 32 bits are 2.
  exec("INSERT INTO keys(scope, epoch, key) VALUES (x'0102030405', 4, zeroblob(32)),"
       " (x'', 4, zeroblob(32)), (x'', 4294967298, randomblob(32))");
  auto loaded = KeyRing::load(*db_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->zarn_keys.at(4).size(), 1u);
  EXPECT_EQ(loaded->zarn_keys.at(2).size(), 1u);  // the low 32 bits of the epoch
  EXPECT_TRUE(loaded->container_keys.empty());
}

TEST_F(KeyRingDb, LoadRefusesRowsThatDoNotFit) {
  // Each row breaks one column: a key one byte short, a text scope, and a text epoch.
  const char* rows[] = {
      "INSERT INTO keys(scope, epoch, key) VALUES (x'', 0, zeroblob(31))",
      "INSERT INTO keys(scope, epoch, key) VALUES ('text', 0, zeroblob(32))",
      "INSERT INTO keys(scope, epoch, key) VALUES (x'', 'one', zeroblob(32))",
  };
  for (const char* sql : rows) {
    SCOPED_TRACE(sql);
    // Clearing the table leaves the row under test as the only possible cause of the failed load.
    exec("DELETE FROM keys");
    exec(sql);
    EXPECT_FALSE(KeyRing::load(*db_));
  }
}

TEST_F(KeyRingDb, FailedSaveLeavesTheTableAsItWas) {
  KeyRing ring;
  keyring::insert(ring.zarn_keys[0], key(1), false);
  save(ring);
  // The trigger aborts an insert for epoch 5 only. Save walks epochs in ascending order, so it has
  // already deleted the old row and written epoch 0 again when the abort comes.
  exec("CREATE TRIGGER no_more BEFORE INSERT ON keys WHEN NEW.epoch = 5 BEGIN SELECT RAISE(ABORT, 'no'); END");
  keyring::insert(ring.zarn_keys[5], key(2), false);
  auto r = db_->tx([&](vz_store::Conn& c) { return ring.save(c); });
  EXPECT_FALSE(r);
  auto loaded = KeyRing::load(*db_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->zarn_keys.size(), 1u);
  // The ring in memory still holds epochs 0 and 5 after the failed save.
  EXPECT_EQ(ring.zarn_keys.size(), 2u);
}

}  // namespace
}  // namespace vz_meta
