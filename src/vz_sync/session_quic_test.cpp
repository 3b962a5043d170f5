// Two nodes converging over real QUIC on loopback: two peer-to-peer transports bound offline,
// each told the other's address.
#include "vz_net/p2p_transport.hpp"
#include "vz_sync/session_test_util.hpp"

namespace vz_sync {
namespace {

using testing::eventually;
using testing::state_hash_of;
using testing::SyncTest;
using testing::TestDevice;

class SessionQuicTest : public SyncTest {
 protected:
  // A transport keyed with the device's signing seed, so that its id is the device's.
  std::shared_ptr<vz_net::Transport> bind(std::uint8_t seed_fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_fill);
    auto bound = rt_.run(vz_net::P2pTransport::bind(rt_.executor(), vz::Secret<32>(std::move(seed)), false));
    if (!bound) {
      ADD_FAILURE() << bound.error().to_string();
      std::abort();
    }
    return *bound;
  }
};

TEST_F(SessionQuicTest, TwoNodesConvergeOverLoopback) {
  const TestDevice a_dev(1, "alpha"), b_dev(2, "beta");
  auto ta = bind(1), tb = bind(2);
  ASSERT_EQ(ta->device_id(), a_dev.id());
  ASSERT_EQ(tb->device_id(), b_dev.id());
  ta->add_address_hint(b_dev.id(), tb->address_hints().at(0));
  tb->add_address_hint(a_dev.id(), ta->address_hints().at(0));

  auto a = found_node(a_dev, ta);
  auto b = join_node(*a, b_dev, vz_meta::Role::Member, tb);
  const Id16 docs = make_container(*a, {&b_dev});
  put_files(*a, docs, 30, "a");
  serve(b);
  dial(a, b_dev.id());
  auto level = [&] { return converged(*a, *b) && state_hash_of(*a) == state_hash_of(*b); };
  ASSERT_TRUE(eventually(level));
  put_files(*b, docs, 10, "b");
  ASSERT_TRUE(eventually(level));
  EXPECT_EQ(a->connected_peers(), std::vector<Id32>{b_dev.id()});
  EXPECT_EQ(b->connected_peers(), std::vector<Id32>{a_dev.id()});
}

}  // namespace
}  // namespace vz_sync
