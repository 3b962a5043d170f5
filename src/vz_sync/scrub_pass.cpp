// The scrub pass: the batches over the present chunks, the walk over the chunk folders, the
// database checks and the completion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/scrub.hpp"

namespace vz_sync {
namespace {

using vz_store::Conn;
using vz_store::Stmt;
using vz_store::StoreResult;

// A chunk file is at most a 4 MiB chunk plus nonce and tag; a file far beyond that is not read.
constexpr std::size_t kMaxScrubFileBytes = std::size_t{64} << 20;

std::mutex g_hook_mutex;
ScrubPaceHook g_pace_hook;

// Reading and hashing run here, off the node's executor. Lives for the process.
asio::thread_pool& scrub_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

std::string short_hex(const Id16& id) { return vz::to_hex(id).substr(0, 8); }

// One row of a batch.
struct BatchRow {
  Id16 container{};
  Id32 chunk{};
  std::int64_t len = 0;
};

// What reading one chunk file found.
struct FileRead {
  enum Kind { Absent, Unreadable, Read } kind = Absent;
  std::error_code error;
  // The file's length; for Read with `whole` false the bytes were not read (the length is wrong).
  std::uint64_t size = 0;
  bool whole = false;
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Reads the regular file at `path` into `buf` without following a symbolic link at its place.
// With `expect` given, a file of another length is not read (only its size is reported).
FileRead read_file(const std::filesystem::path& path, std::optional<std::uint64_t> expect, std::vector<std::uint8_t>& buf) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.kind = FileRead::Unreadable;
    out.error = last_error();
    return out;
  }
  struct stat st {};
  out.kind = FileRead::Unreadable;
  if (::fstat(fd, &st) != 0) {
    out.error = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    out.error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxScrubFileBytes) {
    out.error = std::make_error_code(std::errc::file_too_large);
  } else {
    out.kind = FileRead::Read;
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (!expect || *expect == out.size) {
      buf.resize(out.size);
      std::size_t got = 0;
      while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          out.kind = FileRead::Unreadable;
          out.error = last_error();
          break;
        }
        if (n == 0) break;  // shrank under us: a short file
        got += static_cast<std::size_t>(n);
      }
      buf.resize(got);
      out.size = got;
      out.whole = out.kind == FileRead::Read;
    }
  }
  ::close(fd);
  return out;
}

bool hashes_to(std::span<const std::uint8_t> bytes, const Id32& id) {
  const auto h = vz_crypto::blake3(bytes);
  return std::equal(h.begin(), h.end(), id.begin(), id.end());
}

// The pass state shared by its steps.
struct Pass {
  std::shared_ptr<Node> node;
  std::shared_ptr<StoreCtx> store;
  std::uint64_t now0 = 0;
  std::int64_t ps = 0;
  std::uint64_t total = 0;
  std::uint64_t rate = 0;
  ScrubReport report;
};

std::int64_t clock_ms(Node& node) { return static_cast<std::int64_t>(node.now_ms()); }

SyncResult<void> setup(Pass& p) {
  p.now0 = p.node->now_ms();
  const vz_store::Db& db = *p.store->db();
  VZ_TRY_ASSIGN(auto times, scrub_times(db));
  if (times.first > times.second) {
    p.ps = times.first;
  } else {
    p.ps = std::max(times.second + 1, static_cast<std::int64_t>(p.now0));
    VZ_TRY(db.with([&](Conn& c) -> StoreResult<void> {
      VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE scrub_state SET pass_started_ms = ?1 WHERE id = 1", p.ps));
      VZ_TRY_ASSIGN(bool row, s.step());
      (void)row;
      return {};
    }));
  }
  VZ_TRY_ASSIGN(std::int64_t total, db.with([](Conn& c) -> StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT count(*) FROM chunks WHERE present = 1"));
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return std::int64_t{0};
    return s.i64(0);
  }));
  p.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  return {};
}

