/*
 * Seals secrets under a passphrase and keeps the device's set in one JSON file. Sealing draws a
 * salt, stretches the passphrase into a key and encrypts under a random nonce; opening checks the
 * format, stretches again with the blob's own salt and costs, and decrypts. Blobs from a file or a
 * volume pass through open_file_blob, which puts the cost caps between the format checks and the
 * stretch. Keystore::write applies the same caps before it seals. Nothing is held between calls
 * but the file itself.
 */
#include "vz_crypto/keystore.hpp"

#include <argon2.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz_crypto/aead.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/sealed_json.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

namespace fs = std::filesystem;

// A keystore file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxKeystoreFileBytes = 1 << 20;

// The vector must hold at least 24 bytes and outlive the view; open_with_passphrase checks the
// length before it calls this.
std::span<const std::uint8_t, 24> nonce_span(const std::vector<std::uint8_t>& nonce) {
  return std::span<const std::uint8_t, 24>(nonce.data(), 24);
}

// Equals the number of characters only for well-formed UTF-8. For C3 A9 (one accented letter) C3
// counts and A9, a continuation byte, does not, so the result is 1.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;  // every scalar value has exactly one non-continuation byte
  return n;
}

// keystore.json -> keystore.tmp-0a1b2c3d, in the same folder.
fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  // The old extension is dropped and the dot is added by replace_extension. Staying in the
  // target's folder keeps the later rename within one file system.
  tmp.replace_extension("tmp-" + vz::to_hex(random<4>()));
  return tmp;
}

// Opens a blob read from a file: the format checks first, as for any blob, then the cost caps that
// keep a file's settings from pinning the process, then the stretch.
vz::Result<vz::SecretBytes, CryptoError> open_file_blob(std::string_view passphrase, const SealedBlob& blob) {
  // With a wrong version or nonce length the caps are skipped, because open_with_passphrase
  // refuses such a blob before stretching. A blob with version 2 and t = 33 therefore reports
  // Malformed, not Kdf.
  if (blob.version == kSealedBlobVersion && blob.nonce.size() == kNonceBytes)
    VZ_TRY(check_kdf_limits(blob.argon2, kForeignKdfLimits));
  return open_with_passphrase(passphrase, blob);
}

}  // namespace

vz::Result<vz::Secret<32>, CryptoError> stretch(std::string_view passphrase, const KdfHeader& header) {
  vz::Secret<32> key;
  // Argon2 takes passes before memory, while the header lists memory first; swapping the two would
  // still compile and give a different key.
  int rc = argon2id_hash_raw(header.t, header.m, header.p, passphrase.data(), passphrase.size(),
                             header.salt.data(), header.salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    // The buffer may have been partly filled, so it is cleared before the error leaves.
    key.wipe();
    return vz::unexpected(CryptoError::kdf(argon2_error_message(rc)));
  }
  return key;
}

// The limits are inclusive: m = 1,048,576 passes kForeignKdfLimits and 1,048,577 does not. Only
// upper bounds are tested here; a value that is too low, such as t = 0, is left for Argon2 to
// refuse in stretch.
vz::Result<void, CryptoError> check_kdf_limits(const KdfHeader& header, const KdfParams& limits) {
  if (header.m > limits.m) return vz::unexpected(CryptoError::kdf("memory cost above the accepted limit"));
  if (header.t > limits.t) return vz::unexpected(CryptoError::kdf("time cost above the accepted limit"));
  if (header.p > limits.p) return vz::unexpected(CryptoError::kdf("parallelism above the accepted limit"));
  return {};
}

