/*
 * Brings what a local store keeps of a container in line with its mode and history policies, and
 * repeats that for the local stores on each tick. retention_pass holds the metadata lock from
 * start to end, so the fold, the settings and the copy counts it compares stay the same. It builds
 * a list of versions to keep, sorted by id, settles the store's rows and reference counts against
 * it, then writes the status record. maintain fetches the chunks reported missing after that lock
 * is released and repeats while chunks arrive, up to the pass limit. Garbage collection and cache
 * eviction come last, once the counts are settled.
 */
#include "vz_sync/retention.hpp"
#include "vz_sync/scrub.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "vz/log.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

using vz_meta::ChunkRef;
using vz_meta::ContainerFold;
using vz_meta::HistoryPolicy;
using vz_meta::Mode;
using vz_meta::Version;

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> l = vz::logger("vz_sync::retention");
  return l;
}

// Clamped at zero: a timestamp ahead of this clock counts as no age at all, where plain unsigned
// subtraction would wrap to a huge age and expire the version.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// How many references at the start of a version's list are its own (the rest come from its
// expanded list).
std::size_t own_count(const vz_meta::Content& content) {
  // Direct content lists its data chunks itself; indirect content owns only its pieces, and the
  // chunks reached through them follow in the list.
  if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) return direct->refs.size();
  return std::get<vz_meta::Content::Indirect>(content.value).pieces.size();
}

// Null for a version the fold doesn't know as well as for one that isn't live, so a single test
// covers both before the content is touched.
const vz_meta::Entry* entry_of(const Version* v) {
  return v != nullptr && v->is_live() ? &v->body.put()->entry : nullptr;
}

// The state of one pass under the metadata lock.
struct Pass {
  // The members refer into the locked metadata, so a Pass must not outlive the lock its maker
  // holds.
  Node& node;
  const vz_meta::Meta& meta;
  const Id16& container;
  const ContainerFold& fold;
  std::uint64_t now;

  // The version's superseded age; none while nothing supersedes it.
  std::optional<std::uint64_t> superseded_age(const Version& v) const {
    const std::optional<std::uint64_t> ms = fold.local_superseded_ms(v.id);
    // No age means the policy's age limit can't apply: a version nothing supersedes is never too
    // old.
    if (!ms) return std::nullopt;
    return since(now, *ms);
  }
  bool older_than_policy(const Version& v, const HistoryPolicy& p) const {
    const std::optional<std::uint64_t> age = superseded_age(v);
    // Strictly greater: with a limit of 30 days, a version superseded exactly 30 days ago stays
    // and goes one millisecond later. Without a limit, age never excludes it.
    return age && p.max_age_days && *age > std::uint64_t{*p.max_age_days} * kDayMs;
  }
  // Whether the k-th previous version is within the policy's history.
  bool within(const Version& v, std::size_t k, const HistoryPolicy& p) const {
    // k counts from zero, so a limit of 2 admits k = 0 and k = 1, and a limit of 0 admits none.
    // Both limits must hold when both are set.
    if (p.max_versions && k >= *p.max_versions) return false;
    return !older_than_policy(v, p);
  }
  VersionRefs refs_of(const Version& v) const {
    // Dereferences the entry unchecked: callers must have seen entry_of return non-null for this
    // version.
    return node.version_refs(meta, container, v.id, entry_of(&v)->content);
  }
};

RetainKind kind_of(const RetainedRow& row) { return row.head ? RetainKind::Head : RetainKind::History; }

}  // namespace

std::vector<Id16> containers_of(Node& node, StoreCtx& store) {
  std::vector<Id16> out;
  // The lock is released on return, so the list is only a snapshot; retention_pass looks the
  // container and its mode up again under its own lock.
  auto meta = node.lock_meta();
  for (const Id16& c : meta->loaded_containers()) {
    const Mode mode = meta->state().settings(store.store_id(), c).mode;
    if (mode == Mode::Pinned || mode == Mode::Online) {
      out.push_back(c);
      continue;
    }
    // A failed read of the rows isn't reported here; the container is then listed only if it has a
    // status record.
    const auto rows = store.retained(c);
    if ((rows && !rows->empty()) || node.status().lock()->count({store.store_id(), c}) != 0) out.push_back(c);
  }
  return out;
}

