/*
 * Keeps symmetric keys in ordered lists per epoch and carries them to and from the keys table.
 * Both add_container and load go through keyring::insert, which keeps a key from being listed
 * twice and puts a preferred one in front. Save writes each list front to back and load appends in
 * row order, so preference survives the round trip. Container queries rely on the map sorting by
 * container first and epoch second.
 */
#include "vz_meta/keyring.hpp"

#include <algorithm>
#include <limits>

#include "vz_crypto/contexts.hpp"

namespace vz_meta {

namespace keyring {

bool insert(KeyList& list, vz_crypto::Key key, bool prefer) {
  auto it = std::find(list.begin(), list.end(), key);
  // With {1, 2, 3} and a preferred 3 the rotation gives {3, 1, 2}: the keys it passes keep their
  // relative order.
  if (it != list.end()) {
    if (!prefer || it == list.begin()) return false;
    // Moves keep every key in exactly one place; the moved-from slots are wiped by Secret.
    std::rotate(list.begin(), it, it + 1);
    return true;
  }
  if (prefer) {
    list.insert(list.begin(), std::move(key));
  } else {
    list.push_back(std::move(key));
  }
  return true;
}

Bytes wrap_aad(const Id32& zarn_id, const std::optional<Id16>& container, std::uint32_t epoch) {
  const auto label = vz_crypto::kWrapPrevLabel.bytes();
  Bytes out;
  out.reserve(label.size() + 32 + 16 + 4);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), zarn_id.begin(), zarn_id.end());
  // Without length prefixes, the total length tells the two forms apart, since an absent container
  // adds no bytes.
  if (container) out.insert(out.end(), container->begin(), container->end());
  // Most significant byte first: epoch 256 is appended as 00 00 01 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return out;
}

}  // namespace keyring

namespace {

using ContainerRange = std::pair<std::map<std::pair<Id16, std::uint32_t>, KeyList>::const_iterator,
                                 std::map<std::pair<Id16, std::uint32_t>, KeyList>::const_iterator>;

// The bounds (container, 0) and (container, 4294967295) enclose all epochs of one container, the
// highest included because upper_bound points past it.
ContainerRange range_of(const KeyRing& ring, const Id16& container) {
  auto first = ring.container_keys.lower_bound({container, 0});
  auto last = ring.container_keys.upper_bound({container, std::numeric_limits<std::uint32_t>::max()});
  return {first, last};
}

}  // namespace

bool KeyRing::add_container(const Id16& container, std::uint32_t epoch, vz_crypto::Key key, bool prefer) {
  // The lookup may create an empty list, but inserting into an empty list adds the key, so no list
  // stays empty.
  return keyring::insert(container_keys[{container, epoch}], std::move(key), prefer);
}

// The pointer leads into the ring's own list, so a later change to that list can invalidate it.
const vz_crypto::Key* KeyRing::zarn_key(std::uint32_t epoch) const {
  auto it = zarn_keys.find(epoch);
  return it != zarn_keys.end() && !it->second.empty() ? &it->second.front() : nullptr;
}

const vz_crypto::Key* KeyRing::container_key(const Id16& container, std::uint32_t epoch) const {
  auto it = container_keys.find({container, epoch});
  return it != container_keys.end() && !it->second.empty() ? &it->second.front() : nullptr;
}

bool KeyRing::has_container(const Id16& container) const {
  auto [first, last] = range_of(*this, container);
  return first != last;
}

// Two keys in epoch 0 and one in epoch 1 give 3. Moving a known key to the front leaves the sum
// unchanged.
std::uint64_t KeyRing::fingerprint(const Id16& container) const {
  std::uint64_t n = 0;
  auto [first, last] = range_of(*this, container);
  for (auto it = first; it != last; ++it) n += it->second.size();
  return n;
}

void KeyRing::forget_container(const Id16& container) {
  auto first = container_keys.lower_bound({container, 0});
  auto last = container_keys.upper_bound({container, std::numeric_limits<std::uint32_t>::max()});
  // Each Secret wipes itself as the lists are destroyed.
  container_keys.erase(first, last);
}

vz_store::StoreResult<KeyRing> KeyRing::load(const vz_store::Db& db) {
  return db.with([](vz_store::Conn& conn) { return load(conn); });
}

vz_store::StoreResult<KeyRing> KeyRing::load(vz_store::Conn& conn) {
  KeyRing ring;
  VZ_TRY_ASSIGN(vz_store::Stmt stmt, conn.prepare("SELECT scope, epoch, key FROM keys ORDER BY rowid"));
  for (;;) {
    VZ_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    VZ_TRY_ASSIGN(vz_store::Bytes scope, stmt.blob(0));
    VZ_TRY_ASSIGN(std::int64_t epoch_value, stmt.i64(1));
    VZ_TRY_ASSIGN(auto key_bytes, stmt.fixed<32>(2));
    vz_crypto::Key key(std::move(key_bytes));
    // Epochs are u32; the table's integer is read by its low 32 bits.
    const auto epoch = static_cast<std::uint32_t>(static_cast<std::uint64_t>(epoch_value));
    KeyList* list = nullptr;
    if (scope.size() == 16) {
      Id16 container;
      std::copy(scope.begin(), scope.end(), container.begin());
      list = &ring.container_keys[{container, epoch}];
    } else {
      list = &ring.zarn_keys[epoch];
    }
    // Appending keeps row order as preference order, and a key repeated within one epoch is
    // dropped in favour of its first row.
    keyring::insert(*list, std::move(key), false);
  }
  return ring;
}

vz_store::StoreResult<void> KeyRing::save(vz_store::Conn& conn) const {
  // Rows are written anew so that their row ids follow the current list order, which load reads
  // back as preference.
  VZ_TRY(conn.exec("DELETE FROM keys"));
  {
    VZ_TRY_ASSIGN(vz_store::Stmt zarn, conn.prepare("INSERT INTO keys(scope, epoch, key) VALUES (x'', ?1, ?2)"));
    for (const auto& [epoch, list] : zarn_keys) {
      for (const vz_crypto::Key& key : list) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        zarn.reset();
        VZ_TRY(zarn.bind_all(std::int64_t{epoch}, std::span<const std::uint8_t>(key.span())));
        VZ_TRY(zarn.run());
      }
    }
  }
  VZ_TRY_ASSIGN(vz_store::Stmt cont, conn.prepare("INSERT INTO keys(scope, epoch, key) VALUES (?1, ?2, ?3)"));
  for (const auto& [scope, list] : container_keys) {
    for (const vz_crypto::Key& key : list) {
      cont.reset();
      VZ_TRY(cont.bind_all(scope.first, std::int64_t{scope.second}, std::span<const std::uint8_t>(key.span())));
      VZ_TRY(cont.run());
    }
  }
  return {};
}

}  // namespace vz_meta
