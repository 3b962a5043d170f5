/*
 * Implements the part of Vfs that answers without waiting: inode numbers and handles, which
 * containers the root shows and may be changed, the entry a file shows, and the checks on names.
 * Identity questions are settled in the tables under their lock, and questions about containers
 * and files inside a read of the node's metadata. Results are handed out as copies, so nothing
 * returned depends on a lock still being held. Where both sides are needed, the first lock is
 * released before the second is taken.
 */
#include "vz_vfs/vfs.hpp"

#include <algorithm>
#include <map>

#include "vz/fatal.hpp"
#include "vz/hex.hpp"
#include "vz/platform/memory.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_meta/names.hpp"

namespace vz_vfs {

using vz_meta::Meta;

// Hashed once, on first use; initialisation of a local static is thread-safe, and the reference
// stays valid for later callers.
const Id32& blake3_empty() {
  static const Id32 empty = vz_crypto::blake3({});
  return empty;
}

std::shared_ptr<Vfs> Vfs::with_cache(std::shared_ptr<vz_sync::Node> node, bool case_insensitive, bool map_chars,
                                     std::uint64_t cache_bytes) {
  vz::keep_chunk_buffers();
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Vfs>(new Vfs(std::move(node), ViewRules{case_insensitive, map_chars}, cache_bytes));
}

// "tables", "cache" and "fetches" are leaves: nothing else is taken while one is held.
Vfs::Vfs(std::shared_ptr<vz_sync::Node> node, ViewRules rules, std::uint64_t cache_bytes)
    : node_(std::move(node)),
      rules_(rules),
      cache_bytes_(cache_bytes),
      tables_("tables", vz::rank::kLeaf),
      cache_("cache", vz::rank::kLeaf, cache_bytes),
      fetches_("fetches", vz::rank::kLeaf) {}

// The node's root is <data dir>/zarns/<zarn id>.
std::filesystem::path Vfs::staging_dir() const { return node_->root().parent_path().parent_path() / "staging"; }

vz::Secret<32> Vfs::staging_key() const { return vz_store::staging_key(node_->local_secret()); }

// The clock counts milliseconds, so the result is a multiple of 1,000,000: 1,500 ms gives
// 1,500,000,000 ns.
std::int64_t Vfs::now_ns() const { return static_cast<std::int64_t>(node_->now_ms()) * 1'000'000; }

// ---- inodes and handles ----

std::uint64_t Vfs::ino_locked(Tables& t, const Key& key) {
  // The caller holds the "tables" lock. Lookup and insertion must share one hold of it, or two
  // callers could give the same key two numbers.
  if (auto it = t.inos.find(key); it != t.inos.end()) return it->second;
  const std::uint64_t n = t.next_ino++;
  t.inos.emplace(key, n);
  t.keys.emplace(n, key);
  return n;
}

std::uint64_t Vfs::ino(const Key& key) {
  return tables_.with([&](Tables& t) { return ino_locked(t, key); });
}

std::optional<Key> Vfs::key(std::uint64_t ino) {
  return tables_.with([&](Tables& t) -> std::optional<Key> {
    auto it = t.keys.find(ino);
    if (it == t.keys.end()) return std::nullopt;
    return it->second;
  });
}

// Only stores the pointer to the open file; OpenFile::opens is not raised here.
std::uint64_t Vfs::new_handle(Key key, bool write, SharedOpenFile open) {
  return tables_.with([&](Tables& t) {
    const std::uint64_t fh = t.next_handle++;
    t.handles.emplace(fh, HandleInfo{std::move(key), write, std::move(open)});
    return fh;
  });
}

// The copy shares ownership of the open file, which therefore stays alive for the caller even if
// the handle is closed meanwhile.
VfsResult<HandleInfo> Vfs::handle(std::uint64_t fh) {
  return tables_.with([&](Tables& t) -> VfsResult<HandleInfo> {
    auto it = t.handles.find(fh);
    if (it == t.handles.end()) return vz::unexpected(VfsError(VfsError::Kind::BadHandle));
    return it->second;
  });
}

// ---- containers and entries ----

namespace {

// The names the root shows, in root order: sorted by (name, id); the n-th of one exact name as
// "{name} ({n})"; a shown name that cannot be a directory entry as the id in hex.
std::vector<std::pair<std::string, Id16>> shown_names(std::vector<std::pair<std::string, Id16>> list) {
  // Sorting puts equal names next to each other in id order, so the numbering does not depend on
  // the order of the input. Three containers named "Docs" become "Docs", "Docs (2)" and "Docs
  // (3)", the lowest id keeping the plain name.
  std::sort(list.begin(), list.end());
  std::map<std::string, std::uint64_t> seen;
  for (auto& [name, id] : list) {
    const std::uint64_t n = ++seen[name];
    if (n > 1) name = name + " (" + std::to_string(n) + ")";
    // Tested after the suffix is added, because the name as shown has to be a valid entry.
    if (!is_entry_name(name)) name = vz::to_hex(id);
  }
  return list;
}

}  // namespace

namespace {

// Whether the root shows the container: live, held on this device's built-in store (mode other
// than None) and with its fold loaded (this device holds its keys).
bool shows(const Meta& m, const vz_meta::ContainerInfo& c) {
  // Needed for check_mounted and check_writable, which look a container up by id and not in the
  // list of live ones.
  if (c.deleted) return false;
  const Id16 store = vz_meta::builtin_store_id(m.device_id());
  return m.state().settings(store, c.id).mode != vz_meta::Mode::None && m.slot(c.id) != nullptr;
}

}  // namespace

std::vector<std::pair<std::string, Id16>> Vfs::mounted() {
  auto list = node_->read([](const Meta& m) {
    std::vector<std::pair<std::string, Id16>> out;
    for (const vz_meta::ContainerInfo* c : m.state().live_containers()) {
      if (shows(m, *c)) out.emplace_back(c->options.name, c->id);
    }
    return out;
  });
  // Names and ids were copied out above, so sorting and numbering run without the metadata lock.
  return shown_names(std::move(list));
}

// Membership of the mounted list needs neither its names nor its order.
VfsResult<void> Vfs::check_mounted(const Id16& container) {
  const bool shown = node_->read([&](const Meta& m) {
    const vz_meta::ContainerInfo* c = m.state().container(container);
    return c != nullptr && shows(m, *c);
  });
  if (!shown) return vz::unexpected(VfsError(VfsError::Kind::NotFound));
  return {};
}

// All four checks under one metadata lock.
VfsResult<void> Vfs::check_writable(const Id16& container) {
  return node_->read([&](const Meta& m) -> VfsResult<void> {
    const vz_meta::ContainerInfo* c = m.state().container(container);
    if (c == nullptr || !shows(m, *c)) return vz::unexpected(VfsError(VfsError::Kind::NotFound));
    if (m.halted()) return vz::unexpected(VfsError(VfsError::Kind::ReadOnly));
    auto catching_up = m.is_catching_up();
    // This tests whether the answer could be had at all; the answer itself is read on the next
    // line.
    if (!catching_up) return vz::unexpected(VfsError(catching_up.error()));
    if (*catching_up) return vz::unexpected(VfsError(VfsError::Kind::ReadOnly));
    const Id16 store = vz_meta::builtin_store_id(m.device_id());
    if (m.state().settings(store, container).read_only) return vz::unexpected(VfsError(VfsError::Kind::ReadOnly));
    if (!m.state().has_grant(container, m.device_id()))
      return vz::unexpected(VfsError(VfsError::Kind::PermissionDenied));
    return {};
  });
}

namespace {

// Runs inside a metadata read and returns a copy of the entry, since the fold may change once that
// read ends.
std::optional<std::pair<Id32, vz_meta::Entry>> entry_in(const Meta& m, const Id16& container, const Id16& file,
                                                        const std::optional<Id32>& version) {
  const vz_meta::Slot* slot = m.slot(container);
  if (slot == nullptr) return std::nullopt;
  const vz_meta::ContainerFold& fold = slot->fold;
  const vz_meta::Version* v = nullptr;
  if (version) {
    // A given version is found by its id alone: neither `file` nor visibility is consulted, so a
    // version other than the displayed one can be read too.
    v = fold.version(*version);
  } else {
    v = fold.display_version(file);
    if (v != nullptr && !fold.visible_inner(file, 0)) v = nullptr;
  }
  // A version whose body is not a put, such as a deletion, has no entry to show.
  if (v == nullptr || v->body.put() == nullptr) return std::nullopt;
  return std::make_pair(v->id, v->body.put()->entry);
}

}  // namespace

std::optional<std::pair<Id32, vz_meta::Entry>> Vfs::entry_of(const Id16& container, const Id16& file,
                                                             const std::optional<Id32>& version) {
  return node_->read([&](const Meta& m) { return entry_in(m, container, file, version); });
}

// Tells a fold that is not loaded from a file without an entry, which entry_of both answers with
// none. Taking both in one read keeps them consistent with each other.
Vfs::Current Vfs::current(const Id16& container, const Id16& file) {
  return node_->read([&](const Meta& m) {
    return Current{m.slot(container) != nullptr, entry_in(m, container, file, std::nullopt)};
  });
}

bool Vfs::dir_of(const Id16& container, const Id16& file) {
  return node_->read([&](const Meta& m) {
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) return false;
    // The fold shows a deleted file by its last put; such a file is a directory only while it
    // is visible (a child placed in it on another device keeps it listed).
    const vz_meta::Version* v = slot->fold.display_version(file);
    if (v == nullptr || v->body.put() == nullptr || !slot->fold.visible_inner(file, 0)) return false;
    return std::holds_alternative<vz_meta::EntryKind::Directory>(v->body.put()->entry.kind.value);
  });
}

