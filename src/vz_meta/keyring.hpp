#pragma once
// KeyRing: every symmetric key this device knows. Zarn keys seal zarn-log bodies; container keys
// seal container-log bodies and give the chunk keys. Keys are grouped by key epoch, and one epoch
// can hold several keys (two devices may each have started the same new epoch with a key of their
// own): the first key of a list is the preferred one, used to seal and to derive chunk keys, and
// every key of a list is tried when opening. Every key is wiped when it goes out of use.
//
// Stored form: the `keys` table of meta.db, one row per key, (scope, epoch, key):
//   zarn key       scope x'' (the empty blob), epoch, key [32]
//   container key  scope the container id [16], epoch, key [32]
// The row order (row id) is the preference order within a list. Reading, a scope of exactly 16
// bytes is a container; any other length is read as the zarn.
//
// wrap_aad: the associated data of a previous epoch's key wrapped under the new epoch's key, no
// length prefixes:
//   label [21] | zarn id [32] | container id [16], container keys only | new epoch u32 big-endian
// 57 bytes for a zarn key, 73 for a container key.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "vz_crypto/aead.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/types.hpp"
#include "vz_store/conn.hpp"
#include "vz_store/db.hpp"

namespace vz_meta {

using KeyList = std::vector<vz_crypto::Key>;

namespace keyring {

// Adds `key` to one epoch's list. A key already listed moves to the front when `prefer` and it is not
// there yet (true), and otherwise leaves the list as it is (false). A new key goes to the front when
// `prefer`, else to the back (true). A key that is not kept is wiped when dropped.
bool insert(KeyList& list, vz_crypto::Key key, bool prefer);

// The associated data binding a wrapped previous key to its zarn, container (absent for a zarn key)
// and new epoch.
Bytes wrap_aad(const Id32& zarn_id, const std::optional<Id16>& container, std::uint32_t epoch);

}  // namespace keyring

struct KeyRing {
  // Zarn key epoch -> its keys, preferred first. No list is empty.
  std::map<std::uint32_t, KeyList> zarn_keys;
  // (container, epoch) -> its keys, preferred first. No list is empty.
  std::map<std::pair<Id16, std::uint32_t>, KeyList> container_keys;

  // `insert` into the list of (container, epoch), which is created when missing.
  bool add_container(const Id16& container, std::uint32_t epoch, vz_crypto::Key key, bool prefer);
  // The preferred key of a zarn epoch; null when the ring has none.
  const vz_crypto::Key* zarn_key(std::uint32_t epoch) const;
  // The preferred key of (container, epoch); null when the ring has none.
  const vz_crypto::Key* container_key(const Id16& container, std::uint32_t epoch) const;
  // The ring holds keys of some epoch of the container.
  bool has_container(const Id16& container) const;
  // The number of keys held for the container over all its epochs: it changes whenever a key of the
  // container is learnt.
  std::uint64_t fingerprint(const Id16& container) const;
  // Drops (and wipes) every key of the container.
  void forget_container(const Id16& container);

  // Reads the `keys` table; a row that does not fit (a scope that is no blob, an epoch that is no
  // integer, a key of another length than 32 bytes) fails the whole load with a Database error.
  static vz_store::StoreResult<KeyRing> load(const vz_store::Db& db);
  static vz_store::StoreResult<KeyRing> load(vz_store::Conn& conn);
  // Replaces the table's content with the ring's. Run it inside one Db::tx so that a failure rolls
  // back to the previous content; the ring in memory is not changed either way.
  vz_store::StoreResult<void> save(vz_store::Conn& conn) const;
};

}  // namespace vz_meta
