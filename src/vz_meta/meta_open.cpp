// How an engine comes into being: opening the zarn stored in meta.db, founding a new zarn, or
// joining an existing one from its genesis and one zarn key.
#include "vz_crypto/util.hpp"
#include "vz_meta/meta.hpp"

namespace vz_meta {
namespace {

constexpr std::size_t kHlcBytes = 8;

// The stored "hlc" value: 8 bytes big-endian; anything else reads as 0.
Hlc read_hlc(const std::optional<vz_store::Bytes>& value) {
  if (!value || value->size() != kHlcBytes) return Hlc();
  std::uint64_t v = 0;
  for (std::uint8_t b : *value) v = (v << 8) | b;
  return Hlc(v);
}

// The engine walks random op ids and version ids across the whole database; the small default page
// cache would read (and decrypt) the same index pages again and again. For the same reason a page
// of ingested operations dirties a few thousand pages: with the default checkpoint after 1,000
// WAL pages every commit copied all of them back at once; after 8,192 (32 MiB of WAL) a page
// that several commits rewrite is copied once. Connection settings only.
constexpr const char* kCacheSizeSql =
    "PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 8192";  // 64 MiB of cache, 8,192 pages

vz_store::StoreResult<void> widen_cache(const vz_store::Db& db) {
  return db.with([](vz_store::Conn& conn) { return conn.exec(kCacheSizeSql); });
}

vz_store::StoreResult<void> save_ring(const vz_store::Db& db, const KeyRing& ring) {
  return db.tx([&ring](vz_store::Conn& conn) { return ring.save(conn); });
}

}  // namespace

vz::Result<Meta, MetaError> Meta::open(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity) {
  VZ_TRY_ASSIGN(const std::optional<vz_store::Bytes> stored_id, db->local_get("zarn_id"));
  if (!stored_id || stored_id->size() != 32) return vz::unexpected(MetaError::not_found("no zarn in this database"));
  Id32 zarn_id{};
  std::copy(stored_id->begin(), stored_id->end(), zarn_id.begin());

  VZ_TRY(widen_cache(*db));
  Meta m = empty(db, std::move(clock), std::move(identity), zarn_id);
  VZ_TRY_ASSIGN(m.keyring_, KeyRing::load(*db));
  VZ_TRY_ASSIGN(const std::optional<vz_store::Bytes> hlc, db->local_get("hlc"));
  m.last_hlc_ = read_hlc(hlc);
  VZ_TRY_ASSIGN(const std::optional<vz_store::Bytes> halted, db->local_get("halted"));
  m.halted_ = halted.has_value();
  VZ_TRY(m.load_zarn_log());
  VZ_TRY(m.refresh_zarn());
  return m;
}

vz::Result<Meta, MetaError> Meta::create(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity,
                                         std::string name, std::string platform) {
  const std::uint64_t now = clock();
  Header h;
  h.zarn_id = Id32{};  // the genesis names no zarn: its own op id becomes the zarn id
  h.log = LogId::zarn();
  h.author = identity.device_id;
  h.seq = 1;
  h.prev = Id32{};
  h.hlc = Hlc::from_ms(now);
  PlainOp genesis{
      PlainOp::Genesis{identity.info(std::move(name), std::move(platform), DeviceKind{DeviceKind::Physical{}}), now}};
  const OpEnvelope env = OpEnvelope::finish(h, OpBody{OpBody::Plain{std::move(genesis)}}, identity.seed);
  const Id32 zarn_id = env.id();

  VZ_TRY(widen_cache(*db));
  VZ_TRY(db->local_set("zarn_id", zarn_id));
  Meta m = empty(db, std::move(clock), std::move(identity), zarn_id);
  keyring::insert(m.keyring_.zarn_keys[0], vz_crypto::Key(vz_crypto::random<32>()), true);
  VZ_TRY(save_ring(*db, m.keyring_));
  VZ_TRY(m.ingest(env.to_bytes()));
  return m;
}

vz::Result<Meta, MetaError> Meta::join(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity,
                                       const Id32& zarn_id, std::span<const std::uint8_t> genesis, std::uint32_t epoch,
                                       vz_crypto::Key zarn_key) {
  VZ_TRY_ASSIGN(const OpEnvelope env, OpEnvelope::from_bytes(genesis));
  if (env.id() != zarn_id) return vz::unexpected(MetaError::rejected("genesis does not match the zarn id"));

  VZ_TRY(widen_cache(*db));
  VZ_TRY(db->local_set("zarn_id", zarn_id));
  Meta m = empty(db, std::move(clock), std::move(identity), zarn_id);
  keyring::insert(m.keyring_.zarn_keys[epoch], std::move(zarn_key), true);
  VZ_TRY(save_ring(*db, m.keyring_));
  VZ_TRY(m.ingest(genesis));
  return m;
}

}  // namespace vz_meta
