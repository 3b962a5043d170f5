// Applying container ops: recording versions and commits, rebuilding the views of the files an op
// touches (winner, shown version, conflicts, placement), keeping the parent and name indexes in
// step; the re-placing of directories in move cycles is in container_fold_cycles.cpp.
#include <algorithm>
#include <set>

#include "vz/fatal.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_names.hpp"
#include "vz_meta/encoding.hpp"

namespace vz_meta {
namespace {

// Stamp order: (hlc, author, version id).
bool by_stamp(const Version* a, const Version* b) {
  if (a->hlc != b->hlc) return a->hlc < b->hlc;
  if (a->author != b->author) return a->author < b->author;
  return a->id < b->id;
}

// Inserts `v` at its place in a list in stamp order; versions mostly arrive in that order.
void insert_by_stamp(std::vector<const Version*>& list, const Version* v) {
  if (list.empty() || by_stamp(list.back(), v)) {
    list.push_back(v);
    return;
  }
  list.insert(std::upper_bound(list.begin(), list.end(), v, by_stamp), v);
}

void erase_from(IdMap<Parent, std::set<FileId>>& index, const Parent& key,
                const FileId& file) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(file);
  if (it->second.empty()) index.erase(it);
}

template <class Map, class Key>
void erase_named(Map& index, const Key& key, const FileId& file) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(file);
  if (it->second.empty()) index.erase(it);
}

}  // namespace

// ---- recording ----

// Called only for an op id not applied before, so the version is new.
void ContainerFold::insert_version(Version v, std::uint64_t superseded_ms) {
  // The earliest time this device learnt of a supersession, never later than the superseding op's
  // own time; a value restored from the database survives when it is earlier.
  for (const auto& sid : v.supersedes) {
    Supersession& s = supersessions_[sid];
    s.add(v.id);
    s.ms = s.ms ? std::min(*s.ms, superseded_ms) : superseded_ms;
  }
  const VersionId id = v.id;
  const Version* added = &versions_.insert_or_assign(id, std::move(v)).first->second;

  std::vector<const Version*>& mine = by_author_[added->author];
  if (mine.empty() || mine.back()->seq < added->seq) {
    mine.push_back(added);
  } else {
    const auto at = std::lower_bound(mine.begin(), mine.end(), added->seq,
                                     [](const Version* x, std::uint64_t seq) { return x->seq < seq; });
    if (at != mine.end() && (*at)->seq == added->seq) {
      *at = added;
    } else {
      mine.insert(at, added);
    }
  }

  FileVersions& fv = by_file_[added->file];
  insert_by_stamp(fv.all, added);
  // What it supersedes in its own file stops being a head; it is one itself unless a version of
  // its file that arrived earlier (or it itself) lists it.
  for (const auto& sid : added->supersedes) {
    const Version* s = version(sid);
    if (s == nullptr || s->file != added->file) continue;
    const auto at = std::find(fv.heads.begin(), fv.heads.end(), s);
    if (at != fv.heads.end()) fv.heads.erase(at);
  }
  if (unsuperseded(*added)) insert_by_stamp(fv.heads, added);
}

void ContainerFold::apply_commit(const ContainerOp& op, const FileOp::Commit& commit,
                                 std::vector<FileId>& changed) {
  for (const auto& vid : commit.versions) {
    in_commits_[vid].push_back(op.id);
    if (const Version* v = version(vid)) changed.push_back(v->file);
  }
  commits_.insert_or_assign(op.id, CommitInfo{op.id, op.author, op.hlc, commit.message, commit.versions});
}

