// Creating and removing names: each stored change is one operation authored through the node
// (a put for a new file, directory or link; a delete or a conflict resolution for a removal).
// Junk files never reach a container, and hidden names only point at files parked while open.
#include "vz_crypto/util.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;
using vz_meta::DirItem;
using vz_meta::Meta;

namespace {

constexpr std::uint8_t kKindDir = 1;
// The longest path of a stored name in its container.
constexpr std::uint64_t kMaxPathBytes = 4096;

VfsError err(K kind) { return VfsError(kind); }

}  // namespace

// Gives 0 for the top directory, and also for a container or directory that has no path here. The
// length check in prepare_new then weighs the new name alone.
std::uint64_t Vfs::parent_path_bytes(const Id16& container, const Parent& parent) {
  if (!parent) return 0;
  return node_->read([&](const Meta& m) -> std::uint64_t {
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) return 0;
    const auto path = slot->fold.path_of(*parent);
    return path ? path->size() : 0;
  });
}

// The common gate of create, mkdir and symlink. It changes nothing: it returns the place and the
// stored form of the name, or the first reason to refuse, and the caller then authors the put.
VfsResult<Vfs::NewName> Vfs::prepare_new(std::uint64_t parent, std::string_view presented) {
  auto dir = dir_target(parent);
  if (!dir) return vz::unexpected(dir.error());
  const auto& [container, parent_id] = *dir;
  VZ_TRY(check_writable(container));
  auto stored = check_name(presented);
  if (!stored) return vz::unexpected(stored.error());
  // A stored name of the junk kind would be listed but never found or removed: such names
  // belong to the in-memory store.
  if (is_refused(*stored) || is_junk(*stored)) return vz::unexpected(err(K::PermissionDenied));
  // This goes through find, so a name that differs only in case from an existing one is refused on
  // a case-insensitive view, as is a numbered name from the listing.
  if (find(container, parent_id, presented)) return vz::unexpected(err(K::Exists));
  // The normalised form may differ from the presented bytes.
  if (const std::string shown = rules_.encode(*stored); shown != presented && find(container, parent_id, shown)) {
    return vz::unexpected(err(K::Exists));
  }
  // The 1 is for the slash between parent and name. A parent path of 4000 bytes takes a name of
  // 95, which makes 4096, and refuses one of 96. The slash is counted in the top directory as
  // well.
  if (parent_path_bytes(container, parent_id) + 1 + stored->size() > kMaxPathBytes) {
    return vz::unexpected(err(K::NameTooLong));
  }
  return NewName{container, parent_id, std::move(*stored)};
}

vz_meta::Entry Vfs::new_entry(const Parent& parent, std::string name, vz_meta::EntryKind kind,
                              std::uint32_t mode) const {
  vz_meta::Entry e;
  e.parent = parent;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.size = 0;
  e.mtime_ns = now_ns();
  e.mode = mode;
  // Size 0, the hash of no bytes and an empty list of references describe the same empty content
  // and have to change together. Directories and links are stored this way too.
  e.content_hash = blake3_empty();
  e.content = vz_meta::Content{vz_meta::Content::Refs{}};
  return e;
}

