#pragma once
// ChunkBatch: stores a run of chunks in one store with their flushes overlapped, for writers of
// many chunks (a file's content, the chunks of a fetch reply). A full device flush per chunk file,
// one after the other, leaves the device idle between flushes; here each new chunk is written to a
// temporary file beside its final path, and from a batch's second chunk on flushed on the
// process's chunk flushing pool while the caller prepares the next one.
//
// commit() is a group commit: the batches of one store committing at the same moment (files
// imported in parallel, each its own batch) are made durable together. A committing batch first
// has its own files flushed (a batch of several waits for the pool's flushes, a lone chunk is
// flushed by its caller), side by side with the other callers' flushes; then it joins the store's
// open group. While fewer than kMaxGroups groups are being flushed, one of the waiting callers
// takes every batch queued so far (the group closes then) and, for all of them at once: renames
// every file into place and flushes each touched folder (and the folder above each folder a write
// had to make) once. From kFileSystemFlushFrom folders on, the file system holding them is flushed
// whole instead of each one (vz::FileSystemSync). Batches that arrive while kMaxGroups groups are
// under way form the next group, flushed by one of their callers as soon as one of those is done,
// so that a caller never waits for a queue of groups, and each group's folder flushes wait for
// the device beside the others'. A group whose folders are flushed hands its batches on for their
// rows: one caller at a time marks the rows of every batch handed on so far present, all in one
// transaction of the store's database, and releases each of their callers with the outcome of its
// own chunks; groups done meanwhile are marked together next. So, whatever moment the process
// dies at:
//   - no final-named chunk file is ever partial (only flushed files are renamed);
//   - no row says present before its file is durable (rows are marked after the folder flushes);
//   - a caller that records a reference after commit() returns references durable chunks only.
// A failure reaches the batches it concerns only: a failed file flush fails its batch before it
// joins a group (nothing renamed), a failed rename its batch (whose other files stay unrenamed,
// or renamed without a row), a failed folder flush every batch with a file renamed into that
// folder; the others go on.
// A chunk already present with its file is stored at once as StoreCtx::put_chunk stores it (its
// row refreshed, no file written). Until its row is marked, a chunk being written is pinned in its
// store, so that garbage collection leaves it alone.
//
// One batch serves one thread; it is not shared. Batches start no threads of their own: every
// batch hands its file flushes to one pool (chunk_io_pool), and every group its folder flushes to
// another (group_flush_pool), so that a group, which the next one waits for, never queues behind
// a large file's chunk flushes. The caller flushing a group runs the flushes still queued itself,
// so a group never waits for pool threads busy elsewhere (callers blocked in commit() on the
// pools' own threads included).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "vz/checked_mutex.hpp"
#include "vz/platform/flush.hpp"
#include "vz_store/chunkdir.hpp"
#include "vz_sync/store.hpp"

namespace asio {
class thread_pool;
}

namespace vz_sync {

// Threads for chunk-file work off the runtime's threads: the flushes of every ChunkBatch, and
// callers that store whole batches of chunks (fetched chunks). Lives as long as the process.
asio::thread_pool& chunk_io_pool();
// Threads for the folder flushes of the groups of every store (see ChunkBatch::commit). Lives as
// long as the process.
asio::thread_pool& group_flush_pool();

class ChunkBatch;

// The batches of one store waiting for a group flush (see ChunkBatch::commit); one per StoreCtx.
class BatchCommits {
 private:
  friend class ChunkBatch;
  vz::CheckedMutex mutex_{"batch commits", vz::rank::kLeaf};
  std::vector<ChunkBatch*> queued_;  // the open group
  std::size_t flushing_ = 0;         // closed groups whose files are being renamed and folders flushed
  std::vector<ChunkBatch*> flushed_;  // batches of groups whose folders are flushed, rows not yet marked
  bool marking_ = false;             // a caller is marking rows
};

class ChunkBatch {
 public:
  // Chunks staged before put() commits by itself (bounds the unflushed bytes and open files).
  static constexpr std::size_t kMaxPending = 64;
  // Threads of chunk_io_pool, and of group_flush_pool.
  static constexpr std::size_t kFlushThreads = 8;
  // Jobs waiting for a flush thread beyond which the caller runs one itself.
  static constexpr std::size_t kMaxQueued = 2 * kFlushThreads;
  // Folders to flush in a group from which each file system holding them is flushed whole, where
  // the system can (one journal commit and device flush instead of one per folder). Fewer are
  // flushed each on its own, side by side: a file system flush also writes back every dirty page
  // of the file system (other writers' among them), which costs a group of a few small files more
  // than the folders' own flushes, which the file system commits together.
  static constexpr std::size_t kFileSystemFlushFrom = 2 * kFlushThreads;
  // Groups of one store renaming their files and flushing their folders at once: each folder
  // flush waits for the device on its own, so the next group need not wait for the one under way;
  // the bound keeps batches meeting in groups (one folder flush for all of them) while many commit.
  static constexpr std::size_t kMaxGroups = 4;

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
  // Makes every staged chunk durable and present, together with the batches of other callers
  // committing into the same store at the same moment (their rows in one transaction). On a failure
  // the chunks not marked stay absent (their temporary files removed, or a renamed file left
  // without a present row, which a later write of the chunk replaces) and the error is returned;
  // a chunk whose file a deletion took after its rename is turned absent again and fails the
  // commit, the others staying present.
  SyncResult<void> commit();

