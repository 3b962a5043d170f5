#include "vz_meta/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

namespace {

using namespace vz_meta;

constexpr std::uint64_t kNow = 1700000000000;

TEST(Clock, CopiesShareOneFunction) {
  auto ticks = std::make_shared<std::atomic<std::uint64_t>>(5);
  const Clock a([ticks] { return ticks->fetch_add(1); });
  const Clock b = a;
  EXPECT_EQ(a(), 5u);
  EXPECT_EQ(b(), 6u);
  EXPECT_EQ(a(), 7u);
}

TEST(Clock, SystemClockReadsTheRealTimeInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t ms = Clock::system()();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LE(ms, static_cast<std::uint64_t>(after));
}

TEST(ClockValues, NextOwnValueFollowsTheWallClockAndNeverGoesBack) {
  Hlc last(0);
  last = next_own_hlc(last, kNow);
  EXPECT_EQ(last, Hlc::from_ms(kNow));

  // The wall clock goes back an hour: values still rise by one each.
  for (int i = 1; i <= 3; ++i) {
    const Hlc next = next_own_hlc(last, kNow - 3'600'000);
    EXPECT_EQ(next.value(), last.value() + 1);
    last = next;
  }
  // The wall clock moves on past the counter: the next value jumps to it.
  EXPECT_EQ(next_own_hlc(last, kNow + 1), Hlc::from_ms(kNow + 1));
}

TEST(ClockValues, ACounterOverflowCarriesIntoTheMillisecond) {
  Hlc last(0);
  for (int i = 0; i < 65'537; ++i) {
    const Hlc next = next_own_hlc(last, kNow);
    ASSERT_GT(next, last);
    if (i > 0) {
      ASSERT_EQ(next.value(), last.value() + 1);
    }
    last = next;
  }
  EXPECT_EQ(last.ms(), kNow + 1);  // one ahead of the wall clock, still counting by one
}

TEST(ClockValues, ObservingRaisesWithoutIncrementAndNeverLowers) {
  const Hlc last = Hlc::from_ms(kNow);
  const Hlc later = Hlc::from_ms(kNow + 500);
  EXPECT_EQ(observe_hlc(last, later, kNow), later);
  EXPECT_EQ(observe_hlc(later, last, kNow), later);
  EXPECT_EQ(observe_hlc(last, last, kNow), last);
}

TEST(ClockValues, AFarFutureValueCannotDragTheOwnClockAlong) {
  const Hlc last = Hlc::from_ms(kNow);
  const Hlc ceiling = Hlc::at_ms(kNow + kMaxClockLeadMs);

  struct Case {
    Hlc seen;
    Hlc expected_last;
  };
  const Case cases[] = {
      {Hlc(std::numeric_limits<std::uint64_t>::max()), ceiling},
      {Hlc::from_ms(kNow + 10 * kMaxClockLeadMs), ceiling},
      {ceiling, ceiling},
      {Hlc(ceiling.value() - 1), Hlc(ceiling.value() - 1)},
  };
  for (const Case& c : cases) {
    const Hlc observed = observe_hlc(last, c.seen, kNow);
    EXPECT_EQ(observed, c.expected_last) << c.seen.value();
    const Hlc next = next_own_hlc(observed, kNow);
    EXPECT_GT(next, observed);
    EXPECT_LE(next.ms(), kNow + kMaxClockLeadMs + 1);
  }
  // The wall clock near the end of the range does not overflow the ceiling.
  const std::uint64_t top_ms = std::numeric_limits<std::uint64_t>::max() >> 16;
  EXPECT_EQ(observe_hlc(Hlc(0), Hlc(std::numeric_limits<std::uint64_t>::max()), top_ms).value(),
            std::numeric_limits<std::uint64_t>::max());
  // At the very top, the next own value saturates instead of wrapping to zero.
  EXPECT_EQ(next_own_hlc(Hlc(std::numeric_limits<std::uint64_t>::max()), kNow).value(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ClockValues, OwnValuesStayStrictlyIncreasingUnderMixedInput) {
  std::mt19937_64 rng(42);
  std::uint64_t wall = kNow;
  Hlc last(0);
  Hlc previous_own(0);
  std::uint64_t max_wall = wall;
  for (int i = 0; i < 5'000; ++i) {
    wall = wall - 2'000 + rng() % 4'000;  // a wall clock that jumps back and forth
    max_wall = std::max(max_wall, wall);
    switch (rng() % 3) {
      case 0: {
        const Hlc seen(rng() % 2 == 0 ? rng() : Hlc::from_ms(wall + rng() % 100'000).value());
        last = observe_hlc(last, seen, wall);
        break;
      }
      default: {
        const Hlc own = next_own_hlc(last, wall);
        ASSERT_GT(own, previous_own);
        ASSERT_GT(own, last);
        previous_own = own;
        last = own;
      }
    }
    // Fewer than 65,536 own values in all: the counter carries at most one millisecond.
    ASSERT_LE(last.ms(), max_wall + kMaxClockLeadMs + 1);
  }
}

}  // namespace
