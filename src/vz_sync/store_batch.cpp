// Batched chunk writes: files flushed side by side, renamed in groups, folders flushed once, then rows.
#include "vz_sync/store_batch.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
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

asio::thread_pool& group_flush_pool() {
  // Never destroyed, as chunk_io_pool.
  static auto* pool = new asio::thread_pool(ChunkBatch::kFlushThreads);
  return *pool;
}

ChunkBatch::Flusher::Flusher(asio::thread_pool& pool) : pool_(pool), queue_(std::make_shared<Queue>()) {}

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
  asio::post(pool_, [queue = queue_] {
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
  // A lone chunk (a small file) is flushed by its caller in commit(); from the second on the pool
  // flushes them as they come, with the first one's flush too.
  if (pending_.size() == 2) flusher_.share_one();
  flusher_.enqueue(
      [p] { p->flush_error = p->file.flush(); },
      pending_.size() >= 2);
  if (pending_.size() >= kMaxPending) return commit();
  return {};
}

SyncResult<void> ChunkBatch::commit() {
  if (pending_.empty()) return {};
  // Every file is flushed before the batch joins a group: those of a batch of several have been
  // flushing on the pool since they were staged (the caller helps), a lone chunk's the caller
  // flushes itself. The flushes of callers committing at once run side by side (the file system
  // commits them together), outside the groups.
  flusher_.wait_all();
  for (const Pending& p : pending_) {
    if (p.flush_error) {
      release();
      return vz::unexpected(SyncError(p.flush_error));
    }
  }
  BatchCommits& commits = *store_->commits_;
  std::unique_lock held(commits.mutex_);
  committed_ = false;
  taken_ = false;
  commits.queued_.push_back(this);
  while (!committed_) {
    if (!taken_ && commits.flushing_ < kMaxGroups) {
      // Room for another group: this caller flushes the open group (its own batch among them),
      // which closes it; whoever commits from now on joins the next one. The batches it fails are
      // done; the others are handed on for their rows.
      ++commits.flushing_;
      const std::vector<ChunkBatch*> group = std::exchange(commits.queued_, {});
      for (ChunkBatch* b : group) b->taken_ = true;
      held.unlock();
      const std::vector<ChunkBatch*> live = publish_group(group);
      held.lock();
      --commits.flushing_;
      for (ChunkBatch* b : group) {
        if (std::find(live.begin(), live.end(), b) != live.end()) continue;
        b->committed_ = true;
        b->wake_.notify_one();
      }
      commits.flushed_.insert(commits.flushed_.end(), live.begin(), live.end());
      wake_next(commits);
      continue;
    }
    if (!commits.marking_ && !commits.flushed_.empty()) {
      // Rows wait for nobody but the caller marking them: this one marks those of every batch
      // flushed so far, in one transaction, and releases their callers.
      commits.marking_ = true;
      std::vector<ChunkBatch*> flushed = std::exchange(commits.flushed_, {});
      held.unlock();
      mark_present(*store_, flushed);
      held.lock();
      commits.marking_ = false;
      for (ChunkBatch* b : flushed) {
        b->committed_ = true;
        b->wake_.notify_one();
      }
      wake_next(commits);
      continue;
    }
    wake_.wait(held);
  }
  held.unlock();
  SyncResult<void> done = std::move(outcome_);
  outcome_ = {};
  release();
  return done;
}

void ChunkBatch::wake_next(BatchCommits& commits) {
  if (commits.flushing_ < kMaxGroups && !commits.queued_.empty()) commits.queued_.front()->wake_.notify_one();
  if (!commits.marking_ && !commits.flushed_.empty()) commits.flushed_.front()->wake_.notify_one();
}

std::size_t ChunkBatch::waiting(StoreCtx& store) {
  std::unique_lock held(store.commits_->mutex_);
  return store.commits_->queued_.size();
}

std::vector<ChunkBatch*> ChunkBatch::publish_group(const std::vector<ChunkBatch*>& group) {
  for (ChunkBatch* b : group) b->outcome_ = {};
  std::vector<ChunkBatch*> live = group;
  const FolderUsers folders = folders_of(live);
  // Many folders: each file system holding them is flushed whole after the renames, through an
  // object opened before them (so its flush reports what fails from then on).
  FileSystems syncs;
  std::map<std::filesystem::path, std::uint64_t> whole;
  if (folders.size() >= kFileSystemFlushFrom && vz::FileSystemSync::supported()) {
    for (const auto& [dir, users] : folders) {
      std::uint64_t device = 0;
      if (vz::device_of(dir, device)) continue;  // flushed on its own, which reports the failure
      if (!syncs.contains(device)) {
        auto sync = vz::FileSystemSync::of_folder(dir);
        if (!sync) continue;
        syncs.emplace(device, std::move(sync).value());
      }
      whole.emplace(dir, device);
    }
  }
  publish_files(live);
  flush_folders(live, folders, whole, syncs);
  return live;
}

ChunkBatch::FolderUsers ChunkBatch::folders_of(const std::vector<ChunkBatch*>& live) {
  FolderUsers folders;
  for (ChunkBatch* b : live) {
    for (const Pending& p : b->pending_) {
      for (const std::filesystem::path& dir : p.file.folders()) {
        std::vector<ChunkBatch*>& users = folders[dir];
        if (users.empty() || users.back() != b) users.push_back(b);
      }
    }
  }
  return folders;
}

void ChunkBatch::publish_files(std::vector<ChunkBatch*>& live) {
  std::erase_if(live, [](ChunkBatch* b) {
    for (Pending& p : b->pending_) {
      if (std::error_code ec = p.file.publish()) {
        b->outcome_ = vz::unexpected(SyncError(ec));
        return true;
      }
    }
    return false;
  });
}

void ChunkBatch::flush_folders(std::vector<ChunkBatch*>& live, const FolderUsers& folders,
                               const std::map<std::filesystem::path, std::uint64_t>& whole, FileSystems& syncs) {
  // The renames, and the folders made for them, are durable once these folders are; until then no
  // row may say present. Each folder is flushed once for the whole group: with its file system,
  // or on its own side by side with the others (each flush waits for the device on its own).
  std::map<std::uint64_t, bool> synced;
  for (const auto& [dir, device] : whole) {
    if (!synced.contains(device)) synced[device] = !syncs.at(device).sync();
  }
  std::vector<std::pair<const std::filesystem::path*, std::error_code>> flushed;
  for (const auto& [dir, users] : folders) {
    const auto it = whole.find(dir);
    if (it == whole.end() || !synced.at(it->second)) flushed.emplace_back(&dir, std::error_code{});
  }
  Flusher flusher(group_flush_pool());
  for (std::size_t i = 0; i < flushed.size(); ++i) {
    auto* slot = &flushed[i];
    flusher.enqueue([slot] { slot->second = vz::flush_dir(*slot->first); }, i > 0);
  }
  flusher.wait_all();
  std::unordered_set<ChunkBatch*> failed;
  for (const auto& [dir, ec] : flushed) {
    if (!ec) continue;
    for (ChunkBatch* b : folders.at(*dir)) {
      if (failed.insert(b).second) b->outcome_ = vz::unexpected(SyncError(ec));
    }
  }
  std::erase_if(live, [&](ChunkBatch* b) { return failed.contains(b); });
}

void ChunkBatch::mark_present(StoreCtx& store, std::vector<ChunkBatch*>& live) {
  if (live.empty()) return;
  // A volume that went while the files were written gets no rows for them: they may have landed
  // elsewhere. A later scrub adopts or deletes what did land in the store.
  SyncResult<void> rows = store.check_attached();
  if (rows) {
    auto tx = store.db_->tx([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
      for (const ChunkBatch* b : live) {
        for (const Pending& p : b->pending_) {
          const std::uint32_t len = StoreCtx::stored_len(p.stored_bytes);
          VZ_TRY(vz_store::chunk_put_present(c, p.key.container, p.key.chunk, len, b->now_ms_));
          VZ_TRY(vz_store::damaged_delete(c, p.key.container, p.key.chunk));
        }
      }
      return {};
    });
    if (!tx) rows = vz::unexpected(SyncError(tx.error()));
  }
  if (!rows) {
    for (ChunkBatch* b : live) b->outcome_ = rows;
    return;
  }
  // The set follows the rows, each chunk under its stripe. The pins kept collection and eviction
  // away; only a deletion of the whole container's chunks can have taken a file since its rename,
  // and such a chunk turns absent again.
  for (ChunkBatch* b : live) {
    SyncResult<void>& done = b->outcome_;
    for (Pending& p : b->pending_) {
      vz::CheckedLock hold(store.stripe(p.key.chunk));
      if (store.chunks_->exists(p.key.container, p.key.chunk)) {
        store.set_present(p.key, true);
        ++b->files_written_;
      } else {
        SyncResult<void> absent = store.mark_absent_locked(p.key.container, p.key.chunk);
        if (!absent) {
          if (done) done = std::move(absent);
        } else if (done) {
          done = vz::unexpected(SyncError(std::make_error_code(std::errc::no_such_file_or_directory)));
        }
      }
      store.unpin_locked(p.key);
      p.pinned = false;
    }
  }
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
