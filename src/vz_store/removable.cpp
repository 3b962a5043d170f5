#include "vz_store/removable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/sealed_json.hpp"

namespace vz_store {
namespace {

namespace fs = std::filesystem;
using vz_crypto::OrderedJson;

constexpr const char* kHeaderName = "store.json";
constexpr const char* kRecoveryName = "recovery.json";
constexpr const char* kDbName = "store.db";
constexpr const char* kVolumeFolder = "Vellozarn";
// Both files are a few hundred bytes; a far larger one is not ours.
constexpr std::size_t kMaxJsonFileBytes = 1 << 20;

std::string_view as_text(const std::vector<std::uint8_t>& raw) {
  return std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
}

bool has_entry(const fs::path& p) {
  vz::FileStat st;
  return !vz::file_stat(p, true, st);
}

// Replaces `store`/`name` durably through the temporary file `name`.tmp. A stale temporary file
// is removed first, so that it is never written through (it may be a link placed on the volume).
StoreResult<void> replace_json(const fs::path& store, const char* name, const OrderedJson& value, unsigned mode) {
  const std::string text = vz_crypto::json_file_text(value);
  const fs::path target = store / name;
  const fs::path tmp = store / (std::string(name) + ".tmp");
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return vz::unexpected(StoreError::io(std::error_code(errno, std::generic_category())));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto ec = vz::replace_file_via(target, tmp, bytes, mode)) return vz::unexpected(StoreError::io(ec));
  return {};
}

// Reads a whole JSON file of a store folder. EFBIG (a file far too large) is reported as damage.
StoreResult<std::optional<OrderedJson>> read_json(const fs::path& file, std::error_code& ec) {
  std::vector<std::uint8_t> raw;
  ec = vz::read_whole_file(file, kMaxJsonFileBytes, raw);
  if (ec == std::errc::file_too_large) return std::optional<OrderedJson>();
  if (ec) return vz::unexpected(StoreError::io(ec));
  return vz_crypto::parse_json_object(as_text(raw));
}

// True when `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// True when `p` does not exist, or resolves (through any links) to a place inside `root`.
// A link that cannot be resolved counts as outside.
bool resolves_inside(const fs::path& p, const fs::path& root) {
  vz::FileStat st;
  if (vz::file_stat(p, false, st)) return true;  // nothing there to follow
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return !ec && within(root, real);
}

// A store folder found under `volume` is taken only when it, and its chunk and quarantine
// folders, stay inside the volume.
bool stays_inside(const fs::path& volume, const fs::path& store) {
  std::error_code ec;
  fs::path root = fs::canonical(volume, ec);
  if (ec) return false;
  return resolves_inside(store, root) && resolves_inside(store / "chunks", root) &&
         resolves_inside(store / "quarantine", root);
}

vz::Secret<32> db_key(std::span<const std::uint8_t, 32> zarn_key) {
  return vz_crypto::derive_key(vz_crypto::kStoreDbKeyContext.view(), zarn_key);
}

}  // namespace

StoreResult<StoreHeader> read_header(const fs::path& store) {
  std::error_code ec;
  VZ_TRY_ASSIGN(auto json, read_json(store / kHeaderName, ec));
  const auto bad = StoreError::corrupt("store.json");
  if (!json) return vz::unexpected(bad);
  auto version = vz_crypto::json_u32(*json, "version");
  auto zarn_id = vz_crypto::json_hex_fixed<32>(*json, "zarn_id");
  auto store_id = vz_crypto::json_hex_fixed<16>(*json, "store_id");
  auto created_ms = vz_crypto::json_u64(*json, "created_ms");
  auto db_key_epoch = vz_crypto::json_u32(*json, "db_key_epoch");
  if (!version || !zarn_id || !store_id || !created_ms || !db_key_epoch) return vz::unexpected(bad);
  if (*version != kStoreFormatVersion) return vz::unexpected(StoreError::corrupt("unknown store format version"));
  return StoreHeader{*version, *zarn_id, *store_id, *created_ms, *db_key_epoch};
}

