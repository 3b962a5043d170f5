// History queries: the version current at a time, each author's next change, what no commit
// covers yet, earlier versions and the commits that name a version.
#include <algorithm>
#include <unordered_set>

#include "vz_meta/container_fold.hpp"

namespace vz_meta {
const Version* ContainerFold::version_at(const FileId& file, Hlc t) const {
  // Stamp order ascending: the last candidate is the greatest by (hlc, author), and of two with
  // equal hlc and author the later in stamp order.
  const Version* current = nullptr;
  for (const Version* v : versions_of(file)) {
    if (v->hlc > t) break;
    const auto sup = superseders_of(v->id);
    const bool superseded_by_t =
        std::any_of(sup.begin(), sup.end(), [&](const Version* s) { return s->hlc <= t; });
    if (!superseded_by_t) current = v;
  }
  return current;
}

const Version* ContainerFold::first_change_after(const DeviceId& author, std::uint64_t seq) const {
  const auto it = by_author_.find(author);
  if (it == by_author_.end()) return nullptr;
  const auto next = std::upper_bound(it->second.begin(), it->second.end(), seq,
                                     [](std::uint64_t s, const Version* v) { return s < v->seq; });
  return next == it->second.end() ? nullptr : *next;
}

std::optional<Hlc> ContainerFold::dirty_since(const VersionId& id) const {
  const Version* start = version(id);
  if (start == nullptr || !start->is_live() || is_committed(id)) return std::nullopt;
  Hlc earliest = start->hlc;
  std::vector<const Version*> stack{start};
  std::unordered_set<VersionId, IdHash> visited;
  while (!stack.empty()) {
    const Version* v = stack.back();
    stack.pop_back();
    for (const auto& pid : v->supersedes) {
      const Version* p = version(pid);
      // A committed predecessor ends the walk along its branch.
      if (p == nullptr || p->file != start->file || !p->is_live() || is_committed(pid)) continue;
      if (!visited.insert(pid).second) continue;
      earliest = std::min(earliest, p->hlc);
      stack.push_back(p);
    }
  }
  return earliest;
}

std::vector<const Version*> ContainerFold::uncommitted_heads() const {
  // Visiting files in id order keeps the result free of hash-map iteration order.
  std::vector<FileId> files;
  files.reserve(views_.size());
  for (const auto& [file, _] : views_) files.push_back(file);
  std::sort(files.begin(), files.end());
  std::vector<const Version*> out;
  for (const auto& file : files) {
    const FileView& v = views_.at(file);
    if (v.winner) {
      const Version* w = version(*v.winner);
      if (w != nullptr && w->is_live() && !is_committed(w->id)) out.push_back(w);
    }
    for (const auto& cid : v.conflicts) {
      const Version* c = version(cid);
      if (c != nullptr && !is_committed(cid)) out.push_back(c);
    }
  }
  std::stable_sort(out.begin(), out.end(), by_hlc_author);
  return out;
}

std::vector<const Version*> ContainerFold::previous_versions(const FileId& file) const {
  const FileVersions* fv = file_versions(file);
  if (fv == nullptr) return {};
  if (const Version* w = winner_of(fv->heads); w != nullptr) {
    if (const auto* del = w->body.del(); del != nullptr && !del->to_trash) return {};
  }
  std::vector<const Version*> out;
  for (const Version* v : fv->all) {
    // The heads are the file's versions no other version of it supersedes: a short list.
    const bool head = std::find(fv->heads.begin(), fv->heads.end(), v) != fv->heads.end();
    if (v->is_live() && !head && is_committed(v->id)) out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(), [](const Version* a, const Version* b) { return by_hlc_author(b, a); });
  return out;
}

std::vector<const CommitInfo*> ContainerFold::commit_messages(const VersionId& id) const {
  std::vector<const CommitInfo*> out;
  const auto it = in_commits_.find(id);
  if (it == in_commits_.end()) return out;
  for (const auto& cid : it->second) {
    if (const auto c = commits_.find(cid); c != commits_.end()) out.push_back(&c->second);
  }
  return out;
}

}  // namespace vz_meta