  // Chunk files written and marked present by this batch so far.
  std::uint64_t files_written() const { return files_written_; }

  // Tests only: the batches of `store` queued for its next group.
  static std::size_t waiting(StoreCtx& store);

 private:
  struct Pending {
    ChunkKey key;
    vz_store::StagedChunk file;
    std::size_t stored_bytes = 0;
    std::error_code flush_error;  // written by whichever thread flushed the file
    bool pinned = true;
  };

  // Runs queued flushes on chunk_io_pool; the waiting caller helps. A flush job writes its
  // outcome where it was told to; wait_all() makes those outcomes visible.
  class Flusher {
   public:
    using Job = std::function<void()>;
    // Shares its jobs with `pool`.
    explicit Flusher(asio::thread_pool& pool = chunk_io_pool());
    ~Flusher() { stop(); }
    // Queues a job; with `shared`, the pool is asked to run one queued job too. Until a job is
    // shared, wait_all() runs it on the caller's thread.
    void enqueue(Job job, bool shared);
    // Asks the pool to run one queued job.
    void share_one();
    // Returns once every queued job has run.
    void wait_all();
    // Drops the jobs still queued and waits for the running ones.
    void stop();

   private:
    // Shared with the pool's tasks, which may run after the batch has gone (they then find
    // nothing queued).
    struct Queue {
      vz::CheckedMutex mutex{"flush queue", vz::rank::kLeaf};
      std::condition_variable_any changed;
      std::deque<Job> jobs;
      std::size_t outstanding = 0;  // queued or being flushed
      // With the lock held: runs one queued job (the lock released meanwhile); false if none.
      bool run_one(std::unique_lock<vz::CheckedMutex>& held);
    };
    asio::thread_pool& pool_;
    std::shared_ptr<Queue> queue_;
  };

  // Per device number, the file system flushes of a group.
  using FileSystems = std::map<std::uint64_t, vz::FileSystemSync>;
  // The folders of a group's files, each with the batches that have a file in it.
  using FolderUsers = std::map<std::filesystem::path, std::vector<ChunkBatch*>>;

  // Renames the files of every batch of `group` and flushes their folders, setting the outcome_
  // of each batch that fails; returns the others, whose rows mark_present then marks.
  static std::vector<ChunkBatch*> publish_group(const std::vector<ChunkBatch*>& group);
  // The steps of a group: each drops the batches it fails from `live`.
  static FolderUsers folders_of(const std::vector<ChunkBatch*>& live);
  static void publish_files(std::vector<ChunkBatch*>& live);
  // `whole`: the folders to flush with their file system (by device number; its flush in `syncs`).
  static void flush_folders(std::vector<ChunkBatch*>& live, const FolderUsers& folders,
                            const std::map<std::filesystem::path, std::uint64_t>& whole, FileSystems& syncs);
  static void mark_present(StoreCtx& store, std::vector<ChunkBatch*>& live);
  // Wakes the caller of one batch that can take the next step now: one of the open group when
  // another group may start, one whose rows wait when nobody is marking. Each caller sleeps on
  // its own batch's wake-up and looks at both before it sleeps, so that a step is never missed
  // and a change wakes one caller rather than all of them. With the commits' lock held.
  static void wake_next(BatchCommits& commits);
  void release();

  const std::shared_ptr<StoreCtx> store_;
  const std::int64_t now_ms_;
  std::deque<Pending> pending_;  // stable addresses: the flush threads hold pointers into it
  std::unordered_set<ChunkKey, StoreCtx::KeyHash, StoreCtx::KeyEq> staged_;
  std::uint64_t files_written_ = 0;
  // Set by the caller that flushed this batch's group, and by the one that marked its rows; read
  // once committed_ is seen under the store's commits lock.
  SyncResult<void> outcome_;
  bool taken_ = false;      // in a closed group; guarded by BatchCommits::mutex_
  bool committed_ = false;  // its outcome_ is final; guarded by BatchCommits::mutex_
  std::condition_variable_any wake_;  // its caller's, waiting in commit(); with BatchCommits::mutex_
  Flusher flusher_;  // after pending_: destroyed (its running jobs waited for) before the entries go
};

}  // namespace vz_sync