std::vector<FileId> ContainerFold::apply(ContainerOp op, std::uint64_t now_ms) {
  if (has_applied(op.id)) return {};
  std::vector<FileId> changed;
  const auto record = [&](const FileId& file, std::vector<VersionId> supersedes, VersionBody body) {
    insert_version(Version{std::move(body), std::move(supersedes), op.id, file, op.author, op.seq, op.hlc},
                   std::min(op.hlc.ms(), now_ms));
    changed.push_back(file);
  };
  if (auto* put = std::get_if<FileOp::Put>(&op.body.value)) {
    record(put->file, std::move(put->supersedes), VersionBody{VersionBody::Put{std::move(put->entry), put->committed}});
  } else if (auto* del = std::get_if<FileOp::Delete>(&op.body.value)) {
    record(del->file, std::move(del->supersedes), VersionBody{VersionBody::Delete{del->to_trash}});
  } else if (const auto* commit = std::get_if<FileOp::Commit>(&op.body.value)) {
    apply_commit(op, *commit, changed);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::vector<FileId> placed;
  for (const auto& file : changed) {
    if (refresh_view(file)) placed.push_back(file);
  }
  if (update_cycles(changed, placed)) {
    const std::size_t before = changed.size();
    for (const auto& dir : replace_overrides()) changed.push_back(dir);
    if (changed.size() != before) {
      std::sort(changed.begin(), changed.end());
      changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    }
  }
  return changed;
}

// ---- views ----

const Version* ContainerFold::winner(const FileId& file) const { return winner_of(heads(file)); }

const Version* ContainerFold::winner_of(const std::vector<const Version*>& heads) {
  const Version* best = nullptr;
  const Version* best_put = nullptr;
  // Stamp order ascending, so the last head seen of each kind is the greatest.
  for (const Version* v : heads) {
    best = v;
    if (v->is_live()) best_put = v;
  }
  // Any live head beats every deletion, however new.
  return best_put != nullptr ? best_put : best;
}

std::vector<const Version*> ContainerFold::losers_of(const std::vector<const Version*>& heads, const Version* w) {
  std::vector<const Version*> out;
  if (w == nullptr || !w->is_live()) return out;
  for (const Version* v : heads) {
    if (v->is_live() && v != w) out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(), by_hlc_author);
  return out;
}

std::vector<const Version*> ContainerFold::conflict_losers(const FileId& file) const {
  const auto hs = heads(file);
  return losers_of(hs, winner_of(hs));
}

bool ContainerFold::refresh_view(const FileId& file) {
  static const FileVersions kNone;
  const FileVersions* fv = file_versions(file);
  if (fv == nullptr) fv = &kNone;
  FileView nv;
  const auto& hs = fv->heads;
  const Version* w = winner_of(hs);
  const Version* shown = nullptr;
  if (w != nullptr) nv.winner = w->id;
  if (w != nullptr && w->is_live()) {
    shown = w;
  } else {
    // The newest put of the file's whole history, superseded or not, still names and places it.
    for (auto it = fv->all.rbegin(); it != fv->all.rend(); ++it) {
      if ((*it)->is_live()) {
        shown = *it;
        break;
      }
    }
  }
  nv.live = w != nullptr && w->is_live();
  for (const Version* c : losers_of(hs, w)) nv.conflicts.push_back(c->id);
  Parent raw;
  if (shown != nullptr) {
    const Entry& entry = shown->body.put()->entry;
    nv.shown = shown->id;
    raw = entry.parent;
    nv.name = entry.name;
    nv.is_dir = std::holds_alternative<EntryKind::Directory>(entry.kind.value);
  }
  const auto ov = overrides_.find(file);
  nv.parent = ov != overrides_.end() ? ov->second : raw;

  const auto [old, fresh] = views_.try_emplace(file);
  FileView& slot = old->second;
  bool placed = true;
  if (!fresh) placed = !IdEq()(placed_parent(file, slot), raw);
  reindex(file, fresh ? nullptr : &slot, nv);
  if (nv.is_dir) {
    dirs_.insert(file);
  } else if (!fresh && slot.is_dir) {
    dirs_.erase(file);
  }
  slot = std::move(nv);
  return placed;
}

void ContainerFold::reindex(const FileId& file, const FileView* old_view, const FileView& view) {
  // A file is indexed exactly while its view has a shown version; a put that names no parent and
  // an empty name after deletions alone must still enter the indexes.
  if (old_view != nullptr && old_view->shown.has_value() == view.shown.has_value() &&
      old_view->parent == view.parent && old_view->name == view.name) {
    return;
  }
  // A move keeps the name: its lower-case form is worked out once.
  std::string old_folded;
  if (old_view != nullptr && old_view->shown) {
    old_folded = lower_case_name(old_view->name);
    erase_from(children_, old_view->parent, file);
    erase_named(by_name_, NameKey{old_view->parent, old_view->name}, file);
    erase_named(by_folded_name_, NameKey{old_view->parent, old_folded}, file);
  }
  if (view.shown) {
    const bool same_name = old_view != nullptr && old_view->shown && old_view->name == view.name;
    children_[view.parent].insert(file);
    by_name_[NameKey{view.parent, view.name}].insert(file);
    by_folded_name_[NameKey{view.parent, same_name ? std::move(old_folded) : lower_case_name(view.name)}].insert(
        file);
  }
}

// ---- state hash ----

std::array<std::uint8_t, 32> ContainerFold::state_hash() const {
  std::vector<FileId> files;
  files.reserve(by_file_.size());
  for (const auto& [file, _] : by_file_) files.push_back(file);
  std::sort(files.begin(), files.end());

  vz_crypto::Blake3Stream hasher;
  for (const auto& file : files) {
    const FileView* v = view(file);
    if (v == nullptr) vz::fatal("container fold: a file with versions has no view");
    hasher.update(file);
    std::vector<std::uint8_t> buf;
    buf.reserve(128 + v->name.size() + 33 * v->conflicts.size());
    Encoder enc(std::move(buf));
    enc.put(v->winner);
    enc.put(v->shown);
    enc.boolean(v->live);
    enc.put(v->conflicts);
    enc.put(v->parent);
    enc.text(v->name);
    hasher.update(enc.buffer());
    for (const Version* ver : versions_of(file)) {
      const std::uint8_t flags[2] = {static_cast<std::uint8_t>(unsuperseded(*ver) ? 1 : 0),
                                     static_cast<std::uint8_t>(is_committed(ver->id) ? 1 : 0)};
      Encoder at;
      at.put(superseded_at(ver->id));
      hasher.update(ver->id);
      hasher.update(flags);
      hasher.update(at.buffer());
    }
  }
  return hasher.digest();
}

}  // namespace vz_meta