SyncResult<std::vector<Missing>> retention_pass(Node& node, const std::shared_ptr<StoreCtx>& store,
                                                const Id16& container) {
  const std::uint64_t now = node.now_ms();
  auto meta = node.lock_meta();
  const vz_meta::ZarnState& state = meta->state();
  const vz_meta::ContainerInfo* info = state.container(container);
  const vz_meta::Slot* slot = meta->slot(container);
  if (info == nullptr || slot == nullptr) return std::vector<Missing>{};
  const Id16& s = store->store_id();
  // One time value serves the whole pass, so two versions are never judged against different
  // clocks.
  const Pass pass{node, *meta, container, slot->fold, now};
  const ContainerFold& fold = slot->fold;

  const Mode mode = state.settings(s, container).mode;
  // Two policies are at work: this one decides what a pinned store wants for itself, while the
  // container's decides whether other previous versions it holds still count as history.
  const HistoryPolicy policy = state.effective_history(s, container);
  const HistoryPolicy& container_policy = info->options.history;
  const bool deleted = info->deleted.has_value();
  // Applies to deleted containers only. With a 30-day limit, one deleted 31 days ago has expired;
  // with a limit of 0 versions it expires at once; with neither limit set it never does.
  const bool history_expired =
      deleted && ((container_policy.max_age_days &&
                   since(now, info->deleted->hlc.ms()) > std::uint64_t{*container_policy.max_age_days} * kDayMs) ||
                  (container_policy.max_versions && *container_policy.max_versions == 0));
  VZ_TRY_ASSIGN(const auto rows, store->retained(container));
  const Holders holders = Holders::make(node, *meta);

  // What the store keeps, and what of it its own policy asks for.
  struct Kept {
    RetainKind kind;
    const Version* version;
    bool wanted = false;  // asked for by the store's own policy
    bool held = false;    // whole in the store
  };
  // By version id; each version at most once (a version belongs to one file, and a file's heads
  // are never among its previous versions).
  std::vector<std::pair<Id32, Kept>> keep;
  const auto by_id = [](const std::pair<Id32, Kept>& a, const std::pair<Id32, Kept>& b) { return a.first < b.first; };
  // Whether the first `n` entries (a sorted run) hold `id`.
  const auto kept = [&](std::size_t n, const Id32& id) {
    const auto end = keep.begin() + static_cast<std::ptrdiff_t>(n);
    const auto at = std::lower_bound(keep.begin(), end, id, [](const auto& e, const Id32& x) { return e.first < x; });
    return at != end && at->first == id;
  };
  // Only a pinned store wants versions it may not have yet. In the other modes this run stays
  // empty and all that is kept comes from the existing rows.
  if (mode == Mode::Pinned) {
    for (const auto& [file, view] : fold.views()) {
      for (const Version* v : fold.heads(file)) {
        if (v->is_live()) keep.emplace_back(v->id, Kept{RetainKind::Head, v, true});
      }
      const std::vector<const Version*> previous = fold.previous_versions(file);
      for (std::size_t k = 0; k < previous.size(); ++k) {
        if (!pass.within(*previous[k], k, policy)) continue;
        keep.emplace_back(previous[k]->id, Kept{RetainKind::History, previous[k], true});
      }
    }
    std::sort(keep.begin(), keep.end(), by_id);
  }

  // Versions the store holds beyond that: kept while in use, not yet safe to drop, or recent.
  bool draining = false;
  std::map<Id16, std::vector<const Version*>> previous_of;
  const std::uint64_t grace = node.config().superseded_grace_ms;
  // Marks the end of the first sorted run. Lookups during the next loop must stop here, because
  // the entries appended behind it are not yet merged in.
  const std::size_t own_policy = keep.size();
  for (const auto& [id, row] : rows) {
    if (kept(own_policy, id)) continue;
    const Version* v = fold.version(id);
    if (entry_of(v) == nullptr) continue;
    // A negative last access is read as time zero, which makes the version look idle for very
    // long.
    const std::uint64_t idle = since(now, static_cast<std::uint64_t>(std::max<std::int64_t>(row.last_access, 0)));
    std::optional<RetainKind> kind;
    if (fold.is_head(id)) {
      // For a deleted container only the expiry counts, whatever the mode. Otherwise an online
      // store keeps each head it holds, and the others keep one until the copy count lets it go.
      const bool keep_head = deleted ? !history_expired
                                     : mode == Mode::Online || !holders.may_drop(s, container, id, true);
      if (keep_head) kind = RetainKind::Head;
    } else if (fold.is_committed(id)) {
      // The previous versions are worked out once per file and reused for further rows of the same
      // file.
      auto [at, fresh] = previous_of.try_emplace(v->file);
      if (fresh) at->second = fold.previous_versions(v->file);
      const auto& previous = at->second;
      const auto found = std::find(previous.begin(), previous.end(), v);
      const bool in_history = found != previous.end() &&
                              pass.within(*v, static_cast<std::size_t>(found - previous.begin()), container_policy);
      // Outside the container's history no copy count is asked for: only an online store keeps the
      // version, while recently used. Inside it, the version goes once the copy count allows, and
      // for an online store only when it has also been idle for the grace period.
      if (!in_history) {
        if (mode == Mode::Online && idle < grace) kind = RetainKind::History;
      } else if (!(holders.may_drop(s, container, id, false) && (mode != Mode::Online || idle >= grace))) {
        kind = RetainKind::History;
      }
    } else {
      // Neither a head nor committed: dropped once superseded for the whole grace period, and kept
      // as long as nothing supersedes it.
      const std::optional<std::uint64_t> age = pass.superseded_age(*v);
      if (!(age && *age >= grace)) kind = RetainKind::History;
    }
    if (kind) {
      // Rows come in id order: these join as a second sorted run.
      keep.emplace_back(id, Kept{*kind, v});
      if (mode == Mode::None) draining = true;
    }
  }
  // From here on the whole list is sorted, which the lookup for dropped rows and the hinted
  // inserts into `held` rely on.
  std::inplace_merge(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(own_policy), keep.end(), by_id);

  // Low space doesn't cut the pass short: rows, counts and status are still updated, and only the
  // returned list is emptied at the end.
  const bool low_space = mode == Mode::Pinned && store->free_bytes() < node.config().reserve_bytes;
  std::set<Id32> damaged;
  {
    VZ_TRY_ASSIGN(const auto all, store->damaged());
    for (const ChunkKey& k : all) {
      if (k.container == container) damaged.insert(k.chunk);
    }
  }

  // For each kept version, in one look at its references: what the store lacks of it, then its
  // row and reference counts.
  bool complete = mode == Mode::Pinned;
  bool history_complete = mode == Mode::Pinned;
  std::vector<Missing> missing;
  for (auto& [id, k] : keep) {
    const Version* v = k.version;
    if (entry_of(v) == nullptr) continue;
    const VersionRefs refs = pass.refs_of(*v);
    std::vector<ChunkRef> absent;
    for (const ChunkRef& r : refs.refs) {
      if (!store->has(container, r.id)) absent.push_back(r);
    }
    // An incomplete reference list means the version isn't held, even when each chunk listed so
    // far is present.
    if (refs.complete && absent.empty()) {
      k.held = true;
    } else if (k.wanted) {
      const bool live = k.kind == RetainKind::Head;
      (live ? complete : history_complete) = false;
      const std::uint8_t priority = live ? 1 : 2;
      // Smaller values go first. Inverting the clock value puts newer history ahead: of 5 and 9,
      // ~9 is the smaller, so 9 is fetched first.
      const std::uint64_t order = live ? entry_of(v)->size : ~v->hlc.value();
      for (const ChunkRef& r : absent) missing.push_back(Missing{id, priority, order, r});
    } else {
      for (const ChunkRef& r : absent) {
        if (damaged.count(r.id) != 0) missing.push_back(Missing{id, 3, 0, r});
      }
    }

    const auto row = rows.find(id);
    if (row == rows.end()) {
      // A new row has no old kind, so all references known now are passed as added and none as
      // already counted.
      VZ_TRY(store->set_retained(container, id, std::nullopt, k.kind, {}, refs.refs, refs.complete,
                                 static_cast<std::int64_t>(now)));
      continue;
    }
    const RetainKind old = kind_of(row->second);
    if (refs.complete) {
      // Same kind and already expanded: the counts are right as they stand, so nothing is written.
      if (old == k.kind && row->second.expanded) continue;
      std::span<const ChunkRef> counted(refs.refs);
      std::span<const ChunkRef> added;
      if (!row->second.expanded) {
        // Only the version's own references were counted so far: the expanded ones join now.
        const std::size_t own = std::min(own_count(entry_of(v)->content), refs.refs.size());
        // With 3 own references in a list of 10, the first 3 are already counted and the other 7
        // are added. The min keeps the split inside the list.
        added = counted.subspan(own);
        counted = counted.first(own);
      }
      VZ_TRY(store->set_retained(container, id, old, k.kind, counted, added, true, static_cast<std::int64_t>(now)));
    } else if (old != k.kind) {
      VZ_TRY(store->set_retained(container, id, old, k.kind, refs.refs, {}, row->second.expanded,
                                 static_cast<std::int64_t>(now)));
    }
  }

  // Rows of the dropped versions.
  for (const auto& [id, row] : rows) {
    if (kept(keep.size(), id)) continue;
    std::vector<ChunkRef> counted;
    if (const Version* v = fold.version(id); entry_of(v) != nullptr) {
      VersionRefs refs = pass.refs_of(*v);
      // A row that was never expanded counted only the version's own references, so only those may
      // be given back: 3 of the 10, not all.
      if (!(refs.complete && row.expanded)) {
        refs.refs.resize(std::min(own_count(entry_of(v)->content), refs.refs.size()));
      }
      counted = std::move(refs.refs);
    }
    VZ_TRY(store->set_retained(container, id, kind_of(row), std::nullopt, counted, {}, false,
                               static_cast<std::int64_t>(now)));
  }

  std::set<Id32> held;
  vz_meta::FileVersions extra;
  for (const auto& [id, k] : keep) {
    if (!k.held) continue;
    held.insert(held.end(), id);
    // Versions already implied by a completeness flag are left out; the extras name only what the
    // flags don't tell.
    if (k.kind == RetainKind::Head && complete) continue;
    if (k.kind == RetainKind::History && k.wanted && history_complete) continue;
    extra.emplace_back(k.version->file, id);
  }
  std::sort(extra.begin(), extra.end());
  // Sorted before the cut, so the same versions are listed from pass to pass when there are too
  // many.
  if (extra.size() > kMaxExtraFiles) extra.resize(kMaxExtraFiles);

  // The sequence numbers are read under the same lock as the fold, so they cover just the log this
  // pass judged complete.
  if (complete && history_complete) {
    auto seqs = meta->log_seqs(vz_meta::LogId::container(container));
    if (!seqs) return vz::unexpected(SyncError(std::move(seqs).error()));
    VZ_TRY(store->set_synced_seqs(container, *seqs));
  }

  bool progress_changed = false;
  {
    // Taken while the metadata lock is held, as in containers_of; code needing both must keep this
    // order or risk a deadlock.
    auto status = node.status().lock();
    StoreStatus& st = (*status)[{s, container}];
    // rfind at position 0 tests for a prefix: errors starting with "storage_path" survive a pass,
    // others are cleared by it.
    if (st.error && st.error->rfind("storage_path", 0) != 0) st.error.reset();
    st.extra_files = std::move(extra);
    st.history = policy;
    st.versions = std::move(held);
    // Compared before the old count is overwritten; the event goes out after the status lock is
    // released, and only on a change.
    progress_changed = st.missing_chunks != missing.size();
    st.missing_chunks = missing.size();
    st.complete = complete;
    st.history_complete = history_complete;
    st.draining = draining;
    st.low_space = low_space;
    st.attached = true;
    st.mode = mode;
  }
  if (progress_changed) node.emit(Event{Event::SyncProgress{s, container, missing.size()}});
  if (low_space) return std::vector<Missing>{};
  return missing;
}