StoreResult<void> write_header(const fs::path& store, const StoreHeader& header) {
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return vz::unexpected(StoreError::io(ec));
  OrderedJson out = OrderedJson::object();
  out["version"] = header.version;
  out["zarn_id"] = vz::to_hex(header.zarn_id);
  out["store_id"] = vz::to_hex(header.store_id);
  out["created_ms"] = header.created_ms;
  out["db_key_epoch"] = header.db_key_epoch;
  return replace_json(store, kHeaderName, out, 0666);
}

StoreResult<std::optional<RecoveryFile>> read_recovery(const fs::path& store) {
  std::error_code ec;
  auto json = read_json(store / kRecoveryName, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<RecoveryFile>();
  if (!json) return vz::propagate_error(std::move(json));
  const auto bad = StoreError::corrupt("recovery.json");
  if (!*json) return vz::unexpected(bad);
  const OrderedJson& obj = **json;
  auto version = vz_crypto::json_u32(obj, "version");
  auto device_id = vz_crypto::json_hex_fixed<32>(obj, "device_id");
  auto keystore_member = obj.find("keystore");
  std::optional<vz_crypto::SealedBlob> blob;
  if (keystore_member != obj.end()) blob = vz_crypto::sealed_blob_from_json(*keystore_member);
  auto epoch = vz_crypto::json_u32(obj, "zarn_key_epoch");
  auto sealed = vz_crypto::json_hex(obj, "sealed_zarn_key");
  if (!version || !device_id || !blob || !epoch || !sealed) return vz::unexpected(bad);
  return std::optional<RecoveryFile>(RecoveryFile{*version, *device_id, std::move(*blob), *epoch, std::move(*sealed)});
}

StoreResult<void> write_recovery(const fs::path& store, const RecoveryFile& file) {
  OrderedJson out = OrderedJson::object();
  out["version"] = file.version;
  out["device_id"] = vz::to_hex(file.device_id);
  out["keystore"] = vz_crypto::sealed_blob_to_json(file.keystore);
  out["zarn_key_epoch"] = file.zarn_key_epoch;
  out["sealed_zarn_key"] = vz::to_hex(file.sealed_zarn_key);
  // The sealed recovery secrets are readable by this user only.
  return replace_json(store, kRecoveryName, out, 0600);
}

fs::path store_dir(const fs::path& volume, const Id32& zarn_id) {
  return volume / kVolumeFolder / vz::to_hex(zarn_id);
}

std::optional<fs::path> locate(const fs::path& path, const Id32& zarn_id) {
  if (has_entry(path / kHeaderName)) {
    if (stays_inside(path, path)) return path;
    return std::nullopt;
  }
  fs::path candidate = store_dir(path, zarn_id);
  if (has_entry(candidate / kHeaderName) && stays_inside(path, candidate)) return candidate;
  return std::nullopt;
}

std::vector<fs::path> find_on_volume(const fs::path& volume) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(volume / kVolumeFolder, ec);
  if (ec) return out;
  for (fs::directory_iterator end{}; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (has_entry(entry / kHeaderName) && stays_inside(volume, entry)) out.push_back(entry);
  }
  return out;
}

StoreResult<std::shared_ptr<Db>> open_db(const fs::path& store, std::span<const std::uint8_t, 32> zarn_key,
                                         bool create) {
  const fs::path file = store / kDbName;
  if (!create) {
    // Attaching opens an existing database only, and never through a link placed on the volume.
    vz::FileStat st;
    if (auto ec = vz::file_stat(file, false, st)) return vz::unexpected(StoreError::io(ec));
    if (st.is_symlink)
      return vz::unexpected(StoreError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  vz::Secret<32> key = db_key(zarn_key);
  return Db::open(file, key.span(), /*removable=*/true);
}

StoreResult<void> rekey_db(const Db& db, std::span<const std::uint8_t, 32> new_zarn_key) {
  vz::Secret<32> key = db_key(new_zarn_key);
  return db.rekey(key.span());
}

}  // namespace vz_store