StoreResult<std::vector<BatchRow>> next_batch(const vz_store::Db& db, std::int64_t ps) {
  return db.with([&](Conn& c) -> StoreResult<std::vector<BatchRow>> {
    VZ_TRY_ASSIGN(Stmt s, c.query("SELECT container_id, chunk_id, len FROM chunks\n"
                                  "                     WHERE present = 1 AND verified_ms <= ?1 "
                                  "ORDER BY verified_ms LIMIT ?2",
                                  ps, kScrubBatch));
    std::vector<BatchRow> rows;
    for (;;) {
      VZ_TRY_ASSIGN(bool more, s.step());
      if (!more) break;
      BatchRow r;
      VZ_TRY_ASSIGN(r.container, s.fixed<16>(0));
      VZ_TRY_ASSIGN(r.chunk, s.fixed<32>(1));
      VZ_TRY_ASSIGN(r.len, s.i64(2));
      rows.push_back(r);
    }
    return rows;
  });
}

// A corrupt or unreadable chunk: into the quarantine when it can be moved (else left in place),
// absent, listed as damaged, reported.
SyncResult<void> set_damaged(Pass& p, const BatchRow& r) {
  StoreCtx& store = *p.store;
  const std::int64_t found = clock_ms(*p.node);
  // A file that cannot be moved stays where it is; the chunk is absent all the same.
  (void)store.chunk_dir()->quarantine(r.container, r.chunk);
  VZ_TRY(store.mark_absent(r.container, r.chunk));
  VZ_TRY(store.mark_damaged(r.container, r.chunk, found));
  p.report.damaged.emplace_back(r.container, r.chunk);
  p.node->chunk_damaged(store, r.container, r.chunk);
  return {};
}

// What one batch did, for the task to tally.
struct BatchDone {
  std::uint64_t bytes = 0;
};

// Proves every chunk of the batch. Blocking work.
SyncResult<BatchDone> check_batch(Pass& p, const std::vector<BatchRow>& rows) {
  StoreCtx& store = *p.store;
  BatchDone done;
  std::vector<std::pair<BatchRow, std::int64_t>> good;
  std::vector<std::uint8_t> buf;
  for (const BatchRow& r : rows) {
    const std::int64_t vt = std::max(p.ps + 1, clock_ms(*p.node));
    const std::uint64_t expect = static_cast<std::uint64_t>(std::max<std::int64_t>(r.len, 0)) + 40;
    const FileRead read = read_file(store.chunk_dir()->path(r.container, r.chunk), expect, buf);
    if (read.kind == FileRead::Absent) {
      VZ_TRY(store.mark_absent(r.container, r.chunk));
      ++p.report.missing;
      continue;
    }
    if (read.kind == FileRead::Unreadable) {
      // Never verified, it would stop every later pass at the same place: treated as damaged.
      VZ_TRY(set_damaged(p, r));
      continue;
    }
    ++p.report.checked;
    done.bytes += read.size;
    if (read.whole && hashes_to(buf, r.chunk)) {
      good.emplace_back(r, vt);
    } else {
      VZ_TRY(set_damaged(p, r));
    }
  }
  if (!good.empty()) {
    // One transaction per batch: a crash loses at most this batch's proofs.
    VZ_TRY(store.db()->tx([&](Conn& c) -> StoreResult<void> {
      for (const auto& [r, vt] : good) VZ_TRY(vz_store::chunk_set_verified(c, r.container, r.chunk, vt));
      return {};
    }));
  }
  return done;
}

bool stop_early(Pass& p, const std::string& paused_key) {
  if (p.node->shutting_down() || p.node->flag(paused_key)) return true;
  for (const auto& s : p.node->local_stores()) {
    if (s->store_id() == p.store->store_id()) return false;
  }
  return true;
}

