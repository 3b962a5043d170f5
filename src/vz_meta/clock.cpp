/*
 * Reads the wall clock and computes clock values that hold milliseconds above a 16-bit counter.
 * Both rules keep no state, so the caller must store each result and pass it back as `last`.
 */
#include "vz_meta/clock.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace vz_meta {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxMs = kU64Max >> 16;

// The clock value of the first counter of millisecond `ms`, saturating past the representable range.
std::uint64_t ms_start(std::uint64_t ms) { return ms > kMaxMs ? kU64Max : ms << 16; }

std::uint64_t system_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace

Clock Clock::system() { return Clock(&system_ms); }

Hlc next_own_hlc(Hlc last, std::uint64_t now_ms) {
  const std::uint64_t bumped = last.value() == kU64Max ? kU64Max : last.value() + 1;
  return Hlc(std::max(bumped, ms_start(now_ms)));
}

Hlc observe_hlc(Hlc last, Hlc seen, std::uint64_t now_ms) {
  // Compares by subtraction because now_ms + kMaxClockLeadMs could wrap for a huge now_ms.
  const std::uint64_t lead_ms = now_ms > kMaxMs - kMaxClockLeadMs ? kMaxMs : now_ms + kMaxClockLeadMs;
  const std::uint64_t ceiling = Hlc::at_ms(lead_ms).value();
  // The cap applies to `seen` alone, so a `last` already above the ceiling stays.
  return Hlc(std::max(last.value(), std::min(seen.value(), ceiling)));
}

}  // namespace vz_meta
