// Opening files and staged writes: every handle of one key shares one open file; writes go into
// the open file's encrypted journal block by block, never into committed content.
#include <algorithm>
#include <cstring>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/util.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;

void Vfs::set_base_refs(OpenFile& f, vz_sync::SharedRefs refs) {
  auto offsets = std::make_shared<std::vector<std::uint64_t>>();
  offsets->reserve(refs->size());
  std::uint64_t at = 0;
  for (const auto& r : *refs) {
    offsets->push_back(at);
    at += r.len;
  }
  f.refs = std::move(refs);
  f.offsets = std::move(offsets);
  stop_reading_ahead(f);
}

SharedOpenFile Vfs::registered(const Key& key) {
  return tables_.with([&](Tables& t) -> SharedOpenFile {
    auto it = t.open.find(key);
    return it == t.open.end() ? nullptr : it->second;
  });
}

// ---- open ----

asio::awaitable<VfsResult<std::uint64_t>> Vfs::open(std::uint64_t ino, bool write) {
  const std::optional<Key> k = key(ino);
  if (!k) co_return vz::unexpected(VfsError(K::NotFound));
  if (const auto* junk = k->get_if<KeyLocal>()) {
    if (!local_get(junk->container, junk->parent, junk->name)) co_return vz::unexpected(VfsError(K::NotFound));
    co_return new_handle(*k, write, nullptr);
  }
  if (k->get_if<KeyRoot>() != nullptr || k->get_if<KeyContainer>() != nullptr) {
    co_return vz::unexpected(VfsError(K::IsDir));
  }
  const auto* node = k->get_if<KeyNode>();
  const auto* conflict = k->get_if<KeyConflictVersion>();
  if (conflict != nullptr && write) co_return vz::unexpected(VfsError(K::PermissionDenied));
  const Id16 container = node != nullptr ? node->container : conflict->container;
  auto allowed = node != nullptr && write ? check_writable(container) : check_mounted(container);
  if (!allowed) co_return vz::unexpected(allowed.error());
  auto open = co_await acquire(*k);
  if (!open) co_return vz::unexpected(open.error());
  co_return new_handle(*k, write, std::move(*open));
}

VfsResult<std::shared_ptr<vz::AsyncGuarded<OpenFile>>> Vfs::build_open(const Key& key) {
  OpenFile f;
  std::optional<Id32> version;
  if (const auto* n = key.get_if<KeyNode>()) {
    f.container = n->container;
    f.file = n->file;
  } else if (const auto* c = key.get_if<KeyConflictVersion>()) {
    f.container = c->container;
    f.file = c->file;
    version = c->version;
    f.read_only = true;
  } else {
    return vz::unexpected(VfsError(K::Invalid));
  }
  auto entry = entry_of(f.container, f.file, version);
  if (!entry) return vz::unexpected(VfsError(K::NotFound));
  const vz_meta::Entry& e = entry->second;
  if (std::holds_alternative<vz_meta::EntryKind::Directory>(e.kind.value)) return vz::unexpected(VfsError(K::IsDir));
  vz_sync::SharedRefs refs = node_->data_refs_local(f.container, entry->first, e.content);
  if (!refs) return vz::unexpected(VfsError(K::Unavailable));
  set_base_refs(f, std::move(refs));
  f.base = entry->first;
  f.base_hash = e.content_hash;
  f.base_len = e.size;
  f.len = e.size;
  f.opens = 1;
  return std::make_shared<vz::AsyncGuarded<OpenFile>>(std::move(f));
}

bool Vfs::stands_replaced(const Key& key) {
  const auto* n = key.get_if<KeyNode>();
  return n != nullptr && entry_of(n->container, n->file, std::nullopt).has_value();
}

// A last release retires its open file under the file's lock before taking it out of the table,
// so a handle that found it meanwhile sees the mark once it holds the lock, and looks again.
asio::awaitable<VfsResult<SharedOpenFile>> Vfs::acquire(Key key) {
  for (;;) {
    if (SharedOpenFile found = registered(key)) {
      {
        auto locked = co_await found->lock();
        if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
        if (!(*locked)->retired && !((*locked)->unlinked && stands_replaced(key))) {
          ++(*locked)->opens;
          co_return found;
        }
      }
      // Retired, or removed while open and since replaced or restored: the old open file lives
      // on for its own handles only, and the key gets a fresh one.
      tables_.with([&](Tables& t) {
        auto it = t.open.find(key);
        if (it != t.open.end() && it->second == found) t.open.erase(it);
      });
      continue;
    }
    auto built = build_open(key);
    if (!built) co_return vz::unexpected(built.error());
    const bool inserted = tables_.with([&](Tables& t) { return t.open.try_emplace(key, *built).second; });
    if (inserted) co_return std::move(*built);
    // Another task registered an open file for the key meanwhile: join that one.
  }
}

// ---- writes ----

VfsResult<void> Vfs::ensure_staging(OpenFile& f) {
  if (f.staging) return {};
  const auto name = vz_crypto::random<16>();
  vz_store::StagingHeader header;
  header.container_id = f.container;
  header.file_id = f.file;
  header.base = f.base;
  header.length = f.len;
  header.mtime_ns = node_->now_ms() * 1'000'000;
  const vz::Secret<32> key = staging_key();
  auto made = vz_store::StagingFile::create(staging_dir() / vz::to_hex(name), key, header);
  if (!made) return vz::unexpected(VfsError(made.error()));
  f.staging.emplace(std::move(*made));
  return {};
}