asio::awaitable<VfsResult<std::pair<Attr, std::uint64_t>>> Vfs::create(std::uint64_t parent, std::string name,
                                                                       std::uint32_t mode) {
  auto dir = dir_target(parent);
  if (!dir) co_return vz::unexpected(dir.error());
  const auto [container, parent_id] = *dir;
  std::string stored = rules_.decode(name);
  // Junk has to branch off before prepare_new, which refuses such names.
  if (is_junk(stored)) {
    // Being mounted is enough: a junk file changes nothing in the container, so it can be made in
    // a read-only one.
    if (auto m = check_mounted(container); !m) co_return vz::unexpected(m.error());
    const std::int64_t now = now_ns();
    tables_.with([&](Tables& t) {
      const DirRef ref{container, parent_id};
      // Trimming comes before the insertion, so it cannot take the file being created.
      trim_local(t.local);
      // An existing junk file of this name keeps its bytes and time, and the call then simply
      // opens it.
      t.local[ref].try_emplace(stored, JunkFile{{}, now});
    });
    Key key{KeyLocal{container, parent_id, std::move(stored)}};
    // A junk handle carries no open file, as the bytes live in the local table.
    const std::uint64_t fh = new_handle(key, true, nullptr);
    auto a = co_await attr_of(std::move(key));
    // The caller never learns the handle on this path, so it is released here or it would stay in
    // the table.
    if (!a) {
      (void)co_await release(fh);
      co_return vz::unexpected(a.error());
    }
    co_return std::make_pair(*a, fh);
  }

  auto target = prepare_new(parent, name);
  if (!target) co_return vz::unexpected(target.error());
  const Id16 file = vz_crypto::random<16>();
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
  // becomes 0644.
  vz_meta::Entry entry = new_entry(target->parent, target->name, vz_meta::EntryKind{}, mode & 07777u);
  auto put = node_->put_entry_with(target->container, file, std::move(entry), std::nullopt, false);
  if (!put) co_return vz::unexpected(VfsError(put.error()));

  Key key{KeyNode{target->container, file}};
  auto open = co_await acquire(key);
  if (!open) co_return vz::unexpected(open.error());
  // The handle is made before the attributes are read, so that the open file stays held while
  // attr_of looks it up by the same key.
  const std::uint64_t fh = new_handle(key, true, *open);
  auto a = co_await attr_of(std::move(key));
  if (!a) {
    (void)co_await release(fh);
    co_return vz::unexpected(a.error());
  }
  co_return std::make_pair(*a, fh);
}

asio::awaitable<VfsResult<Attr>> Vfs::mkdir(std::uint64_t parent, std::string name, std::uint32_t mode) {
  auto target = prepare_new(parent, name);
  if (!target) co_return vz::unexpected(target.error());
  const Id16 file = vz_crypto::random<16>();
  vz_meta::Entry entry =
      new_entry(target->parent, target->name, vz_meta::EntryKind{vz_meta::EntryKind::Directory{}}, mode & 07777u);
  auto put = node_->put_entry_with(target->container, file, std::move(entry), std::nullopt, std::nullopt);
  if (!put) co_return vz::unexpected(VfsError(put.error()));
  co_return co_await attr_of(Key{KeyNode{target->container, file}});
}

asio::awaitable<VfsResult<Attr>> Vfs::symlink(std::uint64_t parent, std::string name, std::string link_target) {
  auto target = prepare_new(parent, name);
  if (!target) co_return vz::unexpected(target.error());
  const Id16 file = vz_crypto::random<16>();
  // The target is stored as given, without a check that it exists. The mode is fixed at 0777,
  // since the caller passes none.
  vz_meta::Entry entry = new_entry(target->parent, target->name,
                                   vz_meta::EntryKind{vz_meta::EntryKind::Symlink{std::move(link_target)}}, 0777u);
  auto put = node_->put_entry_with(target->container, file, std::move(entry), std::nullopt, std::nullopt);
  if (!put) co_return vz::unexpected(VfsError(put.error()));
  co_return co_await attr_of(Key{KeyNode{target->container, file}});
}

