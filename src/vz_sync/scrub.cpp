// Scrub schedule, pause, status and the starting of due passes.
#include "vz_sync/scrub.hpp"

#include <algorithm>
#include <set>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_store/query_rows.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

// Decides when a local store's scrub pass is due, starts it, and reports progress and damage.
// Timing rests on two records in the store's own database: the scrub_state row, where a start
// later than the last completion means an unfinished pass, and a first-seen time that stands in
// until a pass has completed. Pause and running marks are node flags keyed by store id. The
// periodic path runs from scrub_if_due through scrub_due to start_scrub, which hands the work to
// scrub_store. The status and damage queries start nothing and write nothing to the stores.
constexpr std::string_view kFirstSeenKey = "store_first_seen";

// Big-endian, the order in which first_seen folds the bytes back: 258 becomes six zero bytes, then
// 1, 2. Changing one side alone would misread times already stored.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// The stored first-seen time when it is exactly 8 bytes; none for anything else or an error.
std::optional<std::uint64_t> first_seen(const vz_store::Db& db) {
  auto got = db.local_get(kFirstSeenKey);
  if (!got || !*got || (*got)->size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : **got) v = (v << 8) | b;
  return v;
}

// now - max(last completed, first seen), 0 when the clock is behind.
std::uint64_t elapsed_since(std::uint64_t now, std::int64_t last_completed, std::uint64_t seen) {
  // The later of the two times counts, so with now 100, completed 40 and seen 70 the result is 30.
  // The comparison before subtracting keeps the unsigned difference from wrapping.
  const std::uint64_t base = std::max(static_cast<std::uint64_t>(last_completed), seen);
  return now > base ? now - base : 0;
}

// Runs a single-number query, binding `arg` as its one parameter when given. A database error, a
// missing row and a negative value all come back as 0, so callers can't tell a failure from an
// empty store.
std::uint64_t count_of(const vz_store::Db& db, std::string_view sql, std::optional<std::int64_t> arg) {
  auto n = db.with([&](vz_store::Conn& c) -> vz_store::StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare(sql));
    if (arg) VZ_TRY(s.bind_all(*arg));
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return std::int64_t{0};
    return s.i64(0);
  });
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::vector<std::pair<Id16, Id32>> pairs_of(std::vector<vz_store::ChunkKey> keys) {
  std::vector<std::pair<Id16, Id32>> out;
  out.reserve(keys.size());
  for (const vz_store::ChunkKey& k : keys) out.emplace_back(k.container, k.chunk);
  return out;
}

// The pass task: runs the pass and drops its outcome.
asio::awaitable<void> pass_task(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> store, bool unthrottled) {
  (void)co_await scrub_store(std::move(node), std::move(store), unthrottled);
}

// The version's chunk list as far as this device can make it: its own refs, then for indirect
// content the data refs when the local stores can expand them.
std::vector<vz_meta::ChunkRef> chunk_list(Node& node, const vz_meta::Meta& meta, const Id16& container,
                                          const vz_meta::Version& v, const vz_meta::Content& content) {
  if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) return direct->refs;
  std::vector<vz_meta::ChunkRef> out = std::get<vz_meta::Content::Indirect>(content.value).pieces;
  // Without the expanded data refs the list still holds the pieces, so damage to a piece is found
  // even when the data refs are out of reach.
  if (SharedRefs data = node.data_refs_local_with(meta, container, v.id, content))
    out.insert(out.end(), data->begin(), data->end());
  return out;
}

}  // namespace

nlohmann::json to_json(const ScrubStatus& s) {
  // Each unrepaired entry becomes a two-element array, container first and chunk second.
  nlohmann::json unrepaired = nlohmann::json::array();
  for (const auto& [c, k] : s.unrepaired) unrepaired.push_back(nlohmann::json::array({c, k}));
  return nlohmann::json{{"store", s.store},
                        {"store_name", s.store_name},
                        {"running", s.running},
                        {"paused", s.paused},
                        {"pass_started_ms", s.pass_started_ms},
                        {"last_completed_ms", s.last_completed_ms},
                        {"interval_days", s.interval_days},
                        {"overdue", s.overdue},
                        {"chunks_total", s.chunks_total},
                        {"chunks_remaining", s.chunks_remaining},
                        {"unrepaired", std::move(unrepaired)}};
}

std::string scrub_paused_key(const Id16& store) { return "scrub:" + vz::to_hex(store) + ":paused"; }
std::string scrub_running_key(const Id16& store) { return "scrub:" + vz::to_hex(store) + ":running"; }

vz_store::StoreResult<std::pair<std::int64_t, std::int64_t>> scrub_times(const vz_store::Db& db) {
  return db.with([](vz_store::Conn& c) -> vz_store::StoreResult<std::pair<std::int64_t, std::int64_t>> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT pass_started_ms, last_completed_ms FROM scrub_state WHERE id = 1"));
    VZ_TRY_ASSIGN(bool row, s.step());
    // The row with id 1 must exist; its absence is reported as corruption rather than read as a
    // store never scrubbed.
    if (!row) return vz::unexpected(vz_store::StoreError::corrupt("scrub_state"));
    VZ_TRY_ASSIGN(std::int64_t started, s.i64(0));
    VZ_TRY_ASSIGN(std::int64_t completed, s.i64(1));
    return std::pair{started, completed};
  });
}

std::uint32_t scrub_interval_days(Node& node, const Id16& store) {
  return node.read([&](const vz_meta::Meta& meta) {
    const auto& stores = meta.state().stores;
    auto it = stores.find(store);
    if (it == stores.end() || it->second.removed) return kDefaultScrubIntervalDays;
    return it->second.scrub_interval_days;
  });
}