vz::Result<SealedBlob, CryptoError> seal_with_passphrase(std::string_view passphrase, const KdfParams& params,
                                                         std::span<const std::uint8_t> plaintext) {
  // A fresh salt for each call gives the same passphrase a different key each time.
  auto salt = random<kKdfSaltBytes>();
  KdfHeader header{std::vector<std::uint8_t>(salt.begin(), salt.end()), params.m, params.t, params.p};
  VZ_TRY_ASSIGN(vz::Secret<32> key, stretch(passphrase, header));
  Nonce nonce = random<kNonceBytes>();
  SealedBlob blob;
  blob.version = kSealedBlobVersion;
  // The header can be moved only now, after stretch has read it; the blob must carry the same salt
  // and costs or it cannot be opened again.
  blob.argon2 = std::move(header);
  // The output is 16 bytes longer than the plaintext: 96 bytes of device secrets become 112.
  blob.ciphertext = aead_seal(key, nonce, kKeystoreSealAd.bytes(), plaintext);
  blob.nonce.assign(nonce.begin(), nonce.end());
  return blob;
}

vz::Result<vz::SecretBytes, CryptoError> open_with_passphrase(std::string_view passphrase, const SealedBlob& blob) {
  if (blob.version != kSealedBlobVersion) return vz::unexpected(CryptoError::malformed("unknown keystore version"));
  // nonce_span reads 24 bytes unconditionally, so this check has to come before it.
  if (blob.nonce.size() != kNonceBytes) return vz::unexpected(CryptoError::malformed("nonce length"));
  VZ_TRY_ASSIGN(vz::Secret<32> key, stretch(passphrase, blob.argon2));
  // Salt and costs are not part of the associated data, but a change to them leads to another key,
  // so it ends in the same failure as a wrong passphrase.
  auto opened = aead_open_secret(key, nonce_span(blob.nonce), kKeystoreSealAd.bytes(), blob.ciphertext);
  if (!opened) return vz::unexpected(CryptoError::bad_passphrase());
  return std::move(opened).value();
}

// --- Secrets ----------------------------------------------------------------------------------

DeviceSecrets DeviceSecrets::generate() {
  return DeviceSecrets{vz::Secret<32>(random<32>()), vz::Secret<32>(random<32>()), vz::Secret<32>(random<32>())};
}

// The offsets 0, 32 and 64 are the stored format; from_bytes reads the same ones, and changing
// either side alone makes existing files unlock to the wrong secrets.
vz::SecretBytes DeviceSecrets::to_bytes() const {
  vz::SecretBytes out(kBytes);
  std::copy(seed.data(), seed.data() + 32, out.data());
  std::copy(kx_secret.data(), kx_secret.data() + 32, out.data() + 32);
  std::copy(storage_secret.data(), storage_secret.data() + 32, out.data() + 64);
  return out;
}

std::optional<DeviceSecrets> DeviceSecrets::from_bytes(std::span<const std::uint8_t> bytes) {
  // The exact size keeps the three fixed subspans below within range.
  if (bytes.size() != kBytes) return std::nullopt;
  return DeviceSecrets{vz::Secret<32>(bytes.subspan<0, 32>()), vz::Secret<32>(bytes.subspan<32, 32>()),
                       vz::Secret<32>(bytes.subspan<64, 32>())};
}

RecoverySecrets RecoverySecrets::generate() {
  return RecoverySecrets{vz::Secret<32>(random<32>()), vz::Secret<32>(random<32>())};
}

// The minimum length applies to recovery passphrases only; Keystore::create accepts even an empty
// one. It counts characters, so 11 two-byte letters are refused although they take 22 bytes.
vz::Result<SealedBlob, CryptoError> RecoverySecrets::seal(std::string_view passphrase, const KdfParams& params) const {
  if (scalar_count(passphrase) < kMinPassphraseChars)
    return vz::unexpected(CryptoError::weak_passphrase("recovery passphrase needs at least 12 characters"));
  vz::SecretBytes plain(kBytes);
  std::copy(seed.data(), seed.data() + 32, plain.data());
  std::copy(kx_secret.data(), kx_secret.data() + 32, plain.data() + 32);
  return seal_with_passphrase(passphrase, params, plain.span());
}

