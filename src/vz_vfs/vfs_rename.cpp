// Renaming within a container. Besides the plain move it carries what desktops' ways of saving
// depend on: a file renamed over another becomes the other's new version (its id, name and
// history kept); a rename to a hidden name parks a removed file that is still open; a conflict
// copy renamed becomes a file of its own. Junk files move in memory.
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;
using vz_meta::DirItem;
using vz_meta::Meta;

namespace {

// Compared with the kind of a directory item; any other value takes the file path below.
constexpr std::uint8_t kKindDir = 1;
// The deepest ancestry a move of a directory walks before refusing.
constexpr int kMaxDepth = 4096;

VfsError err(K kind) { return VfsError(kind); }

}  // namespace

// True only while the key is registered with at least one open and is neither unlinked nor
// retired. The flags are read under the file's own lock, and a lock that cannot be taken counts as
// not open. rename() uses the answer to choose which file id survives a replacement.
asio::awaitable<bool> Vfs::is_open(const Key& key) {
  SharedOpenFile open = registered(key);
  if (!open) co_return false;
  auto locked = co_await open->lock();
  if (!locked) co_return false;
  co_return !(*locked)->unlinked && !(*locked)->retired && (*locked)->opens > 0;
}

// The steps are ordered so that a failure leaves no half-made record: pending changes are
// committed, a hold on the open file is taken, the old name is unlinked, and only then is the
// hidden name recorded with that hold.
asio::awaitable<VfsResult<void>> Vfs::park(std::uint64_t old_parent, std::string old_name, Id16 container,
                                           Parent new_parent, std::string hidden, DirItem source) {
  if (source.kind == kKindDir) co_return vz::unexpected(err(K::PermissionDenied));
  // A conflict copy is just unlinked; nothing is recorded under the hidden name.
  if (source.conflict) co_return co_await unlink(old_parent, std::move(old_name));

  const Key key{KeyNode{container, source.file}};
  if (auto saved = co_await commit_if_open(key); !saved) co_return saved;
  auto open = co_await acquire(key);
  if (!open) co_return vz::unexpected(open.error());
  if (auto removed = co_await unlink(old_parent, std::move(old_name)); !removed) {
    (void)co_await release_open(key, *open);
    co_return removed;
  }
  // A slot newly made by the lookup has no open file, which tells it from a record being replaced.
  // The old record is carried out of the callback because giving back its hold must be awaited,
  // which the callback cannot do.
  std::optional<HiddenFile> replaced = tables_.with([&](Tables& t) -> std::optional<HiddenFile> {
    HiddenFile& slot = t.hidden[NameRef{container, new_parent, std::move(hidden)}];
    std::optional<HiddenFile> old;
    if (slot.open) old = std::move(slot);
    slot = HiddenFile{key, *open};
    return old;
  });
  // The replaced record's hold would otherwise never be given back.
  if (replaced) (void)co_await release_open(std::move(replaced->key), std::move(replaced->open));
  co_return VfsResult<void>{};
}

