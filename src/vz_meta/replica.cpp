/*
 * Writes a replica record as JSON, and signs, verifies and judges the signed form. Signing and
 * verifying both encode the state anew, so they agree only while the encoding is deterministic.
 * Acceptance first consults the folded zarn state and then the signature.
 */
#include "vz_meta/replica.hpp"

#include <nlohmann/json.hpp>
#include <span>

#include "vz/hex.hpp"

namespace vz_meta {

namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  return vz::to_hex(std::span<const std::uint8_t>(id));
}

// Turns each pair into a two-element array with the first part as hex. The branch is chosen at
// compile time because hex takes only byte arrays and would not compile for a number.
template <class A, class B>
nlohmann::json pairs_json(const std::vector<std::pair<A, B>>& pairs) {
  auto out = nlohmann::json::array();
  for (const auto& [a, b] : pairs) {
    if constexpr (std::is_same_v<B, std::uint64_t>) {
      out.push_back(nlohmann::json::array({hex(a), b}));
    } else {
      out.push_back(nlohmann::json::array({hex(a), hex(b)}));
    }
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const ReplicaState& s) {
  // nlohmann::json keeps members sorted by name, which is the order this form is written in.
  j = nlohmann::json::object();
  j["store"] = hex(s.store);
  j["host"] = hex(s.host);
  j["container"] = hex(s.container);
  j["hlc"] = s.hlc.value();
  j["mode"] = s.mode;
  j["attached"] = s.attached;
  j["log_seqs"] = pairs_json(s.log_seqs);
  j["complete"] = s.complete;
  j["history"] = s.history;
  j["history_complete"] = s.history_complete;
  j["synced_seqs"] = pairs_json(s.synced_seqs);
  j["extra_files"] = pairs_json(s.extra_files);
  j["live_bytes"] = s.live_bytes;
  j["history_bytes"] = s.history_bytes;
  j["cache_bytes"] = s.cache_bytes;
  j["free_bytes"] = s.free_bytes;
  j["last_scrub_ms"] = s.last_scrub_ms;
  j["scrub_unrepaired"] = s.scrub_unrepaired;
  // Both branches are made json values because the conditional needs one common type.
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
}

SignedReplicaState SignedReplicaState::sign(ReplicaState state, const vz_crypto::SigningSeed& seed) {
  // The encoding is taken before state is moved into the result; afterwards its strings and
  // vectors could be empty.
  const Bytes message = encode_to_vec(state);
  Sig sig = vz_crypto::sign(seed, message);
  return SignedReplicaState{std::move(state), sig};
}

bool SignedReplicaState::verify() const {
  // Only the state is encoded, as in sign, so the signature is no part of its own message.
  const Bytes message = encode_to_vec(state);
  return vz_crypto::verify(state.host, message, sig);
}

bool SignedReplicaState::acceptable(const ZarnState& zarn) const {
  const DeviceState* host = zarn.active_device(state.host);
  if (host == nullptr || !host->physical()) return false;
  const StoreInfo* store = zarn.store(state.store);
  if (store == nullptr) return false;
  // A device reports on its own built-in store only; any active physical device may report on a
  // removable store.
  if (const Id32* owner = store->builtin_device(); owner != nullptr && *owner != state.host) return false;
  return verify();
}

}  // namespace vz_meta
