#pragma once
// Node: the centre of an unlocked session. One object in shared ownership (the daemon, the file
// system view and every node task hold it) that owns the metadata engine, the local stores, the
// peer bookkeeping, the pairing state, the activity log, the named values, the wake-up
// notification and the node's event channel.
//
// Node stays small: each area keeps its state in an owned class or map behind a lock of its own,
// and the methods here are thin entries into them. The node's areas add their methods in files of
// their own (node_peers.cpp, and later content, sessions, pairing, fetching, maintenance).
//
// Locks (names as reported when found poisoned; ranks in vz/checked_mutex.hpp):
//   "meta lock"   the metadata engine; nothing reads or changes it without this lock
//   "attached"    attached removable stores
//   "peers"       PeerBook;  "replicas", "status", "manifests": their maps
//   "pairing"     PairingState; never held together with the metadata lock
//   "activity", "warned"/"flags" (NamedValues), "tasks", "authoring queue": leaves
// Order: the metadata lock before "attached", then "peers", "replicas", "status", "manifests"
// or a store database (a store's "chunk stripe" comes before its "present" and its database).
// Nothing takes the metadata lock while holding another of these. All are blocking locks, never
// held across `co_await`; `maintenance_lock` is the one asynchronous lock, held by a maintenance
// tick for its whole run.
//
// Times: every "_ms" value comes from the node's wall clock (the metadata engine's `Clock`);
// instants (`started`, delays, back-off) from the steady clock.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vz/checked_mutex.hpp"
#include "vz/rt/channel.hpp"
#include "vz/rt/sync.hpp"
#include "vz/rt/task.hpp"
#include "vz/secret.hpp"
#include "vz_meta/meta.hpp"
#include "vz_meta/replica.hpp"
#include "vz_net/transport.hpp"
#include "vz_store/chunker.hpp"
#include "vz_sync/activity.hpp"
#include "vz_sync/content.hpp"
#include "vz_sync/error.hpp"
#include "vz_sync/event.hpp"
#include "vz_sync/file_ops.hpp"
#include "vz_sync/history.hpp"
#include "vz_sync/node_config.hpp"
#include "vz_sync/pairing.hpp"
#include "vz_sync/pairing_state.hpp"
#include "vz_sync/peer_book.hpp"
#include "vz_sync/removable.hpp"
#include "vz_sync/replica.hpp"
#include "vz_sync/search.hpp"
#include "vz_sync/status.hpp"
#include "vz_sync/storage.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {

