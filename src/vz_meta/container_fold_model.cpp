// The fold's version queries: versions, heads and superseders, committed flags, superseded times,
// visibility and the case-insensitive name matches.
#include <algorithm>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_names.hpp"

namespace vz_meta {
namespace {

// Below this many levels a deleted directory still shows a live descendant; deeper ones are not
// looked at, which bounds the walk.
constexpr std::uint32_t kMaxVisibleDepth = 256;

}  // namespace

const Version* ContainerFold::version(const VersionId& id) const {
  const auto it = versions_.find(id);
  return it == versions_.end() ? nullptr : &it->second;
}

const FileView* ContainerFold::view(const FileId& file) const {
  const auto it = views_.find(file);
  return it == views_.end() ? nullptr : &it->second;
}

// Null when no lists are kept for the file. versions_of and heads turn that null into an empty
// vector, so their callers need no check of their own.
const ContainerFold::FileVersions* ContainerFold::file_versions(const FileId& file) const {
  const auto it = by_file_.find(file);
  return it == by_file_.end() ? nullptr : &it->second;
}

std::vector<const Version*> ContainerFold::versions_of(const FileId& file) const {
  const FileVersions* fv = file_versions(file);
  return fv == nullptr ? std::vector<const Version*>{} : fv->all;
}

std::vector<const Version*> ContainerFold::heads(const FileId& file) const {
  const FileVersions* fv = file_versions(file);
  return fv == nullptr ? std::vector<const Version*>{} : fv->heads;
}

// Runs pred on the held superseders of self from the same file and stops at the first true. They
// come in the order supersessions_ stores them, so a caller that needs one result from several
// must combine them itself, as superseded_at does with a minimum.
template <class F>
bool ContainerFold::any_superseder(const Version& self, F&& pred) const {
  const auto it = supersessions_.find(self.id);
  if (it == supersessions_.end()) return false;
  for (std::size_t i = 0; i < it->second.count; ++i) {
    // The link stores only an id, so the lookup can come back null; such an entry does not count
    // as a superseder.
    const Version* s = version(it->second.at(i));
    // A version of another file naming this one does not supersede it.
    if (s != nullptr && s->file == self.file && pred(*s)) return true;
  }
  return false;
}

std::vector<const Version*> ContainerFold::superseders_of(const VersionId& id) const {
  std::vector<const Version*> out;
  const Version* self = version(id);
  if (self == nullptr) return out;
  any_superseder(*self, [&out](const Version& s) {
    out.push_back(&s);
    // False keeps the walk going, so every superseder is collected instead of just the first.
    return false;
  });
  return out;
}

bool ContainerFold::is_head(const VersionId& id) const {
  const Version* self = version(id);
  return self != nullptr && unsuperseded(*self);
}

bool ContainerFold::unsuperseded(const Version& self) const {
  return !any_superseder(self, [](const Version&) { return true; });
}

const Version* ContainerFold::display_version(const FileId& file) const {
  const FileView* v = view(file);
  if (v == nullptr || !v->shown) return nullptr;
  return version(*v->shown);
}

// Reads the parent written in the shown put, without the move-cycle overrides that can make the
// view's parent differ. nullopt has three causes: nothing is shown, a deletion is shown, or the
// put itself has no parent.
Parent ContainerFold::raw_parent(const FileId& file) const {
  const Version* v = display_version(file);
  if (v == nullptr) return std::nullopt;
  const auto* put = v->body.put();
  return put == nullptr ? std::nullopt : put->entry.parent;
}

bool ContainerFold::is_committed(const VersionId& id) const {
  const Version* v = version(id);
  if (v == nullptr) return false;
  const auto* put = v->body.put();
  // This test must precede the in_commits_ lookup: a deletion stays uncommitted even when a commit
  // names it.
  if (put == nullptr) return false;
  if (put->committed) return true;
  if (in_commits_.count(id) != 0) return true;
  // A merge that resolved a conflict, or a deletion into the trash, commits what it replaces.
  return any_superseder(*v, [](const Version& s) {
    // A put superseding {a, b} commits both, while one superseding only {a} does not commit a by
    // this rule.
    return s.body.is_put() ? s.supersedes.size() > 1 : s.body.del()->to_trash;
  });
}

std::optional<Hlc> ContainerFold::superseded_at(const VersionId& id) const {
  std::optional<Hlc> out;
  const Version* self = version(id);
  if (self == nullptr) return out;
  any_superseder(*self, [&out](const Version& s) {
    if (!out || s.hlc < *out) out = s.hlc;
    return false;
  });
  return out;
}

// superseded_at decides whether there is an answer at all, so a stored time without a held
// superseder gives nullopt. With a superseder at 5000 ms, a stored 1000 gives 1000 and a stored
// 9000 gives 5000.
std::optional<std::uint64_t> ContainerFold::local_superseded_ms(const VersionId& id) const {
  const auto at = superseded_at(id);
  if (!at) return std::nullopt;
  std::uint64_t ms = at->ms();
  const auto it = supersessions_.find(id);
  if (it != supersessions_.end() && it->second.ms) ms = std::min(ms, *it->second.ms);
  return ms;
}

bool ContainerFold::visible_inner(const FileId& file, std::uint32_t depth) const {
  const FileView* v = view(file);
  if (v == nullptr) return false;
  // Liveness is tested before depth, so a live file at depth 257 still counts, while a deleted
  // directory at that depth is not opened.
  if (v->live) return true;
  if (depth > kMaxVisibleDepth || !v->is_dir) return false;
  const auto it = children_.find(Parent(file));
  if (it == children_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const FileId& child) { return visible_inner(child, depth + 1); });
}

std::vector<FileId> ContainerFold::visible_in(const FileSet* set) const {
  std::vector<FileId> out;
  if (set == nullptr) return out;
  for (const auto& f : *set) {
    // Each file starts at depth 0 with the full depth allowance, and the result keeps the set's
    // order.
    if (visible_inner(f, 0)) out.push_back(f);
  }
  return out;
}

std::vector<FileId> ContainerFold::folded_matches(const Parent& parent, std::string_view name) const {
  const auto it = by_folded_name_.find(NameKey{parent, lower_case_name(name)});
  return visible_in(it == by_folded_name_.end() ? nullptr : &it->second);
}

}  // namespace vz_meta
