#pragma once
// Identity: whom the metadata engine signs as and opens sealed keys as. A device's identity comes
// from its keystore secrets, a removable store's recovery identity from the store's recovery
// secrets; the storage secret (database and staging keys) is never part of it.
#include <string>

#include "vz_crypto/hpke.hpp"
#include "vz_crypto/sign.hpp"
#include "vz_meta/device.hpp"
#include "vz_meta/types.hpp"

namespace vz_crypto {
struct DeviceSecrets;
struct RecoverySecrets;
}  // namespace vz_crypto

namespace vz_meta {

// The two secrets are wiped when the identity is dropped or moved from. Copies are deliberate
// (`clone`).
struct Identity {
  // The Ed25519 public key of `seed`: the device's id everywhere in the system.
  Id32 device_id{};
  vz_crypto::SigningSeed seed;
  vz_crypto::KxSecret kx_secret;

  // The identity of these secrets; the device id is computed from the seed.
  static Identity from_secrets(vz_crypto::SigningSeed seed, vz_crypto::KxSecret kx_secret);
  // This device's identity: the seed and key-exchange secret of its keystore.
  static Identity from_device(const vz_crypto::DeviceSecrets& secrets);
  // A removable store's recovery identity.
  static Identity from_recovery(const vz_crypto::RecoverySecrets& secrets);

  Identity clone() const;

  // The X25519 public key of `kx_secret`. A secret the key exchange refuses is a program error
  // (it came from this system's own generator): the process stops with "valid key ...".
  Id32 kx_pk() const;

  // The description of this identity as the zarn log carries it.
  DeviceInfo info(std::string name, std::string platform, DeviceKind kind) const;
};

}  // namespace vz_meta
