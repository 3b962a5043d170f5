// Batched chunk writes: staged files flushed together, renamed, folders flushed once, then rows.
#include "vz_sync/store_batch.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "vz/platform/flush.hpp"

namespace vz_sync {

void ChunkBatch::Flusher::start() {
  std::unique_lock held(mutex_);
  if (!threads_.empty()) return;
  for (std::size_t i = 0; i < kFlushThreads; ++i) threads_.emplace_back([this] { run(); });
}

void ChunkBatch::Flusher::enqueue(Job job) {
  std::unique_lock held(mutex_);
  queue_.push_back(std::move(job));
  ++outstanding_;
  changed_.notify_one();
  // A caller that stages faster than the threads flush helps instead of queuing more open files.
  while (queue_.size() > kMaxQueued) run_one(held);
}

bool ChunkBatch::Flusher::run_one(std::unique_lock<vz::CheckedMutex>& held) {
  if (queue_.empty()) return false;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  held.unlock();
  job();  // its outcome is read only after the reader saw outstanding_ reach 0 under the lock
  held.lock();
  if (--outstanding_ == 0) changed_.notify_all();
  return true;
}

void ChunkBatch::Flusher::run() {
  std::unique_lock held(mutex_);
  for (;;) {
    changed_.wait(held, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    run_one(held);
  }
}

void ChunkBatch::Flusher::wait_all() {
  std::unique_lock held(mutex_);
  while (outstanding_ > 0) {
    if (!run_one(held)) changed_.wait(held, [&] { return outstanding_ == 0 || !queue_.empty(); });
  }
}

void ChunkBatch::Flusher::stop() {
  {
    std::unique_lock held(mutex_);
    stopping_ = true;
    outstanding_ -= queue_.size();
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

ChunkBatch::ChunkBatch(std::shared_ptr<StoreCtx> store, std::int64_t now_ms) : store_(std::move(store)), now_ms_(now_ms) {}

ChunkBatch::~ChunkBatch() {
  flusher_.stop();
  release();
}

SyncResult<void> ChunkBatch::put(const Id16& container, const Id32& chunk, std::span<const std::uint8_t> bytes) {
  VZ_TRY(store_->check_attached());
  const ChunkKey key{container, chunk};
  if (staged_.contains(key)) return {};  // the same chunk again in this run: already on its way
  if (store_->has(container, chunk) && store_->chunks_->exists(container, chunk)) {
    return store_->put_chunk(container, chunk, bytes, now_ms_);
  }
  {
    vz::CheckedLock hold(store_->stripe(chunk));
    store_->pin_locked(key);
  }
  auto staged = store_->chunks_->stage(container, chunk, bytes);
  if (!staged) {
    vz::CheckedLock hold(store_->stripe(chunk));
    store_->unpin_locked(key);
    return vz::unexpected(SyncError(staged.error()));
  }
  pending_.push_back(Pending{key, std::move(staged).value(), bytes.size(), {}, true});
  staged_.insert(key);
  Pending* p = &pending_.back();
  // A lone chunk (a small file) is flushed by the committing thread; a second starts the threads.
  if (pending_.size() == 2) flusher_.start();
  flusher_.enqueue([p] { p->flush_error = p->file.flush(); });
  if (pending_.size() >= kMaxPending) return commit();
  return {};
}

SyncResult<void> ChunkBatch::commit() {
  if (pending_.empty()) return {};
  flusher_.wait_all();
  SyncResult<void> done = finish();
  release();
  return done;
}

SyncResult<void> ChunkBatch::finish() {
  for (const Pending& p : pending_) {
    if (p.flush_error) return vz::unexpected(SyncError(p.flush_error));
  }
  std::set<std::filesystem::path> folders;
  for (Pending& p : pending_) {
    if (std::error_code ec = p.file.publish()) return vz::unexpected(SyncError(ec));
    folders.insert(p.file.folders().begin(), p.file.folders().end());
  }
  // The renames, and the folders made for them, are durable once these folders are; until then no
  // row may say present.
  const std::vector<std::filesystem::path> to_flush(folders.begin(), folders.end());
  if (std::error_code ec = vz::flush_folders(to_flush)) return vz::unexpected(SyncError(ec));
  for (Pending& p : pending_) {
    vz::CheckedLock hold(store_->stripe(p.key.chunk));
    // A deletion of the chunk since its rename (cache eviction, a forced drop) took the file.
    if (!store_->chunks_->exists(p.key.container, p.key.chunk)) {
      return vz::unexpected(SyncError(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    VZ_TRY(store_->record_present_locked(p.key.container, p.key.chunk, p.stored_bytes, now_ms_));
    store_->unpin_locked(p.key);
    p.pinned = false;
    ++files_written_;
  }
  return {};
}

void ChunkBatch::release() {
  for (Pending& p : pending_) {
    if (!p.pinned) continue;
    vz::CheckedLock hold(store_->stripe(p.key.chunk));
    store_->unpin_locked(p.key);
  }
  pending_.clear();  // removes the temporary files never renamed
  staged_.clear();
}

}  // namespace vz_sync