asio::awaitable<VfsResult<std::uint64_t>> Vfs::write(std::uint64_t fh, std::uint64_t offset,
                                                     std::span<const std::uint8_t> bytes) {
  auto h = handle(fh);
  if (!h) co_return vz::unexpected(h.error());
  if (!h->write) co_return vz::unexpected(VfsError(K::BadHandle));
  if (const auto* junk = h->key.get_if<KeyLocal>()) co_return co_await write_junk(*junk, offset, bytes);
  if (!h->open) co_return vz::unexpected(VfsError(K::BadHandle));
  if (offset > kMaxFileBytes || bytes.size() > kMaxFileBytes - offset) co_return vz::unexpected(VfsError(K::Invalid));

  auto locked = co_await h->open->lock();
  if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
  OpenFile& f = **locked;
  if (f.read_only) co_return vz::unexpected(VfsError(K::PermissionDenied));
  // A write of nothing changes nothing, not even the length.
  if (bytes.empty()) co_return 0;
  if (node_->primary()->free_bytes() < node_->config().reserve_bytes) co_return vz::unexpected(VfsError(K::NoSpace));
  auto written = co_await write_locked(f, offset, bytes);
  if (!written) co_return vz::unexpected(written.error());
  co_return bytes.size();
}

// Whole blocks are staged as given; a partly covered block is read, changed and staged whole.
asio::awaitable<VfsResult<void>> Vfs::write_locked(OpenFile& f, std::uint64_t offset,
                                                   std::span<const std::uint8_t> bytes) {
  if (auto made = ensure_staging(f); !made) co_return made;
  co_await ahead_changed(f, offset);
  stop_reading_ahead(f);
  const std::uint64_t end = offset + bytes.size();
  std::uint64_t pos = offset;
  while (pos < end) {
    const std::uint64_t i = pos >> kBlockShift;
    const std::uint64_t start = i << kBlockShift;
    const std::uint64_t within = pos - start;
    const std::uint64_t stop = std::min(end - start, kBlockBytes);
    std::vector<std::uint8_t> buffer;
    if (within != 0 || end - start < kBlockBytes) {
      auto old = co_await block(f, i);
      if (!old) co_return vz::unexpected(old.error());
      buffer = std::move(*old);
    }
    if (buffer.size() < stop) buffer.resize(stop);
    std::memcpy(buffer.data() + within, bytes.data() + (pos - offset), stop - within);
    if (auto put = f.staging->write_block(i, buffer); !put) co_return vz::unexpected(VfsError(put.error()));
    pos = start + stop;
  }
  const std::uint64_t now = node_->now_ms() * 1'000'000;
  f.len = std::max(f.len, end);
  if (auto set = f.staging->set_length(f.len, now); !set) co_return vz::unexpected(VfsError(set.error()));
  f.mtime = static_cast<std::int64_t>(now);
  f.dirty = true;
  f.last_write = steady_now();
  co_await feed_ahead(f, offset, bytes);
  co_return VfsResult<void>{};
}

asio::awaitable<void> Vfs::ahead_changed(OpenFile& f, std::uint64_t offset) {
  if (f.ahead && offset < f.ahead->seen()) co_await drop_ahead(std::exchange(f.ahead, nullptr));
}

// Only bytes staged already are handed over: a failed write leaves the stream as it was.
asio::awaitable<void> Vfs::feed_ahead(OpenFile& f, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!f.ahead && offset == 0) {
    f.ahead = std::make_shared<ContentAhead>(node_, f.container, ahead_running_, ahead_sizes_);
  }
  // A write past what the stream has seen leaves it be: the commit feeds it the bytes between.
  if (!f.ahead || offset != f.ahead->seen()) co_return;
  ContentAhead::Push pushed = f.ahead->push(bytes);
  if (pushed == ContentAhead::Push::Full) {
    // The writer waits for the stream to catch up, off the runtime.
    auto wait = [ahead = f.ahead.get(), n = bytes.size()] { ahead->wait_room(n); };
    co_await vz::run_blocking(blocking_, wait);
    pushed = f.ahead->push(bytes);
  }
  if (pushed != ContentAhead::Push::Taken) co_await drop_ahead(std::exchange(f.ahead, nullptr));
}

asio::awaitable<VfsResult<std::uint64_t>> Vfs::write_junk(const KeyLocal& key, std::uint64_t offset,
                                                          std::span<const std::uint8_t> bytes) {
  if (offset > kJunkFileMaxBytes || bytes.size() > kJunkFileMaxBytes - offset) {
    co_return vz::unexpected(VfsError(K::NoSpace));
  }
  const std::int64_t now = now_ns();
  tables_.with([&](Tables& t) {
    const DirRef dir{key.container, key.parent};
    JunkFile& file = t.local[dir][key.name];
    if (file.bytes.size() < offset + bytes.size()) file.bytes.resize(offset + bytes.size());
    if (!bytes.empty()) std::memcpy(file.bytes.data() + offset, bytes.data(), bytes.size());
    file.mtime_ns = now;
    trim_local(t.local, JunkName{dir, key.name});
  });
  co_return bytes.size();
}

}  // namespace vz_vfs
