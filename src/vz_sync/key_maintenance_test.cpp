// Key upkeep on a real node: the zarn and container rotations that the leader test lets this
// device author, and the grants to recovery devices of removable stores, checked against the
// zarn operations actually authored, the events and the heads sent to connected peers.
#include "vz_sync/files_test_util.hpp"

namespace vz_sync {
namespace {

using testing::FilesTest;
using testing::PeerEnd;
using testing::TestDevice;
using vz_meta::Meta;
using vz_meta::Mode;
using vz_meta::ZarnOp;

// Fixture whose tests call key_maintenance() directly and compare three traces before and after
// it: the number of zarn operations, the StateChanged events and the heads sent to a connected
// peer. Setup leaves traces of its own, so tests empty the event receiver and take the count just
// before the measured call.
class KeyMaintenance : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    events_.emplace(node_->subscribe());
  }

  // The seed of a device whose id lies below (or above) this device's.
  std::uint8_t seed_on_side(bool below) const {
    // The first matching seed ends the search; starting at 10 keeps it off seed 7, which gone_
    // uses, unless the counter wraps past 255.
    for (std::uint8_t n = 10;; ++n) {
      if ((TestDevice(n).id() < me_.id()) == below) return n;
    }
  }

  template <class Op>
  void zarn_op(Op op) {
    // Moves op out of the enclosing call, so the lambda is good for one run only.
    write_ok([&](Meta& m) { return m.author_zarn(ZarnOp{std::move(op)}); });
  }

  void add_admin(const TestDevice& d) { zarn_op(ZarnOp::AddDevice{d.info, vz_meta::Role::Admin}); }
  void grant(const Id16& container, const TestDevice& d) {
    write_ok([&](Meta& m) { return m.grant_as(nullptr, container, d.id()); });
  }
  void set_mode(const Id16& store, const Id16& container, Mode mode) {
    ZarnOp::SetStoreSettings s;
    s.store = store;
    s.container = container;
    s.mode = mode;
    zarn_op(s);
  }

  std::size_t zarn_ops() {
    return node_->read([](const Meta& m) { return m.zarn_ops().size(); });
  }
  bool zarn_needs_rotation() {
    return node_->read([](const Meta& m) { return m.zarn_needs_rotation(); });
  }
  std::uint32_t epoch(const Id16& container) {
    return node_->read([&](const Meta& m) { return m.state().container(container)->epoch; });
  }
  bool has_grant(const Id16& container, const TestDevice& d) {
    return node_->read([&](const Meta& m) { return m.state().has_grant(container, d.id()); });
  }
  // Draining consumes the events, so each call counts only those since the previous call.
  std::size_t state_changes() {
    std::size_t n = 0;
    for (const Event& e : testing::drain<Event>(*events_)) n += e.get_if<Event::StateChanged>() != nullptr;
    return n;
  }
  static bool heads_sent(PeerEnd& peer) { return !last_heads_logs(peer).empty(); }

  // A member that was removed without the zarn key being rotated afterwards.
  void remove_without_rotation(const TestDevice& d) {
    add_device(d);
    zarn_op(ZarnOp::RemoveDevice{d.id(), {}});
    ASSERT_TRUE(zarn_needs_rotation());
  }

  // These initialisers run before SetUp(), so me_ must already have its id when the base class is
  // constructed.
  TestDevice smaller_{seed_on_side(true), "smaller"};
  TestDevice larger_{seed_on_side(false), "larger"};
  TestDevice gone_{7, "gone"};
  std::optional<vz::BroadcastReceiver<Event>> events_;
};

// Walks one pending rotation through three passes: held back by a smaller connected admin, done by
// this device, then nothing to do.
TEST_F(KeyMaintenance, ZarnKeyIsRotatedOnlyByTheSmallestConnectedAdmin) {
  add_admin(smaller_);
  add_admin(larger_);
  remove_without_rotation(gone_);
  PeerEnd small = connect(smaller_);
  PeerEnd large = connect(larger_);
  // Discards the events and heads that setup caused, so the checks below see only the pass.
  state_changes();
  last_heads_logs(large);
  const std::size_t before = zarn_ops();

  node_->key_maintenance();  // a smaller admin is connected: it leads
  EXPECT_EQ(zarn_ops(), before);
  EXPECT_TRUE(zarn_needs_rotation());
  EXPECT_EQ(state_changes(), 0u);
  EXPECT_FALSE(heads_sent(large));

  node_->peer_book().remove(smaller_.id());  // the smaller admin went offline
  // The larger admin is still connected, but leads() yields only to smaller ids, so this pass
  // authors one operation, emits one event and announces to that peer.
  node_->key_maintenance();
  EXPECT_EQ(zarn_ops(), before + 1);
  EXPECT_FALSE(zarn_needs_rotation());
  EXPECT_EQ(state_changes(), 1u);
  EXPECT_TRUE(heads_sent(large));

  node_->key_maintenance();  // nothing left to do
  EXPECT_EQ(zarn_ops(), before + 1);
  EXPECT_EQ(state_changes(), 0u);
  EXPECT_FALSE(heads_sent(large));
}

