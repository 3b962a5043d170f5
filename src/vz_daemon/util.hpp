#pragma once
// What every control method shares: the method failure RpcFail with its codes, the conversion of
// each component's error into it, the turning of a result into JSON (`out`, `hexify`) and the
// readers of request parameters.
//
// Codes:
//        1  wrong state: locked, not yet initialised, already initialised
//        2  not found
//        3  not allowed (also a wrong passphrase, a refused join, a denied permission)
//        4  content unavailable from every connected device, or expired everywhere
//   -32602  invalid parameters
//   -32601  unknown method ("unknown method {}")
//   -32603  internal failure: everything not listed above
//   -32700  unreadable request line ("not a JSON-RPC request")
// A converted failure keeps the source error's display text, with no prefix of its own.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/hex.hpp"
#include "vz/result.hpp"
#include "vz_crypto/error.hpp"
#include "vz_meta/error.hpp"
#include "vz_net/transport.hpp"
#include "vz_store/error.hpp"
#include "vz_sync/error.hpp"
#include "vz_vfs/error.hpp"

namespace vz_daemon {

inline constexpr std::int64_t kCodeState = 1;
inline constexpr std::int64_t kCodeNotFound = 2;
inline constexpr std::int64_t kCodeNotAllowed = 3;
inline constexpr std::int64_t kCodeUnavailable = 4;
inline constexpr std::int64_t kCodeInvalidParams = -32602;
inline constexpr std::int64_t kCodeUnknownMethod = -32601;
inline constexpr std::int64_t kCodeInternal = -32603;
inline constexpr std::int64_t kCodeParse = -32700;

// The failure of a control method: the message shown to the client unchanged and its code.
// Converts implicitly from the components' errors, so VZ_TRY passes them on as methods must.
struct RpcFail {
  std::string message;
  std::int64_t code = kCodeInternal;

  RpcFail(std::string msg, std::int64_t c) : message(std::move(msg)), code(c) {}
  static RpcFail state(std::string msg) { return RpcFail(std::move(msg), kCodeState); }
  static RpcFail invalid(std::string msg) { return RpcFail(std::move(msg), kCodeInvalidParams); }
  static RpcFail internal(std::string msg) { return RpcFail(std::move(msg), kCodeInternal); }

  // -32603 with the display text, for every variant.
  RpcFail(const vz_store::StoreError& e);
  // -32603 with the system's description of the error.
  RpcFail(std::error_code ec);
  // BadPassphrase: 3 "wrong passphrase"; WeakPassphrase: -32602 with the reason alone; else
  // -32603 with the display text.
  RpcFail(const vz_crypto::CryptoError& e);
  // NotFound 2, NotAllowed 3, every other kind -32603; the display text.
  RpcFail(const vz_meta::MetaError& e);
  // -32603 with the display text.
  RpcFail(const vz_net::NetError& e);
  // By variant, with the display text (a wrapping variant shows the wrapped error's text):
  // NotFound 2; NotAllowed and JoinDenied 3; Unavailable and Expired 4; Invalid -32602; a wrapped
  // MetaError NotFound 2 and NotAllowed 3; everything else -32603 (LowSpace included, and a
  // wrapped CryptoError, whatever its kind).
  RpcFail(const vz_sync::SyncError& e);
  // NotFound 2; ReadOnly and PermissionDenied 3; Unavailable 4; every other kind -32603; the
  // display text.
  RpcFail(const vz_vfs::VfsError& e);

  friend bool operator==(const RpcFail&, const RpcFail&) = default;
};

template <class T>
using RpcResult = vz::Result<T, RpcFail>;

// A text that may be a passphrase: wiped when dropped, never copied.
class SecretText {
 public:
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  SecretText& operator=(SecretText&&) = delete;
  SecretText(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

using Json = nlohmann::json;

// Replaces, recursively, every identifier (an array of exactly 16 or 32 elements that are all
// integers from 0 to 255, not floats) with the lower-case hex text of its bytes; everything else
// keeps its shape. Every reply and notification is written with this rule applied
// (vz_ipc::append_hexified); this form is for values kept or compared before they are written, such
// as daemon events.
Json hexify(Json v);
void hexify_in_place(Json& v);

// The same value with every object's members in ascending byte order of their names.
Json sorted_json(const nlohmann::ordered_json& v);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A method's result as the reply carries it: the value's own JSON form (an absent optional is
// null). Its identifiers become hex text when the reply is written, without a pass over the value
// here. A value that cannot be turned into JSON fails with -32603 and the JSON library's text.
template <class T>
RpcResult<Json> out(const T& value) {
  try {
    if constexpr (detail::IsOptional<T>::value) {
      return value ? Json(*value) : Json(nullptr);
    } else {
      return Json(value);
    }
  } catch (const nlohmann::json::exception& e) {
    return vz::unexpected(RpcFail::internal(e.what()));
  }
}

// Parameter readers. A member is looked up only when `params` is an object.
// The text of member `name`; -32602 "missing parameter `name`" when absent or not a string.
RpcResult<std::string> str_param(const Json& params, std::string_view name);
// As str_param, for a passphrase.
RpcResult<SecretText> secret_param(const Json& params, std::string_view name);
// Absent when the member is missing or of another type (null included).
std::optional<std::string> opt_str(const Json& params, std::string_view name);
// Absent unless the member is a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> opt_u64(const Json& params, std::string_view name);
std::optional<bool> opt_bool(const Json& params, std::string_view name);

// Exactly 2N hex digits of either case; else -32602 "expected {2N} hex characters".
RpcResult<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text, std::size_t n);
template <std::size_t N>
RpcResult<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
  VZ_TRY_ASSIGN(auto bytes, parse_hex_bytes(text, N));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A size in bytes: a decimal number of digits and full stops, then an optional unit (b; k kb kib;
// m mb mib; g gb gib; t tb tib; any ASCII letter case, powers of 1024), white space around either.
// The product is cut towards zero; 2^64 or more gives the largest u64. Nullopt when the text is
// not such a size (a sign, an exponent, two full stops, an unknown unit).
std::optional<std::uint64_t> parse_size(std::string_view text);

// `text` without Unicode white space at either end (bytes that are not UTF-8 are not white space).
std::string_view trim_white(std::string_view text);

}  // namespace vz_daemon
