// Building a node, its writes' follow-up, events, the activity log and rate-limited warnings.
#include "vz_sync/node.hpp"

#include <system_error>

#include "vz/hex.hpp"
#include "vz_store/queries_store.hpp"

namespace vz_sync {
namespace {

// Assembles a node from its parts and serves its events, activity lines and copies of shared
// state. Building creates the root folder, opens the primary store and loads the stored replica
// states before a Node exists, so a failure in these steps returns an error and no half-built
// object. After a write made through Node::write has released the metadata lock, the follow-up
// here informs peers, prunes sessions and raises the wake-up.
SyncResult<std::filesystem::path> make_root(const std::filesystem::path& data_dir, const Id32& zarn_id) {
  std::filesystem::path root = data_dir / "zarns" / vz::to_hex(zarn_id);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return vz::unexpected(SyncError(ec));
  return root;
}

// Every decodable stored replica state by (store, container); a later row replaces an earlier
// one of the same pair. No acceptance test: these were accepted when they were stored.
SyncResult<std::map<StoreContainer, vz_meta::SignedReplicaState>> load_replicas(const vz_store::Db& db) {
  VZ_TRY_ASSIGN(std::vector<Bytes> rows, db.with([](vz_store::Conn& c) { return vz_store::replica_states_all(c); }));
  std::map<StoreContainer, vz_meta::SignedReplicaState> out;
  for (const Bytes& row : rows) {
    auto state = vz_meta::decode_from<vz_meta::SignedReplicaState>(row);
    if (!state) continue;
    // The key is copied out before the next line moves the state away.
    const StoreContainer key{state->state.store, state->state.container};
    out.insert_or_assign(key, std::move(state).value());
  }
  return out;
}

}  // namespace

// The steps that need the metadata engine run while parts still owns it; the constructor moves it
// out. That constructor is private, so std::make_shared could not call it.
SyncResult<std::shared_ptr<Node>> Node::build(Parts parts) {
  VZ_TRY_ASSIGN(std::filesystem::path root, make_root(parts.data_dir, parts.meta.zarn_id()));
  const Id16 store_id = vz_meta::builtin_store_id(parts.meta.device_id());
  VZ_TRY_ASSIGN(std::shared_ptr<StoreCtx> primary, StoreCtx::create(store_id, false, parts.meta.db(), root));
  VZ_TRY_ASSIGN(auto replicas, load_replicas(*parts.meta.db()));
  return std::shared_ptr<Node>(new Node(parts, std::move(root), std::move(primary), std::move(replicas)));
}

// Members initialise in the order the class declares them, whatever the order here. clock_ reads
// parts.meta before meta_ takes it over, and identity_ comes later, so it reads through meta_.
Node::Node(Parts& parts, std::filesystem::path root, std::shared_ptr<StoreCtx> primary,
           std::map<StoreContainer, vz_meta::SignedReplicaState> replicas)
    : root_(std::move(root)),
      config_(std::move(parts.config)),
      started_(std::chrono::steady_clock::now()),
      clock_(parts.meta.clock()),
      transport_(std::move(parts.transport)),
      primary_(std::move(primary)),
      // The channel's first receiver goes at once: events are only kept for listeners that exist.
      events_(vz::broadcast<Event>(kEventCapacity).first),
      meta_("meta lock", vz::rank::kMeta, std::move(parts.meta)),
      identity_(meta_.with([](vz_meta::Meta& m) { return m.identity().clone(); })),
      local_secret_(std::move(parts.local_secret)),
      attached_("attached", vz::rank::kAttached),
      replicas_("replicas", vz::rank::kNodeMap, std::move(replicas)),
      status_("status", vz::rank::kNodeMap),
      pairing_("pairing", vz::rank::kPairing),
      manifests_("manifests", vz::rank::kNodeMap),
      tasks_("tasks", vz::rank::kLeaf),
      executor_(std::move(parts.executor)) {}

Node::~Node() = default;

// Call it with the metadata lock released, because announce may take that lock.
void Node::after_write() {
  announce();
  prune_sessions();
  wake_.notify_one();
}

void Node::emit(Event event) { events_.send(std::move(event)); }

void Node::log_activity(std::string text) { activity_log_.add(std::move(text), now_ms()); }

std::vector<Activity> Node::activity() { return activity_log_.lines(); }

// With an interval of 60000 and an emission at 100000, a call at 130000 is dropped and one at
// 160000 is sent, since a dropped call does not restart the interval.
void Node::warn_once(const std::string& key, std::uint64_t interval_ms, Event event) {
  const std::uint64_t now = now_ms();  // read before the lock
  named_values_.pass_once(key, now, interval_ms, [&] { events_.send(std::move(event)); });
}

std::map<StoreContainer, vz_meta::SignedReplicaState> Node::replica_states() {
  // The plain auto return type yields a copy made under the lock; a reference would let the map
  // escape it.
  return replicas_.with([](auto& m) { return m; });
}

std::map<StoreContainer, StoreStatus> Node::store_statuses() {
  return status_.with([](auto& m) { return m; });
}

}  // namespace vz_sync
