// The storage summary: per container its logical size, one full copy and each store's share;
// this device's own use outside the stores.
#include "vz_sync/storage.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vz_store/chunkdir.hpp"
#include "vz_sync/json_or_null.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

using vz_meta::Mode;

// A version without a put body, such as a deletion, also gives false, so false alone does not mean
// "a file". Callers check the put or is_live() as well.
bool is_dir(const vz_meta::Version& v) {
  const auto* put = v.body.put();
  return put != nullptr && put->entry.kind.get_if<vz_meta::EntryKind::Directory>() != nullptr;
}

// What one summary pass keeps around: taken before the locks, so that a peer or a store that
// comes or goes meanwhile is seen as it was at the start.
struct Snapshot {
  // Decides the connected flag of rows that come from published states; rows of local stores do
  // not consult it.
  std::set<Id32> peers;
  std::uint64_t now = 0;
  // The shared pointers keep each store context alive until the pass ends, even if the node lets
  // go of the store meanwhile.
  std::map<Id16, std::shared_ptr<StoreCtx>> locals;
};

// Logical figures and the full copy of one container's fold.
void add_fold_figures(Node& node, const vz_meta::Meta& meta, const vz_meta::ContainerInfo& info,
                      const vz_meta::ContainerFold& fold, std::uint64_t now, ContainerStorage& out) {
  const vz_meta::HistoryPolicy& policy = info.options.history;
  // Keyed by chunk id, so a chunk used by several versions or files of the container enters once.
  // Adding up the references instead would count shared data again for every version that uses it.
  std::unordered_map<Id32, std::uint64_t, vz_meta::IdHash> chunks;
  const auto keep = [&](const vz_meta::Version& v) {
    const auto* put = v.body.put();
    if (put == nullptr) return;
    const vz_meta::Content& content = put->entry.content;
    const auto add = [&](const std::vector<vz_meta::ChunkRef>& refs) {
      for (const vz_meta::ChunkRef& r : refs) chunks.emplace(r.id, r.len);
    };
    if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) {
      add(direct->refs);
      return;
    }
    // Indirect content costs twice: the pieces are chunks themselves, and the data chunks they
    // lead to are added below. std::get throws if the variant holds neither Refs nor Indirect.
    add(std::get<vz_meta::Content::Indirect>(content.value).pieces);
    // When no references come back this is not an error: the pieces are counted and the data
    // chunks are left out, so full_copy_bytes is then too low for this version.
    if (SharedRefs data = node.data_refs_local_with(meta, info.id, v.id, content)) add(*data);
  };
  for (const auto& [file, view] : fold.views()) {
    const FileSizes sizes = file_sizes(fold, file, policy, now);
    out.logical_live += sizes.live;
    out.logical_history += sizes.history;
    out.previous_versions += sizes.previous_versions;
    const vz_meta::Version* shown = fold.display_version(file);
    // Counts a file once by its displayed version, while sizes.live adds up its heads. A file in
    // conflict with heads of 10 and 12 bytes adds 1 here and 22 to logical_live.
    if (view.live && shown != nullptr && shown->is_live() && !is_dir(*shown)) ++out.files;
    // Every head of a live file belongs to a full copy, not just the displayed one; a head that is
    // a deletion has no put and drops out in keep.
    if (view.live) {
      for (const vz_meta::Version* head : fold.heads(file)) keep(*head);
    }
    // Outside the test for a live view, because a deleted file still needs the chunks of the
    // versions its policy keeps.
    for (const vz_meta::Version* v : kept_previous(fold, file, policy, now)) keep(*v);
  }
  // The overhead is paid per distinct chunk: with 40 bytes each, two chunks of 100 and 50 bytes
  // make 150 + 80 = 230.
  for (const auto& [id, len] : chunks) out.full_copy_bytes += len + vz_store::kChunkFileOverhead;
}

