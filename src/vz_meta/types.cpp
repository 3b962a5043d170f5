/*
 * Gives the clock, stamp and log-id values their binary form and derives built-in store ids. Each
 * encode writes fields in the order its decode reads them, so the two must change together. A
 * Stamp delegates its clock part to Hlc, while LogId puts a variant index first to tell its two
 * cases apart. The hash follows the same byte sequence without building the vector.
 */
#include "vz_meta/types.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"

namespace vz_meta {

void Hlc::encode(Encoder& enc) const { enc.u64(value_); }

DecodeResult<Hlc> Hlc::decode(Decoder& dec) {
  VZ_TRY_ASSIGN(std::uint64_t v, dec.u64());
  return Hlc(v);
}

void to_json(nlohmann::json& j, Hlc h) { j = h.value(); }

void Stamp::encode(Encoder& enc) const {
  hlc.encode(enc);
  enc.raw(author);
}

DecodeResult<Stamp> Stamp::decode(Decoder& dec) {
  Stamp s;
  VZ_TRY(dec.read(s.hlc));
  VZ_TRY(dec.read(s.author));
  return s;
}

std::vector<std::uint8_t> LogId::to_bytes() const { return encode_to_vec(*this); }

void LogId::encode(Encoder& enc) const {
  if (!container_) {
    enc.variant(0);
    return;
  }
  enc.variant(1);
  enc.raw(*container_);
}

DecodeResult<LogId> LogId::decode(Decoder& dec) {
  // The argument is the number of variants, so index 2 or above fails here and anything but 0
  // below means a container.
  VZ_TRY_ASSIGN(std::uint32_t index, dec.variant(2));
  if (index == 0) return LogId::zarn();
  VZ_TRY_ASSIGN(Id16 id, dec.fixed<16>());
  return LogId::container(id);
}

Id16 builtin_store_id(const Id32& device) {
  const auto prefix = vz_crypto::kBuiltinStorePrefix.bytes();
  // The prefix length is part of the array type, so it must be known at compile time: 25 + 32
  // gives 57 bytes.
  std::array<std::uint8_t, prefix.size() + 32> input;
  std::copy(prefix.begin(), prefix.end(), input.begin());
  std::copy(device.begin(), device.end(), input.begin() + prefix.size());
  const vz_crypto::Hash digest = vz_crypto::blake3(input);
  Id16 out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace vz_meta

std::size_t std::hash<vz_meta::LogId>::operator()(const vz_meta::LogId& log) const noexcept {
  // FNV-1a over the key form; ids are random, so this spreads well without allocating.
  std::size_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  const vz_meta::Id16* id = log.container_id();
  mix(id ? 1 : 0);
  if (id) {
    for (std::uint8_t b : *id) mix(b);
  }
  return h;
}
