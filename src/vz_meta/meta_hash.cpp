// The state hash: one digest over everything the engine folded, for comparing a state with itself
// after a rebuild. Fed in this order:
//   the zarn state's text dump (ZarnState::dump)
//   per loaded container, ascending by id: the 16-byte id, then its fold's 32-byte hash
#include "vz_crypto/hash.hpp"
#include "vz_meta/meta.hpp"

namespace vz_meta {

std::array<std::uint8_t, 32> Meta::state_hash() const {
  vz_crypto::Blake3Stream hasher;
  const std::string dump = state_.dump();
  hasher.update({reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()});
  for (const Id16& id : loaded_containers()) {
    const std::array<std::uint8_t, 32> fold_hash = slots_.at(id).fold.state_hash();
    hasher.update(id);
    hasher.update(fold_hash);
  }
  return hasher.digest();
}

}  // namespace vz_meta
