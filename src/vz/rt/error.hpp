#pragma once
// RtError: how a wait on one of the asynchronous primitives of vz/rt ended without its value.
#include <cstdint>
#include <string>

namespace vz {

class [[nodiscard]] RtError {
 public:
  enum class Kind {
    Aborted,   // the waiting coroutine was cancelled (task abort, a lost race, a time limit)
    Closed,    // the channel ended and everything queued has been delivered
    Lagged,    // a broadcast receiver fell behind; `missed()` values are gone
    TimedOut,  // the time limit passed before the operation finished
  };

  static RtError aborted() { return RtError(Kind::Aborted, 0); }
  static RtError closed() { return RtError(Kind::Closed, 0); }
  static RtError lagged(std::uint64_t missed) { return RtError(Kind::Lagged, missed); }
  static RtError timed_out() { return RtError(Kind::TimedOut, 0); }

  Kind kind() const { return kind_; }
  // How many values a lagging receiver lost; 0 for the other kinds.
  std::uint64_t missed() const { return missed_; }

  // The display text ("receiver lagged behind by 3 values").
  std::string to_string() const;

  friend bool operator==(const RtError&, const RtError&) = default;

 private:
  RtError(Kind k, std::uint64_t missed) : kind_(k), missed_(missed) {}
  Kind kind_;
  std::uint64_t missed_;
};

}  // namespace vz
