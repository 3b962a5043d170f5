// The bound on one session's queued messages: what counts against it, what happens past it, and
// the stop signal the session's reader waits for.
#include "vz_sync/session_queue.hpp"

#include <gtest/gtest.h>

#include "vz/rt/rt_test_util.hpp"

namespace vz_sync {
namespace {

using vz_meta::Bytes;
using vz_net::SyncMsg;

// The estimate never falls below the real encoding, so the bound holds for what is really queued.
TEST(SessionQueue, SizeCoversTheEncoding) {
  vz_meta::ReplicaState state;
  // Every number at its longest encoding.
  state.hlc = vz_meta::Hlc(~0ull);
  state.log_seqs = {{vz_meta::Id32{1}, ~0ull}, {vz_meta::Id32{2}, ~0ull}};
  state.synced_seqs = state.log_seqs;
  state.history = vz_meta::HistoryPolicy{~0u, ~0u};
  state.extra_files = {{vz_meta::Id16{1}, vz_meta::Id32{2}}};
  state.live_bytes = state.history_bytes = state.cache_bytes = state.free_bytes = state.last_scrub_ms = ~0ull;
  state.scrub_unrepaired = ~0u;
  state.error = std::string(300, 'e');
  const std::vector<SyncMsg> msgs = {
      SyncMsg{vz_net::SyncHello{vz_meta::Id32{1}, 1, std::string(200, 'n'), ~0ull}},
      SyncMsg{vz_net::SyncHeads{{vz_net::LogHeads{vz_meta::LogId::container(vz_meta::Id16{3}),
                                                  {{vz_meta::Id32{1}, ~0ull}, {vz_meta::Id32{2}, 1}}},
                                 vz_net::LogHeads{vz_meta::LogId::zarn(), {{vz_meta::Id32{4}, 1ull << 40}}}}}},
      SyncMsg{vz_net::SyncWant{vz_meta::LogId::container(vz_meta::Id16{3}), vz_meta::Id32{1}, ~0ull}},
      SyncMsg{vz_net::SyncOps{vz_meta::LogId::zarn(), {Bytes(20'000, 1), Bytes(1, 2), Bytes(200, 3)}}},
      SyncMsg{vz_net::SyncReplica{vz_meta::SignedReplicaState{state, {}}}},
  };
  for (const SyncMsg& m : msgs) {
    const auto encoded = m.serialize();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_GE(queued_size(m), encoded->size()) << m.value.index();
    EXPECT_LE(queued_size(m), 2 * encoded->size() + 200) << m.value.index();
  }
}

TEST(SessionQueue, OverflowRefusesForGoodAndStopsTheSession) {
  OutQueue q(1000);
  EXPECT_TRUE(q.admit(600));
  EXPECT_TRUE(q.admit(400));
  EXPECT_FALSE(q.stopping());
  // One byte past the bound: refused, nothing counted, the session told to stop.
  EXPECT_FALSE(q.admit(1));
  EXPECT_EQ(q.queued(), 1000u);
  EXPECT_TRUE(q.overflowed());
  EXPECT_TRUE(q.stopping());
  // Taking messages out does not let new ones in again.
  q.taken(1000);
  EXPECT_FALSE(q.admit(1));
  // A count that would wrap around is an overflow too.
  OutQueue big(~0ull);
  EXPECT_TRUE(big.admit(10));
  EXPECT_FALSE(big.admit(~0ull - 5));
  EXPECT_TRUE(big.overflowed());
}

TEST(SessionQueue, StoppedWakesAWaiterAndReturnsAtOnceAfterwards) {
  asio::io_context ioc;
  OutQueue q(10);
  int woken = 0;
  auto wait = [](OutQueue& q, int& woken) -> asio::awaitable<void> {
    if (co_await q.stopped()) ++woken;
  };
  vz::testing::run(ioc, [](OutQueue& q, int& woken, auto wait) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = vz::spawn(ex, "waiter", wait(q, woken));
    co_await vz::testing::settle();
    EXPECT_EQ(woken, 0);
    q.stop();
    q.stop();
    co_await vz::testing::settle();
    EXPECT_EQ(woken, 1);
    if (co_await q.stopped()) ++woken;
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(waiter.is_finished());
  }(q, woken, wait));
}

}  // namespace
}  // namespace vz_sync