asio::awaitable<void> pace(Pass& p, std::uint64_t batch_bytes) {
  const std::uint64_t ms = p.rate > 0 ? batch_bytes * 1000 / p.rate : 0;
  {
    ScrubPaceHook hook;
    {
      std::lock_guard<std::mutex> g(g_hook_mutex);
      hook = g_pace_hook;
    }
    if (hook) hook(p.store->store_id(), ms);
  }
  const auto ex = co_await asio::this_coro::executor;
  if (p.rate == 0) {
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The containers to walk: the zarn's and those the store has rows of.
SyncResult<std::set<Id16>> walk_containers(Pass& p) {
  std::set<Id16> out = p.node->read([](const vz_meta::Meta& meta) {
    std::set<Id16> ids;
    for (const auto& [id, info] : meta.state().containers) ids.insert(id);
    return ids;
  });
  VZ_TRY_ASSIGN(auto rows, p.store->db()->with([](Conn& c) -> StoreResult<std::vector<Id16>> {
    VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT DISTINCT container_id FROM chunks"));
    std::vector<Id16> ids;
    for (;;) {
      VZ_TRY_ASSIGN(bool more, s.step());
      if (!more) break;
      VZ_TRY_ASSIGN(Id16 id, s.fixed<16>(0));
      ids.push_back(id);
    }
    return ids;
  }));
  out.insert(rows.begin(), rows.end());
  return out;
}

SyncResult<void> remove_stray(Pass& p, const Id16& c, const Id32& k) {
  if (std::error_code ec = p.store->chunk_dir()->remove(c, k)) return vz::unexpected(SyncError(ec));
  ++p.report.removed;
  return {};
}

// One listed file outside the present set: taken back, deleted or left.
SyncResult<void> walk_file(Pass& p, const Id16& c, const vz_store::ListedChunk& f, std::vector<std::uint8_t>& buf) {
  StoreCtx& store = *p.store;
  if (store.has(c, f.chunk_id)) return {};
  VZ_TRY_ASSIGN(auto row, store.db()->chunk_get(c, f.chunk_id));
  const bool known = row.has_value();
  const bool referenced = known && row->live_refs + row->hist_refs > 0;
  const FileRead read = read_file(store.chunk_dir()->path(c, f.chunk_id), std::nullopt, buf);
  // A file that is there but cannot be read (or is no regular file) is left alone.
  if (read.kind == FileRead::Unreadable) return {};
  if (read.kind == FileRead::Absent || !hashes_to(buf, f.chunk_id)) return remove_stray(p, c, f.chunk_id);
  if (known && referenced) {
    const FileRead again = read_file(store.chunk_dir()->path(c, f.chunk_id), std::nullopt, buf);
    if (again.kind == FileRead::Absent) return vz::unexpected(SyncError::invalid("chunk vanished"));
    if (again.kind != FileRead::Read) return {};
    VZ_TRY(store.put_chunk(c, f.chunk_id, buf, clock_ms(*p.node)));
    ++p.report.adopted;
    return {};
  }
  if (static_cast<std::int64_t>(p.now0) - f.mtime_ms >= kStrayAgeMs) return remove_stray(p, c, f.chunk_id);
  return {};
}

SyncResult<void> walk(Pass& p) {
  VZ_TRY_ASSIGN(std::set<Id16> containers, walk_containers(p));
  std::vector<std::uint8_t> buf;
  for (const Id16& c : containers) {
    auto listed = p.store->chunk_dir()->list(c);
    if (!listed) return vz::unexpected(SyncError(listed.error()));
    for (const vz_store::ListedChunk& f : *listed) VZ_TRY(walk_file(p, c, f, buf));
  }
  return {};
}

SyncResult<void> check_database(Pass& p) {
  const vz_store::Db& db = *p.store->db();
  auto ok = db.integrity_check();
  p.report.db_ok = ok && *ok;
  auto chains = vz_meta::verify_op_chains(db);
  if (chains) {
    p.report.ops_checked = chains->total;
    p.report.ops_bad = chains->bad;
  } else if (p.report.db_ok) {
    return vz::unexpected(SyncError(vz_meta::MetaError(std::move(chains).error())));
  }
  // With damaged pages the ops may not be readable at all: that is the failure being reported.
  if (p.report.ops_bad == 0 && p.report.db_ok) return {};
  p.node->log_activity("integrity: database check on store " + short_hex(p.store->store_id()) +
                       " failed (database ok: " + (p.report.db_ok ? "true" : "false") +
                       ", bad ops: " + std::to_string(p.report.ops_bad) +
                       "); rebuild from peers with `vz debug rebuild-state` after syncing");
  p.node->emit(Event{Event::IntegrityError{p.store->store_id(), Id16{}, Id32{}, false, true}});
  return {};
}

SyncResult<void> complete(Pass& p) {
  const std::int64_t done_ms = std::max(clock_ms(*p.node), p.ps);
  VZ_TRY_ASSIGN(auto damaged, p.store->damaged());
  const auto unrepaired = static_cast<std::int64_t>(damaged.size());
  VZ_TRY(p.store->db()->with([&](Conn& c) -> StoreResult<void> {
    VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE scrub_state SET last_completed_ms = ?1, pass_started_ms = ?1, "
                                  "unrepaired = ?2 WHERE id = 1",
                                  done_ms, unrepaired));
    VZ_TRY_ASSIGN(bool row, s.step());
    (void)row;
    return {};
  }));
  p.report.completed = true;
  p.node->log_activity("scrub of store " + short_hex(p.store->store_id()) + " finished: " +
                       std::to_string(p.report.checked) + " chunks checked, " +
                       std::to_string(p.report.damaged.size()) + " corrupt, " + std::to_string(p.report.missing) +
                       " missing, " + std::to_string(p.report.adopted) + " adopted");
  p.node->emit(Event{Event::ScrubProgress{p.store->store_id(), p.report.checked, p.total, true}});
  return {};
}

