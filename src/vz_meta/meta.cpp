// The engine's data model, its summaries of the database and the reading of container operations.
#include "vz_meta/meta.hpp"

#include <algorithm>

#include "vz/platform/zero.hpp"

namespace vz_meta {
namespace {

// The log a stored key names: 00 is the zarn log, 01 followed by 16 bytes a container log. Any
// other key is none.
std::optional<LogId> log_of_key(const vz_store::Bytes& key) {
  // The length is checked together with the first byte, so a lone 01 or a 00 with bytes after it
  // names no log.
  if (key.size() == 1 && key[0] == 0) return LogId::zarn();
  if (key.size() == 17 && key[0] == 1) {
    Id16 id;
    std::copy(key.begin() + 1, key.end(), id.begin());
    return LogId::container(id);
  }
  return std::nullopt;
}

}  // namespace

Meta::Meta(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity, const Id32& zarn_id)
    : state_(ZarnState::empty(zarn_id)),
      db_(std::move(db)),
      clock_(std::move(clock)),
      identity_(std::move(identity)),
      zarn_id_(zarn_id) {}

Meta Meta::empty(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity, const Id32& zarn_id) {
  return Meta(std::move(db), std::move(clock), std::move(identity), zarn_id);
}

vz_store::StoreResult<bool> Meta::has_zarn(const vz_store::Db& db) {
  VZ_TRY_ASSIGN(const std::optional<vz_store::Bytes> value, db.local_get("zarn_id"));
  return value.has_value();
}

vz_store::StoreResult<void> Meta::mirror_op(const vz_store::Db* mirror, const OpEnvelope& env) {
  // Accepting null lets callers pass the mirror pointer without testing it first.
  if (mirror == nullptr) return {};
  const Bytes bytes = env.to_bytes();
  VZ_TRY(mirror->op_insert(env.log.to_bytes(), env.author, env.seq, env.id(), env.hlc.value(), bytes));
  return {};
}

vz_store::StoreResult<Summary> Meta::summary() const {
  VZ_TRY_ASSIGN(std::vector<vz_store::LogHead> heads, db_->op_summary());
  // The map gathers the heads of one log and sets the order of logs in the result; authors within
  // a log keep the order the database returned.
  std::map<LogId, LogSeqs> by_log;
  for (const vz_store::LogHead& head : heads) {
    const std::optional<LogId> log = log_of_key(head.log);
    // A row whose key names no log is left out rather than failing the whole summary.
    if (!log) continue;
    by_log[*log].emplace_back(head.author, head.max_seq);
  }
  return Summary(by_log.begin(), by_log.end());
}

// Filters the summary of all logs by the encoded key. A log without operations gives an empty
// list, not an error.
vz_store::StoreResult<LogSeqs> Meta::log_seqs(const LogId& log) const {
  VZ_TRY_ASSIGN(std::vector<vz_store::LogHead> heads, db_->op_summary());
  const Bytes key = log.to_bytes();
  LogSeqs out;
  for (const vz_store::LogHead& head : heads) {
    if (head.log == key) out.emplace_back(head.author, head.max_seq);
  }
  return out;
}

std::optional<FileOp> Meta::decode_file_op(const KeyRing& ring, const Id16& container, const OpEnvelope& env) {
  // Each way of failing ends in the same empty result, so a caller cannot tell a plain body from a
  // missing key.
  const auto* sealed = env.body.get_if<OpBody::Sealed>();
  if (sealed == nullptr) return std::nullopt;
  const auto keys = ring.container_keys.find({container, sealed->epoch});
  if (keys == ring.container_keys.end()) return std::nullopt;
  const LogId log = LogId::container(container);
  // An epoch can hold several keys, so a failure to open with one moves on to the next.
  for (const vz_crypto::Key& key : keys->second) {
    std::optional<Bytes> plain = env.open_body(log_key(log, key));
    if (!plain) continue;
    // The first key that opens the body decides; plaintext that does not decode is no operation.
    auto op = decode_from<FileOp>(*plain);
    // Wiped before the decode result is tested, so plaintext that fails to decode is cleared too.
    // Empty plaintext has nothing to wipe.
    if (!plain->empty()) vz::secure_zero(plain->data(), plain->size());
    if (!op) return std::nullopt;
    return std::move(op).value();
  }
  return std::nullopt;
}

// The returned pointer shares no ownership: it is good only while the table keeps this item, and a
// refresh may replace an unopened one.
const ZarnItem* Meta::zarn_item(const Id32& op_id) const {
  const auto it = zarn_items_.find(op_id);
  return it != zarn_items_.end() ? it->second.get() : nullptr;
}

// Rehashing an unordered_map leaves its elements in place, so the pointer holds until this slot is
// erased.
const Slot* Meta::slot(const Id16& container) const {
  const auto it = slots_.find(container);
  return it != slots_.end() ? &it->second : nullptr;
}

std::vector<Id16> Meta::loaded_containers() const {
  std::vector<Id16> ids;
  ids.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) ids.push_back(id);
  // The hash map's iteration order is unspecified; sorting makes the result depend only on which
  // containers are loaded.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vz_meta
