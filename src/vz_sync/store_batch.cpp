// Batched chunk writes: staged files flushed together, renamed, folders flushed once, then rows.
#include "vz_sync/store_batch.hpp"

#include <mutex>
#include <set>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "vz/platform/flush.hpp"
#include "vz_store/queries_store.hpp"

namespace vz_sync {

asio::thread_pool& chunk_io_pool() {
  // Never destroyed: batches and their pool tasks may be under way while the process ends.
  static auto* pool = new asio::thread_pool(ChunkBatch::kFlushThreads);
  return *pool;
}

ChunkBatch::Flusher::Flusher() : queue_(std::make_shared<Queue>()) {}

void ChunkBatch::Flusher::enqueue(Job job, bool shared) {
  {
    std::unique_lock held(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
    ++queue_->outstanding;
    // A caller that stages faster than the pool flushes helps instead of queuing more open files.
    while (queue_->jobs.size() > kMaxQueued) queue_->run_one(held);
  }
  if (shared) share_one();
}

void ChunkBatch::Flusher::share_one() {
  asio::post(chunk_io_pool(), [queue = queue_] {
    std::unique_lock held(queue->mutex);
    queue->run_one(held);
  });
}

bool ChunkBatch::Flusher::Queue::run_one(std::unique_lock<vz::CheckedMutex>& held) {
  if (jobs.empty()) return false;
  Job job = std::move(jobs.front());
  jobs.pop_front();
  held.unlock();
  job();  // its outcome is read only after the reader saw outstanding reach 0 under the lock
  held.lock();
  if (--outstanding == 0) changed.notify_all();
  return true;
}

void ChunkBatch::Flusher::wait_all() {
  std::unique_lock held(queue_->mutex);
  while (queue_->outstanding > 0) {
    if (!queue_->run_one(held)) {
      queue_->changed.wait(held, [&] { return queue_->outstanding == 0 || !queue_->jobs.empty(); });
    }
  }
}

void ChunkBatch::Flusher::stop() {
  std::unique_lock held(queue_->mutex);
  queue_->outstanding -= queue_->jobs.size();
  queue_->jobs.clear();
  queue_->changed.wait(held, [&] { return queue_->outstanding == 0; });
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
  // A lone chunk (a small file) is flushed by the committing thread; from the second on the pool
  // helps, with the first one's flush too.
  if (pending_.size() == 2) flusher_.share_one();
  flusher_.enqueue([p] { p->flush_error = p->file.flush(); }, pending_.size() >= 2);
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
  // Each folder flush waits for the device on its own, so a batch spread over many folders has
  // them flushed side by side, as its files were.
  const std::vector<std::filesystem::path> to_flush(folders.begin(), folders.end());
  std::vector<std::error_code> flushed(to_flush.size());
  for (std::size_t i = 0; i < to_flush.size(); ++i) {
    flusher_.enqueue([&, i] { flushed[i] = vz::flush_dir(to_flush[i]); }, i > 0);
  }
  flusher_.wait_all();
  for (const std::error_code& ec : flushed) {
    if (ec) return vz::unexpected(SyncError(ec));
  }
  // A volume that went while the files were written gets no rows for them: they may have landed
  // elsewhere. A later scrub adopts or deletes what did land in the store.
  VZ_TRY(store_->check_attached());
  VZ_TRY(store_->db_->tx([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    for (const Pending& p : pending_) {
      const std::uint32_t len = StoreCtx::stored_len(p.stored_bytes);
      VZ_TRY(vz_store::chunk_put_present(c, p.key.container, p.key.chunk, len, now_ms_));
      VZ_TRY(vz_store::damaged_delete(c, p.key.container, p.key.chunk));
    }
    return {};
  }));
  // The set follows the rows, each chunk under its stripe. The pins kept collection and eviction
  // away; only a deletion of the whole container's chunks can have taken a file since its rename,
  // and such a chunk turns absent again.
  SyncResult<void> done;
  for (Pending& p : pending_) {
    vz::CheckedLock hold(store_->stripe(p.key.chunk));
    if (store_->chunks_->exists(p.key.container, p.key.chunk)) {
      store_->set_present(p.key, true);
      ++files_written_;
    } else {
      SyncResult<void> absent = store_->mark_absent_locked(p.key.container, p.key.chunk);
      if (!absent) {
        if (done) done = std::move(absent);
      } else if (done) {
        done = vz::unexpected(SyncError(std::make_error_code(std::errc::no_such_file_or_directory)));
      }
    }
    store_->unpin_locked(p.key);
    p.pinned = false;
  }
  return done;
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
