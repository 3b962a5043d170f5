// Reading content that the local stores hold: stored bytes, their decryption, damaged copies and
// the reference lists of versions (indirect lists expanded from local pieces and kept).
#include <algorithm>
#include <cstdio>

#include "vz/hex.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

// The first 4 bytes of an id as 8 hex digits, as activity lines show ids.
template <std::size_t N>
std::string short_hex(const std::array<std::uint8_t, N>& id) {
  // An id starting with bytes 0a 1b 2c 3d gives "0a1b2c3d". The id needs at least 4 bytes, as
  // first(4) requires.
  return vz::to_hex(std::span<const std::uint8_t>(id).first(4));
}

}  // namespace

std::optional<Bytes> Node::local_stored(const Id16& container, const Id32& chunk) {
  return local_stored(container, chunk, static_cast<std::int64_t>(now_ms()));
}

namespace {

// The first intact copy among the local stores; with `later`, its access time is left to record.
std::optional<Bytes> first_intact(Node& node, const Id16& container, const Id32& chunk, std::int64_t now,
                                  Node::PendingTouches* later) {
  for (const auto& store : node.local_stores()) {
    // The last argument is true only when no `later` list is given: then the read itself may
    // record the access time, otherwise the caller must do it from the list.
    auto read = store->read_chunk(container, chunk, now, later == nullptr);
    if (!read) continue;  // a store that fails is passed over
    if (auto* data = std::get_if<ChunkRead::Data>(&read->value)) {
      if (later != nullptr) {
        // Touches are grouped by store. Chunks x and y read from store A and z from store B leave
        // two entries, A with x and y, B with z.
        auto at = std::find_if(later->begin(), later->end(), [&](const auto& e) { return e.first == store; });
        if (at == later->end()) at = later->insert(later->end(), {store, {}});
        at->second.push_back(chunk);
      }
      return std::move(data->bytes);
    }
    // A damaged copy is reported and the search goes on, so an intact copy in a later store still
    // answers the read. With several damaged copies, each one met before the intact one is
    // reported.
    if (read->is<ChunkRead::Damaged>()) node.chunk_damaged(*store, container, chunk);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> Node::local_stored(const Id16& container, const Id32& chunk, std::int64_t now) {
  return first_intact(*this, container, chunk, now, nullptr);
}

std::optional<Bytes> Node::local_stored(const Id16& container, const Id32& chunk, std::int64_t now,
                                        PendingTouches& later) {
  return first_intact(*this, container, chunk, now, &later);
}

namespace {

SyncResult<vz_crypto::ChunkKeys> chunk_keys(Node& node, const Id16& container, std::uint32_t epoch) {
  auto keys = node.read([&](const vz_meta::Meta& m) { return m.chunk_keys(container, epoch); });
  if (!keys) return vz::unexpected(SyncError::not_allowed("no key for this chunk's epoch"));
  return std::move(*keys);
}

}  // namespace

// For bytes that did not come through a store's checked read, such as those chunk_plain gets from
// a peer. The chunk id is passed along here, unlike in local_chunk_plain.
SyncResult<Bytes> Node::decrypt(const Id16& container, const ChunkRef& ref, std::span<const std::uint8_t> bytes) {
  VZ_TRY_ASSIGN(const vz_crypto::ChunkKeys keys, chunk_keys(*this, container, ref.epoch));
  VZ_TRY_ASSIGN(Bytes plain, vz_crypto::decrypt_chunk(keys, container, ref.epoch, ref.id, bytes));
  return plain;
}

SyncResult<std::optional<Bytes>> Node::local_chunk_plain(const Id16& container, const ChunkRef& ref) {
  std::optional<Bytes> stored = local_stored(container, ref.id);
  // An empty optional inside a success means no local store gave an intact copy, and chunk_plain
  // then turns to peers. An error means the copy was there but could not be opened, and
  // chunk_plain returns it without asking anyone.
  if (!stored) return std::optional<Bytes>();
  // The store checked the bytes against the chunk's id as it read them: opened where they lie.
  VZ_TRY_ASSIGN(const vz_crypto::ChunkKeys keys, chunk_keys(*this, container, ref.epoch));
  VZ_TRY_ASSIGN(Bytes plain, vz_crypto::open_checked_chunk(keys, container, ref.epoch, std::move(*stored)));
  return std::optional<Bytes>(std::move(plain));
}

// Can run with the metadata lock held: data_refs_local reads pieces under that lock, and a damaged
// one is reported from there.
void Node::chunk_damaged(const StoreCtx& store, const Id16& container, const Id32& chunk) {
  log_activity("integrity: chunk " + short_hex(chunk) + " of container " + short_hex(container) +
               " failed verification on store " + short_hex(store.store_id()));
  emit(Event{Event::IntegrityError{store.store_id(), container, chunk, false}});
  wake_.notify_one();
}

VersionRefs Node::version_refs(const vz_meta::Meta& meta, const Id16& container, const Id32& version,
                               const vz_meta::Content& content) {
  if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) return VersionRefs{direct->refs, true};
  const auto& pieces = std::get<vz_meta::Content::Indirect>(content.value).pieces;
  // The pieces are chunks as well and are listed ahead of the data chunks. With 2 pieces naming
  // 1,500 chunks the result is 1,502 refs and complete; if the list cannot be assembled, it is the
  // 2 pieces alone with complete false.
  VersionRefs out{pieces, false};
  if (SharedRefs data = data_refs_local_with(meta, container, version, content)) {
    out.refs.insert(out.refs.end(), data->begin(), data->end());
    out.complete = true;
  }
  return out;
}

// Works on the Meta it is handed and does not lock it, so callers already holding the lock, such
// as note_local_version through version_refs, can use it. data_refs_local is the entry for callers
// without the lock.
SharedRefs Node::data_refs_local_with(const vz_meta::Meta& meta, const Id16& container, const Id32& version,
                                      const vz_meta::Content& content) {
  if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) {
    return std::make_shared<const std::vector<ChunkRef>>(direct->refs);
  }
  {
    // The cache lock covers only the lookup and is released before any store is read. Entries are
    // keyed by the version id alone, and the list is shared and const, so a hit is handed out
    // without copying it.
    auto cache = manifests_.lock();
    if (auto hit = cache->find(version); hit != cache->end()) return hit->second;
  }
  // Any piece missing, damaged or unreadable here: the list cannot be had locally (no error).
  Bytes joined;
  for (const ChunkRef& piece : std::get<vz_meta::Content::Indirect>(content.value).pieces) {
    const std::optional<Bytes> stored = local_stored(container, piece.id);
    if (!stored) return nullptr;
    const auto keys = meta.chunk_keys(container, piece.epoch);
    if (!keys) return nullptr;
    auto plain = vz_crypto::decrypt_chunk(*keys, container, piece.epoch, piece.id, *stored);
    if (!plain) return nullptr;
    // Order matters: the pieces are joined as listed and decoded once as a whole, so no piece has
    // to decode by itself.
    joined.insert(joined.end(), plain->begin(), plain->end());
  }
  auto decoded = vz_meta::decode_ref_list(joined);
  if (!decoded) return nullptr;
  auto list = std::make_shared<const std::vector<ChunkRef>>(std::move(decoded).value());
  // Only a decoded list is kept; failures leave no entry. That lets data_refs call again after
  // fetching the missing pieces and get the list this time.
  manifests_.lock()->insert_or_assign(version, list);
  return list;
}

SharedRefs Node::data_refs_local(const Id16& container, const Id32& version, const vz_meta::Content& content) {
  auto meta = lock_meta();
  return data_refs_local_with(*meta, container, version, content);
}

}  // namespace vz_sync
