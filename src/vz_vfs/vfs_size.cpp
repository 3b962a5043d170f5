// Size and attribute changes. A length change goes through a temporary write handle and the
// file's journal, so it is committed like a write; a time or mode change is kept on the open file,
// or written at once as a new version when the file is not open.
#include <algorithm>

#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;

asio::awaitable<VfsResult<void>> Vfs::truncate(std::uint64_t ino, std::uint64_t length) {
  const std::optional<Key> k = key(ino);
  if (!k) co_return vz::unexpected(VfsError(K::NotFound));
  if (const auto* junk = k->get_if<KeyLocal>()) {
    const std::int64_t now = now_ns();
    co_return tables_.with([&](Tables& t) -> VfsResult<void> {
      const DirRef dir{junk->container, junk->parent};
      auto d = t.local.find(dir);
      if (d == t.local.end() || d->second.count(junk->name) == 0) return vz::unexpected(VfsError(K::NotFound));
      JunkFile& file = d->second.at(junk->name);
      file.bytes.resize(std::min(length, kJunkFileMaxBytes));
      file.mtime_ns = now;
      trim_local(t.local, JunkName{dir, junk->name});
      return {};
    });
  }
  if (k->get_if<KeyConflictVersion>() != nullptr) co_return vz::unexpected(VfsError(K::PermissionDenied));
  const auto* node = k->get_if<KeyNode>();
  if (node == nullptr) co_return vz::unexpected(VfsError(K::IsDir));
  if (length > kMaxFileBytes) co_return vz::unexpected(VfsError(K::Invalid));
  // The write open checks that the container may be changed.
  auto fh = co_await open(ino, true);
  if (!fh) co_return vz::unexpected(fh.error());
  VfsResult<void> changed;
  {
    auto h = handle(*fh);
    auto locked = co_await h->open->lock();
    if (!locked) {
      changed = vz::unexpected(VfsError::other(locked.error().to_string()));
    } else {
      changed = co_await truncate_locked(**locked, length);
    }
  }
  auto released = co_await release(*fh);
  if (!changed) co_return changed;
  co_return released;
}

asio::awaitable<VfsResult<void>> Vfs::truncate_locked(OpenFile& f, std::uint64_t length) {
  if (length == f.len) co_return VfsResult<void>{};
  if (auto made = ensure_staging(f); !made) co_return made;
  co_await ahead_changed(f, length);
  stop_reading_ahead(f);
  const std::uint64_t now = node_->now_ms() * 1'000'000;
  if (length < f.len) {
    // The block holding the new end keeps only what lies before it; later blocks are forgotten
    // by the journal itself.
    const std::uint64_t i = length >> kBlockShift;
    const std::uint64_t within = length - (i << kBlockShift);
    if (within > 0 && f.staging->has_block(i)) {
      auto data = co_await block(f, i);
      if (!data) co_return vz::unexpected(data.error());
      data->resize(std::min<std::uint64_t>(within, data->size()));
      if (auto put = f.staging->write_block(i, *data); !put) co_return vz::unexpected(VfsError(put.error()));
    }
    f.base_len = std::min(f.base_len, length);
  }
  f.len = length;
  if (auto set = f.staging->set_length(length, now); !set) co_return vz::unexpected(VfsError(set.error()));
  f.mtime = static_cast<std::int64_t>(now);
  f.dirty = true;
  f.last_write = steady_now();
  co_return VfsResult<void>{};
}

asio::awaitable<VfsResult<Attr>> Vfs::setattr(std::uint64_t ino, std::optional<std::int64_t> mtime_ns,
                                              std::optional<std::uint32_t> mode) {
  const std::optional<Key> k = key(ino);
  if (!k) co_return vz::unexpected(VfsError(K::NotFound));
  if (const auto* node = k->get_if<KeyNode>()) {
    if (auto allowed = check_writable(node->container); !allowed) co_return vz::unexpected(allowed.error());
    // Writes the changed entry as a new version at once; none when nothing changes.
    auto put_now = [&]() -> VfsResult<std::optional<Id32>> {
      auto entry = entry_of(node->container, node->file, std::nullopt);
      if (!entry) return vz::unexpected(VfsError(K::NotFound));
      vz_meta::Entry e = std::move(entry->second);
      const std::int64_t new_mtime = mtime_ns.value_or(e.mtime_ns);
      const std::uint32_t new_mode = mode.value_or(e.mode);
      if (new_mtime == e.mtime_ns && new_mode == e.mode) return std::optional<Id32>{};
      e.mtime_ns = new_mtime;
      e.mode = new_mode;
      auto put = node_->put_entry_with(node->container, node->file, std::move(e), std::nullopt, std::nullopt);
      if (!put) return vz::unexpected(VfsError(put.error()));
      return std::optional<Id32>(*put);
    };
    if (SharedOpenFile open = registered(*k)) {
      auto locked = co_await open->lock();
      if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
      OpenFile& f = **locked;
      if (f.dirty || f.staging || mode) {
        if (mtime_ns) f.mtime = *mtime_ns;
        if (mode) {
          f.mode = *mode;
          f.dirty = true;
        }
      } else {
        // A time alone, kept on an open file without changes, would be dropped at its last
        // release (touch opens the file it sets the time of): it becomes a version now, and the
        // file's next commit supersedes that one.
        auto put = put_now();
        if (!put) co_return vz::unexpected(put.error());
        if (*put) f.base = **put;
      }
    } else {
      auto put = put_now();
      if (!put) co_return vz::unexpected(put.error());
    }
  }
  co_return co_await attr_of(*k);
}

}  // namespace vz_vfs
