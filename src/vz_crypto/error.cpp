/*
 * Turns an error into text in two forms, a sentence for display and a variant name with its data
 * for debugging. Both switch on the kind and read only the data field that kind fills.
 */
#include "vz_crypto/error.hpp"

namespace vz_crypto {

std::string CryptoError::to_string() const {
  switch (kind_) {
    case Kind::Decrypt: return "decryption failed";
    case Kind::BadPassphrase: return "wrong passphrase or corrupt keystore";
    case Kind::BadKey: return "invalid key material";
    case Kind::Malformed: return "malformed input: " + std::string(fixed_);
    case Kind::ChunkHash: return "chunk hash mismatch";
    case Kind::WeakPassphrase: return "passphrase too weak: " + std::string(fixed_);
    case Kind::Io: return "io: " + io_.message();
    case Kind::Kdf: return "kdf: " + kdf_;
  }
  // Reached only if kind_ holds no enumerator. Without a default label, compilers can warn when a
  // new kind has no case here.
  return {};
}

std::string CryptoError::debug() const {
  auto quoted = [](std::string_view s) { return "(\"" + std::string(s) + "\")"; };
  switch (kind_) {
    case Kind::Decrypt: return "Decrypt";
    case Kind::BadPassphrase: return "BadPassphrase";
    case Kind::BadKey: return "BadKey";
    // Gives Malformed("nonce length"); quotes inside the text are not escaped.
    case Kind::Malformed: return "Malformed" + quoted(fixed_);
    case Kind::ChunkHash: return "ChunkHash";
    case Kind::WeakPassphrase: return "WeakPassphrase" + quoted(fixed_);
    case Kind::Io: return "Io(" + io_.message() + ")";
    case Kind::Kdf: return "Kdf" + quoted(kdf_);
  }
  return {};
}

}  // namespace vz_crypto
