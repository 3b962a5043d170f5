// Commits and release: a file's journal becomes a new version at the last release of its
// handles, at an fsync once it has rested, and when the namespace operations ask. The content
// step cuts, seals and stores the whole file on the blocking pool, pulling its bytes 64 KiB at a
// time through reads that run on the runtime; for a file written in order from its start, most
// of that was done while it was written (ContentAhead) and the step only finishes it.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include <asio/post.hpp>

#include <asio/this_coro.hpp>

#include "vz/hex.hpp"
#include "vz/log.hpp"
#include "vz/rt/task.hpp"
#include "vz_meta/meta.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;
using Buffer = std::vector<std::uint8_t>;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> l = vz::logger("vz_vfs::vfs");
  return l;
}

template <std::size_t N>
std::string short_hex(const std::array<std::uint8_t, N>& id) {
  return vz::to_hex(std::span<const std::uint8_t>(id).first(4));
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T>* out) {
  out->set_value(co_await std::move(work));
}

// Runs `work` on `ex` and waits for its result; called from a blocking-pool thread only, while
// the runtime is free to run it.
template <class T>
T run_on(const asio::any_io_executor& ex, asio::awaitable<T> work) {
  std::promise<T> out;
  auto result = out.get_future();
  vz::spawn(ex, "commit read", deliver(std::move(work), &out));
  return result.get();
}

}  // namespace

