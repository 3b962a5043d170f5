#pragma once
// ChunkBatch: stores a run of chunks in one store with their flushes overlapped, for writers of
// many chunks (a file's content). A full device flush per chunk file, one after the other, leaves
// the device idle between flushes; here each new chunk is written to a temporary file beside its
// final path and flushed by the batch's threads while the caller prepares the next one. commit()
// then waits for those flushes, renames every file into place, flushes each touched folder (and
// the folder above each folder a write had to make) once, and only then marks each chunk's row
// present; a failed folder flush fails the commit. So, whatever moment the process dies at:
//   - no final-named chunk file is ever partial (only flushed files are renamed);
//   - no row says present before its file is durable (rows are marked after the folder flushes);
//   - a caller that records a reference after commit() returns references durable chunks only.
// A chunk already present with its file is stored at once as StoreCtx::put_chunk stores it (its
// row refreshed, no file written). Until its row is marked, a chunk being written is pinned in its
// store, so that garbage collection leaves it alone.
//
// One batch serves one thread; it is not shared.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vz/checked_mutex.hpp"
#include "vz_store/chunkdir.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {

class ChunkBatch {
 public:
  // Chunks staged before put() commits by itself (bounds the unflushed bytes and open files).
  static constexpr std::size_t kMaxPending = 64;
  // Threads flushing staged files; started with the second staged chunk, so that a batch of one
  // chunk flushes on the caller's thread alone.
  static constexpr std::size_t kFlushThreads = 8;
  // Jobs waiting for a flush thread beyond which the caller runs one itself.
  static constexpr std::size_t kMaxQueued = 2 * kFlushThreads;

  // A batch writing into `store`; every chunk it stores is recorded with `now_ms`.
  ChunkBatch(std::shared_ptr<StoreCtx> store, std::int64_t now_ms);
  ChunkBatch(const ChunkBatch&) = delete;
  ChunkBatch& operator=(const ChunkBatch&) = delete;
  // Drops what was not committed: its temporary files are removed and its pins released.
  ~ChunkBatch();

  // Stores the encrypted bytes of a chunk whose id the caller has computed or verified. A chunk
  // not yet present is durable and present only once commit() has returned; errors are those of
  // StoreCtx::put_chunk, including those of a commit this call made by itself.
  SyncResult<void> put(const Id16& container, const Id32& chunk, std::span<const std::uint8_t> bytes);
  // Makes every staged chunk durable and present. On a failure the chunks not yet marked stay
  // absent (their temporary files removed, or a renamed file left without a present row, which a
  // later write of the chunk replaces) and the error is returned.
  SyncResult<void> commit();

  // Chunk files written and marked present by this batch so far.
  std::uint64_t files_written() const { return files_written_; }

 private:
  struct Pending {
    ChunkKey key;
    vz_store::StagedChunk file;
    std::size_t stored_bytes = 0;
    std::error_code flush_error;  // written by whichever thread flushed the file
    bool pinned = true;
  };

  // Runs queued flushes on up to kFlushThreads threads; the waiting caller helps. A flush job
  // writes its outcome where it was told to; wait_all() makes those outcomes visible.
  class Flusher {
   public:
    using Job = std::function<void()>;
    Flusher() = default;
    ~Flusher() { stop(); }
    // Starts the threads (once); until then wait_all() runs every job on the caller's thread.
    void start();
    void enqueue(Job job);
    // Returns once every queued job has run.
    void wait_all();
    // Ends the threads; jobs still queued are dropped.
    void stop();

   private:
    void run();
    // With the lock held: runs one queued job (the lock released meanwhile); false if none.
    bool run_one(std::unique_lock<vz::CheckedMutex>& held);

    vz::CheckedMutex mutex_{"flush queue", vz::rank::kLeaf};
    std::condition_variable_any changed_;
    std::deque<Job> queue_;
    std::size_t outstanding_ = 0;  // queued or being flushed
    bool stopping_ = false;
    std::vector<std::thread> threads_;
  };

  SyncResult<void> finish();
  void release();

  const std::shared_ptr<StoreCtx> store_;
  const std::int64_t now_ms_;
  std::deque<Pending> pending_;  // stable addresses: the flush threads hold pointers into it
  std::unordered_set<ChunkKey, StoreCtx::KeyHash, StoreCtx::KeyEq> staged_;
  std::uint64_t files_written_ = 0;
  Flusher flusher_;  // after pending_: destroyed (its threads joined) before the entries go
};

}  // namespace vz_sync
