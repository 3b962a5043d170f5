// Writing content: a file's bytes cut into chunks, sealed and stored in the primary store.
#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_store/chunker.hpp"
#include "vz_sync/content.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/store_batch.hpp"

namespace vz_sync {

SyncResult<vz_meta::Content> content_of(std::vector<ChunkRef> refs, const StorePiece& store_piece) {
  if (!vz_meta::needs_indirect(refs.size())) return vz_meta::Content{vz_meta::Content::Refs{std::move(refs)}};
  vz_meta::Content::Indirect indirect;
  for (const auto& piece : vz_meta::ref_list_pieces(refs)) {
    VZ_TRY_ASSIGN(ChunkRef ref, store_piece(piece));
    indirect.pieces.push_back(ref);
  }
  return vz_meta::Content{std::move(indirect)};
}

namespace {

// The keys of the container's current epoch; none when the container is unknown or this device
// holds no key of that epoch.
struct EpochKeys {
  std::uint32_t epoch = 0;
  vz_crypto::ChunkKeys keys;
};

std::optional<EpochKeys> current_keys(const vz_meta::Meta& meta, const Id16& container) {
  const auto current = meta.current_container_key(container);
  if (!current) return std::nullopt;
  auto keys = meta.chunk_keys(container, current->first);
  if (!keys) return std::nullopt;
  return EpochKeys{current->first, std::move(*keys)};
}

// Seals chunks under one epoch's keys and stores them through one batch.
class Sealer {
 public:
  Sealer(const Id16& container, const EpochKeys& keys, ChunkBatch& batch, ContentPins& pins)
      : container_(container), keys_(keys), batch_(batch), pins_(pins) {}

  SyncResult<ChunkRef> store(std::span<const std::uint8_t> plain) {
    const vz_crypto::SealedChunk sealed = vz_crypto::encrypt_chunk(keys_.keys, container_, keys_.epoch, plain);
    // Pinned before it is looked for: a stored copy found now must not be evicted before the
    // version is noted.
    pins_.add(ChunkKey{container_, sealed.id});
    VZ_TRY(batch_.put(container_, sealed.id, sealed.bytes));
    return ChunkRef{sealed.id, static_cast<std::uint32_t>(plain.size()), keys_.epoch};
  }

 private:
  const Id16& container_;
  const EpochKeys& keys_;
  ChunkBatch& batch_;
  ContentPins& pins_;
};

}  // namespace

SyncResult<WrittenContent> Node::write_content(const Id16& container, vz_store::chunker::ReadFn reader) {
  if (primary_->free_bytes() < config_.reserve_bytes) {
    emit(Event{Event::LowSpace{primary_->store_id()}});
    return vz::unexpected(SyncError::low_space());
  }
  const std::optional<EpochKeys> keys = read([&](const vz_meta::Meta& m) { return current_keys(m, container); });
  if (!keys) return vz::unexpected(SyncError::not_allowed("no key for this container"));

  auto pins = std::make_shared<ContentPins>(primary_);
  ChunkBatch batch(primary_, static_cast<std::int64_t>(now_ms()));
  Sealer sealer(container, *keys, batch, *pins);
  vz_crypto::Blake3Stream hash;
  std::vector<ChunkRef> refs;
  std::uint64_t size = 0;
  auto chunks = vz_store::chunker::chunks(std::move(reader));
  for (;;) {
    auto next = chunks.next();
    if (!next) {
      // What was cut before the failure stays stored, unreferenced, for collection to take.
      vz::ignore_error(batch.commit(), "the read failure is the one to report");
      return vz::unexpected(SyncError(next.error()));
    }
    if (!*next) break;
    const std::vector<std::uint8_t>& plain = **next;
    hash.update(plain);
    VZ_TRY_ASSIGN(ChunkRef ref, sealer.store(plain));
    refs.push_back(ref);
    size += plain.size();
  }
  VZ_TRY_ASSIGN(vz_meta::Content content,
                content_of(std::move(refs), [&](std::span<const std::uint8_t> piece) { return sealer.store(piece); }));
  VZ_TRY(batch.commit());
  return WrittenContent{std::move(content), hash.digest(), size, std::move(pins)};
}

}  // namespace vz_sync
