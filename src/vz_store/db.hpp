#pragma once
// Db: one encrypted database file (SQLCipher, raw 256-bit key) and its one connection, guarded by
// the "db lock". Two kinds exist: `meta.db` (write-ahead log, NORMAL sync, metadata schema) and a
// removable store's `store.db` (rollback journal, FULL sync, store schema).
//
// Lock order: the node's metadata lock, then a Db's "db lock". The "db lock" is not re-entrant:
// inside a `tx` or `with` closure, code runs its statements on the connection it is given (the
// functions of queries.hpp take it) and never calls this Db's own methods; doing so is a program error
// that stops the process with a message naming "db lock".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <type_traits>

#include "vz/fatal.hpp"
#include "vz/thread_annotations.hpp"
#include "vz_store/conn.hpp"
#include "vz_store/queries.hpp"

namespace vz_store {

using DbKey = std::span<const std::uint8_t, 32>;

class Db {
 public:
  // Opens or creates the database at `path` under `key`, creating missing parent folders, and
  // completes its schema. Errors: a folder that cannot be created is Io; a path holding a NUL byte
  // or a file that cannot be opened is Database; a wrong key or a file that is not a database under
  // it is Corrupt (kWrongKeyText) and leaves the file as it was; a failing mode or schema statement
  // is Database. A zero-length file opens as a new database.
  static StoreResult<std::shared_ptr<Db>> open(const std::filesystem::path& path, DbKey key, bool removable);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The path exactly as given to `open`.
  const std::filesystem::path& path() const { return path_; }

  // Re-encrypts every page under `key`. Failure is Database.
  StoreResult<void> rekey(DbKey key) const;

  // Runs f(Conn&) inside a deferred transaction with the lock held throughout. f returns a Result
  // whose error type is constructible from StoreError. A value commits (a failing commit is rolled
  // back and returned as Database); an error rolls back and is returned unchanged; a failing begin
  // is Database and f does not run.
  template <class F>
  auto tx(F&& f) const -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    Hold hold(*this);
    if (auto begun = conn_->exec("BEGIN DEFERRED"); !begun) return vz::propagate_error(std::move(begun));
    R r = guarded_call(std::forward<F>(f));
    if (!r.has_value()) {
      rollback();
      return r;
    }
    if (auto committed = conn_->exec("COMMIT"); !committed) {
      rollback();
      return vz::propagate_error(std::move(committed));
    }
    return r;
  }

  // Runs f() with the lock held for its whole run. Meanwhile this Db's methods, `tx` and `with`,
  // called on this thread, run under that same hold instead of taking the lock again: a
  // transaction that f opens and commits with separate calls spans all of them, and no other
  // thread's statement lands inside it. Nothing else changes (a `tx` inside f still nests as
  // SQLite allows, which is not at all).
  template <class F>
  auto held(F&& f) const -> std::invoke_result_t<F> {
    Hold hold(*this);
    Spanning spanning(*this);
    return std::forward<F>(f)();
  }

  // Runs f(Conn&) with the lock held and no transaction: each statement commits on its own.
  template <class F>
  auto with(F&& f) const -> std::invoke_result_t<F, Conn&> {
    Hold hold(*this);
    return guarded_call(std::forward<F>(f));
  }

  // The named queries (queries.hpp), each under the lock for its whole run.
  StoreResult<bool> op_insert(LogKey log, const Id32& author, std::uint64_t seq, const Id32& op_id,
                              std::uint64_t hlc, std::span<const std::uint8_t> envelope) const;
  StoreResult<std::optional<StoredOp>> op_get(LogKey log, const Id32& author, std::uint64_t seq) const;
  StoreResult<std::uint64_t> op_max_seq(LogKey log, const Id32& author) const;
  StoreResult<std::optional<OpHead>> op_head(LogKey log, const Id32& author) const;
  StoreResult<std::vector<LogHead>> op_summary() const;
  StoreResult<std::vector<Bytes>> ops_of_log(LogKey log) const;
  StoreResult<std::vector<Bytes>> ops_range(LogKey log, const Id32& author, std::uint64_t first,
                                            std::uint64_t limit) const;
  StoreResult<std::optional<ChunkRow>> chunk_get(const Id16& container, const Id32& chunk) const;
  StoreResult<void> chunk_mark_present(const Id16& container, const Id32& chunk, std::uint32_t len,
                                       std::int64_t time_ms) const;
  StoreResult<void> chunk_mark_absent(const Id16& container, const Id32& chunk) const;
  StoreResult<void> chunk_delete_row(const Id16& container, const Id32& chunk) const;
  StoreResult<void> chunk_touch(const Id16& container, const Id32& chunk, std::int64_t time_ms) const;
  StoreResult<void> chunk_set_verified(const Id16& container, const Id32& chunk, std::int64_t time_ms) const;
  StoreResult<std::vector<ChunkKey>> chunks_unreferenced(std::int64_t cutoff_ms) const;
  StoreResult<ChunkBytes> chunk_bytes(const Id16& container) const;
  StoreResult<std::optional<Bytes>> local_get(std::string_view key) const;
  StoreResult<void> local_set(std::string_view key, std::span<const std::uint8_t> value) const;
  StoreResult<bool> integrity_check() const;
  // The byte sizes of the file and of its "-wal" and "-shm" companions (the path with those
  // suffixes), following links; a missing or unreadable file counts 0. Never fails.
  std::uint64_t file_size() const;

 private:
  Db(std::filesystem::path path, std::unique_ptr<Conn> conn) : path_(std::move(path)), conn_(std::move(conn)) {}

  // Holds the "db lock"; taking it again on the thread that holds it is a program error.
  class VZ_SCOPED_CAPABILITY Hold {
   public:
    // Not analysed: inside `held` the lock is already this thread's and is not taken again.
    explicit Hold(const Db& db) VZ_ACQUIRE(db.mutex_) VZ_NO_THREAD_SAFETY_ANALYSIS;
    ~Hold() VZ_RELEASE() VZ_NO_THREAD_SAFETY_ANALYSIS;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const Db& db_;
    bool nested_ = false;  // inside `held` on this thread: the lock was not taken again
  };
  // Marks the lock's holder as spanning for the life of the object.
  class Spanning {
   public:
    explicit Spanning(const Db& db) : db_(db), was_(db.spanning_) { db_.spanning_ = true; }
    ~Spanning() { db_.spanning_ = was_; }
    Spanning(const Spanning&) = delete;
    Spanning& operator=(const Spanning&) = delete;

   private:
    const Db& db_;
    const bool was_;
  };

  // A closure that leaves by an exception would leave the connection mid-transaction under a lock
  // that no longer means anything: treated like a poisoned lock.
  template <class F>
  std::invoke_result_t<F, Conn&> guarded_call(F&& f) const VZ_REQUIRES(mutex_) {
    try {
      return std::forward<F>(f)(*conn_);
    } catch (...) {
      vz::fatal("db lock: a closure stopped by an exception while holding it");
    }
  }
  void rollback() const VZ_REQUIRES(mutex_);

  std::filesystem::path path_;
  mutable vz::Mutex mutex_;  // "db lock"
  std::unique_ptr<Conn> conn_ VZ_PT_GUARDED_BY(mutex_);
  mutable std::atomic<std::thread::id> holder_{};
  // Set by `held` while its f runs; read and written only by the thread holding the lock.
  mutable bool spanning_ = false;
};

}  // namespace vz_store
