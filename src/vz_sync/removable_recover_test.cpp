// Rebuilding a device from a removable store made with a recovery passphrase, into a fresh
// meta.db, with no other device taking part. Most stores use cheap Argon2id settings; one test
// seals and opens at the real cost (256 MiB each time), so keep those few.
#include <fstream>

#include "vz/rt/rt_test_util.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/retention.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using testing::TestDevice;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::Mode;
using vz_meta::ZarnOp;

// Thirteen characters, one more than the twelve that creating a store with recovery asks for.
constexpr std::string_view kPass = "a good twelve";

// One node with two containers. The helper pins only `c_`, so `hidden_` shows what a recovery must
// not be able to reach. Recoveries write to database files of their own and act as `phoenix_`, a
// device the zarn has not met.
class RecoverTest : public testing::NodeTest {
 protected:
  // Cheap stretching unless a test asks for the real cost.
  virtual bool full_cost() const { return false; }

  // `full_cost()` is asked here and not in a constructor, where the override of a derived fixture
  // would not be called yet.
  void SetUp() override {
    NodeTest::SetUp();
    NodeConfig c;
    c.reserve_bytes = 0;
    c.scan_volumes = false;
    if (!full_cost()) c.recovery_argon2 = vz_crypto::KdfParams{64, 1, 1};
    ASSERT_TRUE(make_node(std::move(c)));
    c_ = new_container();
    hidden_ = new_container("hidden");
  }

  // A store on its own volume, with a recovery identity, pinned for `c_`; ticked until the
  // recovery identity holds its grant, then ejected.
  Id16 store_with_recovery(const std::string& volume, bool with_recovery = true) {
    // An existing folder is fine, which lets a test put another zarn's store on the volume first.
    fs::create_directories(dir_ / volume);
    auto made = node_->store_create(dir_ / volume, volume, std::nullopt,
                                    with_recovery ? std::optional<std::string_view>(kPass) : std::nullopt);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so a failed creation returns here before the empty result is read.
    if (!made) return Id16{};
    write_ok([&](Meta& m) {
      ZarnOp::SetStoreSettings s;
      s.store = *made;
      s.container = c_;
      s.mode = Mode::Pinned;
      return m.author_zarn(ZarnOp{s});
    });
    // An io_context that has run out of work stays stopped until it is restarted, and this helper
    // may be called several times in one test.
    ioc_.restart();
    vz::testing::run(ioc_, maintain(node_));
    EXPECT_TRUE(node_->store_eject(*made).has_value());
    return *made;
  }
  fs::path folder(const std::string& volume) {
    // The folder depends on the zarn id as well as the volume, so stores of two zarns can lie side
    // by side.
    return vz_store::store_dir(dir_ / volume, node_->read([](const Meta& m) { return m.zarn_id(); }));
  }

  SyncResult<Meta> recover(const fs::path& path, std::string_view pass, bool remove_lost = false,
                           const std::string& db = "new.db") {
    // The identity is cloned because the recovery takes it over, while the tests still compare
    // against `phoenix_`. Tests with several attempts give each its own `db`, so none starts from
    // what an earlier one left.
    return removable::recover_from_store(path, pass, open_db(db), clock_.clock(), phoenix_.identity.clone(), "phoenix",
                                         "linux", remove_lost);
  }

  Id16 c_{};
  Id16 hidden_{};
  TestDevice phoenix_{5, "phoenix"};
};

