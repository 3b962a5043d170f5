// Lookups, attributes and listings: the read-only questions of the drive. Each answer allocates
// inode numbers for the nodes it names, so callers can refer to them afterwards.
#include <algorithm>

#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;
using vz_meta::DirItem;
using vz_meta::Meta;

namespace {

// These numbers match the variant index that node_attr reports as an entry's kind, so containers
// and junk files agree with stored entries.
constexpr std::uint8_t kKindFile = 0;
constexpr std::uint8_t kKindDir = 1;

VfsError not_found() { return VfsError(K::NotFound); }

// The references of an entry's content as listed in it: the data chunks of a direct list, the
// pieces of an indirect one.
std::span<const vz_meta::ChunkRef> listed_refs(const vz_meta::Content& content) {
  // A content that is not a direct list must hold an indirect one, or std::get throws. The span
  // points into content, so the entry has to outlive it.
  if (const auto* refs = std::get_if<vz_meta::Content::Refs>(&content.value)) return refs->refs;
  return std::get<vz_meta::Content::Indirect>(content.value).pieces;
}

}  // namespace

StatFs statfs_of(std::uint64_t free_bytes, std::uint64_t total_bytes, std::uint64_t reserve) {
  StatFs s;
  // The values are unsigned, so the comparison comes before the subtraction: 100 free with 30
  // reserved leaves 70, while 20 free gives 0 instead of wrapping to a huge number.
  s.free = free_bytes < reserve ? 0 : free_bytes - reserve;
  // The total never falls below the free space: a reported total of 50 beside 70 free becomes 70.
  s.total = std::max(total_bytes, s.free);
  return s;
}

// ---- attributes ----

asio::awaitable<VfsResult<Attr>> Vfs::getattr(std::uint64_t ino) {
  // A known number does not prove that its node still exists. A number keeps its key after a
  // deletion, and attr_of then reports NotFound.
  std::optional<Key> k = key(ino);
  if (!k) co_return vz::unexpected(not_found());
  co_return co_await attr_of(std::move(*k));
}

asio::awaitable<VfsResult<Attr>> Vfs::attr_of(Key key) {
  // The number is allotted before the node is looked for, so a key whose node turns out to be gone
  // has a number too.
  const std::uint64_t n = ino(key);
  if (key.get_if<KeyRoot>() != nullptr) {
    co_return Attr{n, 0, 0, 0755, kKindDir, true, true};
  }
  if (const auto* c = key.get_if<KeyContainer>()) co_return container_attr(n, c->container);
  if (const auto* l = key.get_if<KeyLocal>()) co_return local_attr(n, *l);
  if (const auto* node = key.get_if<KeyNode>()) {
    co_return co_await node_attr(n, key, node->container, node->file, std::nullopt);
  }
  // The four kinds handled above leave conflict versions. A new kind of key needs its own branch
  // before this line, because std::get would throw for it.
  const auto& cv = std::get<KeyConflictVersion>(key.value);
  co_return co_await node_attr(n, key, cv.container, cv.file, cv.version);
}

VfsResult<Attr> Vfs::container_attr(std::uint64_t ino, const Id16& container) {
  VZ_TRY(check_mounted(container));
  // Failing the write check is not an error here: it turns into the read_only flag, while an
  // unmounted container has already failed above.
  const bool read_only = !check_writable(container).has_value();
  return Attr{ino, 0, 0, 0755, kKindDir, read_only, true};
}

VfsResult<Attr> Vfs::local_attr(std::uint64_t ino, const KeyLocal& key) {
  const auto got = local_get(key.container, key.parent, key.name);
  if (!got) return vz::unexpected(not_found());
  return Attr{ino, got->first, got->second, 0644, kKindFile, false, true};
}