// The capacity of the node's event channel: a listener further behind loses the oldest events.
inline constexpr std::size_t kEventCapacity = 1024;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // What a node is made of. `meta` is taken over; the root is the data directory joined with
  // "zarns" and the zarn id in 64 lower-case hex digits.
  struct Parts {
    vz_meta::Meta meta;
    std::filesystem::path data_dir;
    NodeConfig config;
    std::shared_ptr<vz_net::Transport> transport;
    // The device's local storage secret (the staging key is derived from it).
    vz::Secret<32> local_secret;
    // Where the node's tasks run.
    asio::any_io_executor executor;
  };

  // Builds a node without starting anything: creates the root folder (and its parents), opens the
  // primary store (the device's built-in store over meta.db, rooted at the root), loads the stored
  // replica states (undecodable ones are skipped) and makes the event channel. Errors: Io when the
  // root cannot be created, the primary store's error, Store when the replica states cannot be
  // read.
  static SyncResult<std::shared_ptr<Node>> build(Parts parts);

  // Builds the node as `build` does, records the port its transport is bound on (the next
  // session's transport binds it again when it is free, so peers find this device where they
  // last saw it) and starts its background work: the peer accept loop, the peer manager and the
  // maintenance loop. A failure leaves nothing running. Errors as for `build`.
  static SyncResult<std::shared_ptr<Node>> start(Parts parts);
  // Stops the node for good: raises the shutdown flag, wakes the maintenance loop, drops every
  // peer session (their writers end), aborts the background tasks and waits until they have
  // ended, then closes the transport. Later calls do nothing. Operations called afterwards fail
  // or find nothing to do; metadata reads keep working.
  asio::awaitable<void> shutdown();
  // The names of the background tasks that have not ended ("peer accept loop", "peer manager",
  // "maintenance loop"); empty after shutdown.
  std::vector<std::string> running_tasks();

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // ---- fixed parts ----

  const std::filesystem::path& root() const { return root_; }
  const NodeConfig& config() const { return config_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  const vz_meta::Clock& clock() const { return clock_; }
  // Wall-clock milliseconds from the node's clock.
  std::uint64_t now_ms() const { return clock_(); }
  const std::shared_ptr<vz_net::Transport>& transport() const { return transport_; }
  const std::shared_ptr<StoreCtx>& primary() const { return primary_; }
  const vz_meta::Identity& identity() const { return identity_; }
  const Id32& device_id() const { return identity_.device_id; }
  const vz::Secret<32>& local_secret() const { return local_secret_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // ---- the metadata engine ----

  using MetaLock = vz::CheckedGuarded<vz_meta::Meta>::Locked;
  // Holds the metadata lock until the guard goes.
  MetaLock lock_meta() { return meta_.lock(); }

  // Runs f(const Meta&) under the metadata lock and returns what it returns. Nothing else.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F, const vz_meta::Meta&> {
    auto meta = lock_meta();
    return std::forward<F>(f)(std::as_const(*meta));
  }

  // Runs f(Meta&) under the metadata lock; then, with the lock released and also when f failed:
  // announces the heads to every connected peer, ends the sessions of former members and raises
  // the wake-up notification. Returns what f returned, unchanged.
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F, vz_meta::Meta&> {
    using R = std::invoke_result_t<F, vz_meta::Meta&>;
    if constexpr (std::is_void_v<R>) {
      run_locked(std::forward<F>(f));
      after_write();
    } else {
      R result = run_locked(std::forward<F>(f));
      after_write();
      return result;
    }
  }

  // Authors `op` in the container's log as Meta::author_file does, then follows up as `write` does.
  // Callers on several threads at once are served together: one of them authors every operation
  // waiting at that moment in one metadata transaction (Meta::author_files) while the others wait
  // for their results. Takes the metadata lock: never call it with the lock held.
  vz::Result<vz_meta::AuthoredFile, vz_meta::MetaError> author_file(const Id16& container, const vz_meta::FileOp& op);

  // ---- events and memories (node.cpp) ----

  // Sends the event to every listener; without listeners it is dropped.
  void emit(Event event);
  // A listener of the events sent from now on.
  vz::BroadcastReceiver<Event> subscribe() const { return events_.subscribe(); }
  void log_activity(std::string text);
  // The activity log, oldest line first.
  std::vector<Activity> activity();
  // Emits `event` unless `key` was emitted less than `interval_ms` ago (by the node's clock; a
  // clock that went back counts as no time passed). The time counts from the emission made.
  void warn_once(const std::string& key, std::uint64_t interval_ms, Event event);
  // Named flags: set when present; setting reports whether it was new, clearing whether it was set.
  bool flag(const std::string& key) { return named_values_.flag(key); }
  bool set_flag(const std::string& key, bool on) { return named_values_.set_flag(key, on); }
  NamedValues& named_values() { return named_values_; }

  // ---- peers (node_peers.cpp) ----

  PeerBook& peer_book() { return peer_book_; }
  // The devices with a live sync session, in no particular order.
  std::vector<Id32> connected_peers() { return peer_book_.connected(); }
  // One row per active physical member other than this device, ascending by id.
  std::vector<PeerInfo> peers();
  // Queues the message on the device's current session and returns at once; a device without a
  // session, or whose session's writer has stopped, discards it silently. Safe with the metadata
  // lock held.
  void send_to(const Id32& device, vz_net::SyncMsg msg);
  // Sends this device's heads, cut down to what each may see, to every connected peer except
  // `except`. With nobody to send to, the metadata lock is not taken.
  void announce(std::optional<Id32> except = std::nullopt);
  // Ends the sessions of devices that are no longer active members, reporting each as
  // disconnected ("peer_changed" false), also when its session was already gone.
  void prune_sessions();

  // ---- pairing, inviting side (pairing_invite.cpp) ----

  // The open invite and the pending joins.
  vz::CheckedGuarded<PairingState>& pairing() { return pairing_; }
  // Opens a new invite, replacing any open one (whose ticket stops working); pending joins stay.
  // NotAllowed "only an admin device can invite" unless this device is an active admin.
  SyncResult<NewInvite> create_invite();
  // Closes the open invite, if any.
  void cancel_invite();
  // Pending joins and the grant requests this device can grant (it holds a grant on the
  // container and its current key), by ascending id.
  std::vector<Approval> approvals();
  // Answers a pending join (delivered to its waiting join server) or a grant request (a refusal
  // leaves the request pending; an approval grants it). NotFound "approval" when the id names
  // neither; a failing grant's error as Meta.
  SyncResult<void> answer_approval(std::uint64_t id, ApprovalAnswer answer);

  // ---- local stores and storage paths (node_stores.cpp) ----

  // The primary store, then the attached stores in ascending order of store id; a snapshot that
  // later attaches and detaches do not change.
  std::vector<std::shared_ptr<StoreCtx>> local_stores();
  // The first of local_stores() with that id, or null.
  std::shared_ptr<StoreCtx> local_store(const Id16& store_id);
  // The attached removable stores by id ("attached"; never held with another node lock).
  vz::CheckedGuarded<std::map<Id16, std::shared_ptr<StoreCtx>>>& attached() { return attached_; }
  // Brings every container's chunk folder in the primary store to its "storage_path" setting,
  // moving the chunk files when it changed. Holds the metadata lock throughout. A container whose
  // folder cannot be changed keeps its folder; the problem goes to its store status and to the
  // event "settings_error". Never fails.
  void apply_storage_paths();

  // ---- content (node_content.cpp, node_read.cpp) ----

  // Cuts the reader's content into chunks, seals them under the container's current key and
  // stores them in the primary store; what a file entry records. Blocking work: callers run it
  // through vz::run_blocking. Errors: LowSpace (event "low_space", nothing read) when the primary
  // store's volume is below the reserve; NotAllowed "no key for this container" (nothing read);
  // Io for a read failure (unchanged), a chunker failure or a chunk file not written; Store. A
  // failure leaves the chunks already stored unreferenced, for garbage collection.
  SyncResult<WrittenContent> write_content(const Id16& container, vz_store::chunker::ReadFn reader);
  // The stored bytes of the chunk from the first local store holding an intact copy; damaged
  // copies met on the way are reported (chunk_damaged) and failing stores passed over.
  std::optional<Bytes> local_stored(const Id16& container, const Id32& chunk);
  // As above, with `now_ms` as the access time recorded (one clock reading serves a batch).
  std::optional<Bytes> local_stored(const Id16& container, const Id32& chunk, std::int64_t now_ms);
  // Chunks read intact whose access times are still to be recorded, by store.
  using PendingTouches = std::vector<std::pair<std::shared_ptr<StoreCtx>, std::vector<Id32>>>;
  // As above, the access time left for the caller to record: the chunk is added under the store
  // that gave it, for that store's StoreCtx::touch_chunks.
  std::optional<Bytes> local_stored(const Id16& container, const Id32& chunk, std::int64_t now_ms,
                                    PendingTouches& later);
  // Opens stored bytes with the key of the reference's epoch. Errors: NotAllowed "no key for
  // this chunk's epoch"; Crypto when the bytes do not match the id or do not open.
  SyncResult<Bytes> decrypt(const Id16& container, const vz_meta::ChunkRef& ref, std::span<const std::uint8_t> bytes);
  // The plaintext of a chunk that a local store holds; none when none holds it.
  SyncResult<std::optional<Bytes>> local_chunk_plain(const Id16& container, const vz_meta::ChunkRef& ref);
  // Reports a damaged copy on `store`: an activity line, the event "integrity_error" (not
  // repaired) and a wake-up.
  void chunk_damaged(const StoreCtx& store, const Id16& container, const Id32& chunk);
  // The references a store must hold for the version (the metadata lock held by the caller).
  VersionRefs version_refs(const vz_meta::Meta& meta, const Id16& container, const Id32& version,
                           const vz_meta::Content& content);
  // The version's data-chunk references; an indirect list is expanded from local pieces and kept
  // in "manifests". Null when a piece is missing, damaged or does not open or decode here.
  SharedRefs data_refs_local_with(const vz_meta::Meta& meta, const Id16& container, const Id32& version,
                                  const vz_meta::Content& content);
  // As data_refs_local_with, taking the metadata lock itself.
  SharedRefs data_refs_local(const Id16& container, const Id32& version, const vz_meta::Content& content);

  // ---- file operations (node_files.cpp) ----

  // Authors a put of `entry` (its name normalised) for `file`: it supersedes `supersedes_base`
  // when given, else the file's winner (a deletion included), else nothing. In a container that
  // commits automatically, superseded heads dirty for at least the commit interval are committed
  // first. `committed` none: committed exactly under commit-on-save. Then the primary store
  // records that it holds the new version, and the change is reported, announced and woken on.
  // Errors: Meta "invalid file name" (before any lock); NotFound "container" when the container is
  // unknown or its fold not loaded; Meta for what the engine refuses (a commit made first stays);
  // the error of recording the local version (the put stays authored, no events, no announcement).
  // Takes the metadata lock: never call it with the lock held.
  SyncResult<Id32> put_entry_with(const Id16& container, const Id16& file, vz_meta::Entry entry,
                                  std::optional<Id32> supersedes_base, std::optional<bool> committed);
  // Authors a deletion superseding the file's winner. NotFound "file" when the container's fold is
  // not loaded or the file has no version; Meta for what the engine refuses. Records no local
  // version and ignores the commit mode.
  SyncResult<void> delete_file(const Id16& container, const Id16& file, bool to_trash);
  // The item at a "/"-separated path, the item named `name` under `parent`, and the listing of a
  // directory, as the container's fold gives them with the zarn's device names. None (an empty
  // listing) when the container's fold is not loaded.
  std::optional<vz_meta::DirItem> resolve_path(const Id16& container, std::string_view path);
  std::optional<vz_meta::DirItem> lookup(const Id16& container, const vz_meta::Parent& parent, std::string_view name);
  std::vector<vz_meta::DirItem> list_dir(const Id16& container, const vz_meta::Parent& dir);
  // The display names of devices as the zarn state gives them; valid while `state` is (that is,
  // inside the metadata lock).
  static vz_meta::DeviceNameFn device_name_fn(const vz_meta::ZarnState& state);

  // ---- conflicts (node_conflicts.cpp) ----

  // Every file with conflict copies in the loaded containers, sorted by container, path, copies.
  std::vector<ConflictRow> conflicts();
  // Settles a file on its winner: one put of the winner's entry superseding every head. Nothing
  // is authored for a single head. NotFound "container" without a loaded fold; NotFound "file"
  // when the file has no winner or its winner is a deletion; Meta for what the engine refuses.
  SyncResult<void> resolve_conflict(const Id16& container, const Id16& file);
  // Keeps `version` (any put of the container) as a new file named `name` under `parent` with a
  // random id, then resolves `file`. Its new id. NotFound "conflict copy" when the version is not
  // a put of a loaded container; the errors of put_entry_with (nothing authored) and of
  // resolve_conflict (the new file stays).
  SyncResult<Id16> detach_conflict(const Id16& container, const Id16& file, const Id32& version,
                                   const vz_meta::Parent& parent, std::string name);

  // ---- history, commits and restore (history.cpp) ----

  // The versions of the file at `path`, newest first, then the committed versions of earlier
  // files that stood at the same place. A path naming nothing live finds the deleted file last
  // seen there. NotFound "container" without a loaded fold; NotFound with the path as given when
  // no file stood there.
  SyncResult<std::vector<VersionInfo>> history_list(const Id16& container, std::string_view path);
  // The deleted files within `prefix` whose earlier content some store still holds, latest
  // deletion first, then by path. Empty without a loaded fold.
  std::vector<TrashItem> history_trash(const Id16& container, std::optional<std::string_view> prefix);
  // The uncommitted heads of live files within `scope`, by path.
  std::vector<ChangeInfo> history_changes(const Id16& container, std::optional<std::string_view> scope);
  // Commits the changes within any of `selectors` (all of them when there is none), at most 1024
  // versions per commit operation, each with `message`; then announces, prunes and wakes, also
  // after a failure. The number selected, or the first refused commit's error (earlier ones stay).
  SyncResult<std::uint64_t> history_commit(const Id16& container, const std::vector<std::string>& selectors,
                                           std::optional<std::string> message);
  // Commits this device's uncommitted heads that have been dirty for their container's automatic
  // commit interval. Does nothing while the engine is halted or catching up.
  void auto_commit();
  // Whether the version's content can still be had: a store holds it, or every chunk is in a
  // local store. Directories and empty files always can; unknown versions and deletions never.
  bool version_available(const Id16& container, const Id32& version);
  // Writes the version again as the file's newest version (where the file stands now, or where
  // it stood when deleted), or as a new file at `target`. The new version's id. Expired when the
  // content is held nowhere; NotFound with the parent path when the target's folder is missing;
  // Invalid "... already exists" when its name is taken; put_entry_with's errors.
  SyncResult<Id32> history_restore(const Id16& container, const Id32& version, std::optional<std::string_view> target);
  // Brings the files within `scope` back to their state at `at_ms`: new versions for files that
  // changed, deletions (to the trash) for files made since. NotFound "container" without a
  // loaded fold; the first refused write's error (what was done before stays).
  SyncResult<RestoreReport> history_restore_at(const Id16& container, std::string_view scope, std::uint64_t at_ms);

  // ---- versions held locally (node_on_demand.cpp) ----

  // Records that the primary store holds the version: a retained row (head or history, as the
  // fold has it) with its chunk references counted, or, when the row exists, a fresh last access.
  // A version that is unknown, a deletion or of a container not loaded is no error and changes
  // nothing. Errors: the store database's. Takes the metadata lock: never call it with the lock held.
  SyncResult<void> note_local_version(const Id16& container, const Id32& version);

  // ---- reading on demand (node_on_demand.cpp) ----
  // These coroutines keep the node alive themselves while they run; callers hold it shared.

  // The plaintext of a chunk: from a local store when one holds it intact, else fetched from the
  // connected sources one at a time (best first, each at most the time left before the read
  // deadline), stored in the primary store and, with a version given, the version noted as held
  // here. Errors: the local read's (NotAllowed "no key for this chunk's epoch", Crypto);
  // Unavailable when no source delivered it in time; after a fetch, the store write's, the
  // version note's or the decryption's error (the chunk stays stored).
  asio::awaitable<SyncResult<Bytes>> chunk_plain(Id16 container, vz_meta::ChunkRef ref, std::optional<Id32> version);
  // Starts a detached fetch into the primary store of the first few of `refs` (in order) that it
  // lacks; returns at once. Nothing is started when it lacks none; failures only leave chunks
  // missing. The task holds the node until it ends and is not stopped by shutdown.
  void read_ahead(Id16 container, Id32 version, std::vector<vz_meta::ChunkRef> refs);
  // The version's data-chunk references; the pieces of an indirect list that no local store
  // holds are fetched first (and kept in the primary store). Errors: a piece's read error;
  // Unavailable when the list still cannot be assembled.
  asio::awaitable<SyncResult<SharedRefs>> data_refs(Id16 container, Id32 version, vz_meta::Content content);
  // The whole plaintext of a version, read as chunk_plain reads. Errors: NotFound "version" for
  // a version unknown here or a deletion; the errors of data_refs and chunk_plain.
  asio::awaitable<SyncResult<Bytes>> read_version(Id16 container, Id32 version);
  // Whether the version's content hashes to its entry's content hash; the content is hashed
  // chunk by chunk, never held whole. Errors as read_version; a mismatch is false, not an error.
  asio::awaitable<SyncResult<bool>> verify_version(Id16 container, Id32 version);

  // ---- replica states and store status ----

  // Keeps `state` when the zarn state accepts it (an active physical host, a known store that is
  // not removed, a built-in store reported by its own device, a valid signature) and its hlc is
  // above the one held for its (store, container); then stores it in meta.db (a failing write
  // leaves it in memory only) and emits "health_changed". True when it was kept.
  bool accept_replica(vz_meta::SignedReplicaState state);
  // Reports a change of `files` of `container`: "conflict_detected" for each of them that now has
  // conflicting versions (when this device holds the container's keys), then one "files_changed"
  // with all of them in the given order. Nothing for an empty list.
  void after_container_change(const Id16& container, const std::vector<Id16>& files);

  // Copies of the known replica states and of the local stores' status.
  std::map<StoreContainer, vz_meta::SignedReplicaState> replica_states();
  std::map<StoreContainer, StoreStatus> store_statuses();
  // The status records ("status"; the metadata lock, when held with it, comes first; never held
  // with "replicas").
  vz::CheckedGuarded<std::map<StoreContainer, StoreStatus>>& status() { return status_; }

  // ---- replica states of local stores, copy counting and reports (replica_*.cpp) ----

  // The state of `store` for `container` as `status` describes it, at clock value `hlc`. The
  // caller holds the metadata lock (`meta`). Errors: the store database's, the engine's.
  SyncResult<vz_meta::ReplicaState> build_state(const vz_meta::Meta& meta, StoreCtx& store, const Id16& container,
                                                const StoreStatus& status, vz_meta::Hlc hlc);
  // Signs and publishes the state of every status record whose state changed (free space aside)
  // or was last published a republish interval ago. Never fails: a pair that cannot be built or
  // whose clock value cannot be stored waits for the next call.
  void publish_states();
  // One row per status record, by (store, container).
  std::vector<LocalStatus> local_status();
  // The health of a container; none when the zarn has no such container (deleted ones have one).
  // Takes the metadata lock.
  std::optional<ContainerHealth> container_health(const Id16& container);
  // Wall-clock ms since which `store` has lacked something of the container: its state's oldest
  // change not yet copied, or without a state the store's assignment. None when it lacks nothing
  // or cannot tell. The caller holds the metadata lock (`meta`).
  std::optional<std::uint64_t> behind_since(const vz_meta::Meta& meta, const Id16& store, const Id16& container);
  // The pinned stores with a lag limit that are at 80 % of it or beyond, ascending by id, each
  // with whether it is past the limit (overdue). The caller holds the metadata lock.
  std::vector<std::pair<BehindInfo, bool>> behind_report(const vz_meta::Meta& meta, const Id16& container);
  // Events for lagging stores (once per store, container and overdue flag per day) and for stores
  // short of space (once per store per hour).
  void check_warnings();
  // Where the copies of the file's current version are; none when the container's fold is not
  // loaded or the file has no winner or its winner is a deletion.
  std::optional<FileReplicas> file_replicas(const Id16& container, const vz_meta::FileId& file);

  // ---- storage reports (storage.cpp, storage_tree.cpp) ----

  // How much each container that is not deleted occupies, and this device's own use. Store
  // error when a local store's database cannot be read.
  SyncResult<StorageSummary> storage_summary();
  // The children of the directory at `path` ("/"-separated, surrounding "/" ignored; empty for
  // the root) with what lies in and under each, largest first, equal sizes by name. NotFound
  // "container" without a loaded fold; NotFound with the trimmed path when it names no directory.
  SyncResult<std::vector<TreeEntry>> storage_tree(const Id16& container, std::string_view path);

  // ---- file-name search (search.cpp) ----

  // One page of the files matching the query, best-matching names first. Errors: Store when a
  // statement fails. Takes the metadata lock: never call it with the lock held.
  SyncResult<SearchResult> search(const SearchQuery& query);
  // Runs one statement of a search on `db` under its own lock alone and reads its rows.
  SyncResult<std::vector<search::Row>> search_rows(const vz_store::Db& db, const search::Sql& sql);
  // Where the shown version of a search hit can be had, `connected` being the devices with a live
  // session. The caller holds the metadata lock (`meta`) that `holders` was made under.
  Availability hit_availability(const vz_meta::Meta& meta, const Holders& holders, const Id16& container,
                                const vz_meta::Version& shown, const std::set<Id32>& connected);

  // ---- giving back local space and key upkeep (store_evict.cpp, key_maintenance.cpp) ----

  // Keeps an Online store within its cache limit for the container: drops retained versions,
  // least recently used first, with the chunks no other retained version counts, until the store
  // is within the limit; heads and committed versions only when enough copies exist elsewhere.
  // When such versions keep it over the limit, "settings_error" (once per container per hour).
  // Errors: the store database's or a chunk file's; what was dropped before stays dropped.
  SyncResult<void> evict_cache(const std::shared_ptr<StoreCtx>& store, const Id16& container);
  // Removes every retained version and every chunk file the primary store holds for the
  // container, without counting other copies; the number of versions removed. Errors: Store, Io;
  // what was deleted before stays deleted.
  SyncResult<std::uint64_t> force_drop(const Id16& container);
  // Rotates the zarn key and container keys when this device leads among the connected
  // candidates, and grants pinned containers to the recovery devices of removable stores. Never
  // fails; announces and emits "state_changed" only when it authored something.
  void key_maintenance();

  // ---- removable stores (removable_attach.cpp, removable_create.cpp, removable_list.cpp) ----

  // Attaches the store of this zarn found at `path` (the store folder, or a volume holding it):
  // opens its database (re-keyed to the current zarn key when that is newer), takes in its ops,
  // checks that the zarn knows the store, refreshes its recovery file and adds it to the attached
  // set. The id of an already attached store is returned at once. Errors: NotFound "no store for
  // this zarn at {}", Store (store.json, store.db), Invalid "that store belongs to another zarn",
  // NotAllowed "this device does not hold the key this store was last written with", Meta,
  // NotAllowed "this store is not registered in the zarn, or has been removed".
  SyncResult<Id16> store_attach(const std::filesystem::path& path);
  // Copies every op the store lacks into it, then detaches it with its final replica states
  // written into it. NotFound "store is not attached" (also for the primary store); Meta when
  // the copy fails (the store stays attached).
  SyncResult<void> store_eject(const Id16& store_id);
  // Takes the store out of the attached set and publishes its containers' states as not
  // attached: built afresh and also written into the store when `ejected`, else the last
  // published ones. Nothing happens for a store that is not attached. Never fails.
  void detach(const Id16& store_id, bool ejected);
  // The key of the store's safe flag: "store:<32 hex>:safe".
  static std::string store_key(const Id16& store_id);
  // Seals the current zarn key to the store's recovery identity again when recovery.json holds
  // an older epoch. Nothing without recovery.json or when its identity was removed. Errors: Store
  // (reading or writing the file), Meta (sealing).
  SyncResult<void> refresh_recovery_file(const std::filesystem::path& folder);
  // Re-keys an attached store's database to the current zarn key when store.json names an older
  // epoch, then rewrites store.json. Errors: Store.
  SyncResult<void> rekey_store_db(StoreCtx& store);
  // The removable-store step of a maintenance tick: detaches the stores whose folder vanished,
  // scans the search folders and mounted volumes (at most once per 5 s) and attaches the stores
  // found there, then copies the ops into every attached store and refreshes its recovery file.
  void scan_removable_stores();
  // Makes a new removable store of this zarn on the volume at `volume`, registers it (with a
  // location and a recovery identity when given) and attaches it. Errors: NotAllowed "only an
  // admin device can create a store" / "no zarn key", NotFound "{} is not a directory", Invalid
  // "this volume already holds a store for this zarn", Crypto (a weak recovery passphrase: nothing
  // written), Store, Meta, and the errors of store_attach.
  SyncResult<Id16> store_create(const std::filesystem::path& volume, const std::string& name,
                                std::optional<Id16> location, std::optional<std::string_view> recovery_passphrase);
  // Marks each attached store safe to remove once it holds everything pinned on it that this
  // device can read and no scrub of it is running or due (a due one that is not paused is started,
  // unthrottled); clears the mark when the store is incomplete.
  void finish_removable_sync();
  // Takes the store out of the zarn: ejects it when attached here, removes its recovery device
  // and authors the removal. Errors: Meta (the detach stays done).
  SyncResult<void> store_remove(const Id16& store_id);
  // The zarn's stores in use, built-in ones first, by name.
  std::vector<StoreView> store_list();

  // ---- wake-up, maintenance and shutdown ----

  // Raised after local writes and arrivals from peers; holds at most one pending wake-up.
  vz::Notify& wake() { return wake_; }
  // Held by each maintenance tick for its whole run, so that ticks never overlap.
  vz::AsyncMutex& maintenance_lock() { return maintenance_lock_; }
  bool shutting_down() const { return shutting_down_.load(); }
  // Sets the shutdown flag (once; it never goes back). True for the call that set it.
  bool raise_shutdown_flag() { return !shutting_down_.exchange(true); }

 private:
  Node(Parts& parts, std::filesystem::path root, std::shared_ptr<StoreCtx> primary,
       std::map<StoreContainer, vz_meta::SignedReplicaState> replicas);

  template <class F>
  auto run_locked(F&& f) -> std::invoke_result_t<F, vz_meta::Meta&> {
    auto meta = lock_meta();
    return std::forward<F>(f)(*meta);
  }
  // The follow-up of every write: announce, prune, wake.
  void after_write();
  // Start-up (node_start.cpp): the transport's port into meta.db, the background tasks.
  void remember_listen_port();
  void spawn_tasks();
  // The follow-up of a file operation: events for the changed files, announce, wake.
  void after_file_change(const Id16& container, const std::vector<Id16>& changed);

  // Fields, in the order of the node's definition.
  const std::filesystem::path root_;
  const NodeConfig config_;
  const std::chrono::steady_clock::time_point started_;
  const vz_meta::Clock clock_;
  const std::shared_ptr<vz_net::Transport> transport_;
  const std::shared_ptr<StoreCtx> primary_;
  vz::BroadcastSender<Event> events_;
  vz::CheckedGuarded<vz_meta::Meta> meta_;
  // author_file's waiting operations, each with its caller's wake-up, and whether a caller is
  // authoring a group ("authoring queue", a leaf: released before the metadata lock is taken).
  struct AuthorWait;
  vz::CheckedMutex author_mutex_{"authoring queue", vz::rank::kLeaf};
  std::vector<AuthorWait*> author_queue_;
  bool author_running_ = false;
  const vz_meta::Identity identity_;
  const vz::Secret<32> local_secret_;
  vz::CheckedGuarded<std::map<Id16, std::shared_ptr<StoreCtx>>> attached_;
  vz::CheckedGuarded<std::map<StoreContainer, vz_meta::SignedReplicaState>> replicas_;
  vz::CheckedGuarded<std::map<StoreContainer, StoreStatus>> status_;
  PeerBook peer_book_;
  vz::CheckedGuarded<PairingState> pairing_;
  vz::CheckedGuarded<std::unordered_map<Id32, std::shared_ptr<const std::vector<vz_meta::ChunkRef>>, vz_meta::IdHash>>
      manifests_;
  ActivityLog activity_log_;
  NamedValues named_values_;
  vz::Notify wake_;
  vz::AsyncMutex maintenance_lock_;
  vz::CheckedGuarded<std::vector<vz::TaskHandle<void>>> tasks_;
  std::atomic<bool> shutting_down_{false};
  // Set by the first shutdown: the flag alone may have been raised earlier, and the background
  // work must still be stopped then.
  std::atomic<bool> shutdown_started_{false};
  const asio::any_io_executor executor_;
};

}  // namespace vz_sync
