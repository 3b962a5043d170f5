#pragma once
// MetaError: the one error type of the metadata layer (operation values, zarn state, key ring,
// container folds and the metadata engine).
//
// The five text-carrying variants hold a constant text chosen where the error is raised (a string
// literal); such a text is never built from input. `Storage` and `Crypto` wrap the lower layers'
// errors and convert from them by themselves, so `VZ_TRY` on a StoreError or CryptoError result
// works inside functions returning MetaError.
#include <string>
#include <string_view>
#include <variant>

#include "vz_crypto/error.hpp"
#include "vz_store/error.hpp"

namespace vz_meta {

class [[nodiscard]] MetaError {
 public:
  enum class Kind {
    Malformed,
    InvalidName,
    Rejected,
    Forked,
    CatchingUp,
    NoKey,
    NotAllowed,
    NotFound,
    Storage,
    Crypto,
  };

  // `what` names what could not be decoded ("envelope", "envelope version").
  static MetaError malformed(std::string_view what) { return MetaError(Kind::Malformed, what); }
  static MetaError invalid_name() { return MetaError(Kind::InvalidName); }
  // `reason` names why an envelope was refused ("bad signature").
  static MetaError rejected(std::string_view reason) { return MetaError(Kind::Rejected, reason); }
  static MetaError forked() { return MetaError(Kind::Forked); }
  static MetaError catching_up() { return MetaError(Kind::CatchingUp); }
  // `what` names what has no key ("container").
  static MetaError no_key(std::string_view what) { return MetaError(Kind::NoKey, what); }
  // `why` names the refusal ("not an admin").
  static MetaError not_allowed(std::string_view why) { return MetaError(Kind::NotAllowed, why); }
  // `what` names what is missing ("device").
  static MetaError not_found(std::string_view what) { return MetaError(Kind::NotFound, what); }

  // Implicit on purpose: a lower layer's error converts into Storage or Crypto by itself.
  MetaError(vz_store::StoreError e) : kind_(Kind::Storage), inner_(std::move(e)) {}
  MetaError(vz_crypto::CryptoError e) : kind_(Kind::Crypto), inner_(std::move(e)) {}

  Kind kind() const { return kind_; }
  // The constant text of the five text-carrying variants; empty otherwise.
  std::string_view fixed_text() const { return fixed_; }
  // The wrapped error of Storage / Crypto; null for the other variants.
  const vz_store::StoreError* storage() const { return std::get_if<vz_store::StoreError>(&inner_); }
  const vz_crypto::CryptoError* crypto() const { return std::get_if<vz_crypto::CryptoError>(&inner_); }

  // The display text ("malformed envelope", "storage: <the store error's text>").
  std::string to_string() const;
  // The variant's name with its value, for logs and test failures.
  std::string debug() const;

  friend bool operator==(const MetaError& a, const MetaError& b) {
    return a.kind_ == b.kind_ && a.fixed_ == b.fixed_ && a.inner_ == b.inner_;
  }

 private:
  explicit MetaError(Kind k, std::string_view fixed = {}) : kind_(k), fixed_(fixed) {}
  Kind kind_;
  std::string_view fixed_;
  std::variant<std::monostate, vz_store::StoreError, vz_crypto::CryptoError> inner_;
};

}  // namespace vz_meta