vz::Result<RecoverySecrets, CryptoError> RecoverySecrets::open(const SealedBlob& blob, std::string_view passphrase) {
  VZ_TRY_ASSIGN(vz::SecretBytes plain, open_file_blob(passphrase, blob));
  // Device and recovery blobs share the same associated data, so a blob can decrypt correctly and
  // still hold something else; the length tells 64 bytes from 96.
  if (plain.size() != kBytes) return vz::unexpected(CryptoError::malformed("recovery secrets length"));
  auto bytes = plain.span();
  return RecoverySecrets{vz::Secret<32>(bytes.subspan<0, 32>()), vz::Secret<32>(bytes.subspan<32, 32>())};
}

// --- Keystore file ----------------------------------------------------------------------------

bool Keystore::exists(const fs::path& path) {
  vz::FileStat st;
  // A set error code means failure, hence the negation. Whatever the cause of the error, the
  // answer is false.
  return !vz::file_stat(path, true, st);
}

// A file already at the path is replaced, since neither this nor write looks for one; a caller
// that wants to keep it has to ask exists first.
vz::Result<DeviceSecrets, CryptoError> Keystore::create(const fs::path& path, std::string_view passphrase,
                                                        const KdfParams& params) {
  DeviceSecrets secrets = DeviceSecrets::generate();
  VZ_TRY(write(path, passphrase, params, secrets));  // `secrets` wipes itself on the way out
  return secrets;
}

vz::Result<void, CryptoError> Keystore::write(const fs::path& path, std::string_view passphrase,
                                              const KdfParams& params, const DeviceSecrets& secrets) {
  // A file unlock would refuse must never replace a good one.
  VZ_TRY(check_kdf_limits(KdfHeader{{}, params.m, params.t, params.p}, kForeignKdfLimits));
  SealedBlob blob;
  {
    // The inner scope drops the plaintext copy before the JSON and file work begins.
    vz::SecretBytes plain = secrets.to_bytes();
    VZ_TRY_ASSIGN(blob, seal_with_passphrase(passphrase, params, plain.span()));
  }
  std::string text = json_file_text(sealed_blob_to_json(blob));
  // A view into `text`, which must stay alive and unchanged until the file is written.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The data directory holds the device's secrets: folders made for it are private.
  const vz::ReplaceOptions options{.mode = 0600, .folders = vz::MissingFolders::Create, .folder_mode = 0700};
  if (auto ec = vz::replace_file_via(path, temp_path_for(path), bytes, options))
    return vz::unexpected(CryptoError::io(ec));
  return {};
}

vz::Result<DeviceSecrets, CryptoError> Keystore::unlock(const fs::path& path, std::string_view passphrase) {
  std::vector<std::uint8_t> raw;
  if (auto ec = vz::read_whole_file(path, kMaxKeystoreFileBytes, raw)) {
    // An oversized file is judged as bad content, not as a read failure, so callers see the same
    // error as for broken JSON.
    if (ec == std::errc::file_too_large) return vz::unexpected(CryptoError::malformed("keystore file"));
    return vz::unexpected(CryptoError::io(ec));
  }
  auto json = parse_json_object(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::optional<SealedBlob> blob;
  // Text that does not parse and an object with missing or ill-typed members both leave `blob`
  // empty and share one error.
  if (json) blob = sealed_blob_from_json(*json);
  if (!blob) return vz::unexpected(CryptoError::malformed("keystore file"));
  VZ_TRY_ASSIGN(vz::SecretBytes plain, open_file_blob(passphrase, *blob));
  auto secrets = DeviceSecrets::from_bytes(plain.span());
  if (!secrets) return vz::unexpected(CryptoError::malformed("device secrets length"));
  return std::move(*secrets);
}

vz::Result<void, CryptoError> Keystore::change_passphrase(const fs::path& path, std::string_view old_passphrase,
                                                          std::string_view new_passphrase, const KdfParams& params) {
  // The old file's costs are capped here by unlock and the new ones by write, so either can end in
  // Kdf with the old file still in place.
  VZ_TRY_ASSIGN(DeviceSecrets secrets, unlock(path, old_passphrase));
  return write(path, new_passphrase, params, secrets);
}

}  // namespace vz_crypto