asio::awaitable<VfsResult<void>> Vfs::rename(std::uint64_t old_parent, std::string old_name, std::uint64_t new_parent,
                                             std::string new_name) {
  auto from = dir_target(old_parent);
  if (!from) co_return vz::unexpected(from.error());
  auto to = dir_target(new_parent);
  if (!to) co_return vz::unexpected(to.error());
  // Ids and parents below are all looked up in this one container, so a move between two stops
  // before anything changes.
  if (from->first != to->first) co_return vz::unexpected(VfsError::other(std::string(kAcrossContainers)));
  const Id16 container = from->first;
  const Parent src_dir = from->second;
  const Parent dst_dir = to->second;
  const std::string old_stored = rules_.decode(old_name);
  const std::string new_decoded = rules_.decode(new_name);

  const bool old_junk = is_junk(old_stored);
  const bool new_junk = is_junk(new_decoded);
  if (old_junk && new_junk) {
    const bool moved = tables_.with([&](Tables& t) {
      auto d = t.local.find(DirRef{container, src_dir});
      if (d == t.local.end()) return false;
      auto f = d->second.find(old_stored);
      if (f == d->second.end()) return false;
      JunkFile file = std::move(f->second);
      // The file is moved out before its slot is erased, and the destination is looked up afresh
      // afterwards. If "._a" is the only junk in a folder and becomes "._b" there, the folder's
      // map is erased and then created again.
      d->second.erase(f);
      if (d->second.empty()) t.local.erase(d);
      t.local[DirRef{container, dst_dir}][new_decoded] = std::move(file);
      return true;
    });
    if (!moved) co_return vz::unexpected(err(K::NotFound));
    co_return VfsResult<void>{};
  }
  // A name cannot cross between the in-memory junk and the container's entries, in either
  // direction.
  if (old_junk || new_junk) co_return vz::unexpected(err(K::PermissionDenied));

  if (auto w = check_writable(container); !w) co_return vz::unexpected(w.error());
  auto checked = check_name(new_name);
  if (!checked) co_return vz::unexpected(checked.error());
  const std::string new_stored = std::move(*checked);
  if (is_refused(new_stored)) co_return vz::unexpected(err(K::PermissionDenied));

  const std::optional<DirItem> source = find(container, src_dir, old_name);
  if (!source) co_return vz::unexpected(err(K::NotFound));
  // Only a visible name turning hidden is parked; hidden to hidden goes on as an ordinary move.
  if (is_hidden_name(new_stored) && !is_hidden_name(old_stored)) {
    co_return co_await park(old_parent, std::move(old_name), container, dst_dir, new_stored, *source);
  }

  const std::optional<DirItem> target = find(container, dst_dir, new_name);
  // The new name may find the source itself, for instance when only letter case changes; that must
  // not be handled as replacing another file.
  const bool same = target && target->file == source->file && target->conflict == source->conflict;
  if (target && !same) {
    if (target->conflict) co_return vz::unexpected(err(K::PermissionDenied));
    if (source->conflict) co_return vz::unexpected(err(K::Exists));
  }
  if (same) {
    if (src_dir == dst_dir && (old_stored == new_stored || source->name == new_stored)) co_return VfsResult<void>{};
    // A change of letter case only.
    if (source->conflict) co_return vz::unexpected(err(K::Exists));
  }
  // Every other case with a conflict source has returned by now, so past this block the source is
  // a plain file or directory.
  if (!target && source->conflict) {
    auto detached = node_->detach_conflict(container, source->file, source->version, dst_dir, new_stored);
    if (!detached) co_return vz::unexpected(VfsError(detached.error()));
    co_return VfsResult<void>{};
  }

  if (source->kind == kKindDir && dst_dir) {
    // Refuse a move into the directory itself or below it.
    const bool below = node_->read([&](const Meta& m) {
      const vz_meta::Slot* slot = m.slot(container);
      if (slot == nullptr) return false;
      const auto& views = slot->fold.views();
      // Climbs from the destination towards the top. Moving A into A/B starts at B, steps to its
      // parent A, matches and is refused. Reaching the top or an unknown parent allows the move;
      // using up the step limit refuses it, so a loop of parents cannot hang the walk.
      Parent at = dst_dir;
      for (int step = 0; step < kMaxDepth; ++step) {
        if (!at) return false;
        if (*at == source->file) return true;
        auto v = views.find(*at);
        if (v == views.end()) return false;
        at = v->second.parent;
      }
      return true;
    });
    if (below) co_return vz::unexpected(err(K::Invalid));
  }

  const Key src_key{KeyNode{container, source->file}};
  // Must come before the entry is read, so that the copy written back below carries the content
  // just committed.
  if (auto saved = co_await commit_if_open(src_key); !saved) co_return saved;
  auto src_entry = entry_of(container, source->file, std::nullopt);
  if (!src_entry) co_return vz::unexpected(err(K::NotFound));
  vz_meta::Entry entry = std::move(src_entry->second);

  if (target && !same) {
    const bool src_dir_kind = source->kind == kKindDir;
    const bool dst_dir_kind = target->kind == kKindDir;
    if (dst_dir_kind && !src_dir_kind) co_return vz::unexpected(err(K::IsDir));
    if (!dst_dir_kind && src_dir_kind) co_return vz::unexpected(err(K::NotDir));
    const Key dst_key{KeyNode{container, target->file}};
    // A directory gives way only when it has no visible children. It is deleted here, and the
    // source then takes its name through the plain move at the end.
    if (dst_dir_kind) {
      const bool children = node_->read([&](const Meta& m) {
        const vz_meta::Slot* slot = m.slot(container);
        return slot != nullptr && slot->fold.has_visible_children(target->file);
      });
      if (children) co_return vz::unexpected(err(K::NotEmpty));
      if (auto deleted = node_->delete_file(container, target->file, false); !deleted) {
        co_return vz::unexpected(VfsError(deleted.error()));
      }
    } else if (co_await is_open(src_key)) {
      // Writes still to come through the source's handles must land in the file at the new
      // name: the source moves, and the replaced file goes to the trash.
      if (auto deleted = node_->delete_file(container, target->file, true); !deleted) {
        co_return vz::unexpected(VfsError(deleted.error()));
      }
      co_await mark_unlinked(dst_key);
    } else {
      co_await mark_unlinked(dst_key);
      auto dst_entry = entry_of(container, target->file, std::nullopt);
      if (!dst_entry) co_return vz::unexpected(err(K::NotFound));
      // The target's id receives the source's entry but keeps its own parent and name. Saving
      // "tmp" over "a.txt" thus gives a.txt's id the content of tmp, and tmp's id is deleted only
      // after that put succeeded.
      entry.parent = dst_entry->second.parent;
      entry.name = dst_entry->second.name;
      auto put = node_->put_entry_with(container, target->file, std::move(entry), std::nullopt, std::nullopt);
      if (!put) co_return vz::unexpected(VfsError(put.error()));
      if (auto deleted = node_->delete_file(container, source->file, false); !deleted) {
        co_return vz::unexpected(VfsError(deleted.error()));
      }
      co_await mark_unlinked(src_key);
      co_return VfsResult<void>{};
    }
  }

  // Reached by plain moves, case changes, replaced directories and sources still open: the id
  // stays, and only parent and name differ from the entry read above.
  entry.parent = dst_dir;
  entry.name = new_stored;
  auto put = node_->put_entry_with(container, source->file, std::move(entry), std::nullopt, std::nullopt);
  if (!put) co_return vz::unexpected(VfsError(put.error()));
  // Handles still open on the source move to the version just put; a later commit based on the one
  // before the rename would stand beside it as a conflict.
  co_await rebase_open(src_key, *put);
  co_return VfsResult<void>{};
}

}  // namespace vz_vfs
