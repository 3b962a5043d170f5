#pragma once
// StoreError: the one error type of the local storage (databases, chunk directory, staging
// files, removable store files).
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vz_crypto/error.hpp"

namespace vz_store {

// The damage text of a database that does not open under the key it was given.
inline constexpr std::string_view kWrongKeyText = "database key is wrong or the file is damaged";

class [[nodiscard]] StoreError {
 public:
  enum class Kind { Io, Database, Crypto, Corrupt };

  // An operating-system I/O error; displayed "io: <its text>".
  static StoreError io(std::error_code ec);
  // An error of the SQL engine: its extended result code and its message; displayed "database: <message>".
  static StoreError database(int code, std::string message);
  // A cryptographic failure; displayed "crypto: <its text>".
  static StoreError crypto(vz_crypto::CryptoError e);
  // Damage found in stored data. `what` is a fixed text with static storage ("not a staging file").
  static StoreError corrupt(std::string_view what);

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }
  // The engine's extended result code of a Database error; 0 for the other kinds.
  int db_code() const { return code_; }
  // The engine's message of a Database error, or the fixed text of Corrupt; empty otherwise.
  std::string_view text() const { return text_; }
  // The inner error of Crypto; null for the other kinds.
  const vz_crypto::CryptoError* crypto_error() const { return crypto_ ? &*crypto_ : nullptr; }

  // The display text ("corrupt: not a staging file").
  std::string to_string() const;
  // The variant's name with its data in parentheses.
  std::string debug() const;

  friend bool operator==(const StoreError& a, const StoreError& b) {
    return a.kind_ == b.kind_ && a.io_ == b.io_ && a.code_ == b.code_ && a.text_ == b.text_ &&
           a.crypto_ == b.crypto_;
  }

 private:
  explicit StoreError(Kind k) : kind_(k) {}
  Kind kind_;
  std::error_code io_;
  int code_ = 0;
  std::string text_;
  std::optional<vz_crypto::CryptoError> crypto_;
};

}  // namespace vz_store
