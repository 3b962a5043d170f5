#pragma once
// A removable store's own files. A store folder holds:
//   store.json     the StoreHeader
//   recovery.json  the RecoveryFile, only when the store was made with a recovery passphrase
//   store.db       the store's encrypted database; its key is the BLAKE3 derive-key of a zarn key
//                  under kStoreDbKeyContext
//   chunks/, quarantine/   the chunk directory (chunkdir.hpp)
// On a volume (or a folder the user chose) a store lies at <volume>/Vellozarn/<zarn id, 64 hex>.
//
// store.json:                          recovery.json:
//   {                                    {
//     "version": 1,                        "version": 1,
//     "zarn_id": "<64 hex>",               "device_id": "<64 hex>",
//     "store_id": "<32 hex>",              "keystore": { sealed blob, see sealed_json.hpp },
//     "created_ms": <ms>,                  "zarn_key_epoch": <epoch>,
//     "db_key_epoch": <epoch>              "sealed_zarn_key": "<hex, 160 digits>"
//   }                                    }
// Written with two-blank indent and no final newline; read with the strict member rules of
// sealed_json.hpp (any order, unknown members ignored, missing or repeated members refused).
//
// A store folder found on a volume is outside input: a store folder, or its chunks or quarantine
// folder, that resolves outside the folder it was found in is not taken as a store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vz_crypto/keystore.hpp"
#include "vz_store/conn.hpp"
#include "vz_store/db.hpp"
#include "vz_store/queries.hpp"

namespace vz_store {

struct StoreHeader {
  std::uint32_t version = 1;
  Id32 zarn_id{};
  Id16 store_id{};
  std::uint64_t created_ms = 0;
  std::uint32_t db_key_epoch = 0;

  friend bool operator==(const StoreHeader&, const StoreHeader&) = default;
};

struct RecoveryFile {
  std::uint32_t version = 1;
  Id32 device_id{};
  vz_crypto::SealedBlob keystore;
  std::uint32_t zarn_key_epoch = 0;
  std::vector<std::uint8_t> sealed_zarn_key;
};

inline constexpr std::uint32_t kStoreFormatVersion = 1;

// Reads store.json of `store`: Io (a missing file included), Corrupt "store.json" when it is not a
// well-formed header, Corrupt "unknown store format version".
StoreResult<StoreHeader> read_header(const std::filesystem::path& store);
// Replaces store.json durably, creating the store folder when missing. Io on failure.
StoreResult<void> write_header(const std::filesystem::path& store, const StoreHeader& header);
// Reads recovery.json of `store`; nullopt when it does not exist; Io, or Corrupt "recovery.json".
// The version is not compared here (the sealed blob's own version is, when it is opened).
StoreResult<std::optional<RecoveryFile>> read_recovery(const std::filesystem::path& store);
// Replaces recovery.json durably; the store folder must exist. Io on failure.
StoreResult<void> write_recovery(const std::filesystem::path& store, const RecoveryFile& file);

// <volume>/Vellozarn/<zarn id in 64 lower-case hex digits>.
std::filesystem::path store_dir(const std::filesystem::path& volume, const Id32& zarn_id);
// The store folder at `path`: `path` itself when it holds store.json, else store_dir(path, zarn)
// when that holds it and lies inside `path`; nullopt otherwise. The header is not read.
std::optional<std::filesystem::path> locate(const std::filesystem::path& path, const Id32& zarn_id);
// Every entry of <volume>/Vellozarn that holds store.json and lies inside the volume, in directory
// order; empty when that folder is missing or unreadable.
std::vector<std::filesystem::path> find_on_volume(const std::filesystem::path& volume);

// Opens store.db of `store` under the key derived from `zarn_key`. Only store creation passes
// `create`; otherwise a missing store.db is Io (ENOENT) and nothing is created. Other errors are
// those of Db::open.
StoreResult<std::shared_ptr<Db>> open_db(const std::filesystem::path& store, std::span<const std::uint8_t, 32> zarn_key,
                                         bool create);
// Re-keys an open store database to the key derived from `new_zarn_key`.
StoreResult<void> rekey_db(const Db& db, std::span<const std::uint8_t, 32> new_zarn_key);

}  // namespace vz_store
