#pragma once
// CryptoError: the one error type of the cryptographic operations.
#include <string>
#include <string_view>
#include <system_error>

namespace vz_crypto {

class [[nodiscard]] CryptoError {
 public:
  enum class Kind { Decrypt, BadPassphrase, BadKey, Malformed, ChunkHash, WeakPassphrase, Io, Kdf };

  static CryptoError decrypt() { return CryptoError(Kind::Decrypt); }
  static CryptoError bad_passphrase() { return CryptoError(Kind::BadPassphrase); }
  static CryptoError bad_key() { return CryptoError(Kind::BadKey); }
  // `what` is a fixed text naming what is malformed ("nonce length").
  static CryptoError malformed(std::string_view what) { return CryptoError(Kind::Malformed, what); }
  static CryptoError chunk_hash() { return CryptoError(Kind::ChunkHash); }
  // `reason` is a fixed text.
  static CryptoError weak_passphrase(std::string_view reason) { return CryptoError(Kind::WeakPassphrase, reason); }
  static CryptoError io(std::error_code ec) {
    CryptoError e(Kind::Io);
    e.io_ = ec;
    return e;
  }
  static CryptoError kdf(std::string text) {
    CryptoError e(Kind::Kdf);
    e.kdf_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The fixed text of Malformed and WeakPassphrase; empty otherwise.
  std::string_view fixed_text() const { return fixed_; }
  std::error_code io_error() const { return io_; }

  // The display text ("malformed input: nonce length").
  std::string to_string() const;
  // The variant's name, with its data in parentheses for the variants that carry data.
  std::string debug() const;

  friend bool operator==(const CryptoError& a, const CryptoError& b) {
    return a.kind_ == b.kind_ && a.fixed_ == b.fixed_ && a.io_ == b.io_ && a.kdf_ == b.kdf_;
  }

 private:
  explicit CryptoError(Kind k, std::string_view fixed = {}) : kind_(k), fixed_(fixed) {}
  Kind kind_;
  std::string_view fixed_;
  std::error_code io_;
  std::string kdf_;
};

}  // namespace vz_crypto
