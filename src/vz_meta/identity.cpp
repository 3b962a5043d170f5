/*
 * Builds an identity from a pair of secrets and derives its public keys on demand. The named
 * constructors clone the secrets they are given, leaving the source usable, and meet in
 * from_secrets, where the device id is computed.
 */
#include "vz_meta/identity.hpp"

#include "vz/fatal.hpp"
#include "vz_crypto/keystore.hpp"

namespace vz_meta {

Identity Identity::from_secrets(vz_crypto::SigningSeed seed, vz_crypto::KxSecret kx_secret) {
  Identity id;
  // Computed before the seed is moved into the result, because a seed is wiped when moved from.
  id.device_id = vz_crypto::signing_public(seed);
  id.seed = std::move(seed);
  id.kx_secret = std::move(kx_secret);
  return id;
}

Identity Identity::from_device(const vz_crypto::DeviceSecrets& secrets) {
  return from_secrets(secrets.seed.clone(), secrets.kx_secret.clone());
}

Identity Identity::from_recovery(const vz_crypto::RecoverySecrets& secrets) {
  return from_secrets(secrets.seed.clone(), secrets.kx_secret.clone());
}

Identity Identity::clone() const {
  Identity id;
  id.device_id = device_id;
  id.seed = seed.clone();
  id.kx_secret = kx_secret.clone();
  return id;
}

Id32 Identity::kx_pk() const {
  auto pk = vz_crypto::kx_public(kx_secret);
  if (!pk) vz::fatal("valid key: the key-exchange secret of this identity is refused");
  return *pk;
}

DeviceInfo Identity::info(std::string name, std::string platform, DeviceKind kind) const {
  return DeviceInfo{device_id, kx_pk(), std::move(name), std::move(platform), std::move(kind)};
}

}  // namespace vz_meta
