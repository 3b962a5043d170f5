#pragma once
// Sample values of the types on the compact encoding, for the seed inputs: every alternative of
// every enumeration at least once, and some values with every optional field present.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "vz_meta/entry.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/replica.hpp"
#include "vz_meta/zarn_state.hpp"
#include "vz_net/messages.hpp"

namespace vz_fuzz::samples {

using vz_meta::Id16;
using vz_meta::Id32;

Id16 id16(std::uint8_t tag);
Id32 id32(std::uint8_t tag);

// One value per alternative of the enumeration V (a type holding `std::variant<...> value`), each
// alternative default-constructed.
template <class V>
std::vector<V> each_alternative() {
  using Var = decltype(V::value);
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<V>{V{Var(std::in_place_index<I>)}...};
  }(std::make_index_sequence<std::variant_size_v<Var>>{});
}

vz_meta::DeviceInfo device(std::uint8_t tag);
vz_meta::Entry entry();
std::vector<vz_meta::ZarnOp> zarn_ops();
std::vector<vz_meta::FileOp> file_ops();
std::vector<vz_meta::PlainOp> plain_ops();
vz_meta::ReplicaState replica();
std::vector<vz_net::SyncMsg> sync_msgs();
std::vector<vz_net::PairMsg> pair_msgs();

// Envelopes signed with `seed` (whose public key is the author): one per zarn operation and per
// file operation, sealed under the log keys derived from `epoch_key`, and one per plain operation.
std::vector<vz_meta::OpEnvelope> envelopes(const vz_crypto::SigningSeed& seed, const vz_crypto::Key& epoch_key);

// The container of the sample container-log envelopes and the epoch of every sealed body.
inline constexpr std::uint8_t kContainerTag = 7;
inline constexpr std::uint32_t kEpoch = 3;

}  // namespace vz_fuzz::samples
