// Move cycles. Concurrent moves can put directories into a cycle of raw placements (each file's
// parent as its shown entry says). Every such cycle that holds a directory is broken at the
// directory whose shown version is newest (ties: the smaller id), re-placed under its newest other
// placement whose chain reaches the root without meeting it, else at the root. Cycles are broken
// in that order, newest first, each placement seeing the overrides of those before it.
//
// Breaking one cycle never makes another (a placement's chain reaches the root), so the result
// depends only on the cycles of the raw placements and on the chains the placements walk. Both are
// kept up to date as ops arrive: a cycle is found only by walking up from a file whose view an op
// changed (any new cycle runs through one), a cycle is dropped when one of its members changes,
// and the placements are worked out again only when a cycle changed or an op changed a file their
// walks read. `overrides_from_scratch` is the same rule worked out over every directory.
#include <algorithm>

#include "vz_meta/container_fold.hpp"

namespace vz_meta {
Parent ContainerFold::effective_parent(const FileId& file, const std::map<FileId, Parent>& overrides) const {
  const auto it = overrides.find(file);
  return it != overrides.end() ? it->second : raw_parent(file);
}

bool ContainerFold::reaches(const Parent& start, const FileId& target,
                            const std::map<FileId, Parent>& overrides) const {
  if (!start) return false;
  if (*start == target) return true;
  FileId current = *start;
  for (std::size_t step = 0, limit = walk_limit(); step < limit; ++step) {
    const Parent up = effective_parent(current, overrides);
    if (!up) return false;
    if (*up == target) return true;
    current = *up;
  }
  // A walk that does not end is treated as a cycle; on_cycle tells the two apart.
  return true;
}

bool ContainerFold::on_cycle(const FileId& dir, const std::map<FileId, Parent>& overrides) const {
  const Parent start = effective_parent(dir, overrides);
  if (!reaches(start, dir, overrides)) return false;
  // reaches also answers true for a chain that runs into a cycle elsewhere; only a chain that
  // comes back to `dir` itself puts it on a cycle.
  Parent current = start;
  for (std::size_t step = 0, limit = walk_limit();; ++step) {
    if (!current) return false;
    if (*current == dir) return true;
    if (step == limit) return false;
    current = effective_parent(*current, overrides);
  }
}

bool ContainerFold::yields_before(const FileId& a, const FileId& b) const {
  const Version* va = display_version(a);
  const Version* vb = display_version(b);
  if (by_hlc_author(vb, va)) return true;
  if (by_hlc_author(va, vb)) return false;
  return a < b;
}

Parent ContainerFold::placement_of(const FileId& dir, const std::map<FileId, Parent>& overrides,
                                   PlacementWalk* walk) const {
  const Version* shown = display_version(dir);
  std::vector<const Version*> alternatives;
  for (const Version* v : versions_of(dir)) {
    if (v->is_live() && v != shown) alternatives.push_back(v);
  }
  // Newest first; equal (hlc, author) pairs keep ascending version-id order.
  std::stable_sort(alternatives.begin(), alternatives.end(),
                   [](const Version* a, const Version* b) { return by_hlc_author(b, a); });
  const std::size_t limit = walk_limit();
  for (const Version* alt : alternatives) {
    const Parent& p = alt->body.put()->entry.parent;
    if (!p) return std::nullopt;
    if (*p == dir) continue;
    FileId current = *p;
    for (std::size_t step = 0; step < limit; ++step) {
      if (walk != nullptr) {
        walk->read.insert(current);
        // A chain that enters a cycle not broken yet never reaches the root: the walk would go
        // round it to the limit.
        if (walk->in_unbroken_cycle(current, overrides)) break;
      }
      const Parent up = effective_parent(current, overrides);
      if (!up) return p;
      if (*up == dir) break;
      current = *up;
    }
  }
  return std::nullopt;
}

bool ContainerFold::PlacementWalk::in_unbroken_cycle(const FileId& file,
                                                     const std::map<FileId, Parent>& overrides) const {
  const auto member = fold.cycle_of_.find(file);
  if (member == fold.cycle_of_.end()) return false;
  const Cycle& cycle = fold.cycles_.at(member->second);
  return !cycle.yielding || overrides.count(*cycle.yielding) == 0;
}

std::map<FileId, Parent> ContainerFold::overrides_from_scratch() const {
  std::map<FileId, Parent> fresh;
  std::vector<FileId> candidates(dirs_.begin(), dirs_.end());
  std::sort(candidates.begin(), candidates.end());
  for (std::size_t pass = 0; pass <= candidates.size(); ++pass) {
    // The directory on a cycle whose placing version is newest yields; ties go to the smaller id.
    const FileId* pick = nullptr;
    const Version* pick_shown = nullptr;
    for (const auto& dir : candidates) {
      if (!on_cycle(dir, fresh)) continue;
      const Version* shown = display_version(dir);
      const bool newer = pick == nullptr ||
                         (shown != nullptr && (pick_shown == nullptr || by_hlc_author(pick_shown, shown)));
      if (newer) {
        pick = &dir;
        pick_shown = shown;
      }
    }
    if (pick == nullptr) break;
    fresh.insert_or_assign(*pick, placement_of(*pick, fresh, nullptr));
  }
  return fresh;
}

// ---- upkeep ----

void ContainerFold::drop_cycle(const FileId& key) {
  const auto it = cycles_.find(key);
  if (it == cycles_.end()) return;
  for (const FileId& member : it->second.members) cycle_of_.erase(member);
  cycles_.erase(it);
}

bool ContainerFold::find_cycle_from(const FileId& file) {
  // Brent's cycle finding on the raw placements: no memory of the path, time linear in it. The
  // walk also ends where it meets a known cycle, which cannot hold `file` (changed files left theirs).
  FileId slow = file;
  FileId fast = file;
  std::size_t power = 1, length = 0;
  for (;;) {
    if (cycle_of_.count(fast) != 0) return false;
    const FileView* v = view(fast);
    const Parent up = v != nullptr ? placed_parent(fast, *v) : Parent();
    if (!up) return false;
    fast = *up;
    ++length;
    if (fast == slow) break;
    if (length == power) {
      slow = fast;
      power *= 2;
      length = 0;
    }
  }
  // `fast` lies on a cycle nobody knew: a new one, through some changed file.
  Cycle cycle;
  FileId at = fast;
  do {
    cycle.members.push_back(at);
    if (dirs_.count(at) != 0 && (!cycle.yielding || yields_before(at, *cycle.yielding))) cycle.yielding = at;
    at = *raw_parent(at);
  } while (at != fast);
  const FileId key = *std::min_element(cycle.members.begin(), cycle.members.end());
  for (const FileId& member : cycle.members) cycle_of_.emplace(member, key);
  cycles_.emplace(key, std::move(cycle));
  return true;
}

bool ContainerFold::update_cycles(const std::vector<FileId>& changed, const std::vector<FileId>& placed) {
  bool stale = false;
  std::vector<FileId> members;
  for (const FileId& file : changed) {
    const auto member = cycle_of_.find(file);
    if (member != cycle_of_.end()) {
      drop_cycle(member->second);
      stale = true;
      // Still on the cycle when its own placement stayed: walking from it finds the cycle again.
      members.push_back(file);
    }
    stale = stale || placement_reads_.count(file) != 0;
  }
  for (const FileId& file : placed) stale = find_cycle_from(file) || stale;
  for (const FileId& file : members) stale = find_cycle_from(file) || stale;
  return stale;
}

std::vector<FileId> ContainerFold::replace_overrides() {
  std::vector<FileId> order;
  for (const auto& [key, cycle] : cycles_) {
    if (cycle.yielding) order.push_back(*cycle.yielding);
  }
  std::sort(order.begin(), order.end(), [this](const FileId& a, const FileId& b) { return yields_before(a, b); });
  std::map<FileId, Parent> fresh;
  PlacementWalk walk{*this, {}};
  for (const FileId& dir : order) fresh.insert_or_assign(dir, placement_of(dir, fresh, &walk));
  placement_reads_ = std::move(walk.read);

  std::vector<FileId> moved;
  auto a = overrides_.begin();
  auto b = fresh.begin();
  while (a != overrides_.end() || b != fresh.end()) {
    if (b == fresh.end() || (a != overrides_.end() && a->first < b->first)) {
      moved.push_back((a++)->first);
    } else if (a == overrides_.end() || b->first < a->first) {
      moved.push_back((b++)->first);
    } else {
      if (a->second != b->second) moved.push_back(a->first);
      ++a;
      ++b;
    }
  }
  overrides_ = std::move(fresh);
  for (const auto& dir : moved) refresh_view(dir);
  return moved;
}

}  // namespace vz_meta
