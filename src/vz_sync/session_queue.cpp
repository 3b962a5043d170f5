/*
 * Estimates message sizes from field lengths without encoding, and keeps a byte count against a
 * limit. Sizes go in through admit and come back out through taken; the first refusal latches the
 * overflow flag and stops the session. Neither flag is ever cleared.
 */
#include "vz_sync/session_queue.hpp"

#include <type_traits>
#include <variant>

namespace vz_sync {
namespace {

// Varints and fixed fields are counted generously: a few bytes per item never matter to the bound.
constexpr std::uint64_t kPerItem = 10;
constexpr std::uint64_t kAuthorSeq = 32 + kPerItem;

std::uint64_t size_of(const vz_net::SyncHello& h) { return 32 + h.device_name.size() + 3 * kPerItem; }

std::uint64_t size_of(const vz_net::SyncHeads& h) {
  std::uint64_t n = kPerItem;
  for (const auto& log : h.logs) n += 17 + kPerItem + log.heads.size() * kAuthorSeq;
  return n;
}

std::uint64_t size_of(const vz_net::SyncWant&) { return 17 + 32 + kPerItem; }

std::uint64_t size_of(const vz_net::SyncOps& ops) {
  std::uint64_t n = 17 + kPerItem;
  for (const auto& env : ops.envelopes) n += env.size() + kPerItem;
  return n;
}

std::uint64_t size_of(const vz_net::SyncReplica& r) {
  const vz_meta::ReplicaState& s = r.state.state;
  std::uint64_t n = 16 + 32 + 16 + 64 + 16 * kPerItem;
  n += (s.log_seqs.size() + s.synced_seqs.size()) * kAuthorSeq;
  n += s.extra_files.size() * (16 + 32);
  if (s.error) n += s.error->size() + kPerItem;
  return n;
}

}  // namespace

std::uint64_t queued_size(const vz_net::SyncMsg& msg) {
  return kPerItem + std::visit([](const auto& v) { return size_of(v); }, msg.value);
}

bool OutQueue::admit(std::uint64_t bytes) {
  if (overflowed_.load()) return false;
  // Adding before checking gives concurrent callers distinct prior counts, so two of them cannot
  // both claim the same remaining room.
  const std::uint64_t before = queued_.fetch_add(bytes);
  // The second test catches wraparound: with 10 counted, adding 2^64 - 6 gives 4, which alone
  // would pass the limit.
  if (before + bytes <= limit_ && before + bytes >= before) return true;
  queued_.fetch_sub(bytes);
  // Set before stop() so that a session woken by it already sees the overflow.
  overflowed_.store(true);
  stop();
  return false;
}

void OutQueue::taken(std::uint64_t bytes) { queued_.fetch_sub(bytes); }

void OutQueue::stop() {
  if (stopping_.exchange(true)) return;
  notify_.notify_one();
}

asio::awaitable<vz::Result<void, vz::RtError>> OutQueue::stopped() {
  if (stopping_.load()) co_return vz::Result<void, vz::RtError>{};
  auto op = notify_.notified();
  co_return co_await std::move(op);
}

}  // namespace vz_sync
