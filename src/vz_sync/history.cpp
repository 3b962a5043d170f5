// A container's past: the versions a file had, the trash, uncommitted changes and commits, and
// restores. Restoring never rewrites history: it writes new versions and deletions through the
// node's file operations, so events, announcements and the local version bookkeeping follow.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vz_crypto/util.hpp"
#include "vz_sync/history_each.hpp"
#include "vz_sync/json_members.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {

// Answers questions about a container's past from its fold and turns commits and restores into new
// operations. The listing methods take the metadata lock, read through a HistoryView and copy what
// they find into plain records, because versions and entries are handed around as pointers into
// the locked engine. Manual commits and restores work in two steps: ids or entries are copied out
// under the lock, which is then released before the node is asked to write. The automatic commit
// instead authors under the lock it read with and announces afterwards. Paths and scopes are
// compared without outer slashes, so "/docs/" and "docs" select the same things.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Only the scope is trimmed here; the path is compared as given, so callers pass paths without a
// leading slash, the form the fold's paths have.
bool in_scope(std::string_view path, std::optional<std::string_view> scope) {
  if (!scope) return true;
  const std::string_view s = trim_slashes(*scope);
  if (s.empty() || path == s) return true;
  // The size test comes first because it keeps path[s.size()] in range. The slash test keeps
  // siblings apart: for scope "docs", "docs/x" has '/' at index 4 and is inside, while "docs2/x"
  // has '2' there and is not.
  return path.size() > s.size() && path.substr(0, s.size()) == s && path[s.size()] == '/';
}

// Ids go through add_id and everything else through add, so the hex form is chosen per member and
// not by a value's shape: a held_by list of 16 names stays a list, and a path such as "0a0b" stays
// text.
void to_json(nlohmann::json& j, const VersionInfo& v) {
  j = JsonMembers()
          .add_id("version", v.version)
          .add_id("file", v.file)
          .add("path", v.path)
          .add("time_ms", v.time_ms)
          .add("author", v.author)
          .add("size", v.size)
          .add_id("content_hash", v.content_hash)
          .add("head", v.head)
          .add("committed", v.committed)
          .add("messages", v.messages)
          .add("held_by", v.held_by)
          .add("earlier_file", v.earlier_file)
          .done();
}

void to_json(nlohmann::json& j, const TrashItem& t) {
  j = JsonMembers()
          .add("path", t.path)
          .add_id("file", t.file)
          .add_id("version", t.version)
          .add("deleted_ms", t.deleted_ms)
          .add("size", t.size)
          .add("held_by", t.held_by)
          .done();
}

void to_json(nlohmann::json& j, const ChangeInfo& c) {
  j = JsonMembers()
          .add("path", c.path)
          .add_id("file", c.file)
          .add_id("version", c.version)
          .add("dirty_since_ms", c.dirty_since_ms)
          .add("size", c.size)
          .done();
}

void to_json(nlohmann::json& j, const RestoreReport& r) {
  j = nlohmann::json{{"restored", r.restored}, {"removed", r.removed}, {"unchanged", r.unchanged},
                     {"unavailable", r.unavailable}};
}

namespace {

using vz_meta::ContainerFold;
using vz_meta::Hlc;
using vz_meta::Version;

// Greater (hlc, author) first.
bool newer(const Version* a, const Version* b) { return by_hlc_author(b, a); }

bool is_dir(const vz_meta::Entry& e) {
  return std::holds_alternative<vz_meta::EntryKind::Directory>(e.kind.value);
}

// Null stands for a missing version as well as for a deletion, so callers can pass a lookup's
// result straight in and test once. The result points into the version and must not outlive the
// lock under which the version was found.
const vz_meta::Entry* entry_of(const Version* v) {
  return v != nullptr && v->is_live() ? &v->body.put()->entry : nullptr;
}

// What the lists of one call share: the locked engine, the container's fold and one copy count.
struct HistoryView {
  // The references borrow from the locked engine, so a view must not outlive the lock its creator
  // holds. The Holders value is built once per call and then asked about each version.
  const vz_meta::Meta& meta;
  const ContainerFold& fold;
  const Id16& container;
  const Id16& primary;
  Holders holders;

