/*
 * Converts sealed blobs to and from JSON and parses JSON text strictly. Reading goes from
 * parse_json_object, which refuses broken text, repeated names and anything but an object, to
 * sealed_blob_from_json, which fetches each member through typed readers that give nullopt on a
 * missing or ill-typed value. Writing goes from sealed_blob_to_json to json_file_text. Failures
 * carry no reason; the caller picks the error.
 */
#include "vz_crypto/sealed_json.hpp"

#include <limits>
#include <set>
#include <utility>

namespace vz_crypto {
namespace {

using Event = OrderedJson::parse_event_t;

// Tracks the member names of every open object, to refuse a name seen twice in one object.
// Arrays push an empty frame so that the stack follows the nesting exactly.
class DuplicateGuard {
 public:
  // Returning true keeps the element, so parsing runs on after a duplicate; the flag is read once
  // the parse is over.
  bool on_event(Event event, const OrderedJson& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames_.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Event::key:
        // Only the innermost frame is searched, so the same name may appear in an outer and an
        // inner object. In {"a":1,"a":2} the second insert reports that the name is already there.
        if (!frames_.empty() && parsed.is_string() &&
            !frames_.back().insert(parsed.get_ref<const std::string&>()).second)
          duplicate_ = true;
        break;
      case Event::value:
        break;
    }
    return true;
  }
  bool duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> frames_;
  bool duplicate_ = false;
};

// The pointer leads into `obj` and is valid only while that lives unchanged; null stands for an
// absent member or a value that is not an object.
const OrderedJson* member(const OrderedJson& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<OrderedJson> parse_json_object(std::string_view text) {
  DuplicateGuard guard;
  OrderedJson::parser_callback_t cb = [&guard](int, Event event, OrderedJson& parsed) {
    return guard.on_event(event, parsed);
  };
  // Without exceptions a syntax error gives a discarded value. The parser must reach the end of
  // the text, so anything but white space after the object counts as an error.
  OrderedJson value = OrderedJson::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || guard.duplicate() || !value.is_object()) return std::nullopt;
  return value;
}

std::string json_file_text(const OrderedJson& value) {
  // Invalid UTF-8 in a string is replaced instead of raising an exception. No newline follows the
  // closing brace.
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<std::uint64_t> json_u64(const OrderedJson& obj, const char* name) {
  const OrderedJson* v = member(obj, name);
  // The parser stores -8 as signed and 1.5 as floating point, so both are refused here, as is a
  // number in quotes.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::uint32_t> json_u32(const OrderedJson& obj, const char* name) {
  auto v = json_u64(obj, name);
  // Refuses 4294967297 instead of cutting it down to 1.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::vector<std::uint8_t>> json_hex(const OrderedJson& obj, const char* name) {
  const OrderedJson* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return vz::from_hex(v->get_ref<const std::string&>());
}

OrderedJson sealed_blob_to_json(const SealedBlob& blob) {
  // Members keep the order in which they are added, so the order of these assignments is the
  // layout of the file.
  OrderedJson argon2 = OrderedJson::object();
  argon2["salt"] = vz::to_hex(blob.argon2.salt);
  argon2["m"] = blob.argon2.m;
  argon2["t"] = blob.argon2.t;
  argon2["p"] = blob.argon2.p;
  OrderedJson out = OrderedJson::object();
  out["version"] = blob.version;
  out["argon2"] = std::move(argon2);
  out["nonce"] = vz::to_hex(blob.nonce);
  out["ciphertext"] = vz::to_hex(blob.ciphertext);
  return out;
}

// Judges presence and type only. An unknown version or a nonce of the wrong length passes through
// and is refused by open_with_passphrase; members with other names are ignored.
std::optional<SealedBlob> sealed_blob_from_json(const OrderedJson& obj) {
  const OrderedJson* argon2 = member(obj, "argon2");
  if (argon2 == nullptr || !argon2->is_object()) return std::nullopt;
  auto version = json_u32(obj, "version");
  auto salt = json_hex(*argon2, "salt");
  auto m = json_u32(*argon2, "m");
  auto t = json_u32(*argon2, "t");
  auto p = json_u32(*argon2, "p");
  auto nonce = json_hex(obj, "nonce");
  auto ciphertext = json_hex(obj, "ciphertext");
  // All or nothing: after this line each optional holds a value and can be dereferenced.
  if (!version || !salt || !m || !t || !p || !nonce || !ciphertext) return std::nullopt;
  SealedBlob blob;
  blob.version = *version;
  blob.argon2 = KdfHeader{std::move(*salt), *m, *t, *p};
  blob.nonce = std::move(*nonce);
  blob.ciphertext = std::move(*ciphertext);
  return blob;
}

}  // namespace vz_crypto