asio::awaitable<VfsResult<Attr>> Vfs::node_attr(std::uint64_t ino, const Key& key, const Id16& container,
                                                 const Id16& file, std::optional<Id32> version) {
  // The shared pointer is copied out under the table lock. It keeps the open file alive if the
  // table drops it meanwhile, and the file's own lock can be awaited after the table lock is gone.
  SharedOpenFile open = tables_.with([&](Tables& t) -> SharedOpenFile {
    auto it = t.open.find(key);
    return it == t.open.end() ? nullptr : it->second;
  });
  const auto entry = entry_of(container, file, version);
  if (!entry && !open) co_return vz::unexpected(not_found());

  // A file removed while still open shows what its open file holds.
  Attr a{ino, 0, now_ns(), 0644, kKindFile, false, true};
  if (entry) {
    const vz_meta::Entry& e = entry->second;
    a.kind = static_cast<std::uint8_t>(e.kind.value.index());  // File 0, Directory 1, Symlink 2
    const auto* link = std::get_if<vz_meta::EntryKind::Symlink>(&e.kind.value);
    // A link reports the length of its target, 13 for "sub/inner.txt", because its stored size is
    // 0.
    a.size = link != nullptr ? link->target.size() : e.size;
    a.mtime_ns = e.mtime_ns;
    a.perm = e.mode;
    // A conflict copy is read-only even in a writable container, since it is asked for by a fixed
    // version.
    a.read_only = version.has_value() || !check_writable(container).has_value();
    a.local = node_->primary()->has_all(container, listed_refs(e.content));
  }
  if (open) {
    auto locked = co_await open->lock();
    if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
    const OpenFile& f = **locked;
    // An open file removed while open and since replaced no longer stands for the file.
    if (f.unlinked && entry) co_return a;
    // The open file's length wins over the stored size, since writes may not have reached the
    // entry yet. Time and mode win only once they are set on the open file.
    a.size = f.len;
    if (f.mtime) a.mtime_ns = *f.mtime;
    if (f.mode) a.perm = *f.mode;
    // Unsaved changes count as local even where the store lacks some chunks of the stored entry.
    a.local = a.local || f.dirty;
  }
  co_return a;
}

// ---- lookup ----

asio::awaitable<VfsResult<Attr>> Vfs::lookup(std::uint64_t parent, std::string name) {
  const std::optional<Key> pk = key(parent);
  if (!pk) co_return vz::unexpected(not_found());
  if (pk->get_if<KeyRoot>() != nullptr) co_return root_lookup(name);

  auto dir = dir_target(parent);
  if (!dir) co_return vz::unexpected(dir.error());
  // dir_child can only say that nothing was found, so an unmounted container is caught here with
  // its own error.
  if (auto m = check_mounted(dir->first); !m) co_return vz::unexpected(m.error());
  std::optional<Key> child = dir_child(dir->first, dir->second, name);
  if (!child) co_return vz::unexpected(not_found());
  co_return co_await attr_of(std::move(*child));
}

VfsResult<Attr> Vfs::root_lookup(std::string_view name) {
  const auto list = mounted();
  // The whole list is searched for the exact name first. Otherwise a name that merely counts as
  // the same, standing earlier in the list, would hide the one asked for.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
  if (it == list.end()) {
    it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return rules_.same_name(p.first, name); });
  }
  if (it == list.end()) return vz::unexpected(not_found());
  return container_attr(ino(Key{KeyContainer{it->second}}), it->second);
}

// The order of the checks decides who owns a name: junk names go to the in-memory store alone, a
// hidden name to its record if there is one, and the rest to the stored entries.
std::optional<Key> Vfs::dir_child(const Id16& container, const Parent& parent, std::string_view presented) {
  std::string stored = rules_.decode(presented);
  if (is_junk(stored)) {
    // A stored file of a junk name is listed but never found: the name belongs to the junk store.
    if (!local_get(container, parent, stored)) return std::nullopt;
    return Key{KeyLocal{container, parent, std::move(stored)}};
  }
  if (is_hidden_name(stored)) {
    std::optional<Key> hidden = tables_.with([&](Tables& t) -> std::optional<Key> {
      auto it = t.hidden.find(NameRef{container, parent, stored});
      if (it == t.hidden.end()) return std::nullopt;
      return it->second.key;
    });
    if (hidden) return hidden;
  }
  // find gets the presented name, not the decoded one, because it compares it with the numbered
  // names of the listing.
  const std::optional<DirItem> item = find(container, parent, presented);
  if (!item) return std::nullopt;
  return key_of(container, *item);
}

Key Vfs::key_of(const Id16& container, const DirItem& item) const {
  // The version in the key gives a conflict copy an inode number apart from its file's. A plain
  // entry is keyed by file alone, so its number survives new versions.
  if (item.conflict) return Key{KeyConflictVersion{container, item.file, item.version}};
  return Key{KeyNode{container, item.file}};
}

