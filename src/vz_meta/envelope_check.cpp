#include "vz_meta/envelope_check.hpp"

#include <algorithm>

#include "vz_crypto/hash.hpp"

namespace vz_meta {

CheckedEnvelope check_envelope(std::span<const std::uint8_t> bytes) {
  CheckedEnvelope out{OpEnvelope::from_bytes(bytes), {}, {}, false};
  if (!out.env) return out;
  // What is stored, served and hashed is the canonical encoding of the decoded envelope: bytes a
  // sender appended after it never enter the database.
  out.encoding = out.env->to_bytes();
  out.op_id = vz_crypto::blake3(out.encoding);
  out.signature_ok = out.env->verify_signature();
  return out;
}

namespace {

// Worker threads for one page: the cores beyond the caller's, at most seven.
std::size_t worker_count(std::size_t envelopes) {
  if (envelopes < PageChecker::kMinParallel) return 0;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({cores - 1, std::size_t{7}, envelopes / 4});
}

}  // namespace

PageChecker::PageChecker(std::span<const Bytes> page)
    : page_(page), out_(new CheckedEnvelope[page.size()]), ready_(new std::atomic<bool>[page.size()]) {
  for (std::size_t i = 0; i < page.size(); ++i) ready_[i].store(false, std::memory_order_relaxed);
  const std::size_t n = worker_count(page.size());
  workers_.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    workers_.emplace_back([this] {
      while (check_next()) {
      }
    });
  }
}

PageChecker::~PageChecker() {
  // Nothing more is taken: the workers stop at the next envelope.
  next_.store(page_.size());
  for (std::thread& t : workers_) t.join();
}

bool PageChecker::check_next() {
  const std::size_t i = next_.fetch_add(1);
  if (i >= page_.size()) return false;
  out_[i] = check_envelope(page_[i]);
  ready_[i].store(true, std::memory_order_release);
  return true;
}

CheckedEnvelope PageChecker::take(std::size_t i) {
  while (!ready_[i].load(std::memory_order_acquire)) {
    // Envelope i is being checked by a worker: check a later one meanwhile, or let it finish.
    if (!check_next()) std::this_thread::yield();
  }
  return std::move(out_[i]);
}

}  // namespace vz_meta