  // The names of the stores holding the version. The count from replica states is corrected for
  // this device's own store from what it actually holds; the entry is matched by store id, so a
  // removable store named like this device keeps its own.
  std::vector<std::string> held_by(const Version& v) const {
    std::vector<std::string> names;
    held_by(v, names);
    return names;
  }

  // The same into `names`, replacing what it held.
  void held_by(const Version& v, std::vector<std::string>& names) const {
    std::vector<Id16> stores;
    for (const auto& [store, kind] : holders.copies(container, v.id)) stores.push_back(store);
    // A deletion has no content to hold, and when the local check gives no answer the version
    // counts as not held here. Both cases drop this device's store from the names, even if the
    // replica states listed it.
    const bool held_here = v.is_live() && holders.local_has(primary, container, v.id).value_or(false);
    const auto here = std::find(stores.begin(), stores.end(), primary);
    if (held_here && here == stores.end()) stores.push_back(primary);
    // Example: the replica states name the primary and one other store, but the primary no longer
    // has the content. The primary is erased and only the other store's name remains.
    if (!held_here && here != stores.end()) stores.erase(here);
    // Clearing happens here because callers reuse one vector for many versions; names of the
    // previous version would otherwise pile up.
    names.clear();
    for (const Id16& s : stores) names.push_back(meta.state().store_name(s));
    std::sort(names.begin(), names.end());
  }

