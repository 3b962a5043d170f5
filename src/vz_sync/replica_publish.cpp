// Replica states of the local stores: what this device says about each store and container it
// holds, published when it changes (free space aside) and at least every republish interval.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "vz_meta/encoding.hpp"
#include "vz_store/conn.hpp"
#include "vz_sync/json_or_null.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

// When the store's last scrub pass completed (0 before any).
SyncResult<std::uint64_t> last_scrub_ms(const vz_store::Db& db) {
  VZ_TRY_ASSIGN(std::int64_t ms, db.with([](vz_store::Conn& c) -> vz_store::StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT last_completed_ms FROM scrub_state WHERE id = 1"));
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return std::int64_t{0};
    return s.i64(0);
  }));
  // A negative value also becomes 0, since the cast would turn it into a huge time.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The form the change test compares: no clock value, no free space.
vz_meta::ReplicaState comparable(vz_meta::ReplicaState state) {
  // The argument is a copy, so the state to be signed keeps its real free space. The record's
  // `published` went through here as well, so like is compared with like.
  state.hlc = vz_meta::Hlc(0);
  state.free_bytes = 0;
  return state;
}

}  // namespace

vz_store::StoreResult<void> keep_replica_in_store(const vz_store::Db& db, const Id16& container,
                                                  std::span<const std::uint8_t> encoded) {
  return db.with([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    // One row per container: a later state replaces the earlier one, and the table does not grow
    // with each publication.
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.query("INSERT INTO replica_state(container_id, state) VALUES (?1, ?2) "
                                            "ON CONFLICT(container_id) DO UPDATE SET state = excluded.state",
                                            container, encoded));
    return s.run();
  });
}

// Only gathers the fields; signing and sending are left to publish_states. The first failing read
// ends it with that error, so no half-filled state gets out.
SyncResult<vz_meta::ReplicaState> Node::build_state(const vz_meta::Meta& meta, StoreCtx& store, const Id16& container,
                                                    const StoreStatus& status, vz_meta::Hlc hlc) {
  VZ_TRY_ASSIGN(const vz_store::ChunkBytes bytes, store.db()->chunk_bytes(container));
  vz_meta::ReplicaState s;
  VZ_TRY_ASSIGN(s.last_scrub_ms, last_scrub_ms(*store.db()));
  VZ_TRY_ASSIGN(const std::vector<vz_store::ChunkKey> damaged, store.damaged());
  // Capped before the cast: 4,294,967,296 damaged chunks would otherwise wrap round to 0 and look
  // like none.
  s.scrub_unrepaired = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(damaged.size(), std::numeric_limits<std::uint32_t>::max()));
  if (status.error) {
    s.error = status.error;
  } else if (status.low_space) {
    s.error = std::string(kLowSpaceText);
  }
  // These seqs come from the device's own log, while the synced ones below come from the store and
  // may differ from them.
  VZ_TRY_ASSIGN(s.log_seqs, meta.log_seqs(vz_meta::LogId::container(container)));
  VZ_TRY_ASSIGN(s.synced_seqs, store.synced_seqs(container));
  s.extra_files = status.extra_files;
  s.free_bytes = store.free_bytes();
  s.store = store.store_id();
  s.host = device_id();
  s.container = container;
  s.hlc = hlc;
  // Without a policy in the record, the state names the default number of days and no limit on
  // versions.
  s.history = status.history.value_or(vz_meta::HistoryPolicy{std::nullopt, vz_meta::kDefaultHistoryDays});
  s.complete = status.complete;
  s.history_complete = status.history_complete;
  // A built-in store reports itself attached whatever the record says.
  s.attached = store.removable() ? status.attached : true;
  s.mode = status.mode.value_or(vz_meta::Mode::None);
  // With 100 live, 40 history and 60 unreferenced bytes, an online store reports 200 as cache. Any
  // other mode reports 100 and 40 and leaves the 60 out.
  if (s.mode == vz_meta::Mode::Online) {
    s.cache_bytes = bytes.live + bytes.history + bytes.unreferenced;
  } else {
    s.live_bytes = bytes.live;
    s.history_bytes = bytes.history;
  }
  return s;
}

