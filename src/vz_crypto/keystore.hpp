#pragma once
// Passphrase sealing and the device keystore.
//
// A passphrase is stretched with Argon2id (v0x13, 32-byte output, no secret, no associated data)
// under a random 16-byte salt and the caller's cost settings; the key seals the plaintext with
// XChaCha20-Poly1305 under a random 24-byte nonce and the fixed associated data kKeystoreSealAd.
//
// keystore.json is the JSON form of one sealed blob (see sealed_json.hpp) whose plaintext is the
// 96 bytes of DeviceSecrets: seed (0..32), kx_secret (32..64), storage_secret (64..96). A removable
// store's recovery.json embeds a sealed blob whose plaintext is the 64 bytes of RecoverySecrets:
// seed (0..32), kx_secret (32..64).
//
// The file is replaced, never rewritten: a sibling temporary file named like keystore.tmp-0a1b2c3d
// (created exclusively, never through a symbolic link, mode 0600), fully flushed, renamed over the
// target, and the folder flushed. A folder created for it is made 0700.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_crypto/error.hpp"

namespace vz_crypto {

// Argon2id cost settings chosen by the caller: memory in KiB, passes, lanes.
struct KdfParams {
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
};

// The stretching settings stored beside a sealed blob.
struct KdfHeader {
  std::vector<std::uint8_t> salt;
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
};

// Bytes sealed under a stretched passphrase.
struct SealedBlob {
  std::uint32_t version = 1;
  KdfHeader argon2;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;  // ciphertext followed by the 16-byte tag
};

inline constexpr std::uint32_t kSealedBlobVersion = 1;
inline constexpr std::size_t kKdfSaltBytes = 16;

// Upper bounds for Argon2 settings read from any file, the device's own keystore.json as much as a
// removable store's recovery.json: a file whose costs pin the process for hours or take all memory
// is refused before stretching. The system itself writes at most m = 262,144 KiB, t = 3, p = 1,
// and never writes a file beyond these bounds.
inline constexpr KdfParams kForeignKdfLimits{1'048'576, 32, 16};

// Stretches `passphrase` under the header's salt and costs into a 32-byte key. `Kdf` with the
// Argon2 implementation's message for settings or a salt outside its limits, or any failure.
vz::Result<vz::Secret<32>, CryptoError> stretch(std::string_view passphrase, const KdfHeader& header);

// Seals `plaintext` under `passphrase` with a fresh salt and nonce. `Kdf` when stretching fails.
vz::Result<SealedBlob, CryptoError> seal_with_passphrase(std::string_view passphrase, const KdfParams& params,
                                                         std::span<const std::uint8_t> plaintext);

// Opens a sealed blob. `Malformed` "unknown keystore version" or "nonce length" before any
// stretching; `Kdf` from stretching; `BadPassphrase` for a wrong passphrase or damaged bytes
// (the two are not told apart).
vz::Result<vz::SecretBytes, CryptoError> open_with_passphrase(std::string_view passphrase, const SealedBlob& blob);

// `Kdf` when the blob's Argon2 settings exceed `limits`; checked before any memory is taken.
vz::Result<void, CryptoError> check_kdf_limits(const KdfHeader& header, const KdfParams& limits);

// The device's long-lived secrets, wiped when dropped.
struct DeviceSecrets {
  static constexpr std::size_t kBytes = 96;
  vz::Secret<32> seed;            // Ed25519 signing seed; the device id is its public key
  vz::Secret<32> kx_secret;       // X25519 key-exchange secret
  vz::Secret<32> storage_secret;  // source of the meta.db and staging keys; never leaves the device

  static DeviceSecrets generate();
  // The 96 bytes in field order, in a buffer wiped when dropped.
  vz::SecretBytes to_bytes() const;
  // Nullopt unless `bytes` holds exactly 96 bytes.
  static std::optional<DeviceSecrets> from_bytes(std::span<const std::uint8_t> bytes);
};

// The secrets of a removable store's recovery identity, wiped when dropped.
struct RecoverySecrets {
  static constexpr std::size_t kBytes = 64;
  static constexpr std::size_t kMinPassphraseChars = 12;
  vz::Secret<32> seed;       // Ed25519 signing seed of the recovery identity
  vz::Secret<32> kx_secret;  // its X25519 key-exchange secret

  static RecoverySecrets generate();
  // `WeakPassphrase` for a passphrase under 12 Unicode scalar values; else as seal_with_passphrase.
  vz::Result<SealedBlob, CryptoError> seal(std::string_view passphrase, const KdfParams& params) const;
  // As open_with_passphrase, after refusing Argon2 settings beyond kForeignKdfLimits with `Kdf`
  // (the blob comes from a volume); `Malformed` "recovery secrets length" for a plaintext that is
  // not 64 bytes.
  static vz::Result<RecoverySecrets, CryptoError> open(const SealedBlob& blob, std::string_view passphrase);
};

// Operations on a keystore file given by its path. No state is kept between calls.
class Keystore {
 public:
  // True when the path names an existing file-system entry (a folder included).
  static bool exists(const std::filesystem::path& path);
  // New secrets written under `passphrase`; they are wiped again when writing fails.
  static vz::Result<DeviceSecrets, CryptoError> create(const std::filesystem::path& path, std::string_view passphrase,
                                                       const KdfParams& params);
  // Seals `secrets` and replaces the file. `Kdf` before any file is touched, also for settings
  // beyond kForeignKdfLimits (a file unlock would refuse); `Io` when the folder, the temporary
  // file, the flushes or the rename fail (the previous file then stays, except after a failed
  // folder flush, when the new file is already in place).
  static vz::Result<void, CryptoError> write(const std::filesystem::path& path, std::string_view passphrase,
                                             const KdfParams& params, const DeviceSecrets& secrets);
  // `Io` when the file cannot be read; `Malformed` "keystore file" when it is not a sealed blob;
  // then, as RecoverySecrets::open, `Kdf` for settings beyond kForeignKdfLimits (checked after the
  // format, before stretching) and the errors of open_with_passphrase; `Malformed` "device secrets
  // length".
  static vz::Result<DeviceSecrets, CryptoError> unlock(const std::filesystem::path& path, std::string_view passphrase);
  // Re-seals the same secrets under a new passphrase and settings; nothing is written when the
  // old passphrase is wrong.
  static vz::Result<void, CryptoError> change_passphrase(const std::filesystem::path& path,
                                                         std::string_view old_passphrase,
                                                         std::string_view new_passphrase, const KdfParams& params);
};

}  // namespace vz_crypto
