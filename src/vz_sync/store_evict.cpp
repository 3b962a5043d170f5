// Giving back space a store holds for a container: cache eviction keeps an Online store within its
// byte limit, least recently used versions first; a forced drop clears everything the primary
// store holds for a container at once.
#include <algorithm>

#include <fmt/format.h>

#include "vz/hex.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

constexpr std::uint64_t kCacheWarningIntervalMs = 3'600'000;

std::uint64_t total(const vz_store::ChunkBytes& b) { return b.live + b.history + b.unreferenced; }

// The chunk list the version itself carries: its data chunks, or the pieces of its indirect list.
std::vector<vz_meta::ChunkRef> own_refs(const vz_meta::Content& content) {
  if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) return direct->refs;
  return std::get<vz_meta::Content::Indirect>(content.value).pieces;
}

RetainKind kind_of(const RetainedRow& row) { return row.head ? RetainKind::Head : RetainKind::History; }

// The references a retained row counts: the whole list once the row is expanded, else the
// version's own list. None when the row is expanded and the whole list cannot be had here: the
// counts of the expanded part could not be given back.
std::optional<std::vector<vz_meta::ChunkRef>> counted_refs(Node& node, const vz_meta::Meta& meta, const Id16& container,
                                                           const vz_meta::Version& v, const RetainedRow& row) {
  const vz_meta::Content& content = v.body.put()->entry.content;
  if (!row.expanded) return own_refs(content);
  VersionRefs refs = node.version_refs(meta, container, v.id, content);
  if (!refs.complete) return std::nullopt;
  return std::move(refs.refs);
}

}  // namespace

SyncResult<void> Node::evict_cache(const std::shared_ptr<StoreCtx>& store, const Id16& container) {
  const auto now = static_cast<std::int64_t>(now_ms());
  std::uint64_t undroppable = 0;
  std::string message;
  {
    auto meta = lock_meta();
    const vz_meta::ZarnState& zarn = meta->state();
    const vz_meta::StoreContainerSettings settings = zarn.settings(store->store_id(), container);
    if (settings.mode != vz_meta::Mode::Online) return {};
    const std::uint64_t limit = settings.cache_limit_bytes;
    VZ_TRY_ASSIGN(const vz_store::ChunkBytes usage, store->db()->chunk_bytes(container));
    const vz_meta::Slot* slot = meta->slot(container);
    if (total(usage) <= limit || slot == nullptr) return {};
    const vz_meta::ContainerFold& fold = slot->fold;
    const Holders holders = Holders::make(*this, *meta);

    VZ_TRY_ASSIGN(const auto rows, store->retained(container));
    std::vector<std::pair<const Id32*, const RetainedRow*>> order;
    order.reserve(rows.size());
    for (const auto& [version, row] : rows) order.emplace_back(&version, &row);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.second->last_access != b.second->last_access) return a.second->last_access < b.second->last_access;
      return *a.first < *b.first;
    });

    for (const auto& [version, row] : order) {
      VZ_TRY_ASSIGN(const vz_store::ChunkBytes now_usage, store->db()->chunk_bytes(container));
      if (total(now_usage) <= limit) break;
      const vz_meta::Version* v = fold.version(*version);
      if (v == nullptr || !v->is_live()) continue;
      const bool head = fold.is_head(*version);
      if ((head || fold.is_committed(*version)) && !holders.may_drop(store->store_id(), container, *version, head)) {
        ++undroppable;
        continue;
      }
      const auto refs = counted_refs(*this, *meta, container, *v, *row);
      if (!refs) continue;
      VZ_TRY(store->set_retained(container, *version, kind_of(*row), std::nullopt, *refs, {}, false, now));
      // A chunk a write in progress uses stays pinned: collection takes it later if it stays unused.
      for (const vz_meta::ChunkRef& ref : *refs) VZ_TRY(store->delete_if_unused(ChunkKey{container, ref.id}));
    }

    VZ_TRY_ASSIGN(const vz_store::ChunkBytes after, store->db()->chunk_bytes(container));
    if (total(after) <= limit || undroppable == 0) return {};
    const vz_meta::ContainerInfo* info = zarn.container(container);
    message = fmt::format("cache for {} is over its limit: {} file(s) cannot be dropped until {} other copies in {} "
                          "location(s) exist",
                          info != nullptr ? info->options.name : "container", undroppable,
                          info != nullptr ? info->options.target_copies : 0,
                          info != nullptr ? info->options.target_locations : 0);
  }
  warn_once("cache:" + vz::to_hex(container), kCacheWarningIntervalMs,
            Event{Event::SettingsError{store->store_id(), std::move(message)}});
  return {};
}

SyncResult<std::uint64_t> Node::force_drop(const Id16& container) {
  const auto now = static_cast<std::int64_t>(now_ms());
  std::uint64_t dropped = 0;
  {
    auto meta = lock_meta();
    VZ_TRY_ASSIGN(const auto rows, primary_->retained(container));
    dropped = rows.size();
    const vz_meta::Slot* slot = meta->slot(container);
    for (const auto& [version, row] : rows) {
      std::vector<vz_meta::ChunkRef> refs;
      const vz_meta::Version* v = slot != nullptr ? slot->fold.version(version) : nullptr;
      if (v != nullptr && v->is_live()) {
        const vz_meta::Content& content = v->body.put()->entry.content;
        VersionRefs all = version_refs(*meta, container, version, content);
        refs = all.complete && row.expanded ? std::move(all.refs) : own_refs(content);
      }
      VZ_TRY(primary_->set_retained(container, version, kind_of(row), std::nullopt, refs, {}, false, now));
    }
  }
  auto listed = primary_->chunk_dir()->list(container);
  if (!listed) return vz::unexpected(SyncError(listed.error()));
  for (const vz_store::ListedChunk& chunk : *listed) VZ_TRY(primary_->delete_chunk(container, chunk.chunk_id));
  log_activity(fmt::format("forced drop of container {}: {} versions removed from this device",
                           vz::to_hex(std::span(container).first(4)), dropped));
  wake_.notify_one();
  return dropped;
}

}  // namespace vz_sync
