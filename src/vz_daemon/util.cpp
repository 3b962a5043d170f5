/*
 * Turns component errors and raw JSON parameters into the forms the control methods work with.
 * Each RpcFail conversion starts from the source error's text and the internal code, and some then
 * override these by kind. The parameter readers share one lookup that returns a pointer into the
 * caller's JSON, so a missing member and a non-object look the same to them. The other functions
 * rewrite JSON trees recursively or parse text, and keep no state between calls.
 */
#include "vz_daemon/util.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "vz/platform/zero.hpp"
#include "vz_ipc/json_text.hpp"
#include "vz_meta/names.hpp"

namespace vz_daemon {

RpcFail::RpcFail(const vz_store::StoreError& e) : RpcFail(e.to_string(), kCodeInternal) {}

RpcFail::RpcFail(std::error_code ec) : RpcFail(ec.message(), kCodeInternal) {}

RpcFail::RpcFail(const vz_crypto::CryptoError& e) : RpcFail(e.to_string(), kCodeInternal) {
  switch (e.kind()) {
    // The whole object is replaced, so the display text set by the delegated constructor goes too:
    // "wrong passphrase or corrupt keystore" becomes "wrong passphrase".
    case vz_crypto::CryptoError::Kind::BadPassphrase:
      *this = RpcFail("wrong passphrase", kCodeNotAllowed);
      break;
    case vz_crypto::CryptoError::Kind::WeakPassphrase:
      *this = RpcFail::invalid(std::string(e.fixed_text()));
      break;
    case vz_crypto::CryptoError::Kind::Decrypt:
    case vz_crypto::CryptoError::Kind::BadKey:
    case vz_crypto::CryptoError::Kind::Malformed:
    case vz_crypto::CryptoError::Kind::ChunkHash:
    case vz_crypto::CryptoError::Kind::Io:
    case vz_crypto::CryptoError::Kind::Kdf:
      break;
  }
}

RpcFail::RpcFail(const vz_meta::MetaError& e) : RpcFail(e.to_string(), kCodeInternal) {
  // There is no default label: a kind without a case keeps the internal code, and a compiler that
  // checks enum switches can point it out.
  switch (e.kind()) {
    case vz_meta::MetaError::Kind::NotFound:
      code = kCodeNotFound;
      break;
    case vz_meta::MetaError::Kind::NotAllowed:
      code = kCodeNotAllowed;
      break;
    case vz_meta::MetaError::Kind::Malformed:
    case vz_meta::MetaError::Kind::InvalidName:
    case vz_meta::MetaError::Kind::Rejected:
    case vz_meta::MetaError::Kind::Forked:
    case vz_meta::MetaError::Kind::CatchingUp:
    case vz_meta::MetaError::Kind::NoKey:
    case vz_meta::MetaError::Kind::Storage:
    case vz_meta::MetaError::Kind::Crypto:
      break;
  }
}

RpcFail::RpcFail(const vz_net::NetError& e) : RpcFail(e.to_string(), kCodeInternal) {}

RpcFail::RpcFail(const vz_sync::SyncError& e) : RpcFail(e.to_string(), kCodeInternal) {
  using K = vz_sync::SyncError::Kind;
  switch (e.kind()) {
    case K::Meta:
      // The wrapped error is converted just to borrow its code, since the message already holds
      // its text. This relies on meta() being non-null for this kind.
      code = RpcFail(*e.meta()).code;
      break;
    case K::NotFound:
      code = kCodeNotFound;
      break;
    case K::NotAllowed:
    case K::JoinDenied:
      code = kCodeNotAllowed;
      break;
    case K::Unavailable:
    case K::Expired:
      code = kCodeUnavailable;
      break;
    case K::Invalid:
      code = kCodeInvalidParams;
      break;
    case K::Store:
    case K::Net:
    // Stays internal even for a bad passphrase, whereas the same CryptoError converted directly
    // gives 3.
    case K::Crypto:
    case K::Io:
    case K::LowSpace:
      break;
  }
}

RpcFail::RpcFail(const vz_vfs::VfsError& e) : RpcFail(e.to_string(), kCodeInternal) {
  using K = vz_vfs::VfsError::Kind;
  switch (e.kind()) {
    case K::NotFound:
      code = kCodeNotFound;
      break;
    case K::ReadOnly:
    case K::PermissionDenied:
      code = kCodeNotAllowed;
      break;
    case K::Unavailable:
      code = kCodeUnavailable;
      break;
    case K::Exists:
    case K::NotDir:
    case K::IsDir:
    case K::NotEmpty:
    case K::NoSpace:
    case K::NotSupported:
    case K::Invalid:
    case K::BadHandle:
    case K::NameTooLong:
    case K::Other:
      break;
  }
}

void SecretText::wipe() {
  // Growing to the capacity does not reallocate, so the same buffer is then zeroed to its end,
  // including bytes past the old length. A moved-from string can still hold characters in its
  // inline buffer, which is why the move constructor wipes its source as well.
  text_.resize(text_.capacity());
  vz::secure_zero(text_.data(), text_.size());
  text_.clear();
}

namespace {

// The pointer refers into `params` and is valid only while that value lives unchanged. A member
// holding JSON null gives a non-null pointer, so callers must still check the type.
const Json* member(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

RpcFail missing_parameter(std::string_view name) {
  return RpcFail::invalid("missing parameter `" + std::string(name) + "`");
}

bool ascii_digit_or_stop(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Works on its own copy, which it lowers in place. No unit means a factor of 1; nullopt marks an
// unknown unit.
std::optional<std::uint64_t> multiplier(std::string unit) {
  for (char& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (unit.empty() || unit == "b") return 1;
  if (unit == "k" || unit == "kb" || unit == "kib") return std::uint64_t{1} << 10;
  if (unit == "m" || unit == "mb" || unit == "mib") return std::uint64_t{1} << 20;
  if (unit == "g" || unit == "gb" || unit == "gib") return std::uint64_t{1} << 30;
  if (unit == "t" || unit == "tb" || unit == "tib") return std::uint64_t{1} << 40;
  return std::nullopt;
}

}  // namespace

void hexify_in_place(Json& v) {
  if (v.is_array()) {
    std::uint8_t bytes[32];
    // The whole array is tried as an identifier first; a count of 0 means it is not one, and its
    // elements are then visited in turn. The bytes sit in a separate buffer, so `v` can be
    // overwritten with their text.
    if (std::size_t n = vz_ipc::id_bytes(v, bytes)) {
      v = vz::to_hex(std::span<const std::uint8_t>(bytes, n));
      return;
    }
    for (Json& e : v) hexify_in_place(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.items()) hexify_in_place(e);
  }
}

Json sorted_json(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = sorted_json(e);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_json(e));
    return out;
  }
  // Integers are copied with their own signedness and not through double, which would round some
  // values above 2^53.
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::binary: return Json::binary(v.get_binary());
    case Json::value_t::null:
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::discarded:
      break;
  }
  return nullptr;
}

Json hexify(Json v) {
  hexify_in_place(v);
  return v;
}

RpcResult<std::string> str_param(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (v == nullptr || !v->is_string()) return vz::unexpected(missing_parameter(name));
  return v->get<std::string>();
}

RpcResult<SecretText> secret_param(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (v == nullptr || !v->is_string()) return vz::unexpected(missing_parameter(name));
  // Made straight from the request's own text, which is wiped after the request: no other copy.
  return SecretText(v->get_ref<const std::string&>());
}

std::optional<std::string> opt_str(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> opt_u64(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer() also holds for unsigned numbers, and one above 2^63 -
  // 1 would turn negative when read as signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in memory from signed integers are held as signed.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> opt_bool(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

RpcResult<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text, std::size_t n) {
  auto bytes = text.size() == 2 * n ? vz::from_hex(text) : std::nullopt;
  if (!bytes) return vz::unexpected(RpcFail::invalid("expected " + std::to_string(2 * n) + " hex characters"));
  return std::move(*bytes);
}

// For "1.5k" the run is 3 characters, the number 1.5 and the factor 1024, giving 1536. For "1e3"
// the run ends after "1", and the rest, "e3", is no known unit, so the result is nullopt.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  text = trim_white(text);
  std::size_t run = 0;
  while (run < text.size() && ascii_digit_or_stop(text[run])) ++run;
  if (run == 0) return std::nullopt;
  double number = 0;
  const char* first = text.data();
  auto [end, ec] = std::from_chars(first, first + run, number, std::chars_format::fixed);
  // The number must use up the whole run: "1.2.3" parses as 1.2 and leaves ".3", and a lone "."
  // has no digits, so both are refused.
  if (ec != std::errc() || end != first + run) return std::nullopt;
  auto mult = multiplier(std::string(trim_white(text.substr(run))));
  if (!mult) return std::nullopt;
  // The range check must come before the cast, since converting a double of 2^64 or more to u64 is
  // undefined. 16777216 TiB is 2^24 * 2^40 = 2^64 and so gives the maximum.
  const double size = std::trunc(number * static_cast<double>(*mult));
  // 2^64 is exactly representable; everything below it converts without overflow.
  if (!(size < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(size);
}

std::string_view trim_white(std::string_view text) { return vz_meta::trim_white(text); }

}  // namespace vz_daemon