bool scrub_due(Node& node, StoreCtx& store, bool removable) {
  auto times = scrub_times(*store.db());
  if (!times) return false;
  const auto [started, completed] = *times;
  // An unfinished pass skips the interval test, so an interrupted one is picked up again without
  // waiting.
  if (started > completed) return true;
  const std::uint64_t days = scrub_interval_days(node, store.store_id());
  std::optional<std::uint64_t> seen = first_seen(*store.db());
  if (!seen) {
    // A failed write is tried again by the next test.
    (void)store.db()->local_set(kFirstSeenKey, be64(node.now_ms()));
    // Elapsed time is then about 0, so a newly seen store with no completed pass waits a full
    // interval instead of being scrubbed at once.
    seen = node.now_ms();
  }
  // With an interval of 30, a fixed store's threshold is 30 * 43,200,000 ms, or 15 days; a
  // removable store's is 30 days.
  const std::uint64_t threshold = days * (removable ? kScrubDayMs : kScrubHalfDayMs);
  return elapsed_since(node.now_ms(), completed, *seen) > threshold;
}

void scrub_pause(Node& node, const Id16& store, bool paused) {
  node.set_flag(scrub_paused_key(store), paused);
  // Only resuming needs the wake: a running pass notices a pause by itself between batches.
  if (!paused) node.wake().notify_one();
}

std::vector<ScrubStatus> scrub_status(Node& node) {
  std::vector<ScrubStatus> out;
  for (const std::shared_ptr<StoreCtx>& store : node.local_stores()) {
    const vz_store::Db& db = *store->db();
    auto times = scrub_times(db);
    if (!times) continue;
    const auto [started, completed] = *times;
    ScrubStatus s;
    s.store = store->store_id();
    s.pass_started_ms = static_cast<std::uint64_t>(started);
    s.last_completed_ms = static_cast<std::uint64_t>(completed);
    s.chunks_total = count_of(db, "SELECT count(*) FROM chunks WHERE present = 1", std::nullopt);
    if (started > completed) {
      // The bound includes equality because chunks proved in this pass are stamped above its
      // start: with a start of 1000, a chunk at 1000 still counts as remaining and one at 1001
      // doesn't.
      s.chunks_remaining =
          count_of(db, "SELECT count(*) FROM chunks WHERE present = 1 AND verified_ms <= ?1", started);
    }
    s.interval_days = scrub_interval_days(node, s.store);
    s.store_name = node.read([&](const vz_meta::Meta& meta) { return meta.state().store_name(s.store); });
    s.running = node.flag(scrub_running_key(s.store));
    s.paused = node.flag(scrub_paused_key(s.store));
    const std::uint64_t now = node.now_ms();
    // A store with no recorded first sight is taken as seen now, which gives no elapsed time;
    // unlike scrub_due, nothing is recorded here.
    const std::uint64_t seen = first_seen(db).value_or(now);
    // Whole days apply even to fixed stores, so one with an interval of 30 is due after 15 days
    // but overdue only after 30.
    s.overdue = s.chunks_total > 0 && elapsed_since(now, completed, seen) > s.interval_days * kScrubDayMs;
    auto damaged = store->damaged();
    // If the damage list can't be read, the store is still reported, with an empty list.
    if (damaged) s.unrepaired = pairs_of(std::move(*damaged));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<DamagedFile> damaged_files(Node& node) {
  std::vector<DamagedFile> out;
  for (const std::shared_ptr<StoreCtx>& store : node.local_stores()) {
    auto damaged = store->damaged();
    if (!damaged || damaged->empty()) continue;
    std::set<std::pair<Id16, Id32>> bad;
    // Keyed by container and chunk together, so the same chunk id in another container doesn't
    // match.
    for (const vz_store::ChunkKey& k : *damaged) bad.emplace(k.container, k.chunk);
    // Taken after the store's damage list is read, and held for the walk because the folds and
    // versions below are used by reference.
    auto meta = node.lock_meta();
    for (const Id16& container : meta->loaded_containers()) {
      const vz_meta::ContainerFold& fold = meta->slot(container)->fold;
      for (const auto& [file, view] : fold.views()) {
        for (const vz_meta::Version* v : fold.versions_of(file)) {
          const auto* put = v->body.put();
          if (put == nullptr) continue;
          for (const vz_meta::ChunkRef& ref : chunk_list(node, *meta, container, *v, put->entry.content)) {
            if (bad.count({container, ref.id}) == 0) continue;
            out.push_back(DamagedFile{store->store_id(), container, fold.path_of(file).value_or(""), v->id});
            // One bad chunk is enough: a version with several is listed once per store, though
            // damage in two stores gives two entries.
            break;
          }
        }
      }
    }
  }
  return out;
}

void start_scrub(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> store, bool unthrottled) {
  // Fetched before `node` is moved into the task; within the same call, the move could empty the
  // pointer first.
  const asio::any_io_executor ex = node->executor();
  vz::spawn(ex, "scrub pass", pass_task(std::move(node), std::move(store), unthrottled));
}

void scrub_if_due(const std::shared_ptr<Node>& node) {
  for (const std::shared_ptr<StoreCtx>& store : node->local_stores()) {
    if (store->removable()) continue;
    if (node->flag(scrub_paused_key(store->store_id()))) continue;
    if (!scrub_due(*node, *store, false)) continue;
    // Must stay the last test: a flag set for a store that is then skipped would have no pass to
    // clear it, and would block later ones. Setting it before the spawn also stops another tick
    // from starting a second pass.
    if (!node->set_flag(scrub_running_key(store->store_id()), true)) continue;
    start_scrub(node, store, false);
  }
}

}  // namespace vz_sync