asio::awaitable<void> maintain(std::shared_ptr<Node> node) {
  auto held = co_await node->maintenance_lock().lock();
  if (!held) co_return;  // aborted while waiting for the previous tick
  // Checked after the wait, since shutdown may have begun while an earlier tick held the lock.
  if (node->shutting_down()) co_return;
  node->key_maintenance();
  node->auto_commit();
  node->scan_removable_stores();
  scrub_if_due(node);

  struct FillJob {
    // Shared ownership keeps the store alive across the awaited fetches.
    std::shared_ptr<StoreCtx> store;
    Id16 container;
    std::vector<Missing> list;
  };
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<FillJob> jobs;
    for (const std::shared_ptr<StoreCtx>& store : node->local_stores()) {
      for (const Id16& c : containers_of(*node, *store)) {
        auto missing = retention_pass(*node, store, c);
        if (!missing) {
          log()->warn("retention pass failed: {}", missing.error().to_string());
          // One failing container is logged and skipped; the others still get their pass.
          continue;
        }
        if (!missing->empty()) jobs.push_back(FillJob{store, c, std::move(*missing)});
      }
    }
    // Published before fetching, which may take long, so the states just recorded don't wait for
    // it.
    node->publish_states();
    std::uint64_t obtained = 0;
    for (FillJob& job : jobs) {
      obtained += co_await fetch_missing(node, job.store, job.container, std::move(job.list));
    }
    // A pass that brought nothing in leaves nothing new for another pass to act on.
    if (obtained == 0) break;
  }

  // Read again because the fetches may have taken a while. The cutoff stops at 0 when the clock is
  // below the minimum age.
  const std::uint64_t now = node->now_ms();
  const std::uint64_t min_age = node->config().gc_min_age_ms;
  const auto cutoff = static_cast<std::int64_t>(now > min_age ? now - min_age : 0);
  for (const std::shared_ptr<StoreCtx>& store : node->local_stores()) {
    if (auto collected = store->collect_garbage(cutoff); !collected) {
      log()->warn("garbage collection failed: {}", collected.error().to_string());
    }
    for (const Id16& c : containers_of(*node, *store)) {
      if (auto evicted = node->evict_cache(store, c); !evicted) {
        log()->warn("cache eviction failed: {}", evicted.error().to_string());
      }
    }
  }
  // The last fetches, the collection and the eviction all ran after the previous publish.
  node->publish_states();
  node->finish_removable_sync();
  node->check_warnings();
}

}  // namespace vz_sync