asio::awaitable<SyncResult<ScrubReport>> run_pass(Pass& p) {
  const std::string paused_key = scrub_paused_key(p.store->store_id());
  if (auto ok = setup(p); !ok) co_return vz::unexpected(std::move(ok).error());
  for (;;) {
    if (stop_early(p, paused_key)) co_return std::move(p.report);
    auto rows = next_batch(*p.store->db(), p.ps);
    if (!rows) co_return vz::unexpected(SyncError(std::move(rows).error()));
    if (rows->empty()) break;
    auto check = [&p, &rows] { return check_batch(p, *rows); };
    SyncResult<BatchDone> done = co_await vz::run_blocking(scrub_pool(), std::move(check));
    if (!done) co_return vz::unexpected(std::move(done).error());
    p.report.bytes += done->bytes;
    p.node->emit(Event{Event::ScrubProgress{p.store->store_id(), p.report.checked, p.total, false}});
    co_await pace(p, done->bytes);
  }
  auto finish = [&p]() -> SyncResult<void> {
    VZ_TRY(walk(p));
    VZ_TRY(check_database(p));
    return complete(p);
  };
  SyncResult<void> finished = co_await vz::run_blocking(scrub_pool(), std::move(finish));
  if (!finished) co_return vz::unexpected(std::move(finished).error());
  co_return std::move(p.report);
}

}  // namespace

void set_scrub_pace_hook(ScrubPaceHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mutex);
  g_pace_hook = std::move(hook);
}

asio::awaitable<SyncResult<ScrubReport>> scrub_store(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> store,
                                                     bool unthrottled) {
  const std::string running = scrub_running_key(store->store_id());
  node->set_flag(running, true);
  Pass p;
  p.node = node;
  p.store = store;
  p.rate = unthrottled ? 0 : node->config().scrub_rate;
  p.report.store = store->store_id();
  SyncResult<ScrubReport> out = co_await run_pass(p);
  node->set_flag(running, false);
  node->wake().notify_one();
  co_return out;
}

}  // namespace vz_sync
