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

CheckPool& CheckPool::shared() {
  static CheckPool pool(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, 7));
  return pool;
}

CheckPool::CheckPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CheckPool::run() {
  std::uint64_t joined = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    posted_.wait(lock, [&] { return stopping_ || (page_ != nullptr && pages_ != joined); });
    if (stopping_) return;
    joined = pages_;
    PageChecker& page = *page_;
    ++working_;
    lock.unlock();
    while (page.check_next()) {
    }
    lock.lock();
    if (--working_ == 0) left_.notify_all();
  }
}

bool CheckPool::post(PageChecker& page) {
  if (threads_.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    if (page_ != nullptr) return false;
    page_ = &page;
    ++pages_;
  }
  posted_.notify_all();
  return true;
}

void CheckPool::withdraw(PageChecker& page) {
  std::unique_lock lock(mutex_);
  if (page_ == &page) page_ = nullptr;
  left_.wait(lock, [&] { return working_ == 0; });
}

PageChecker::PageChecker(std::span<const Bytes> page)
    : PageChecker(page, page.size() >= kMinParallel ? &CheckPool::shared() : nullptr) {}

PageChecker::PageChecker(std::span<const Bytes> page, CheckPool& pool) : PageChecker(page, &pool) {}

PageChecker::PageChecker(std::span<const Bytes> page, CheckPool* pool)
    : page_(page), out_(new CheckedEnvelope[page.size()]), ready_(new std::atomic<bool>[page.size()]) {
  for (std::size_t i = 0; i < page.size(); ++i) ready_[i].store(false, std::memory_order_relaxed);
  // Should the pool's threads be busy with another page, get() checks this one in line.
  if (pool != nullptr && page.size() >= kMinParallel && pool->post(*this)) pool_ = pool;
}

PageChecker::~PageChecker() {
  // Nothing more is taken: the threads stop at the next envelope.
  next_.store(page_.size());
  if (pool_ != nullptr) pool_->withdraw(*this);
}

bool PageChecker::check_next() {
  const std::size_t i = next_.fetch_add(1);
  if (i >= page_.size()) return false;
  out_[i] = check_envelope(page_[i]);
  ready_[i].store(true, std::memory_order_release);
  return true;
}

const CheckedEnvelope& PageChecker::get(std::size_t i) {
  while (!ready_[i].load(std::memory_order_acquire)) {
    // Envelope i is being checked by a worker: check a later one meanwhile, or let it finish.
    if (!check_next()) std::this_thread::yield();
  }
  return out_[i];
}

}  // namespace vz_meta
