/*
 * Each factory builds an error of one kind and fills the fields that belong to it; the others keep
 * their defaults, so equality can compare all fields whatever the kind. The two text functions
 * switch on the kind and read its fields. Their Crypto branches dereference an optional that only
 * the crypto factory fills.
 */
#include "vz_store/error.hpp"

#include <utility>

namespace vz_store {

StoreError StoreError::io(std::error_code ec) {
  StoreError e(Kind::Io);
  e.io_ = ec;
  return e;
}

StoreError StoreError::database(int code, std::string message) {
  StoreError e(Kind::Database);
  e.code_ = code;
  e.text_ = std::move(message);
  return e;
}

StoreError StoreError::crypto(vz_crypto::CryptoError inner) {
  StoreError e(Kind::Crypto);
  e.crypto_.emplace(std::move(inner));
  return e;
}

StoreError StoreError::corrupt(std::string_view what) {
  StoreError e(Kind::Corrupt);
  e.text_ = std::string(what);
  return e;
}

std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io: " + io_.message();
    case Kind::Database: return "database: " + text_;
    case Kind::Crypto: return "crypto: " + crypto_->to_string();
    case Kind::Corrupt: return "corrupt: " + text_;
  }
  // Needed for a kind outside the enumerators; each named case has returned already.
  return {};
}

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.message() + ")";
    case Kind::Database: return "Database(" + std::to_string(code_) + ", \"" + text_ + "\")";
    case Kind::Crypto: return "Crypto(" + crypto_->debug() + ")";
    case Kind::Corrupt: return "Corrupt(\"" + text_ + "\")";
  }
  return {};
}

}  // namespace vz_store