// Takes each record in turn: build the state, compare it with the last one published, then issue a
// clock value, sign, keep, send and note it in the record. A failure before signing skips that
// record and leaves it unchanged, so a later call tries again.
void Node::publish_states() {
  const std::uint64_t now = now_ms();
  std::vector<StoreContainer> keys;
  // Only the keys are copied here, so the status map is not held during the store and log reads
  // below.
  status_.with([&](const std::map<StoreContainer, StoreStatus>& m) {
    for (const auto& [key, record] : m) keys.push_back(key);
  });
  for (const auto& [store_id, container] : keys) {
    const std::shared_ptr<StoreCtx> store = local_store(store_id);
    if (!store) continue;  // detached meanwhile
    // Looked up again because the record may have gone since the keys were taken. The copy gives
    // the whole build one consistent record.
    std::optional<StoreStatus> copy = status_.with([&](std::map<StoreContainer, StoreStatus>& m) {
      const auto it = m.find(StoreContainer{store_id, container});
      return it == m.end() ? std::nullopt : std::optional<StoreStatus>(it->second);
    });
    if (!copy) continue;
    // A zero clock value stands in until it is clear that the state goes out, so an unchanged
    // state uses up none.
    auto built = read([&](const vz_meta::Meta& m) { return build_state(m, *store, container, *copy, vz_meta::Hlc(0)); });
    if (!built) continue;  // the next tick tries again
    // Has to be made before `built` is moved into the signature below.
    vz_meta::ReplicaState compared = comparable(*built);
    // If the clock went back, say from 5000 to 4000, the unsigned difference would wrap and force
    // a publication; 0 is used instead.
    const std::uint64_t since = now > copy->published_ms ? now - copy->published_ms : 0;
    // A record never published always passes. With an interval of 600,000 and a last publication
    // at 1,000, an unchanged state is skipped at 600,999 and goes out at 601,000.
    if (copy->published && *copy->published == compared && since < config_.republish_after_ms) continue;
    // The clock value is issued and stored like an operation's, so that it never goes back.
    auto hlc = run_locked([](vz_meta::Meta& m) { return m.issue_hlc(); });
    if (!hlc) continue;
    // Set before signing, so that the signed state carries the issued value.
    built->hlc = *hlc;
    vz_meta::SignedReplicaState signed_state = vz_meta::SignedReplicaState::sign(std::move(*built), identity_.seed);
    if (store->removable()) {
      vz::ignore_error(keep_replica_in_store(*store->db(), container, vz_meta::encode_to_vec(signed_state)),
                       "the store learns the state with a later publication");
    }
    // Peers are sent the state only once this node has accepted it itself.
    if (accept_replica(signed_state)) {
      for (const Id32& peer : connected_peers()) send_to(peer, vz_net::SyncMsg{vz_net::SyncReplica{signed_state}});
    }
    status_.with([&](std::map<StoreContainer, StoreStatus>& m) {
      // The map was free in the meantime, so the record is looked up once more. One that has gone
      // is not created anew.
      const auto it = m.find(StoreContainer{store_id, container});
      if (it == m.end()) return;
      it->second.published = std::move(compared);
      // The time read at the start of the call, the same one the interval test used.
      it->second.published_ms = now;
    });
  }
}

std::vector<LocalStatus> Node::local_status() {
  std::vector<LocalStatus> rows;
  status_.with([&](const std::map<StoreContainer, StoreStatus>& m) {
    for (const auto& [key, s] : m) {
      // The row shows the record as it stands: low space is a flag of its own here and does not
      // fill in the error, unlike in build_state.
      rows.push_back(LocalStatus{key.first, key.second, s.mode.value_or(vz_meta::Mode::None), s.complete,
                                 s.history_complete, s.missing_chunks, s.versions.size(), s.draining, s.low_space,
                                 s.error});
    }
  });
  // The map's order is (store, container) bytewise already; the sort keeps it so whatever the map.
  std::stable_sort(rows.begin(), rows.end(), [](const LocalStatus& a, const LocalStatus& b) {
    return std::tie(a.store, a.container) < std::tie(b.store, b.container);
  });
  return rows;
}

void to_json(nlohmann::json& j, const LocalStatus& row) {
  j = nlohmann::json{{"store", row.store},
                     {"container", row.container},
                     {"mode", row.mode},
                     {"complete", row.complete},
                     {"history_complete", row.history_complete},
                     {"missing_chunks", row.missing_chunks},
                     {"versions_held", row.versions_held},
                     {"draining", row.draining},
                     {"low_space", row.low_space},
                     {"error", json_or_null(row.error)}};
}

}  // namespace vz_sync
