#pragma once
// Scrubbing: re-reading every chunk file a local store holds, proving it against its id and
// putting the store's bookkeeping right.
//
// A pass walks the store's present chunks in batches of kScrubBatch, oldest verification first.
// A good file gets a fresh `verified_ms`; a vanished one is marked absent; a corrupt one (wrong
// length, wrong hash, or a file that cannot be read) is moved to the quarantine, marked absent
// and listed in `damaged`, so the maintenance tick fetches a good copy again. After the batches a
// walk over the chunk folders takes back valid files the store lost track of and deletes stray
// ones, and the store database's pages and ops are checked.
//
// Progress lives in the store database's `scrub_state` row: a pass is in progress while
// `pass_started_ms` > `last_completed_ms`. Every chunk verified in a pass gets a `verified_ms`
// above `pass_started_ms`, so a pass that stopped (pause, shutdown, detach, crash, failure) and is
// run again goes on with the chunks it has not proved yet.
//
// Markers in the node's named flags, per store (its id in 32 lower-case hex digits):
//   "scrub:<id>:running"  a pass of the store runs or is being started
//   "scrub:<id>:paused"   the user paused the store's scrub; a pass stops at its next batch
// Flags live in memory only: a pause ends with the session.
//
// A pass never holds a lock across its work; pause, shutdown and detachment are seen between
// batches only. Reading and hashing run on a blocking pool, so the task's executor stays free.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz_meta/entry.hpp"
#include "vz_store/db.hpp"
#include "vz_sync/error.hpp"

namespace vz_sync {

using vz_meta::Id16;
using vz_meta::Id32;

class Node;
class StoreCtx;

// Chunks proved per batch.
inline constexpr std::int64_t kScrubBatch = 256;
// A valid stray chunk file younger than this (by its modification time) is kept.
inline constexpr std::int64_t kStrayAgeMs = 86'400'001;
// The interval of a store the zarn does not know (or removed).
inline constexpr std::uint32_t kDefaultScrubIntervalDays = 30;
inline constexpr std::uint64_t kScrubDayMs = 86'400'000;
inline constexpr std::uint64_t kScrubHalfDayMs = 43'200'000;

// The tally of one run of a pass (a resumed pass starts a new tally).
struct ScrubReport {
  Id16 store{};
  // Chunks found corrupt, in the order found.
  std::vector<std::pair<Id16, Id32>> damaged;
  // Chunk files read and tested, and their bytes.
  std::uint64_t checked = 0;
  std::uint64_t bytes = 0;
  // Chunks marked absent because their file was gone.
  std::uint64_t missing = 0;
  // Valid files taken back, and files deleted, by the folder walk.
  std::uint64_t adopted = 0;
  std::uint64_t removed = 0;
  std::uint64_t ops_checked = 0;
  std::uint64_t ops_bad = 0;
  // The database check passed (true until it runs).
  bool db_ok = true;
  // The pass reached its end.
  bool completed = false;
};

// The scrub state of one local store, as "scrub.status" reports it.
struct ScrubStatus {
  Id16 store{};
  std::string store_name;
  bool running = false;
  bool paused = false;
  std::uint64_t pass_started_ms = 0;
  std::uint64_t last_completed_ms = 0;
  std::uint32_t interval_days = kDefaultScrubIntervalDays;
  // The store holds present chunks and its last pass (or its first sight) is older than its
  // interval in whole days.
  bool overdue = false;
  std::uint64_t chunks_total = 0;
  // While a pass is in progress: present chunks it has not verified yet; otherwise 0.
  std::uint64_t chunks_remaining = 0;
  std::vector<std::pair<Id16, Id32>> unrepaired;
};

// The record's members as a JSON object (ids as byte arrays; the control interface hexifies).
nlohmann::json to_json(const ScrubStatus& s);

// A file version that holds a damaged chunk of a local store.
struct DamagedFile {
  Id16 store{};
  Id16 container{};
  // The file's path in its container ("/"-separated), empty when it cannot be made.
  std::string path;
  Id32 version{};
};

// The named-flag keys of a store's scrub.
std::string scrub_paused_key(const Id16& store);
std::string scrub_running_key(const Id16& store);

// (pass_started_ms, last_completed_ms) of the store database's scrub state. Errors: Database.
vz_store::StoreResult<std::pair<std::int64_t, std::int64_t>> scrub_times(const vz_store::Db& db);

// The store's interval in days from the zarn state; kDefaultScrubIntervalDays for a store it does
// not know or that was removed. Takes the metadata lock.
std::uint32_t scrub_interval_days(Node& node, const Id16& store);

// Whether a pass of the store is due: always while one is in progress; otherwise when more than
// its interval has passed since the later of its last completed pass and the time this device
// first looked at it (recorded on the first call). A fixed store's interval counts in half-days,
// a removable one's (`removable` true) in whole days. A database error says not due.
bool scrub_due(Node& node, StoreCtx& store, bool removable);

// Sets or clears the store's paused flag; clearing it wakes the maintenance loop so that an
// unfinished pass resumes at the next tick. The store need not exist.
void scrub_pause(Node& node, const Id16& store, bool paused);

// The scrub state of every local store in local order; a store whose state cannot be read is
// left out.
std::vector<ScrubStatus> scrub_status(Node& node);

// For each local store with damaged chunks, the versions (of containers this device can read)
// whose chunk lists hold one of them.
std::vector<DamagedFile> damaged_files(Node& node);

// Runs a pass of `store` to its end or to an early stop: sets the running flag, runs, clears the
// flag and wakes the maintenance loop in every outcome. `unthrottled` drops the rate limit (one
// yield between batches instead of the pause the node's scrub rate asks for). Errors: Store for
// the store database, Io for a chunk folder that cannot be listed or a file that cannot be
// deleted, put_chunk's errors, Meta when the ops cannot be read, Invalid "chunk vanished" when a
// file being taken back disappears. A failed run leaves the pass in progress.
asio::awaitable<SyncResult<ScrubReport>> scrub_store(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> store,
                                                     bool unthrottled);

// Starts scrub_store as a detached task of its own that drops the result. The caller sets the
// running flag first when it needs the guard against a second pass.
void start_scrub(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> store, bool unthrottled);

// Starts a pass for each fixed local store that is due, not paused and not running already.
void scrub_if_due(const std::shared_ptr<Node>& node);

// Tests only: called on the pass's task after each batch's progress event, with the pause the
// pass is about to take (0 for a mere yield).
using ScrubPaceHook = std::function<void(const Id16& store, std::uint64_t pause_ms)>;
void set_scrub_pace_hook(ScrubPaceHook hook);

}  // namespace vz_sync