// The row of a local store, from its database; none for a store set to None holding nothing.
SyncResult<std::optional<StoreStorage>> local_row(StoreCtx& store, const Id16& container, Mode mode, std::uint64_t now,
                                                  std::uint64_t& pending_cleanup) {
  VZ_TRY_ASSIGN(const vz_store::ChunkBytes bytes, store.db()->chunk_bytes(container));
  // Added before the early return and summed over all containers and local stores by the caller.
  // For an Online store the same bytes are reported as cache instead, so they are not counted in
  // both places.
  if (mode != Mode::Online) pending_cleanup += bytes.unreferenced;
  // Unreferenced bytes alone are enough to keep the row: a store set to None that still holds 70
  // of them is listed, with live and history at 0.
  if (bytes.live == 0 && bytes.history == 0 && bytes.unreferenced == 0 && mode == Mode::None) {
    return std::optional<StoreStorage>();
  }
  StoreStorage row;
  row.mode = mode;
  // An Online store's content is all cache: live 100, history 20 and unreferenced 70 give
  // cache_bytes 190, with live_bytes and history_bytes left at 0. In other modes the unreferenced
  // bytes show up only in pending_cleanup.
  if (mode == Mode::Online) {
    row.cache_bytes = bytes.live + bytes.history + bytes.unreferenced;
  } else {
    row.live_bytes = bytes.live;
    row.history_bytes = bytes.history;
  }
  row.free_bytes = store.free_bytes();
  row.as_of_ms = now;
  row.connected = true;
  row.local = true;
  return std::optional<StoreStorage>(row);
}

// Takes the figures as the state reported them, so as_of_ms is the time of that report and not of
// this pass. The flag local keeps its default false; the caller fills in the names, location and
// removable.
StoreStorage remote_row(const vz_meta::StoreInfo& s, const vz_meta::ReplicaState& st, const Id32& me,
                        const std::set<Id32>& peers) {
  StoreStorage row;
  row.mode = st.mode;
  row.live_bytes = st.live_bytes;
  row.history_bytes = st.history_bytes;
  row.cache_bytes = st.cache_bytes;
  row.free_bytes = st.free_bytes;
  row.as_of_ms = st.hlc.ms();
  if (const Id32* device = s.builtin_device()) {
    // A built-in store is reachable exactly when its own device is a connected peer; the host and
    // attached fields of the state play no part.
    row.connected = peers.contains(*device);
  } else {
    // Any other store must be attached, and its host must be this device or a connected peer.
    row.connected = st.attached && (st.host == me || peers.contains(st.host));
  }
  return row;
}

}  // namespace

std::vector<const vz_meta::Version*> kept_previous(const vz_meta::ContainerFold& fold, const vz_meta::FileId& file,
                                                   const vz_meta::HistoryPolicy& policy, std::uint64_t now_ms) {
  std::vector<const vz_meta::Version*> out;
  std::uint64_t i = 0;
  for (const vz_meta::Version* v : fold.previous_versions(file)) {
    // The position counts every previous version, including those the age rule drops, so the two
    // limits apply independently. With max_versions 2, positions 0 and 1 pass and position 2 is
    // skipped, even if position 1 is then too old.
    const std::uint64_t position = i++;
    if (policy.max_versions && position >= *policy.max_versions) continue;
    if (policy.max_age_days) {
      if (const auto superseded = fold.local_superseded_ms(v->id)) {
        // If the clock stands before the recorded time, the age is taken as 0; the unsigned
        // subtraction would otherwise wrap to a huge age and drop the version.
        const std::uint64_t age = now_ms > *superseded ? now_ms - *superseded : 0;
        // The comparison is strict, so a version exactly max_age_days old is still kept. The
        // product is formed in 64 bits.
        if (age > std::uint64_t{*policy.max_age_days} * kDayMs) continue;
      }
    }
    out.push_back(v);
  }
  return out;
}

FileSizes file_sizes(const vz_meta::ContainerFold& fold, const vz_meta::FileId& file,
                     const vz_meta::HistoryPolicy& policy, std::uint64_t now_ms) {
  FileSizes out;
  const vz_meta::FileView* view = fold.view(file);
  // A file that is not live reports 0 live bytes, but its kept history is still added below.
  if (view != nullptr && view->live) {
    for (const vz_meta::Version* head : fold.heads(file)) {
      if (const auto* put = head->body.put(); put != nullptr && !is_dir(*head)) out.live += put->entry.size;
    }
  }
  for (const vz_meta::Version* v : kept_previous(fold, file, policy, now_ms)) {
    // Each kept version is counted, while only those with a put add bytes to the history.
    ++out.previous_versions;
    if (const auto* put = v->body.put()) out.history += put->entry.size;
  }
  return out;
}