  // The version as its history shows it, written over `out`; false (and `out` left as it was)
  // for a version without an entry.
  bool info(const Version& v, bool earlier_file, VersionInfo& out) const {
    const vz_meta::Entry* e = entry_of(&v);
    if (e == nullptr) return false;
    out.version = v.id;
    out.file = v.file;
    if (std::optional<std::string> path = fold.path_of(v.file)) {
      out.path = std::move(*path);
    } else {
      // The fold may be unable to place a file; the version's bare entry name then stands in,
      // without any folders.
      out.path = e->name;
    }
    out.time_ms = v.hlc.ms();
    out.author = meta.state().device_name(v.author);
    out.size = e->size;
    out.content_hash = e->content_hash;
    out.head = fold.is_head(v.id);
    out.committed = fold.is_committed(v.id);
    // The record is reused between versions, so this list is emptied before it is appended to. The
    // other fields are overwritten by assignment, and held_by clears its own list.
    out.messages.clear();
    for (const vz_meta::CommitInfo* c : fold.commit_messages(v.id)) {
      if (c->message) out.messages.push_back(*c->message);
    }
    held_by(v, out.held_by);
    out.earlier_file = earlier_file;
    return true;
  }
};

// The file a history list is about: the item at the path, else the file whose shown version is
// newest among those last placed at it (deleted ones included).
std::optional<Id16> history_file(const vz_meta::Meta& meta, const ContainerFold& fold, std::string_view path) {
  // What stands at the path now wins over anything that used to. The search below runs only when
  // nothing resolves there, which is how a deleted file is still found by its old path.
  if (auto item = fold.resolve(path, Node::device_name_fn(meta.state()))) return item->file;
  const std::string_view wanted = trim_slashes(path);
  const Version* best = nullptr;
  for (const auto& [file, view] : fold.views()) {
    const Version* shown = fold.display_version(file);
    if (shown == nullptr) continue;
    // A file without a path compares unequal to any text, so files the fold cannot place are
    // passed over here.
    if (fold.path_of(file) != wanted) continue;
    if (best == nullptr || newer(shown, best)) best = shown;
  }
  return best != nullptr ? std::optional<Id16>(best->file) : std::nullopt;
}

// Committed versions of other files that stood under the same name in the same folder as `shown`
// and still have history of their own, newest first.
std::vector<const Version*> earlier_files(const ContainerFold& fold, const Version& shown) {
  const vz_meta::Entry& at = shown.body.put()->entry;
  std::vector<const Version*> out;
  for (const auto& [id, v] : fold.versions()) {
    const vz_meta::Entry* e = entry_of(&v);
    if (e == nullptr || v.file == shown.file || is_dir(*e)) continue;
    // Place means parent folder id plus name, not path text, so versions still match after the
    // folder itself was renamed or moved.
    if (e->parent != at.parent || e->name != at.name || !fold.is_committed(v.id)) continue;
    // A file whose deletion did not keep its history has no previous versions, and its committed
    // versions are then left out as well.
    if (fold.previous_versions(v.file).empty()) continue;
    out.push_back(&v);
  }
  // The map's order is not stable: order fully, newest first, the id last.
  std::sort(out.begin(), out.end(), [](const Version* a, const Version* b) {
    // On equal clock and author newer() would say false both ways, so the id decides and the order
    // does not depend on how the map is walked.
    if (a->hlc != b->hlc || a->author != b->author) return newer(a, b);
    return a->id > b->id;
  });
  return out;
}

// The path of `file` at clock value `t` from the versions current then; none when the file or a
// folder above it did not exist then, or the walk does not end at the root.
std::optional<std::string> path_at(const ContainerFold& fold, const Id16& file, Hlc t) {
  std::vector<const std::string*> names;
  vz_meta::Parent at = file;
  while (at) {
    // The cap bounds the walk when parent links form a loop, which would otherwise never reach the
    // root.
    if (names.size() >= 4096) return std::nullopt;
    // Each step looks the folder up as it was at `t`, not as it is now, so a folder renamed later
    // contributes its old name.
    const vz_meta::Entry* e = entry_of(fold.version_at(*at, t));
    if (e == nullptr) return std::nullopt;
    names.push_back(&e->name);
    at = e->parent;
  }
  std::string path;
  // Names were gathered from the file upwards, so they are joined in reverse: "new.txt", "sub",
  // "d" become "d/sub/new.txt".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  return path;
}

// Whether the file's current state is its state at t: the same version, or the same content at
// the same place under the same kind while the file exists. Size, time and mode do not count.
bool unchanged_since(const ContainerFold& fold, const Id16& file, const Version& then) {
  const Version* now = fold.winner(file);
  if (now == nullptr) return false;
  // The same version needs no further comparison. A newer one, such as a mere change of mode,
  // falls through to the comparison of content and place.
  if (now->id == then.id) return true;
  const vz_meta::Entry* a = entry_of(now);
  const vz_meta::Entry* b = entry_of(&then);
  return a != nullptr && b != nullptr && a->content_hash == b->content_hash && a->parent == b->parent &&
         a->name == b->name && a->kind == b->kind && fold.exists(file);
}

// Counts slashes: "d" is 0 and "d/sub/new.txt" is 2. A folder's path therefore has a smaller depth
// than anything below it, which the two sorts of a restore rely on.
std::size_t depth(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// The automatic commit interval of a live container this device holds a grant on; none when
// its versions are not committed automatically here.
std::optional<std::uint32_t> auto_commit_minutes(const vz_meta::ZarnState& state, const Id16& container,
                                                 const Id32& me) {
  const vz_meta::ContainerInfo* info = state.container(container);
  if (info == nullptr || info->deleted || !state.has_grant(container, me)) return std::nullopt;
  const auto* mode = info->options.commit_mode.get_if<vz_meta::CommitMode::Auto>();
  if (mode == nullptr) return std::nullopt;
  return mode->minutes;
}

// The commit operations naming `ids`, at most kCommitRunMax each.
std::vector<vz_meta::FileOp> commit_runs(const std::vector<Id32>& ids, const std::optional<std::string>& message) {
  std::vector<vz_meta::FileOp> ops;
  // With 2500 ids the runs cover 0 to 1024, 1024 to 2048 and 2048 to 2500, so the last has 452. No
  // ids give no operations, and each run carries the same message.
  for (std::size_t at = 0; at < ids.size(); at += kCommitRunMax) {
    const std::size_t end = std::min(ids.size(), at + kCommitRunMax);
    ops.push_back(vz_meta::FileOp{vz_meta::FileOp::Commit{
        message, std::vector<Id32>(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end))}});
  }
  return ops;
}

}  // namespace

