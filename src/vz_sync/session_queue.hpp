#pragma once
// OutQueue: what the two tasks of one sync session and everyone who queues messages for its peer
// share besides the message channel itself.
//
// - The bound. Messages wait in the session's channel until its writer takes them; a peer that
//   keeps asking and never reads would let that queue grow without end. Every message is counted
//   in (by its approximate encoded size) when queued and out when the writer takes it; the first
//   message that would take the count past the bound is refused, the queue is marked overflowed
//   for good and the session is told to stop. Its peer resumes from its heads when it dials again.
// - The stop signal. The session's reader waits for the peer's next message and for this signal at
//   once: a writer that stopped (its peer no longer takes bytes, or its channel ended) or an
//   overflowed queue ends the session instead of leaving it registered with nobody sending.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vz/rt/sync.hpp"
#include "vz_net/messages.hpp"

namespace vz_sync {

// The default bound of one session's queued messages: 64 MiB.
inline constexpr std::uint64_t kSessionQueueBytes = 64ull << 20;

// The approximate encoded size of `msg`: exact enough to bound memory, cheap enough to take for
// every queued message (no encoding is made).
std::uint64_t queued_size(const vz_net::SyncMsg& msg);

class OutQueue {
 public:
  explicit OutQueue(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;

  // Counts `bytes` in. False, with nothing counted, once the queue has overflowed; the call that
  // overflows it also stops the session.
  bool admit(std::uint64_t bytes);
  // `bytes` left the queue (the writer took the message).
  void taken(std::uint64_t bytes);
  std::uint64_t queued() const { return queued_.load(); }
  bool overflowed() const { return overflowed_.load(); }

  // Tells the session to end. Idempotent; safe from any thread.
  void stop();
  bool stopping() const { return stopping_.load(); }
  // Returns once stop() was called (at once if it was); RtError::aborted() when cancelled. A
  // caller that races this against another wait checks stopping() after every wake-up.
  asio::awaitable<vz::Result<void, vz::RtError>> stopped();

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> stopping_{false};
  vz::Notify notify_;
};

}  // namespace vz_sync