// Candidates come from grant_holders(c_), so smaller_ holds this device back through its grant,
// whatever its role.
TEST_F(KeyMaintenance, ContainerKeyRotationIsLedAmongItsGrantHolders) {
  add_device(smaller_);
  add_device(larger_);
  add_device(gone_);
  grant(c_, smaller_);
  grant(c_, larger_);
  grant(c_, gone_);
  // Granting and then revoking changes the readers of c_, which is what makes its key due for
  // rotation.
  zarn_op(ZarnOp::RevokeGrant{c_, gone_.id()});
  ASSERT_EQ(node_->read([](const Meta& m) { return m.containers_needing_rotation(); }), std::vector<Id16>{c_});
  const std::uint32_t first = epoch(c_);
  PeerEnd small = connect(smaller_);

  node_->key_maintenance();
  EXPECT_EQ(epoch(c_), first);
  EXPECT_EQ(state_changes(), 0u);

  node_->peer_book().remove(smaller_.id());
  // A connected grant holder with a larger id does not block the rotation, so the epoch rises by
  // exactly one.
  PeerEnd large = connect(larger_);
  node_->key_maintenance();
  EXPECT_EQ(epoch(c_), first + 1);
  EXPECT_EQ(state_changes(), 1u);
  EXPECT_TRUE(node_->read([](const Meta& m) { return m.containers_needing_rotation().empty(); }));
}

TEST_F(KeyMaintenance, NothingIsAuthoredWhileCatchingUpOnOwnOps) {
  remove_without_rotation(gone_);
  // A floor far above the operations held makes the node count as catching up. No peer is
  // connected here, so this device would otherwise lead and rotate.
  node_->write([](Meta& m) { m.set_own_floor(vz_meta::LogId::zarn(), 1'000'000); });
  state_changes();
  const std::size_t before = zarn_ops();
  node_->key_maintenance();
  EXPECT_EQ(zarn_ops(), before);
  EXPECT_EQ(state_changes(), 0u);
}

// Of four pinned or unpinned combinations only c_ on `store` qualifies: `unpinned` has mode None,
// `deleted` is no longer live and `bare` has no recovery device.
TEST_F(KeyMaintenance, RecoveryDevicesGetGrantsForLiveContainersPinnedOnTheirStore) {
  Id16 store{}, bare{};
  store.fill(0x51);
  bare.fill(0x52);
  zarn_op(ZarnOp::AddStore{store, "backup"});
  zarn_op(ZarnOp::AddStore{bare, "no recovery"});
  TestDevice recovery{40, "backup (recovery)"};
  vz_meta::DeviceInfo info = recovery.info;
  // The kind names the store, which is how recovery_device(store) finds this device.
  info.kind = vz_meta::DeviceKind{vz_meta::DeviceKind::Recovery{store}};
  add_device(recovery, info);

  const Id16 unpinned = new_container("unpinned");
  const Id16 deleted = new_container("deleted");
  set_mode(store, c_, Mode::Pinned);
  set_mode(store, unpinned, Mode::None);
  set_mode(store, deleted, Mode::Pinned);
  set_mode(bare, c_, Mode::Pinned);
  // Pinned first and deleted afterwards, so the pass leaves it out through live_containers().
  zarn_op(ZarnOp::DeleteContainer{deleted});
  state_changes();
  const std::size_t before = zarn_ops();

  node_->key_maintenance();
  EXPECT_TRUE(has_grant(c_, recovery));
  EXPECT_FALSE(has_grant(unpinned, recovery));
  EXPECT_FALSE(has_grant(deleted, recovery));
  EXPECT_EQ(zarn_ops(), before + 1);  // the one grant; nobody stands for the store without recovery
  EXPECT_EQ(state_changes(), 1u);

  // has_grant() now filters the pair out, so no operation is authored and the pass returns before
  // announcing.
  node_->key_maintenance();  // granted already
  EXPECT_EQ(zarn_ops(), before + 1);
  EXPECT_EQ(state_changes(), 0u);
}

}  // namespace
}  // namespace vz_sync