// Names are tried in the same order as in dir_child: junk, hidden, stored. The first two return
// before the write check, because removing them changes nothing in the container.
asio::awaitable<VfsResult<void>> Vfs::unlink(std::uint64_t parent, std::string name) {
  auto dir = dir_target(parent);
  if (!dir) co_return vz::unexpected(dir.error());
  const auto [container, parent_id] = *dir;
  const std::string stored = rules_.decode(name);
  if (is_junk(stored)) {
    const bool removed = tables_.with([&](Tables& t) {
      auto d = t.local.find(DirRef{container, parent_id});
      if (d == t.local.end() || d->second.erase(stored) == 0) return false;
      // A directory's last junk file takes the directory's record with it, so no empty maps pile
      // up. The iterator d is dead after this.
      if (d->second.empty()) t.local.erase(d);
      return true;
    });
    if (!removed) co_return vz::unexpected(err(K::NotFound));
    co_return VfsResult<void>{};
  }
  if (is_hidden_name(stored)) {
    // The record is taken out and erased under one lock, so two unlinks of the same hidden name
    // cannot both release its open file.
    std::optional<HiddenFile> record = tables_.with([&](Tables& t) -> std::optional<HiddenFile> {
      auto it = t.hidden.find(NameRef{container, parent_id, stored});
      if (it == t.hidden.end()) return std::nullopt;
      HiddenFile out = std::move(it->second);
      t.hidden.erase(it);
      return out;
    });
    if (record) {
      if (!record->open) co_return VfsResult<void>{};
      // Runs after the table lock is gone, because it may suspend. Its result becomes the result
      // of the unlink.
      co_return co_await release_open(std::move(record->key), std::move(record->open));
    }
    // A hidden name the view no longer knows goes silently; a stored file may bear one.
    if (!find(container, parent_id, name)) co_return VfsResult<void>{};
  }

  if (auto w = check_writable(container); !w) co_return vz::unexpected(w.error());
  const std::optional<DirItem> item = find(container, parent_id, name);
  if (!item) co_return vz::unexpected(err(K::NotFound));
  if (item->kind == kKindDir) co_return vz::unexpected(err(K::IsDir));
  // Removing a conflict copy settles the conflict of its file instead of deleting the file. It
  // returns early, so the file's own open handles are not marked unlinked.
  if (item->conflict) {
    auto resolved = node_->resolve_conflict(container, item->file);
    if (!resolved) co_return vz::unexpected(VfsError(resolved.error()));
    co_return VfsResult<void>{};
  }
  // A new empty file that never had content leaves nothing worth restoring.
  const bool to_trash = node_->read([&](const Meta& m) {
    const vz_meta::Slot* slot = m.slot(container);
    // Where the winning version cannot be examined, the trash is the default, so doubt does not
    // cost content.
    if (slot == nullptr) return true;
    const vz_meta::Version* w = slot->fold.winner(item->file);
    if (w == nullptr || w->body.put() == nullptr) return true;
    const vz_meta::Entry& e = w->body.put()->entry;
    const bool empty_file = std::holds_alternative<vz_meta::EntryKind::File>(e.kind.value) && e.size == 0;
    // Both conditions are needed. A file just created has size 0 and supersedes nothing, so it
    // skips the trash; one cut down to 0 bytes supersedes an earlier version that may be worth
    // restoring, so it goes there.
    return !(empty_file && w->supersedes.empty());
  });
  if (auto deleted = node_->delete_file(container, item->file, to_trash); !deleted) {
    co_return vz::unexpected(VfsError(deleted.error()));
  }
  // Comes after the deletion has succeeded, so a refused one leaves the open file as it was.
  co_await mark_unlinked(Key{KeyNode{container, item->file}});
  co_return VfsResult<void>{};
}

asio::awaitable<VfsResult<void>> Vfs::rmdir(std::uint64_t parent, std::string name) {
  auto dir = dir_target(parent);
  if (!dir) co_return vz::unexpected(dir.error());
  const auto [container, parent_id] = *dir;
  if (auto w = check_writable(container); !w) co_return vz::unexpected(w.error());
  const std::optional<DirItem> item = find(container, parent_id, name);
  if (!item) co_return vz::unexpected(err(K::NotFound));
  // A conflict copy is refused even if it is of the directory kind; unlink is the way to remove
  // one.
  if (item->kind != kKindDir || item->conflict) co_return vz::unexpected(err(K::NotDir));
  // Only stored children count. Junk files do not keep a directory from being removed, as the user
  // may not even see them.
  const bool children = node_->read([&](const Meta& m) {
    const vz_meta::Slot* slot = m.slot(container);
    return slot != nullptr && slot->fold.has_visible_children(item->file);
  });
  const DirRef inside{container, Parent{item->file}};
  // The junk is taken out before the outcome is known, and the whole map goes in one step under
  // the lock.
  auto junk = tables_.with([&](Tables& t) {
    std::map<std::string, JunkFile> out;
    if (auto it = t.local.find(inside); it != t.local.end()) {
      out = std::move(it->second);
      t.local.erase(it);
    }
    return out;
  });
  if (children) {
    if (!junk.empty()) {
      tables_.with([&](Tables& t) {
        // The record was erased above, so this makes it anew unless another call has already done
        // so. For a name in both maps, merge leaves the existing file in place.
        auto& files = t.local[inside];
        // Files made meanwhile win over the ones put back.
        files.merge(junk);
      });
    }
    co_return vz::unexpected(err(K::NotEmpty));
  }
  // Unlike an empty new file, an empty directory always goes to the trash.
  if (auto deleted = node_->delete_file(container, item->file, true); !deleted) {
    co_return vz::unexpected(VfsError(deleted.error()));
  }
  co_return VfsResult<void>{};
}

}  // namespace vz_vfs