VfsResult<void> Vfs::drop_journal(OpenFile& f) {
  if (!f.staging) return {};
  vz_store::StagingFile journal = std::move(*f.staging);
  f.staging.reset();
  // The commit does not wait for a large journal's pages to be freed: the name goes now, the
  // descriptor is closed on the closing pool.
  auto close_later = [this](int fd) {
    struct Closing {
      int fd;
      explicit Closing(int d) : fd(d) {}
      Closing(Closing&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
      Closing(const Closing&) = delete;
      ~Closing() {
        if (fd >= 0) ::close(fd);
      }
    };
    asio::post(closing_, [c = Closing(fd)] {});
  };
  if (auto removed = std::move(journal).remove(close_later); !removed) {
    return vz::unexpected(VfsError(removed.error()));
  }
  return {};
}

// The content writer pulls the file from position `from` in reads that never cross a block
// boundary. A staged block is read and decrypted on the writer's thread: the committing task
// holds the open file's lock and waits, so nothing else touches the journal. Base content is read
// by read_open run on the runtime, as any read. A failed read keeps its VfsError, so the commit
// reports it instead of the writer's I/O error.
vz_store::chunker::ReadFn Vfs::content_reader(OpenFile& f, const asio::any_io_executor& ex, std::uint64_t from,
                                              std::shared_ptr<std::optional<VfsError>> failed) {
  struct State {
    std::uint64_t pos = 0;
    // The staged block last read, as the length shows it.
    std::optional<std::uint64_t> held_index;
    Buffer held;
  };
  auto st = std::make_shared<State>();
  st->pos = from;
  return [this, &f, ex, st, failed](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
    auto staged = [&](std::uint64_t i) -> VfsResult<const Buffer*> {
      if (st->held_index != i) {
        auto data = f.staging->read_block(i);
        if (!data) return vz::unexpected(VfsError(data.error()));
        st->held = std::move(**data);
        const std::uint64_t start = i << kBlockShift;
        st->held.resize(f.len > start ? std::min(kBlockBytes, f.len - start) : 0);
        st->held_index = i;
      }
      return &st->held;
    };
    const std::uint64_t pos = st->pos;
    if (pos >= f.len || out.empty()) return std::size_t{0};
    const std::uint64_t n =
        std::min({kBlockBytes - pos % kBlockBytes, static_cast<std::uint64_t>(out.size()), f.len - pos});
    const std::uint64_t i = pos >> kBlockShift;
    VfsResult<std::size_t> got = [&]() -> VfsResult<std::size_t> {
      if (f.staging && f.staging->has_block(i)) {
        auto block = staged(i);
        if (!block) return vz::unexpected(block.error());
        const std::uint64_t within = pos - (i << kBlockShift);
        const std::uint64_t take = (*block)->size() > within ? std::min(n, (*block)->size() - within) : 0;
        std::memcpy(out.data(), (*block)->data() + within, take);
        return take;
      }
      auto read = run_on(ex, read_open(f, pos, n));
      if (!read) return vz::unexpected(read.error());
      std::memcpy(out.data(), read->data(), read->size());
      return read->size();
    }();
    if (!got) {
      *failed = got.error();
      return vz::unexpected(std::make_error_code(std::errc::io_error));
    }
    st->pos += *got;
    return *got;
  };
}

asio::awaitable<VfsResult<vz_sync::WrittenContent>> Vfs::write_content(OpenFile& f) {
  if (std::shared_ptr<ContentAhead> ahead = std::exchange(f.ahead, nullptr)) {
    std::optional<VfsResult<vz_sync::WrittenContent>> done = co_await finish_ahead(f, *ahead);
    co_await drop_ahead(std::move(ahead));
    if (done) co_return std::move(*done);
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto failed = std::make_shared<std::optional<VfsError>>();
  vz_store::chunker::ReadFn reader = content_reader(f, ex, 0, failed);
  auto step = [&] { return node_->write_content(f.container, reader); };
  auto written = co_await vz::run_blocking(blocking_, step);
  if (*failed) co_return vz::unexpected(**failed);
  if (!written) co_return vz::unexpected(VfsError(written.error()));
  co_return std::move(*written);
}

// The stream stands for the content step only when the step run now would give the same: the
// same bytes (it has seen no more than the file holds, and is fed the rest from the file), the
// same key epoch, and a volume above the reserve (the step refuses to write below it). Anything
// else, its own failure included, leaves the content to the step, which writes it anew; only a
// failed read of the file's rest is the commit's failure, as it would be the step's.
asio::awaitable<std::optional<VfsResult<vz_sync::WrittenContent>>> Vfs::finish_ahead(OpenFile& f,
                                                                                     ContentAhead& ahead) {
  if (!ahead.started() || ahead.seen() > f.len) co_return std::nullopt;
  if (node_->primary()->free_bytes() < node_->config().reserve_bytes) co_return std::nullopt;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto failed = std::make_shared<std::optional<VfsError>>();
  vz_store::chunker::ReadFn rest = content_reader(f, ex, ahead.seen(), failed);
  auto finish = [&] { return ahead.finish(std::move(rest)); };
  auto result = co_await vz::run_blocking(blocking_, finish);
  if (*failed) co_return vz::unexpected(**failed);
  if (!result || !*result || (*result)->size != f.len) co_return std::nullopt;
  vz_sync::WrittenContent& w = **result;
  const auto& refs = std::holds_alternative<vz_meta::Content::Refs>(w.content.value)
                         ? std::get<vz_meta::Content::Refs>(w.content.value).refs
                         : std::get<vz_meta::Content::Indirect>(w.content.value).pieces;
  const std::optional<std::uint32_t> epoch = node_->read([&](const vz_meta::Meta& m) -> std::optional<std::uint32_t> {
    const auto current = m.current_container_key(f.container);
    if (!current) return std::nullopt;
    return current->first;
  });
  if (refs.empty() || epoch != refs.front().epoch) co_return std::nullopt;
  commits_ahead_.fetch_add(1);
  co_return std::move(w);
}

asio::awaitable<void> Vfs::drop_ahead(std::shared_ptr<ContentAhead> ahead) {
  if (!ahead) co_return;
  if (!ahead->started()) co_return;
  // Its thread stops at its next read, once the chunk it holds is stored.
  auto drop = [&] { ahead.reset(); };
  co_await vz::run_blocking(blocking_, drop);
}

// Once the put is authored the base moves to the new version whatever follows, or the next
// commit would supersede the old base and conflict with this device's own version.
VfsResult<void> Vfs::move_base(OpenFile& f, const Id32& version, const vz_sync::WrittenContent& w) {
  f.base = version;
  f.base_hash = w.hash;
  f.base_len = f.len;
  if (vz_sync::SharedRefs refs = node_->data_refs_local(f.container, version, w.content)) {
    set_base_refs(f, std::move(refs));
    f.refs_pending.reset();
  } else {
    set_base_refs(f, std::make_shared<const std::vector<vz_meta::ChunkRef>>());
    f.refs_pending = w.content;
  }
  f.mtime.reset();
  f.mode.reset();
  VZ_TRY(drop_journal(f));
  f.dirty = false;
  return {};
}

asio::awaitable<VfsResult<void>> Vfs::commit(OpenFile& f) {
  if (!f.dirty && !f.staging) co_return VfsResult<void>{};
  const Current now = current(f.container, f.file);
  // Without the container's fold this device cannot tell whether the file still exists: the
  // journal stays.
  if (!now.loaded) co_return vz::unexpected(VfsError(vz_sync::SyncError::not_found("container")));
  if (!now.entry || f.unlinked || !f.dirty) {
    co_await drop_ahead(std::exchange(f.ahead, nullptr));
    VZ_CO_TRY(drop_journal(f));
    f.dirty = false;
    co_return VfsResult<void>{};
  }
  // The journal is made durable while the content is written: both must succeed before the
  // version is authored. The flush only reads the journal's descriptor.
  std::future<vz_store::StoreResult<void>> synced;
  if (f.staging) {
    std::packaged_task<vz_store::StoreResult<void>()> flush([journal = &*f.staging] { return journal->sync(); });
    synced = flush.get_future();
    asio::post(decrypt_, std::move(flush));
  }
  auto written = co_await write_content(f);
  if (synced.valid()) {
    auto wait = [&synced] { return synced.get(); };
    auto flushed = co_await vz::run_blocking(blocking_, wait);
    if (!flushed) co_return vz::unexpected(VfsError(flushed.error()));
  }
  if (!written) co_return vz::unexpected(written.error());

  const vz_meta::Entry& cur = now.entry->second;
  const std::uint32_t mode = f.mode.value_or(cur.mode);
  if (written->hash == f.base_hash && f.len == cur.size && mode == cur.mode) {
    f.base_len = f.len;
    f.mtime.reset();
    f.mode.reset();
    VZ_CO_TRY(drop_journal(f));
    f.dirty = false;
    co_return VfsResult<void>{};
  }
  vz_meta::Entry entry;
  entry.parent = cur.parent;
  entry.name = cur.name;
  entry.size = f.len;
  entry.mtime_ns = f.mtime.value_or(cur.mtime_ns);
  entry.mode = mode;
  entry.content_hash = written->hash;
  entry.content = written->content;
  auto version = node_->put_entry_with(f.container, f.file, std::move(entry), f.base, std::nullopt);
  if (!version) co_return vz::unexpected(VfsError(version.error()));
  co_return move_base(f, *version, *written);
}

// ---- handles ----

asio::awaitable<VfsResult<void>> Vfs::flush(std::uint64_t fh) {
  auto h = handle(fh);
  if (!h) co_return vz::unexpected(h.error());
  if (!h->open) co_return VfsResult<void>{};
  auto locked = co_await h->open->lock();
  if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
  OpenFile& f = **locked;
  if (f.staging) {
    if (auto synced = f.staging->sync(); !synced) co_return vz::unexpected(VfsError(synced.error()));
  }
  if (f.dirty && f.last_write) {
    const auto now = steady_now();
    if (now >= *f.last_write && now - *f.last_write >= kFlushRest) co_return co_await commit(f);
  }
  co_return VfsResult<void>{};
}

asio::awaitable<VfsResult<void>> Vfs::release(std::uint64_t fh) {
  std::optional<HandleInfo> info = tables_.with([&](Tables& t) -> std::optional<HandleInfo> {
    auto it = t.handles.find(fh);
    if (it == t.handles.end()) return std::nullopt;
    HandleInfo out = std::move(it->second);
    t.handles.erase(it);
    return out;
  });
  if (!info) co_return vz::unexpected(VfsError(K::BadHandle));
  if (!info->open) co_return VfsResult<void>{};
  co_return co_await release_open(std::move(info->key), std::move(info->open), fh);
}

asio::awaitable<VfsResult<void>> Vfs::release_open(Key key, SharedOpenFile open, std::optional<std::uint64_t> fh) {
  VfsResult<void> result;
  {
    auto locked = co_await open->lock();
    if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
    OpenFile& f = **locked;
    if (auto stream = fh ? f.streams.find(*fh) : f.streams.end(); stream != f.streams.end()) {
      stream->second.stop->store(true, std::memory_order_relaxed);
      f.streams.erase(stream);
    }
    if (f.opens > 0) --f.opens;
    if (f.opens > 0) co_return VfsResult<void>{};
    result = co_await commit(f);
    f.retired = true;
    if (!result) {
      log()->warn("could not commit file {} of container {}; its staged writes wait for the next start: {}",
                  short_hex(f.file), short_hex(f.container), result.error().to_string());
    }
  }
  tables_.with([&](Tables& t) {
    auto it = t.open.find(key);
    if (it != t.open.end() && it->second == open) t.open.erase(it);
  });
  co_return result;
}

// ---- namespace changes ----

asio::awaitable<VfsResult<void>> Vfs::commit_if_open(Key key) {
  SharedOpenFile open = registered(key);
  if (!open) co_return VfsResult<void>{};
  auto locked = co_await open->lock();
  if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
  if (!(*locked)->dirty) co_return VfsResult<void>{};
  co_return co_await commit(**locked);
}

asio::awaitable<void> Vfs::mark_unlinked(Key key) {
  SharedOpenFile open = registered(key);
  if (!open) co_return;
  auto locked = co_await open->lock();
  if (locked) (*locked)->unlinked = true;
}

asio::awaitable<void> Vfs::rebase_open(Key key, Id32 version) {
  SharedOpenFile open = registered(key);
  if (!open) co_return;
  auto locked = co_await open->lock();
  if (locked) (*locked)->base = version;
}

}  // namespace vz_vfs
