#pragma once
// SyncError: the one error type of the sync engine (the node, its stores, sessions and pairing).
//
// The four wrapping variants show exactly their inner error's display text; a failing call of a
// lower component therefore passes straight up, and converts by itself (the constructors from
// MetaError, StoreError, NetError, CryptoError and std::error_code are implicit on purpose, so
// VZ_TRY works across the boundary).
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vz/result.hpp"
#include "vz_crypto/error.hpp"
#include "vz_meta/error.hpp"
#include "vz_net/transport.hpp"
#include "vz_store/error.hpp"

namespace vz_sync {

class SyncError {
 public:
  enum class Kind {
    Meta,
    Store,
    Net,
    Crypto,
    Io,
    Unavailable,
    Expired,
    NotFound,
    NotAllowed,
    Invalid,
    JoinDenied,
    LowSpace,
  };

  SyncError(vz_meta::MetaError e) : kind_(Kind::Meta), inner_(std::move(e)) {}
  SyncError(vz_store::StoreError e) : kind_(Kind::Store), inner_(std::move(e)) {}
  SyncError(vz_net::NetError e) : kind_(Kind::Net), inner_(std::move(e)) {}
  SyncError(vz_crypto::CryptoError e) : kind_(Kind::Crypto), inner_(std::move(e)) {}
  // An operating-system I/O error, displayed "io: " and the error's own message.
  SyncError(std::error_code ec) : kind_(Kind::Io), inner_(ec) {}

  // An I/O error whose display text is `text` in place of the code's own message ("io: the store
  // is no longer attached"); io_error() still gives `ec`.
  static SyncError io(std::error_code ec, std::string text);
  static SyncError unavailable() { return SyncError(Kind::Unavailable); }
  static SyncError expired() { return SyncError(Kind::Expired); }
  // `what` names what is missing ("version").
  static SyncError not_found(std::string what) { return SyncError(Kind::NotFound, std::move(what)); }
  static SyncError not_allowed(std::string reason) { return SyncError(Kind::NotAllowed, std::move(reason)); }
  static SyncError invalid(std::string reason) { return SyncError(Kind::Invalid, std::move(reason)); }
  // `reason` is the inviting device's reason, as it sent it.
  static SyncError join_denied(std::string reason) { return SyncError(Kind::JoinDenied, std::move(reason)); }
  static SyncError low_space() { return SyncError(Kind::LowSpace); }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant; null otherwise.
  const vz_meta::MetaError* meta() const { return std::get_if<vz_meta::MetaError>(&inner_); }
  const vz_store::StoreError* store() const { return std::get_if<vz_store::StoreError>(&inner_); }
  const vz_net::NetError* net() const { return std::get_if<vz_net::NetError>(&inner_); }
  const vz_crypto::CryptoError* crypto() const { return std::get_if<vz_crypto::CryptoError>(&inner_); }
  // The code of Io; the empty code otherwise.
  std::error_code io_error() const;
  // The text of NotFound, NotAllowed, Invalid, JoinDenied and of an Io error made with a text;
  // empty otherwise.
  const std::string& text() const { return text_; }

  // The display text.
  std::string to_string() const;
  // The variant's name with its data, for logs and test failures.
  std::string debug() const;

  friend bool operator==(const SyncError& a, const SyncError& b) {
    return a.kind_ == b.kind_ && a.inner_ == b.inner_ && a.text_ == b.text_;
  }

 private:
  explicit SyncError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::variant<std::monostate, vz_meta::MetaError, vz_store::StoreError, vz_net::NetError, vz_crypto::CryptoError,
               std::error_code>
      inner_;
  std::string text_;
};

template <class T>
using SyncResult = vz::Result<T, SyncError>;

}  // namespace vz_sync