SyncResult<void> history_each(Node& node, const Id16& container, std::string_view path,
                              const std::function<void(VersionInfo&)>& each) {
  // Held until the function returns, because the fold and the version pointers below belong to the
  // locked engine. That is why `each` must not call back into the node.
  auto meta = node.lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  if (slot == nullptr) return vz::unexpected(SyncError::not_found("container"));
  const ContainerFold& fold = slot->fold;
  const std::optional<Id16> file = history_file(*meta, fold, path);
  if (!file) return vz::unexpected(SyncError::not_found(std::string(path)));
  const HistoryView view{*meta, fold, container, node.primary()->store_id(), Holders::make(node, *meta)};

  VersionInfo info;
  const std::vector<const Version*> versions = fold.versions_of(*file);
  // The fold's list is walked backwards to hand out the newest version first.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    const Version& v = **it;
    const vz_meta::Entry* e = entry_of(&v);
    if (e == nullptr) continue;
    // Heads and committed versions are listed even if no store has their content. A superseded
    // uncommitted version is listed only while some store holds it, and an empty one is left out.
    // The test for holders comes last, so it runs only when the cheaper ones have not decided.
    const bool listed = fold.is_head(v.id) || fold.is_committed(v.id) || (e->size > 0 && !view.held_by(v).empty());
    if (!listed) continue;
    if (view.info(v, false, info)) each(info);
  }
  // Earlier files are matched against the place of the shown version, so without a live shown
  // version there is no place to match and none are added.
  if (const Version* shown = fold.display_version(*file); entry_of(shown) != nullptr) {
    for (const Version* v : earlier_files(fold, *shown)) {
      if (view.info(*v, true, info)) each(info);
    }
  }
  return {};
}

SyncResult<std::vector<VersionInfo>> Node::history_list(const Id16& container, std::string_view path) {
  std::vector<VersionInfo> out;
  // The strings and lists may be moved out, since the record is filled again before the next call.
  VZ_TRY(history_each(*this, container, path, [&out](VersionInfo& v) { out.push_back(std::move(v)); }));
  return out;
}

std::vector<TrashItem> Node::history_trash(const Id16& container, std::optional<std::string_view> prefix) {
  auto meta = lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  if (slot == nullptr) return {};
  const ContainerFold& fold = slot->fold;
  const HistoryView view{*meta, fold, container, primary_->store_id(), Holders::make(*this, *meta)};

  std::vector<TrashItem> out;
  for (const auto& [file, file_view] : fold.views()) {
    const Version* winner = fold.winner(file);
    // The order matters: del() is read only once the winner is known to be a deletion. Deletions
    // that bypassed the trash are skipped here.
    if (winner == nullptr || winner->is_live() || !winner->body.del()->to_trash) continue;
    const std::vector<const Version*> previous = fold.previous_versions(file);
    // The front is the newest earlier version. It supplies the id to restore, the size and the
    // holders, while the deletion time comes from the winner.
    if (previous.empty()) continue;
    const vz_meta::Entry* e = entry_of(previous.front());
    if (e == nullptr || is_dir(*e)) continue;
    std::optional<std::string> path = fold.path_of(file);
    if (!path || !in_scope(*path, prefix)) continue;
    std::vector<std::string> held = view.held_by(*previous.front());
    // A file whose content no store holds could not be brought back, so it is not offered.
    if (held.empty()) continue;
    out.push_back(TrashItem{std::move(*path), file, previous.front()->id, winner->hlc.ms(), e->size, std::move(held)});
  }
  // The latest deletion comes first; files deleted in the same millisecond follow each other by
  // path.
  std::sort(out.begin(), out.end(), [](const TrashItem& a, const TrashItem& b) {
    if (a.deleted_ms != b.deleted_ms) return a.deleted_ms > b.deleted_ms;
    return a.path < b.path;
  });
  return out;
}