TEST_F(RecoverTest, TheNewDeviceBecomesAnAdminWithTheRecoveryIdentitysGrantsAndItsOpsReachTheStore) {
  const Id16 id = store_with_recovery("stick");
  const Id32 recovery = node_->read([&](const Meta& m) { return m.state().recovery_device(id)->info.id; });
  ASSERT_TRUE(node_->read([&](const Meta& m) { return m.state().has_grant(c_, recovery); }));
  // Written after the first ejection, so the store does not have it yet; attaching and ejecting
  // once more carries the op into the store.
  testing::put_text(*node_, c_, vz_meta::meta_test::file_id(1), "a.txt", "kept words");
  ASSERT_TRUE(node_->store_attach(dir_ / "stick").has_value());
  ASSERT_TRUE(node_->store_eject(id).has_value());

  auto got = recover(dir_ / "stick", kPass);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const vz_meta::ZarnState& state = got->state();
  EXPECT_EQ(got->device_id(), phoenix_.id());
  EXPECT_TRUE(state.is_admin(phoenix_.id()));
  EXPECT_TRUE(state.has_grant(c_, phoenix_.id()));
  // The recovery identity passes on only containers it has a grant and a key for. `hidden_` was
  // never pinned on the store, so there is neither a grant nor a slot for it.
  EXPECT_FALSE(state.has_grant(hidden_, phoenix_.id()));
  EXPECT_NE(got->slot(c_), nullptr);
  EXPECT_EQ(got->slot(hidden_), nullptr);
  // The one file view comes from the store's ops alone, as no other device took part.
  EXPECT_EQ(got->slot(c_)->fold.views().size(), 1u);
  // Without remove_lost every other device stays.
  EXPECT_NE(state.active_device(me_.id()), nullptr);

  // The ops written by the recovery reach the store: the old device learns of the new one there.
  ASSERT_TRUE(node_->store_attach(dir_ / "stick").has_value());
  // The recovery ends by exporting its ops to the store, and attaching reads them from there.
  EXPECT_TRUE(node_->read([&](const Meta& m) { return m.state().is_admin(phoenix_.id()); }));
}

// Overriding `full_cost()` leaves the node's Argon2id settings at their defaults.
class RecoverAtFullCost : public RecoverTest {
 protected:
  bool full_cost() const override { return true; }
};

TEST_F(RecoverAtFullCost, TheRealArgon2idSettingsSealAndOpenTheSecrets) {
  store_with_recovery("stick");
  auto file = vz_store::read_recovery(folder("stick"));
  // Two layers: the read may fail, and a store without recovery gives a good result holding
  // nothing.
  ASSERT_TRUE(file.has_value() && file->has_value());
  const vz_crypto::KdfHeader& kdf = (*file)->keystore.argon2;
  // Argon2id counts memory in KiB: 262,144 / 1024 = 256 MiB.
  EXPECT_EQ(kdf.m, 262'144u);
  EXPECT_EQ(kdf.t, 3u);
  EXPECT_EQ(kdf.p, 1u);
  // The recovery is given no cost settings, so it has to take them from the keystore in the file.
  auto got = recover(dir_ / "stick", kPass);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(got->state().is_admin(phoenix_.id()));
  EXPECT_TRUE(got->state().has_grant(c_, phoenix_.id()));
}

TEST_F(RecoverTest, AVolumeWithStoresOfTwoZarnsRecoversFromTheOneWithRecovery) {
  // Another zarn's store without recovery on the same volume, beside this zarn's store.
  const TestDevice stranger(4, "stranger");
  auto built = Node::build(Node::Parts{std::move(*found(stranger, "stranger.db")), dir_ / "data-stranger",
                                       NodeConfig{}, net_->add(stranger.id()),
                                       vz::Secret<32>(std::array<std::uint8_t, 32>{7}), ioc_.get_executor()});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  fs::create_directories(dir_ / "stick");
  auto theirs = (*built)->store_create(dir_ / "stick", "theirs", std::nullopt, std::nullopt);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
  ASSERT_TRUE((*built)->store_eject(*theirs).has_value());
  const Id16 mine = store_with_recovery("stick");
  // Makes sure both stores are really found, or the recovery below would have nothing to choose
  // between.
  ASSERT_EQ(vz_store::find_on_volume(dir_ / "stick").size(), 2u);

  auto got = recover(dir_ / "stick", kPass);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->zarn_id(), node_->read([](const Meta& m) { return m.zarn_id(); }));
  EXPECT_NE(got->state().recovery_device(mine), nullptr);
  // Each zarn attaches its own store from the volume.
  auto again = node_->store_attach(dir_ / "stick");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, mine);
  auto theirs_again = (*built)->store_attach(dir_ / "stick");
  ASSERT_TRUE(theirs_again.has_value()) << theirs_again.error().to_string();
  EXPECT_EQ(*theirs_again, *theirs);
}

