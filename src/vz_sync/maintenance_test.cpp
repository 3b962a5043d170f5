// The maintenance loop with settings of a few milliseconds and a tick that only counts.
#include "vz_sync/maintenance.hpp"

#include <algorithm>

#include "vz_sync/node_test_util.hpp"
#include "vz_sync/retention.hpp"

namespace vz_sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vz::testing::sleep_for;

class MaintenanceLoopTest : public testing::NodeTest {
 protected:
  // Starts a node with these waits and its loop with a tick that records when it ran, taking
  // `tick_length` each time.
  void start(Duration interval, Duration settle, Duration tick_length = 0ms) {
    NodeConfig config;
    config.maintenance_interval = interval;
    config.settle_delay = settle;
    make_node(std::move(config));
    tick_length_ = tick_length;
    started_ = Clock::now();
    loop_ = vz::spawn(ioc_.get_executor(), "maintenance loop", maintenance_loop(node_, [this](std::shared_ptr<Node>) {
                        return tick();
                      }));
  }

  asio::awaitable<void> tick() {
    ++running_;
    max_running_ = std::max(max_running_, running_);
    ticks_.push_back(Clock::now());
    if (tick_length_ > 0ms) co_await sleep_for(tick_length_);
    --running_;
  }

  void write() {
    node_->write([](vz_meta::Meta&) {});
  }

  // Runs `driver` as a task, then stops the loop and lets everything end.
  void drive(asio::awaitable<void> driver) {
    auto d = vz::spawn(ioc_.get_executor(), "driver", std::move(driver));
    while (!d.is_finished()) ioc_.run_one();
    loop_.abort();
    ioc_.run();
  }

  Duration tick_length_{};
  Clock::time_point started_;
  vz::TaskHandle<void> loop_;
  std::vector<Clock::time_point> ticks_;
  int running_ = 0;
  int max_running_ = 0;
};

TEST_F(MaintenanceLoopTest, NoTickBeforeTheFirstWaitThenOnePerInterval) {
  start(150ms, 1h);
  drive([this]() -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    EXPECT_TRUE(ticks_.empty());
    while (ticks_.size() < 3) co_await sleep_for(5ms);
  }());
  ASSERT_GE(ticks_.size(), 3u);
  EXPECT_GE(ticks_[0] - started_, 150ms);
  EXPECT_GE(ticks_[1] - ticks_[0], 150ms);
}

TEST_F(MaintenanceLoopTest, OneWriteGivesOneTickAfterTheSettleDelay) {
  start(1h, 150ms);
  Clock::time_point written;
  drive([&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    EXPECT_TRUE(ticks_.empty());
    written = Clock::now();
    write();
    co_await sleep_for(10ms);
    EXPECT_TRUE(ticks_.empty()) << "ticked at once";
    while (ticks_.empty()) co_await sleep_for(10ms);
    co_await sleep_for(150ms);
  }());
  ASSERT_EQ(ticks_.size(), 1u);
  EXPECT_GE(ticks_[0] - written, 150ms);
}

TEST_F(MaintenanceLoopTest, ABurstOfWritesGivesOneTickAndAtMostOneMore) {
  constexpr auto settle = 100ms;
  start(1h, settle);
  Duration burst{};
  drive([&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    auto begun = Clock::now();
    for (int i = 0; i < 100; ++i) {
      write();
      if (i % 10 == 0) co_await sleep_for(1ms);
    }
    burst = Clock::now() - begun;
    co_await sleep_for(2 * settle + 50ms);
  }());
  // A burst within one settle delay gives one tick and at most one more. On a loaded machine the
  // burst itself may last longer; then each further settle delay it spans allows one more tick,
  // still far from a tick per write.
  auto allowed = 2u + static_cast<size_t>(burst / settle);
  EXPECT_GE(ticks_.size(), 1u);
  EXPECT_LE(ticks_.size(), allowed) << "burst lasted " << std::chrono::duration_cast<std::chrono::milliseconds>(burst).count() << " ms";
}

TEST_F(MaintenanceLoopTest, ShutdownDuringTheSettleDelayRunsNoTick) {
  start(1h, 200ms);
  drive([&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    write();
    co_await sleep_for(10ms);
    EXPECT_TRUE(node_->raise_shutdown_flag());
    EXPECT_FALSE(node_->raise_shutdown_flag());
    co_await sleep_for(300ms);
    EXPECT_TRUE(loop_.is_finished()) << "the loop did not end";
  }());
  EXPECT_TRUE(ticks_.empty());
}

TEST_F(MaintenanceLoopTest, TicksNeverOverlap) {
  start(2ms, 1ms, 15ms);
  drive([&]() -> asio::awaitable<void> {
    while (ticks_.size() < 6) {
      write();
      co_await sleep_for(3ms);
    }
  }());
  EXPECT_EQ(max_running_, 1);
}

// The tick itself: it holds the maintenance lock for its whole run and does nothing once the node
// is shutting down.
TEST_F(MaintenanceLoopTest, MaintainWaitsForTheLockAndStopsWhenShuttingDown) {
  make_node();
  drive([&]() -> asio::awaitable<void> {
    auto held = node_->maintenance_lock().try_lock();
    EXPECT_TRUE(held.has_value());
    auto tick = vz::spawn(ioc_.get_executor(), "tick", maintain(node_));
    co_await sleep_for(5ms);
    EXPECT_FALSE(tick.is_finished()) << "the tick ran while another held the lock";
    held->release();
    auto done = co_await vz::with_timeout(1s, tick.join());
    EXPECT_TRUE(done.has_value());
    node_->raise_shutdown_flag();
    auto second = co_await vz::with_timeout(1s, maintain(node_));
    EXPECT_TRUE(second.has_value());
    EXPECT_TRUE(node_->maintenance_lock().try_lock().has_value()) << "the lock was not given back";
  }());
}

}  // namespace
}  // namespace vz_sync