std::vector<ChangeInfo> Node::history_changes(const Id16& container, std::optional<std::string_view> scope) {
  auto meta = lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  if (slot == nullptr) return {};
  const ContainerFold& fold = slot->fold;
  std::vector<ChangeInfo> out;
  for (const Version* v : fold.uncommitted_heads()) {
    const vz_meta::Entry* e = entry_of(v);
    if (e == nullptr || is_dir(*e) || !fold.exists(v->file)) continue;
    std::optional<std::string> path = fold.path_of(v->file);
    if (!path || !in_scope(*path, scope)) continue;
    // Without a recorded start of the uncommitted stretch, the head's own time is used. Otherwise
    // a file written at 50 s and again at 60 s counts as dirty since 50 s.
    const Hlc since = fold.dirty_since(v->id).value_or(v->hlc);
    out.push_back(ChangeInfo{std::move(*path), v->file, v->id, since.ms(), e->size});
  }
  // Stable, so several heads with one path stay in the order the fold gave them.
  std::stable_sort(out.begin(), out.end(), [](const ChangeInfo& a, const ChangeInfo& b) { return a.path < b.path; });
  return out;
}

SyncResult<std::uint64_t> Node::history_commit(const Id16& container, const std::vector<std::string>& selectors,
                                               std::optional<std::string> message) {
  std::vector<Id32> ids;
  // The selection is made under a lock of its own, which is released before write() below. Only
  // version ids are carried over, so a head written in between is not part of this commit.
  for (const ChangeInfo& c : history_changes(container, std::nullopt)) {
    // No selectors means everything, and so does a selector of only slashes, because in_scope
    // trims it to an empty scope.
    const bool selected = selectors.empty() || std::any_of(selectors.begin(), selectors.end(), [&](const std::string& s) {
                            return in_scope(c.path, std::string_view(s));
                          });
    if (selected) ids.push_back(c.version);
  }
  // Returning early keeps an empty selection from writing an operation; it counts as success with
  // 0.
  if (ids.empty()) return std::uint64_t{0};
  // write() announces, prunes and wakes after the lock is released, also after a failure.
  SyncResult<void> authored = write([&](vz_meta::Meta& m) -> SyncResult<void> {
    for (const vz_meta::FileOp& op : commit_runs(ids, message)) {
      auto r = m.author_file(container, op);
      if (!r) return vz::unexpected(SyncError(std::move(r).error()));
    }
    return {};
  });
  if (!authored) return vz::unexpected(std::move(authored).error());
  // Counts versions, not commit operations: 2500 versions in three runs return 2500.
  return static_cast<std::uint64_t>(ids.size());
}

void Node::auto_commit() {
  const std::uint64_t now = now_ms();
  bool authored = false;
  {
    auto meta = lock_meta();
    const auto catching_up = meta->is_catching_up();
    // No answer to whether the device is catching up is treated like yes: nothing is committed
    // until it is known to be up to date with its log.
    if (meta->halted() || !catching_up || *catching_up) return;
    for (const Id16& container : meta->loaded_containers()) {
      const std::optional<std::uint32_t> minutes = auto_commit_minutes(meta->state(), container, device_id());
      if (!minutes) continue;
      const ContainerFold& fold = meta->slot(container)->fold;
      // Widened before multiplying, since in 32 bits the product would wrap from 71583 minutes on.
      // Five minutes give 300000 ms.
      const std::uint64_t due_after = std::uint64_t{*minutes} * 60'000;
      std::vector<Id32> due;
      for (const Version* v : fold.uncommitted_heads()) {
        // Each device commits only what it authored; heads from other devices are left alone.
        if (v->author != device_id()) continue;
        const std::optional<Hlc> since = fold.dirty_since(v->id);
        if (!since) continue;
        // If the clock reads earlier than the version's time, the age is 0, where an unsigned
        // subtraction would wrap to a huge age and commit at once.
        const std::uint64_t age = now > since->ms() ? now - since->ms() : 0;
        if (age >= due_after) due.push_back(v->id);
      }
      // The ids were collected first, so the walk over the heads is finished before a commit
      // changes the fold.
      for (const vz_meta::FileOp& op : commit_runs(due, std::nullopt)) {
        // A refused run stays due and is tried again at a later tick.
        if (meta->author_file(container, op)) authored = true;
      }
    }
  }
  // Called after the block above has released the lock, and only if at least one run was accepted.
  if (authored) announce();
}