// Collects peers, time and local stores first, then takes the meta lock and holds it to the end,
// so all containers are judged against one state. An error from any local store's database fails
// the whole summary rather than leaving out a row.
SyncResult<StorageSummary> Node::storage_summary() {
  Snapshot snap;
  for (const Id32& p : connected_peers()) snap.peers.insert(p);
  snap.now = now_ms();
  for (auto& store : local_stores()) snap.locals.emplace(store->store_id(), store);
  auto meta = lock_meta();
  const ReplicaMap states = replica_states();
  const vz_meta::ZarnState& zarn = meta->state();
  StorageSummary out;
  for (const vz_meta::ContainerInfo* info : zarn.live_containers()) {
    ContainerStorage c;
    c.container = info->id;
    c.name = info->options.name;
    // A container without a slot still gets its entry and store rows; its logical figures simply
    // stay 0.
    if (const vz_meta::Slot* slot = meta->slot(info->id)) add_fold_figures(*this, *meta, *info, slot->fold, snap.now, c);
    for (const vz_meta::StoreInfo* s : eligible_stores(zarn)) {
      std::optional<StoreStorage> row;
      // A local store is read from its own database even if a published state exists for it, so
      // its figures are current.
      if (const auto local = snap.locals.find(s->id); local != snap.locals.end()) {
        VZ_TRY_ASSIGN(row, local_row(*local->second, info->id, zarn.settings(s->id, info->id).mode, snap.now,
                                     out.device.pending_cleanup_bytes));
      } else if (const auto st = states.find(StoreContainer{s->id, info->id}); st != states.end()) {
        row = remote_row(*s, st->second.state, device_id(), snap.peers);
      }
      // No row arises for a remote store that has published no state for this container, or for a
      // local store set to None that holds nothing.
      if (!row) continue;
      row->store = s->id;
      row->store_name = zarn.store_name(s->id);
      if (s->location) {
        if (const auto l = zarn.locations.find(*s->location); l != zarn.locations.end()) row->location = l->second;
      }
      row->removable = s->builtin_device() == nullptr;
      // The totals include rows of stores that are not connected, with the figures they last
      // reported.
      c.total_live += row->live_bytes;
      c.total_history += row->history_bytes;
      c.total_cache += row->cache_bytes;
      c.stores.push_back(std::move(*row));
    }
    out.containers.push_back(std::move(c));
  }
  // Must be stable: equal names keep the order in which live_containers() gave them.
  std::stable_sort(out.containers.begin(), out.containers.end(),
                   [](const ContainerStorage& a, const ContainerStorage& b) { return a.name < b.name; });
  out.device.staging_bytes = vz_store::dir_size(root_ / "staging");
  out.device.database_bytes = meta->db()->file_size();
  for (const auto& [id, store] : snap.locals) {
    // Summed over all local stores, unlike free_bytes below, which is the primary store's alone.
    out.device.quarantined_bytes += vz_store::dir_size(store->chunk_dir()->quarantine_root());
  }
  out.device.free_bytes = primary_->free_bytes();
  return out;
}

// The members come out in key order whatever their order here, because nlohmann::json keeps
// objects sorted by default. An absent location goes through json_or_null.
void to_json(nlohmann::json& j, const StoreStorage& s) {
  j = nlohmann::json{{"store", s.store},         {"store_name", s.store_name},   {"location", json_or_null(s.location)},
                     {"mode", s.mode},           {"live_bytes", s.live_bytes},   {"history_bytes", s.history_bytes},
                     {"cache_bytes", s.cache_bytes}, {"free_bytes", s.free_bytes}, {"as_of_ms", s.as_of_ms},
                     {"connected", s.connected}, {"local", s.local},             {"removable", s.removable}};
}

void to_json(nlohmann::json& j, const ContainerStorage& c) {
  j = nlohmann::json{{"container", c.container},
                     {"name", c.name},
                     {"logical_live", c.logical_live},
                     {"logical_history", c.logical_history},
                     {"full_copy_bytes", c.full_copy_bytes},
                     {"files", c.files},
                     {"previous_versions", c.previous_versions},
                     {"stores", c.stores},
                     {"total_live", c.total_live},
                     {"total_history", c.total_history},
                     {"total_cache", c.total_cache}};
}

void to_json(nlohmann::json& j, const DeviceStorage& d) {
  j = nlohmann::json{{"staging_bytes", d.staging_bytes},
                     {"database_bytes", d.database_bytes},
                     {"quarantined_bytes", d.quarantined_bytes},
                     {"pending_cleanup_bytes", d.pending_cleanup_bytes},
                     {"free_bytes", d.free_bytes}};
}

// The nested vector and structs are converted through the overloads above, which the library finds
// by argument-dependent lookup in this namespace.
void to_json(nlohmann::json& j, const StorageSummary& s) {
  j = nlohmann::json{{"containers", s.containers}, {"device", s.device}};
}

void to_json(nlohmann::json& j, const TreeEntry& e) {
  j = nlohmann::json{{"name", e.name},
                     {"file", json_or_null(e.file)},
                     {"is_dir", e.is_dir},
                     {"live_bytes", e.live_bytes},
                     {"history_bytes", e.history_bytes},
                     {"files", e.files}};
}

}  // namespace vz_sync
