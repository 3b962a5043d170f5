#pragma once
// The wall-clock source and the rules by which a device issues and takes in clock values.
#include <cstdint>
#include <functional>
#include <memory>

#include "vz_meta/types.hpp"

namespace vz_meta {

// A shared, thread-safe source of wall-clock milliseconds since the Unix epoch. Copies share the
// same function. Tests build one from a lambda over their own time value.
class Clock {
 public:
  using Fn = std::function<std::uint64_t()>;

  // `fn` must be safe to call from several threads at once.
  explicit Clock(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  // The system's real-time clock: seconds * 1000 + nanoseconds / 1,000,000; before 1970 reads 0.
  static Clock system();

  std::uint64_t operator()() const { return (*fn_)(); }

 private:
  std::shared_ptr<const Fn> fn_;
};

// How far ahead of this device's wall clock a received clock value may pull its own clock: one day.
inline constexpr std::uint64_t kMaxClockLeadMs = 86'400'000;

// The next value this device issues after `last`: the larger of last + 1 and now_ms << 16.
// Own values are strictly increasing whatever the wall clock does; the addition never wraps (a
// `last` at the very top of the range, which observe_hlc never produces, stays there).
Hlc next_own_hlc(Hlc last, std::uint64_t now_ms);

// The last value after taking in `seen` from an ingested operation: `seen` when it is larger than
// `last` (no increment), but never beyond the last value of the millisecond now_ms +
// kMaxClockLeadMs. A value further in the future is still stored and folded with its own stamp; it
// just cannot drag this device's clock ahead (and, at the top of the range, make it wrap).
// Never lowers `last`.
Hlc observe_hlc(Hlc last, Hlc seen, std::uint64_t now_ms);

}  // namespace vz_meta