// Takes the metadata lock itself, and the restores call it while not holding that lock. Unknown
// containers, unknown versions and deletions all give false.
bool Node::version_available(const Id16& container, const Id32& version) {
  auto meta = lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  if (slot == nullptr) return false;
  const Version* v = slot->fold.version(version);
  const vz_meta::Entry* e = entry_of(v);
  if (e == nullptr) return false;
  // Folders and empty files have no content to fetch, so they can be restored whoever holds them.
  if (is_dir(*e) || e->size == 0) return true;
  const HistoryView view{*meta, slot->fold, container, primary_->store_id(), Holders::make(*this, *meta)};
  // One store holding the whole version is enough. Only when none does are the chunks looked up
  // one by one.
  if (!view.held_by(*v).empty()) return true;
  const VersionRefs refs = version_refs(*meta, container, version, e->content);
  if (!refs.complete) return false;
  const std::vector<std::shared_ptr<StoreCtx>> stores = local_stores();
  // The chunks may be spread over several local stores: each must be in at least one of them, not
  // all in the same one.
  return std::all_of(refs.refs.begin(), refs.refs.end(), [&](const vz_meta::ChunkRef& ref) {
    return std::any_of(stores.begin(), stores.end(),
                       [&](const std::shared_ptr<StoreCtx>& s) { return s->has(container, ref.id); });
  });
}

SyncResult<Id32> Node::history_restore(const Id16& container, const Id32& version,
                                       std::optional<std::string_view> target) {
  // Checked first, so an unknown version is reported as expired too, not as not found.
  if (!version_available(container, version)) return vz::unexpected(SyncError::expired());
  vz_meta::Entry entry;
  Id16 file{};
  std::optional<vz_meta::Entry> current;
  {
    auto meta = lock_meta();
    const vz_meta::Slot* slot = meta->slot(container);
    const Version* v = slot != nullptr ? slot->fold.version(version) : nullptr;
    if (entry_of(v) == nullptr) return vz::unexpected(SyncError::not_found("version"));
    // Copied, because the entry in the fold may not be used once the lock is released.
    entry = *entry_of(v);
    file = v->file;
    if (slot->fold.exists(file)) {
      if (const vz_meta::Entry* now = entry_of(slot->fold.display_version(file))) current = *now;
    }
  }
  // The restored version counts as modified now. Milliseconds become nanoseconds: 1700000500000 ms
  // is stored as 1700000500000000000 ns.
  entry.mtime_ns = static_cast<std::int64_t>(now_ms()) * 1'000'000;
  if (!target) {
    // A file that still exists gets the old content under its current name and folder. A deleted
    // one has no current place and returns to the one recorded in the old version.
    if (current) {
      entry.name = current->name;
      entry.parent = current->parent;
    }
    return put_entry_with(container, file, std::move(entry), std::nullopt, std::nullopt);
  }
  const std::string_view t = trim_slashes(*target);
  const std::size_t slash = t.rfind('/');
  // "d/copy.txt" splits into parent "d" and name "copy.txt". A target without a slash has an empty
  // parent path, and the new file goes to the root.
  const std::string_view parent_path = slash == std::string_view::npos ? std::string_view() : t.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  vz_meta::Parent parent;
  if (!parent_path.empty()) {
    const std::optional<vz_meta::DirItem> dir = resolve_path(container, parent_path);
    if (!dir || dir->kind != 1 || dir->conflict) return vz::unexpected(SyncError::not_found(std::string(parent_path)));
    parent = dir->file;
  }
  if (lookup(container, parent, name)) {
    return vz::unexpected(SyncError::invalid(std::string(t) + " already exists"));
  }
  entry.parent = parent;
  entry.name = std::string(name);
  // A fresh random id makes this a separate file, so the original keeps its head and its history.
  return put_entry_with(container, vz_crypto::random<16>(), std::move(entry), std::nullopt, std::nullopt);
}

