// The state hash: one digest over everything the engine folded, for comparing a state with itself
// after a rebuild. Fed in this order:
//   the zarn state's text dump (ZarnState::dump)
//   per loaded container, ascending by id: the 16-byte id, then its fold's 32-byte hash
#include "blake3.h"
#include "vz_meta/meta.hpp"

namespace vz_meta {

std::array<std::uint8_t, 32> Meta::state_hash() const {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const std::string dump = state_.dump();
  blake3_hasher_update(&hasher, dump.data(), dump.size());
  for (const Id16& id : loaded_containers()) {
    const std::array<std::uint8_t, 32> fold_hash = slots_.at(id).fold.state_hash();
    blake3_hasher_update(&hasher, id.data(), id.size());
    blake3_hasher_update(&hasher, fold_hash.data(), fold_hash.size());
  }
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace vz_meta
