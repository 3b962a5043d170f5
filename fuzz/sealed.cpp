// Sealed bytes that arrive from peers and volumes, opened with this device's keys: a key sealed to
// this device (the Welcome and Grant messages, key rotations), a key wrapped under another key
// (a rotation's previous key), and a chunk file (fetched from a peer or read from a store).
//
// Input: one byte that picks the kind (0 sealed key, 1 wrapped key, 2 chunk; modulo 3), then the
// sealed bytes. The seeds are sealed under fixed keys so that inputs near them open.
//
// Expectations: nothing opens unless it is intact; a chunk is taken only under its own id, and one
// that opens seals again to exactly its bytes (chunk sealing is deterministic).
#include "fuzz.hpp"
#include "samples.hpp"
#include "vz_crypto/aead.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/hpke.hpp"

namespace {

using namespace vz_crypto;
using vz_fuzz::Bytes;
using vz_fuzz::Input;

constexpr std::uint32_t kEpoch = 5;

const KxSecret& kx_secret() {
  static const KxSecret k = vz_fuzz::fixed_key(5);
  return k;
}

const std::vector<std::uint8_t>& info() {
  static const auto i = container_key_info(vz_fuzz::samples::id32(1), vz_fuzz::samples::id16(2), kEpoch);
  return i;
}

const Key& wrapping_key() {
  static const Key k = vz_fuzz::fixed_key(6);
  return k;
}

const ChunkKeys& chunk_keys() {
  static const ChunkKeys k{vz_fuzz::fixed_key(7), vz_fuzz::fixed_key(8)};
  return k;
}

const std::array<std::uint8_t, 16>& container() {
  static const auto c = vz_fuzz::samples::id16(2);
  return c;
}

const Bytes kWrapAd = {1, 2, 3};

void open_sealed_key(Input in) {
  auto key = hpke_open(kx_secret(), info(), in);
  if (!key) return;
  VZ_FUZZ_CHECK(in.size() == key->size() + kHpkeOverheadBytes);
}

void open_wrapped(Input in) {
  auto key = aead_open_prefixed_secret(wrapping_key(), kWrapAd, in);
  if (!key) return;
  VZ_FUZZ_CHECK(in.size() == key->size() + kSealedOverheadBytes);
}

void open_chunk(Input in) {
  const Hash id = blake3(in);
  auto plain = decrypt_chunk(chunk_keys(), container(), kEpoch, id, in);
  // Any other id is refused before the keys are touched.
  Hash other = id;
  other[0] ^= 1;
  auto refused = decrypt_chunk(chunk_keys(), container(), kEpoch, other, in);
  VZ_FUZZ_CHECK(!refused && refused.error().kind() == CryptoError::Kind::ChunkHash);
  if (!plain) return;
  const SealedChunk again = encrypt_chunk(chunk_keys(), container(), kEpoch, *plain);
  VZ_FUZZ_CHECK(again.id == id && std::equal(again.bytes.begin(), again.bytes.end(), in.begin(), in.end()));
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  std::vector<Bytes> out;
  const KxPublic pk = kx_public(kx_secret()).value();
  const Bytes secret(32, 0x11);
  auto sealed = hpke_seal(pk, info(), secret);
  VZ_FUZZ_CHECK(sealed.has_value() && hpke_open(kx_secret(), info(), *sealed).has_value());
  out.push_back(tagged(0, *sealed));
  out.push_back(tagged(1, aead_seal_random(wrapping_key(), kWrapAd, secret)));
  for (const Bytes& plain : {Bytes{}, Bytes(1000, 0x22)})
    out.push_back(tagged(2, encrypt_chunk(chunk_keys(), container(), kEpoch, plain).bytes));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Input in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: open_sealed_key(in); break;
    case 1: open_wrapped(in); break;
    default: open_chunk(in); break;
  }
  return 0;
}