// Each case fails at a later step than a plain missing store would, and the exact texts show which
// step refused.
TEST_F(RecoverTest, RefusalsGiveTheirTexts) {
  store_with_recovery("first");
  store_with_recovery("bare", false);
  const Id16 second = store_with_recovery("second");

  auto wrong = recover(dir_ / "first", "not the passphrase", false, "a.db");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), SyncError::Kind::Crypto);
  // The passphrase that was typed must not turn up in the error.
  EXPECT_EQ(wrong.error().to_string().find("not the passphrase"), std::string::npos);

  // The store folder is named directly. Through the volume, a store without recovery.json would be
  // passed over and the answer would be "no recovery store".
  auto bare = recover(folder("bare"), kPass, false, "b.db");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().to_string(), "invalid: this store was created without recovery");

  auto nothing = recover(dir_ / "bare" / "nothing", kPass, false, "c.db");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().to_string(), "not found: no recovery store at " + (dir_ / "bare" / "nothing").string());

  // The keystore of another store's recovery.json.
  {
    auto mine = vz_store::read_recovery(folder("first"));
    auto theirs = vz_store::read_recovery(folder("second"));
    ASSERT_TRUE(mine.has_value() && mine->has_value() && theirs.has_value() && theirs->has_value());
    (*mine)->keystore = (*theirs)->keystore;
    ASSERT_TRUE(vz_store::write_recovery(folder("first"), **mine).has_value());
  }
  // Both keystores were sealed under the same passphrase, so opening succeeds and only the
  // comparison of device ids is left to refuse.
  auto swapped = recover(dir_ / "first", kPass, false, "d.db");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().to_string(), "invalid: recovery keystore does not match its device id");

  // A removed store that has learnt of its removal.
  ASSERT_TRUE(node_->store_remove(second).has_value());
  {
    auto key = node_->read([](const Meta& m) { return m.keyring().zarn_key(0)->clone(); });
    auto db = vz_store::open_db(folder("second"), key.span(), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // The store was ejected before its removal, so the op that removes it is exported into its
    // database by hand.
    ASSERT_TRUE(node_->read([&](const Meta& m) { return m.export_ops_to(**db); }).has_value());
  }
  auto removed = recover(dir_ / "second", kPass, false, "e.db");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().to_string(), "not allowed: this recovery store has been removed from the zarn");
}

TEST_F(RecoverTest, RemoveLostRemovesPhysicalDevicesOnly) {
  add_device(TestDevice(3, "laptop"));
  store_with_recovery("other");
  const Id16 id = store_with_recovery("stick");
  // Both stores have a recovery device; this picks the one that belongs to the store not used for
  // the recovery.
  const Id32 other_recovery = node_->read([&](const Meta& m) {
    for (const auto& [dev_id, d] : m.state().devices) {
      const auto* r = d.info.kind.get_if<vz_meta::DeviceKind::Recovery>();
      if (r != nullptr && r->store != id) return dev_id;
    }
    return Id32{};
  });
  // A volume holding the store: the store folder is found in it.
  auto got = recover(dir_ / "stick", kPass, true);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const vz_meta::ZarnState& state = got->state();
  // The founder and the laptop are physical and go. The other store's recovery device is not
  // physical, and the new device is left out by its id, so both stay.
  EXPECT_EQ(state.active_device(me_.id()), nullptr);
  EXPECT_EQ(state.active_device(TestDevice(3).id()), nullptr);
  EXPECT_NE(state.active_device(other_recovery), nullptr);
  EXPECT_NE(state.active_device(phoenix_.id()), nullptr);
}

}  // namespace
}  // namespace vz_sync