SyncResult<RestoreReport> Node::history_restore_at(const Id16& container, std::string_view scope,
                                                   std::uint64_t at_ms) {
  const Hlc t = Hlc::at_ms(at_ms);
  struct Restore {
    Id16 file;
    Id32 version;
    std::string path;
  };
  std::vector<Restore> restores;
  std::vector<std::pair<Id16, std::string>> removals;
  RestoreReport report;
  {
    auto meta = lock_meta();
    const vz_meta::Slot* slot = meta->slot(container);
    if (slot == nullptr) return vz::unexpected(SyncError::not_found("container"));
    const ContainerFold& fold = slot->fold;
    for (const auto& [file, view] : fold.views()) {
      std::optional<std::string> then = path_at(fold, file, t);
      // Old and current path are tested against the scope separately. A file that has since moved
      // into the scope has no `then` and is removed; one that has moved out has no `now` and is
      // restored.
      if (then && !in_scope(*then, scope)) then.reset();
      std::optional<std::string> now = view.live ? fold.path_of(file) : std::nullopt;
      if (now && !in_scope(*now, scope)) now.reset();
      if (then) {
        // Not null here: path_at gave a path, so it found a live version of this file at `t`.
        const Version* v = fold.version_at(file, t);
        if (unchanged_since(fold, file, *v)) {
          ++report.unchanged;
        } else {
          restores.push_back(Restore{file, v->id, std::move(*then)});
        }
      } else if (now) {
        removals.emplace_back(file, std::move(*now));
      }
    }
  }
  // Folders before what they hold; removals the other way round.
  std::stable_sort(restores.begin(), restores.end(),
                   [](const Restore& a, const Restore& b) { return depth(a.path) < depth(b.path); });
  std::stable_sort(removals.begin(), removals.end(),
                   [](const auto& a, const auto& b) { return depth(a.second) > depth(b.second); });

  for (Restore& r : restores) {
    if (!version_available(container, r.version)) {
      report.unavailable.push_back(std::move(r.path));
      continue;
    }
    // The lock was released after planning, so the entry is fetched again by version id and copied
    // out. It keeps its old name and parent, which moves the file back to where it stood, unlike a
    // restore in place.
    std::optional<vz_meta::Entry> entry = read([&](const vz_meta::Meta& m) -> std::optional<vz_meta::Entry> {
      const vz_meta::Slot* slot = m.slot(container);
      const vz_meta::Entry* e = slot != nullptr ? entry_of(slot->fold.version(r.version)) : nullptr;
      return e != nullptr ? std::optional<vz_meta::Entry>(*e) : std::nullopt;
    });
    if (!entry) continue;
    entry->mtime_ns = static_cast<std::int64_t>(now_ms()) * 1'000'000;
    VZ_TRY(put_entry_with(container, r.file, std::move(*entry), std::nullopt, std::nullopt));
    report.restored.push_back(std::move(r.path));
  }
  for (auto& [file, path] : removals) {
    // The last argument sends the file to the trash, so what a restore removes can be brought back
    // in turn.
    VZ_TRY(delete_file(container, file, true));
    report.removed.push_back(std::move(path));
  }
  // Work was done in order of depth, so both lists are sorted by path for the report; unavailable
  // keeps its order, shallowest first.
  std::sort(report.restored.begin(), report.restored.end());
  std::sort(report.removed.begin(), report.removed.end());
  return report;
}

}  // namespace vz_sync