VfsResult<std::pair<Id16, Parent>> Vfs::dir_target(std::uint64_t ino) {
  using K = VfsError::Kind;
  const std::optional<Key> k = key(ino);
  if (!k) return vz::unexpected(VfsError(K::NotFound));
  if (k->get_if<KeyRoot>() != nullptr) return vz::unexpected(VfsError(K::ReadOnly));
  if (const auto* c = k->get_if<KeyContainer>()) return std::make_pair(c->container, Parent{});
  if (const auto* n = k->get_if<KeyNode>()) {
    // A node that is no directory, or is no longer visible, falls through to NotDir; NotFound is
    // kept for inode numbers never given out.
    if (dir_of(n->container, n->file)) return std::make_pair(n->container, Parent{n->file});
  }
  return vz::unexpected(VfsError(K::NotDir));
}

// ---- names and junk files ----

VfsResult<std::string> Vfs::check_name(std::string_view presented) {
  std::string stored = rules_.decode(presented);
  // Counts the decoded bytes, not those presented: 255 pass and 256 are refused. Coming before
  // normalisation, it reports an overlong name as NameTooLong even if normalisation would refuse
  // it as well.
  if (stored.size() >= 256) return vz::unexpected(VfsError(VfsError::Kind::NameTooLong));
  auto normalised = vz_meta::normalise_name(stored);
  if (!normalised) return vz::unexpected(VfsError(VfsError::Kind::Invalid));
  return std::move(normalised).value();
}

std::optional<std::pair<std::uint64_t, std::int64_t>> Vfs::local_get(const Id16& container, const Parent& parent,
                                                                     const std::string& name) {
  return tables_.with([&](Tables& t) -> std::optional<std::pair<std::uint64_t, std::int64_t>> {
    // Uses find because operator[] would insert an empty directory, and the store keeps no
    // directory without files.
    auto dir = t.local.find(DirRef{container, parent});
    if (dir == t.local.end()) return std::nullopt;
    auto f = dir->second.find(name);
    if (f == dir->second.end()) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(f->second.bytes.size()), f->second.mtime_ns);
  });
}

}  // namespace vz_vfs