// Three steps, cheapest first: the exact stored name, names equal ignoring case, then the full
// listing. With README, Readme and readme stored, "Readme" is found exactly, "ReadMe" has three
// matches and takes README as the first listed, and "README (CASE 2)" has no match but reaches
// Readme through its listed number.
std::optional<DirItem> Vfs::find(const Id16& container, const Parent& parent, std::string_view presented) {
  const std::string stored = rules_.decode(presented);
  if (auto exact = node_->lookup(container, parent, stored)) return exact;
  if (!rules_.case_insensitive) return std::nullopt;

  // The matches are copied out inside the read, so no pointer into the container's slot is used
  // after it ends.
  const std::vector<DirItem> matches = node_->read([&](const Meta& m) {
    std::vector<DirItem> out;
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) return out;
    for (const vz_meta::FileId& f : slot->fold.folded_matches(parent, stored)) {
      if (auto item = slot->fold.item(f)) out.push_back(std::move(*item));
    }
    return out;
  });
  if (matches.size() == 1) return matches.front();
  // Several names equal ignoring case, or a name the listing may have numbered: the listing
  // decides, first match in its order.
  if (matches.size() >= 2 || presented.find(" (") != std::string_view::npos) {
    for (auto& [name, item] : listing(container, parent)) {
      if (rules_.same_name(name, presented)) return std::move(item);
    }
  }
  return std::nullopt;
}

// ---- listing ----

std::vector<std::pair<std::string, DirItem>> Vfs::listing(const Id16& container, const Parent& parent) {
  std::vector<DirItem> items = node_->list_dir(container, parent);
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const DirItem& item : items) names.push_back(item.name);
  // The names are presented together because the number a name gets depends on the others in the
  // directory. The result must hold one name per item in the same order, as the loop below pairs
  // them by index.
  std::vector<std::string> shown = rules_.present(names);
  std::vector<std::pair<std::string, DirItem>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.emplace_back(std::move(shown[i]), std::move(items[i]));
  return out;
}

asio::awaitable<VfsResult<std::vector<DirEntry>>> Vfs::readdir(std::uint64_t ino) {
  const std::optional<Key> k = key(ino);
  if (!k) co_return vz::unexpected(not_found());

  std::vector<DirEntry> out;
  // Runs parallel to out: whoever adds an entry must add its key in the same step, since the
  // numbers are filled in by index at the end.
  std::vector<Key> keys;
  if (k->get_if<KeyRoot>() != nullptr) {
    for (auto& shown : mounted()) {
      out.push_back(DirEntry{std::move(shown.first), 0, kKindDir});
      keys.push_back(Key{KeyContainer{shown.second}});
    }
  } else {
    auto dir = dir_target(ino);
    if (!dir) co_return vz::unexpected(dir.error());
    const Id16 container = dir->first;
    const Parent parent = dir->second;
    if (auto m = check_mounted(container); !m) co_return vz::unexpected(m.error());
    for (auto& shown : listing(container, parent)) {
      // Only a misbehaving peer's operation can carry such a name; the kernel would refuse the
      // whole listing for it.
      if (!is_entry_name(shown.first)) continue;
      out.push_back(DirEntry{std::move(shown.first), 0, shown.second.kind});
      keys.push_back(key_of(container, shown.second));
    }
    // Junk files follow the stored entries, so a stored ".DS_Store" comes before a junk "._b.txt".
    // The root has none, as junk is kept per directory of a container.
    tables_.with([&](Tables& t) {
      auto d = t.local.find(DirRef{container, parent});
      if (d == t.local.end()) return;
      for (const auto& [name, file] : d->second) {
        out.push_back(DirEntry{name, 0, kKindFile});
        keys.push_back(Key{KeyLocal{container, parent, name}});
      }
    });
  }
  // The zeros set above are placeholders. One hold of the table lock numbers the whole listing,
  // through the variant of ino for callers that already have the lock.
  tables_.with([&](Tables& t) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i].ino = ino_locked(t, keys[i]);
  });
  co_return out;
}

asio::awaitable<VfsResult<std::string>> Vfs::readlink(std::uint64_t ino) {
  const std::optional<Key> k = key(ino);
  if (!k) co_return vz::unexpected(not_found());
  // A conflict copy has a key of another kind, so it answers Invalid like a directory or a plain
  // file. NotFound is kept for unknown numbers and deleted nodes.
  const auto* node = k->get_if<KeyNode>();
  if (node == nullptr) co_return vz::unexpected(VfsError(K::Invalid));
  const auto entry = entry_of(node->container, node->file, std::nullopt);
  if (!entry) co_return vz::unexpected(not_found());
  const auto* link = std::get_if<vz_meta::EntryKind::Symlink>(&entry->second.kind.value);
  if (link == nullptr) co_return vz::unexpected(VfsError(K::Invalid));
  co_return link->target;
}

asio::awaitable<VfsResult<StatFs>> Vfs::statfs() {
  // Space is that of the node's primary store less the configured reserve, so it is the same for
  // the whole drive.
  const auto& primary = node_->primary();
  co_return statfs_of(primary->free_bytes(), primary->total_bytes(), node_->config().reserve_bytes);
}

}  // namespace vz_vfs
