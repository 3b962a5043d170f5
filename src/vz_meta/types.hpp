#pragma once
// The small values the operation log rests on: clock values, stamps, log ids, signatures and the id
// of a device's built-in store.
//
// Encodings (compact binary encoding):
//   Hlc     u64 varint (a present-day value takes 9 bytes)
//   Stamp   Hlc varint, then the 32 author bytes raw
//   LogId   00 (the zarn log) | 01, then the 16 container-id bytes raw
//   Sig     64 bytes raw
// The encoding of a LogId is also its key form: the `log_id` column of stored operations and every
// map keyed by a log's bytes.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz/result.hpp"
#include "vz_meta/encoding.hpp"

namespace vz_meta {

using Id16 = std::array<std::uint8_t, 16>;
using Id32 = std::array<std::uint8_t, 32>;
// A 64-byte Ed25519 signature (R then S).
using Sig = std::array<std::uint8_t, 64>;

// A hybrid logical clock value: bits 63..16 wall-clock milliseconds since the Unix epoch, bits
// 15..0 a counter telling apart values of one millisecond. Ordered as the integer.
class Hlc {
 public:
  constexpr Hlc() = default;
  constexpr explicit Hlc(std::uint64_t value) : value_(value) {}

  // The first value of millisecond `ms` (counter 0).
  static constexpr Hlc from_ms(std::uint64_t ms) { return Hlc(ms > kMaxMs ? kMax : ms << 16); }
  // The largest value of millisecond `ms`: a question about the state at time `ms` compares
  // clock values against this, so every value of that millisecond is included.
  static constexpr Hlc at_ms(std::uint64_t ms) { return Hlc(ms > kMaxMs ? kMax : (ms << 16) | 0xFFFF); }

  constexpr std::uint64_t value() const { return value_; }
  // The millisecond part.
  constexpr std::uint64_t ms() const { return value_ >> 16; }

  friend constexpr auto operator<=>(Hlc, Hlc) = default;

  void encode(Encoder& enc) const;
  static DecodeResult<Hlc> decode(Decoder& dec);

 private:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kMaxMs = kMax >> 16;
  std::uint64_t value_ = 0;
};

// JSON form: a plain unsigned number.
void to_json(nlohmann::json& j, Hlc h);

// When and by whom: ordered by clock value, then by author bytes.
struct Stamp {
  Hlc hlc{};
  Id32 author{};

  friend auto operator<=>(const Stamp&, const Stamp&) = default;

  void encode(Encoder& enc) const;
  static DecodeResult<Stamp> decode(Decoder& dec);
};

// Which log an operation belongs to: the zarn log, or the file-operation log of one container.
// Ordered with the zarn log first, then containers by id bytes.
class LogId {
 public:
  // The zarn log.
  constexpr LogId() = default;
  static constexpr LogId zarn() { return LogId(); }
  static constexpr LogId container(const Id16& id) { return LogId(id); }

  constexpr bool is_zarn() const { return !container_.has_value(); }
  // The container id; null for the zarn log.
  const Id16* container_id() const { return container_ ? &*container_ : nullptr; }

  // The key form, identical to the encoding: 00, or 01 followed by the 16 id bytes.
  std::vector<std::uint8_t> to_bytes() const;

  friend auto operator<=>(const LogId&, const LogId&) = default;

  void encode(Encoder& enc) const;
  static DecodeResult<LogId> decode(Decoder& dec);

 private:
  constexpr explicit LogId(const Id16& id) : container_(id) {}
  std::optional<Id16> container_{};
};

// The 16-byte id of the built-in store of device `device`: the first 16 bytes of the BLAKE3 hash
// of a fixed 25-byte prefix followed by the device id. Every device computes the same id.
Id16 builtin_store_id(const Id32& device);

}  // namespace vz_meta

template <>
struct std::hash<vz_meta::Hlc> {
  std::size_t operator()(vz_meta::Hlc h) const noexcept { return std::hash<std::uint64_t>()(h.value()); }
};

template <>
struct std::hash<vz_meta::LogId> {
  std::size_t operator()(const vz_meta::LogId& log) const noexcept;
};
