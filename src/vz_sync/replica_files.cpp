// Where the copies of one file's current version are, store by store.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "vz_sync/json_or_null.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

// The newest version of the file the state's host had received when it made the state.
const vz_meta::Version* known_version(const vz_meta::ContainerFold& fold, const vz_meta::FileId& file,
                                      const vz_meta::ReplicaState& state) {
  // Stays null when the state covers none of the file's versions; the caller then leaves the
  // version fields of the row unset.
  const vz_meta::Version* known = nullptr;
  for (const vz_meta::Version* v : fold.versions_of(file)) {
    // Coverage goes by author and sequence number, so a version whose author the state does not
    // list counts as not received.
    if (!state_covers(state.log_seqs, *v)) continue;
    // Two versions can carry the same clock value; comparing the author next makes the choice
    // independent of the order in which the fold lists them.
    if (known == nullptr || std::tie(v->hlc, v->author) > std::tie(known->hlc, known->author)) known = v;
  }
  return known;
}

// Whether the store can be reached now: this device's, a connected peer's, or a removable store
// whose last state says it is attached to one of them.
bool reachable(const vz_meta::StoreInfo& s, const vz_meta::ReplicaState* state, const Id32& me,
               const std::set<Id32>& peers) {
  const auto here = [&](const Id32& device) { return device == me || peers.contains(device); };
  // A built-in store is where its device is, so it is judged without a state. The row of this
  // device's own store is connected even before its first state is published.
  if (const Id32* device = s.builtin_device()) return here(*device);
  // For a removable store the last state is the sole hint of where it is: without one, or with one
  // that says detached, it counts as unreachable.
  return state != nullptr && state->attached && here(state->host);
}

// Gives nothing both for a store without a location and for a location id that the state no longer
// names.
std::optional<std::string> location_name(const vz_meta::ZarnState& zarn, const vz_meta::StoreInfo& s) {
  if (!s.location) return std::nullopt;
  const auto it = zarn.locations.find(*s.location);
  return it == zarn.locations.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

void to_json(nlohmann::json& j, const StoreCopy& c) {
  j = nlohmann::json{{"store", c.store},
                     {"store_name", c.store_name},
                     {"location", json_or_null(c.location)},
                     {"mode", c.mode},
                     {"connected", c.connected},
                     {"copy", json_or_null(c.copy)},
                     {"version", json_or_null(c.version)},
                     {"version_mtime_ns", json_or_null(c.version_mtime_ns)},
                     {"version_author", json_or_null(c.version_author)},
                     {"last_scrub_ms", c.last_scrub_ms},
                     {"state_age_ms", c.state_age_ms}};
}

void to_json(nlohmann::json& j, const FileReplicas& f) {
  j = nlohmann::json{{"path", f.path},
                     {"file", f.file},
                     {"winner", f.winner},
                     {"durable_copies", f.durable_copies},
                     {"locations", f.locations},
                     {"cached_copies", f.cached_copies},
                     {"unconfirmed_copies", f.unconfirmed_copies},
                     {"stores", f.stores}};
}

// Builds one row per store around the file's winning version. There is no report when the
// container has no slot, the file has no winner, or the winner is not live, as after a deletion.
std::optional<FileReplicas> Node::file_replicas(const Id16& container, const vz_meta::FileId& file) {
  // Read before the metadata lock is taken, so the peer list is a snapshot that may be slightly
  // older than the metadata it is combined with.
  const std::vector<Id32> connected = connected_peers();
  const std::set<Id32> peers(connected.begin(), connected.end());
  auto meta = lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  if (slot == nullptr) return std::nullopt;
  const vz_meta::ContainerFold& fold = slot->fold;
  const vz_meta::Version* winner = fold.winner(file);
  if (winner == nullptr || !winner->is_live()) return std::nullopt;
  const vz_meta::ZarnState& zarn = meta->state();
  // The view keeps a pointer to the metadata, so it must not be used after `meta` is released.
  const Holders h = Holders::make(*this, *meta);
  // Covers the winner alone. A store that still has an older version is missing here, though its
  // row can show that version.
  const auto copies = h.copies(container, winner->id);

  FileReplicas out;
  out.path = fold.path_of(file).value_or("");
  out.file = file;
  out.winner = winner->id;
  std::vector<Id16> durable;
  for (const auto& [store, kind] : copies) {
    if (kind == CopyKind::Durable) durable.push_back(store);
    if (kind == CopyKind::Cached) ++out.cached_copies;
    if (kind == CopyKind::Unconfirmed) ++out.unconfirmed_copies;
  }
  out.durable_copies = durable.size();
  // Durable stores without a location count together as one location.
  out.locations = h.distinct_locations(durable);
  for (const vz_meta::StoreInfo* s : eligible_stores(zarn)) {
    const vz_meta::StoreContainerSettings settings = zarn.settings(s->id, container);
    const vz_meta::SignedReplicaState* signed_state = h.state_of(s->id, container);
    // A store with a state keeps its row even when its mode is now None, since it may still hold
    // data; a row is left out when there is neither a state nor a mode.
    if (signed_state == nullptr && settings.mode == vz_meta::Mode::None) continue;
    const vz_meta::ReplicaState* state = signed_state == nullptr ? nullptr : &signed_state->state;
    StoreCopy row;
    row.store = s->id;
    row.store_name = zarn.store_name(s->id);
    row.location = location_name(zarn, *s);
    row.mode = settings.mode;
    row.connected = reachable(*s, state, device_id(), peers);
    // A store is listed at most once in `copies`. One that is not listed keeps an empty `copy`,
    // meaning it is not known to hold the winner.
    const auto listed = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.first == s->id; });
    if (listed != copies.end()) row.copy = listed->second;
    if (state != nullptr) {
      // Read from the published state even for this device's store. That store can therefore show
      // a copy, found by looking at its chunks, and no version, because it has published no state
      // yet.
      if (const vz_meta::Version* known = known_version(fold, file, *state)) {
        row.version = known->id;
        // A deletion has no put, so the row names the version and its author but has no
        // modification time.
        if (const auto* put = known->body.put()) row.version_mtime_ns = put->entry.mtime_ns;
        row.version_author = zarn.device_name(known->author);
      }
      row.last_scrub_ms = state->last_scrub_ms;
      row.state_age_ms = state_age_ms(*state, now_ms());
    }
    out.stores.push_back(std::move(row));
  }
  return out;
}

}  // namespace vz_sync
