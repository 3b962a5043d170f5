#pragma once
// The HPKE steps with their inputs exposed, for the published known-answer vectors, which fix
// the ephemeral key and use non-empty associated data. Production code calls hpke_seal and
// hpke_open, which always draw a fresh ephemeral key and use empty associated data.
#include "vz_crypto/hpke.hpp"

namespace vz_crypto::detail {

vz::Result<std::vector<std::uint8_t>, CryptoError> hpke_seal_with_ephemeral(
    const KxSecret& ephemeral, std::span<const std::uint8_t, kKxBytes> recipient, std::span<const std::uint8_t> info,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

vz::Result<vz::SecretBytes, CryptoError> hpke_open_with_aad(const KxSecret& secret, std::span<const std::uint8_t> info,
                                                            std::span<const std::uint8_t> aad,
                                                            std::span<const std::uint8_t> sealed);

}  // namespace vz_crypto::detail
