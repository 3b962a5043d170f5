#pragma once
// Strict reading of the system's own JSON files (keystore.json, a removable store's store.json and
// recovery.json) and the JSON form of a sealed blob.
//
// The files are written with their members in declared order, indented by two blanks, one member
// per line, with no newline after the closing brace. A reader takes members in any order and any
// JSON whitespace, ignores unknown members, and refuses: a member that appears twice (at any depth),
// a missing member, a number of the wrong kind or range (negative, fractional, too large), a hex
// string with a non-digit or, for a fixed-size id, the wrong number of digits, and anything but
// whitespace after the object.
//
// Sealed blob, JSON form:
//   {
//     "version": 1,
//     "argon2": {
//       "salt": "<hex, 32 digits when written>",
//       "m": <KiB>,
//       "t": <passes>,
//       "p": <lanes>
//     },
//     "nonce": "<48 hex digits>",
//     "ciphertext": "<hex of ciphertext and tag>"
//   }
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/hex.hpp"
#include "vz_crypto/keystore.hpp"

namespace vz_crypto {

using OrderedJson = nlohmann::ordered_json;

// Parses text that must be exactly one JSON object. Nullopt for a syntax error, a repeated member
// name in any object, a value that is not an object, or trailing non-whitespace.
std::optional<OrderedJson> parse_json_object(std::string_view text);

// The text of a JSON value as the system's files are written: two-blank indent, no final newline.
std::string json_file_text(const OrderedJson& value);

// Member readers: nullopt when the member is missing or not of the required kind.
std::optional<std::uint32_t> json_u32(const OrderedJson& obj, const char* name);
std::optional<std::uint64_t> json_u64(const OrderedJson& obj, const char* name);
// A hex string of any even length, digits in either case.
std::optional<std::vector<std::uint8_t>> json_hex(const OrderedJson& obj, const char* name);
// A hex string of exactly 2 * N digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> json_hex_fixed(const OrderedJson& obj, const char* name) {
  auto bytes = json_hex(obj, name);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

// The JSON form of a sealed blob (members in declared order).
OrderedJson sealed_blob_to_json(const SealedBlob& blob);
// Reads a sealed blob from its JSON form; nullopt when any member is missing, repeated or
// malformed. The version is read as any unsigned 32-bit number; it is compared on opening.
std::optional<SealedBlob> sealed_blob_from_json(const OrderedJson& obj);

}  // namespace vz_crypto
