#include "vz_store/chunker.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace vz_store::chunker {
namespace {

static_assert((kMaxChunkBytes & (kMaxChunkBytes - 1)) == 0, "the ring buffer is indexed by a mask");
constexpr std::uint64_t kRingMask = kMaxChunkBytes - 1;

// One fixed pseudo-random 64-bit value per byte value. Never change: see the header.
constexpr std::array<std::uint64_t, 256> kGear = {
    0x821cab214ca74496, 0x2495f2aac03f0a18, 0x386a741befa35209, 0x269676739bf418a3,
    0x16d340a5bc91e156, 0xdeaa0f954a70d242, 0x61804f5763e0c6ca, 0x5f7216ccb09f5ccc,
    0x91c66e8ba40ffbd1, 0xc2078c263ffd8a7f, 0x1782c15433cfa935, 0xd2198c32b3c9faf7,
    0xd84d7ff8a0e63ee1, 0x5d66fc2e963621d6, 0x548593914318cfcc, 0x4d3a7b0bcfec3981,
    0x6b6c39f68c5750a2, 0xef8ecfe9409934dd, 0xc41672ee98f31c80, 0x123c1bdaeff9a68e,
    0x0aa99ab4e90751c6, 0x8bbe0bbce8990f6e, 0x2b9cca90e7d97448, 0xf6fb2e814f16054d,
    0x56bde71ba8a6913b, 0xb2cbcfe42c90a72f, 0x433c12c4c580dc55, 0xdc02e459f30bcef6,
    0xe555dfe970a8d7d3, 0x56f4385895f28405, 0x5b463c0f369b7b28, 0xa11d781260a60048,
    0xc719fa672eb66c50, 0x6f3a3d2b4fc53fef, 0xb134b5d9e27ac0a4, 0x034e38be565ec24a,
    0x5e560377720c686c, 0x35338d0e4df501e7, 0xeb08f6dcf010a8b0, 0x50875693c7440051,
    0x1d180f161cf75b7d, 0xb5c254ce263f2ca4, 0x106c484e34dee294, 0xf384e58c0e0c0fc6,
    0x03b8601595d83049, 0xd1048a065f0fc537, 0x173e39af0212a0b9, 0x4cbe2ff120a32bef,
    0xe65caae572d4bb92, 0x063a313935a4bd56, 0x007560aec320de56, 0xf46de3d95e354bb5,
    0xaabd876f2ca67653, 0x093a5e4b5f62fccb, 0x269ad446ee6fb33b, 0x2dffe16ac2166b8b,
    0x0d91e142a699f521, 0xe2620cfef52648ac, 0x86a9f3a4674afe8d, 0xae6649157d0c589e,
    0x1e1d0f19ca39a950, 0x7ab439d3c66fac3f, 0x863a5d74a51b0044, 0x5cf2f1ac13b21afc,
    0x5c745c53cd063075, 0xade033270299cd57, 0x4a12106abc130aac, 0xd91ed74cbd639fa8,
    0x0c6b3ec0beeb4441, 0x841e2637dbdfad8a, 0x9b8ddd64973b76cf, 0xd8e689df25824864,
    0x068146cebbee201a, 0x45b3ac932bd6d38e, 0x2ef9e728cc029fc3, 0x15af054a6d358e57,
    0xc71e613a00e89b74, 0x8c5fb6802e29ced4, 0xc3c27693a918b45f, 0xd495638e94ffc44d,
    0x7cf03ae46c5a0bfa, 0x6f4ca9101eb5fffe, 0xb94dc9848a4263d2, 0xeb998d181e011009,
    0x7bfcdccb62edfd24, 0x69c579f9d25c263b, 0x32fb01a59b3412b0, 0x580deda4dbc9b2cb,
    0x98e95993eac6cfd2, 0xf8edd2f7a507a9c4, 0x7b05e165177a225b, 0x0f77a4b95dfec0ac,
    0xde8549ca8eb4e2d0, 0x38f78e9e740dd2e5, 0xc0a908dca3af06d9, 0x37339571815b4e93,
    0xbbd5735c826a649b, 0x444374722dc34f63, 0xbf71b2c5ee1d7684, 0xddc1434a59e41043,
    0xc16f7ca18fdb3ed5, 0xcb133fb47aceb1c7, 0xd82522636285db14, 0x46ab4debf166a1c0,
    0x12510fa25578d358, 0xd118cd903eb1a8ba, 0x68a8825d036952d3, 0x688313849081b64a,
    0x5ce6eaab72000762, 0xdf2f2fc82bdd2bf2, 0x5521554bf0f6edf1, 0x37274d4013631811,
    0x8675db4cfd99f4bc, 0x951c8b9aac7afdd1, 0x78166212597c6eb1, 0x872a3078540eb13d,
    0x87c37b10816962d7, 0x46e1c812f20923f6, 0x2c0296662da6d8f4, 0xc5071e20c9c5e9ab,
    0x40b4c4354d581f9e, 0x6444ab994d936740, 0x544d8d7e6f0cdc86, 0xaad6762773532e60,
    0x99015135aa5db802, 0x3819b4ef2867b463, 0x1db6fb9acdb37f8a, 0xd3a8907a01d09f56,
    0x3b05b2917d71c3b5, 0x0eba3f02b2452442, 0x44070db0244a8cb9, 0x1f0aecefc4eacc5f,
    0x28cfdcccfdc85117, 0x8a63bd3d93de50cd, 0x15d11d95cdc4ad90, 0x5c82ccdee17c4e31,
    0x004911cb49381ce7, 0xd01e73fc2a40e5e5, 0x4f7447fca7635f7a, 0x4edda174ac0468b3,
    0xcb4fb341891150ad, 0xcbdbdd64bbdd8b9f, 0x3dba8debe11b7818, 0xf4be05b85f236d03,
    0x16bd82d6dd65dd11, 0x00891d2f6e5d5b59, 0x683bd5c55d162379, 0xe42be9de7015e5f9,
    0xdd323051563e876c, 0xfa5928d4c78a866b, 0x1bfa7cb4cd39a4ea, 0x699f84a4c5cd021b,
    0x18ad40f62699c5f4, 0x358aa9af846f77bc, 0x714266b1872c6a05, 0xaa6b05e5cc0ca00e,
    0x63f22ba830b9d519, 0xbb3dd9058047137d, 0xa3cc5ac4c8f2d841, 0x748199f8318b27eb,
    0x93017334499a20ba, 0x944385ac9d998192, 0x63bdcad85c3dcdd3, 0x7357f6206ca90fa1,
    0x7410fd2823bc2971, 0x8f4aab6c2c0c0dbf, 0xe2bcfb95eec17b03, 0x741883b414880951,
    0x8790fd96b02bc96e, 0xe073202cf7ea29cf, 0xfbcb1453904273d9, 0xd54bf8feff9ae69c,
    0xf4cdc05a75353255, 0xf68aafd8aa250f43, 0x1140a36aa9fed17d, 0x709213a9a8e285dc,
    0xcb60eea9bbf80fb1, 0x6e7e08ac6b21ba82, 0x2e3212b55d1a54b4, 0xa57bb7fab397d7d1,
    0x6f603246ba525269, 0x68f69be84cbe3da0, 0xf702e1f3ecfb0c54, 0x3a33ebcade8cf021,
    0xf7898e853215ea9d, 0xae9a98fa0105158d, 0xa4a9df79b09e27e4, 0x37dfa5bce4c1bf2d,
    0x883eef69799b547a, 0xfbbbfa0e37377dce, 0x911b71f6fa63b1c7, 0x86c47f6b4a8cc15d,
    0x80768c421d0b3240, 0x9340c2d13d2b8c5c, 0xe6d9de5e4ebfe0d4, 0xba135220b4e6a13a,
    0xe1c0698494a12de8, 0x8e26ce0b1b67ef6d, 0x4f76ccbd991cd1c5, 0xf411d93be4372826,
    0xb2b2972bf1cc68a1, 0x33a8c06f0f002cd8, 0x01e92990bef7a889, 0x34356a251c03e7c5,
    0xdd7198e64e7a9ec2, 0x63bb655d59758ee9, 0x8a05c562f3da3da3, 0x5b77d5ad9a4fad6b,
    0x316b638fe04f30d7, 0xa62e0a9e647d74ba, 0xb985c8a47f8ce82d, 0x4de12046731a8b63,
    0x52bebddb35ad3cbe, 0xb32b16416931edb5, 0xfe2f3659a98bec0d, 0x10a8422076ba98f5,
    0x21f89d62935f5a2a, 0x743cc1df17fe32e6, 0x116f97450eb46fea, 0x3eb9b22184468593,
    0x85fa7ac5ff0dd0bb, 0x32922b5f408346e2, 0xcddbc2d5b00ea4ac, 0x5d7b42c4f49ac60c,
    0xa23b32e33aabb322, 0xa7cb973e0393ede0, 0x74a5f3e25bdddbcd, 0x5bfe56a197d0cc88,
    0xb42d2411c8ba960a, 0x90f44f6766e06792, 0x21e674b9b0ca81bd, 0x4d5e05f5883caee2,
    0x9038d52f2b1414e3, 0x62f63b49abfbc4f9, 0x3d8644eb0873bc69, 0x90a4dce99c9d07f8,
    0xd2a8fd6a36fcdf47, 0x575de44fdf471212, 0xd3b9d1fe4e30620c, 0x1b7afb7aa394828b,
    0xc9e6a770303cfd56, 0x86129938594f6340, 0x20e3c42bc57083f2, 0xaef4231406f972a8,
    0x2f0c6c320d4cf696, 0xa67c5258a869ffaa, 0x036506eaf89c941b, 0xbb0e09153763de68,
    0x367b6099349cc3f2, 0x55b9b3411af8dc90, 0xd9b51c28252c7a37, 0x634ec27b47fed09e,
    0x632bc2b2dba31277, 0x0c5366187d4828a0, 0x4602a5b6abe8068c, 0x7fd650f986dd84c4,
};

// Before the average size a cut needs 21 zero bits (one more than log2 of the average), after it
// 19: cuts cluster near the average. The bits are spread over bits 15 to 62 of the hash, where
// each bit depends on up to the last 63 bytes; bit 63 stays clear so that the masks shifted left
// by one lose nothing (see roll).
constexpr std::uint64_t kMaskStrict = 0x52a54a54a9528000ULL;
constexpr std::uint64_t kMaskLoose = 0x4a52525292948000ULL;
static_assert(__builtin_popcountll(kMaskStrict) == 21 && __builtin_popcountll(kMaskLoose) == 19);
static_assert((kMaskStrict | kMaskLoose) >> 63 == 0);

constexpr std::array<std::uint64_t, 256> shifted_gear() {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kGear[i] << 1;
  return out;
}
constexpr std::array<std::uint64_t, 256> kGearShifted = shifted_gear();

// Rolls the hash (h = 2h + gear[byte]) over p[0..n); the number of bytes consumed up to and
// including the first one after which (h & mask) == 0, or nullopt when there is none.
//
// Two bytes per step: after the first byte of a pair the loop holds 2h (the hash shifted left by
// one, its top bit lost), so it tests against the mask shifted left by one, which is the same
// test because the mask's top bit is clear. Adding the second byte's gear value then gives the
// exact hash again. After a cut the hash is discarded, so the shifted value never leaks out.
std::optional<std::size_t> roll(const std::uint8_t* p, std::size_t n, std::uint64_t mask, std::uint64_t& hash) {
  const std::uint64_t mask_shifted = mask << 1;
  std::uint64_t h = hash;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    h = (h << 2) + kGearShifted[p[i]];
    if ((h & mask_shifted) == 0) return i + 1;
    h += kGear[p[i + 1]];
    if ((h & mask) == 0) return i + 2;
  }
  if (i < n) {
    h = (h << 1) + kGear[p[i]];
    if ((h & mask) == 0) return i + 1;
  }
  hash = h;
  return std::nullopt;
}

class ChunkerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "chunker"; }
  std::string message(int c) const override {
    switch (static_cast<ChunkerErrc>(c)) {
      case ChunkerErrc::ReaderOverrun: return "the content reader returned more bytes than it was asked for";
    }
    return "unknown chunker error";
  }
};

}  // namespace

std::error_code make_error_code(ChunkerErrc e) {
  static const ChunkerCategory category;
  return {static_cast<int>(e), category};
}

Chunks::Chunks(ReadFn read) : read_(std::move(read)), ring_(new std::uint8_t[kMaxChunkBytes]) {}

Chunks chunks(ReadFn read) { return Chunks(std::move(read)); }

vz::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> Chunks::next() {
  if (failed_) return vz::unexpected(*failed_);
  for (;;) {
    const std::size_t buffered = static_cast<std::size_t>(tail_ - head_);
    if (buffered == 0 && ended_) return std::optional<std::vector<std::uint8_t>>();
    const std::size_t limit = std::min(buffered, kMaxChunkBytes);
    if (auto cut = scan(limit)) return std::optional(take(*cut));
    if (limit == kMaxChunkBytes) return std::optional(take(kMaxChunkBytes));
    if (ended_) return std::optional(take(buffered));
    if (auto failed = fill()) {
      failed_ = failed;
      return vz::unexpected(*failed);
    }
  }
}

// Searches the pending chunk's bytes not yet searched, below `limit`; the chunk's length when a
// boundary was found. No boundary is looked for within the first kMinChunkBytes.
std::optional<std::size_t> Chunks::scan(std::size_t limit) {
  std::size_t at = std::max(scanned_, kMinChunkBytes);
  while (at < limit) {
    // One stretch: contiguous in the ring and under one mask.
    const std::size_t mask_end = at < kAvgChunkBytes ? std::min(limit, kAvgChunkBytes) : limit;
    const std::size_t pos = static_cast<std::size_t>((head_ + at) & kRingMask);
    const std::size_t n = std::min(mask_end - at, kMaxChunkBytes - pos);
    const std::uint64_t mask = at < kAvgChunkBytes ? kMaskStrict : kMaskLoose;
    if (auto used = roll(ring_.get() + pos, n, mask, hash_)) return at + *used;
    at += n;
  }
  scanned_ = std::max(scanned_, limit);
  return std::nullopt;
}

std::vector<std::uint8_t> Chunks::take(std::size_t len) {
  // Built by range inserts: a sized vector would first be filled with zeros.
  std::vector<std::uint8_t> out;
  out.reserve(len);
  const std::size_t pos = static_cast<std::size_t>(head_ & kRingMask);
  const std::size_t first = std::min(len, kMaxChunkBytes - pos);
  out.insert(out.end(), ring_.get() + pos, ring_.get() + pos + first);
  out.insert(out.end(), ring_.get(), ring_.get() + (len - first));
  head_ += len;
  scanned_ = 0;
  hash_ = 0;
  return out;
}

// One read into the free part of the ring that follows the buffered bytes; its failure, if any.
std::optional<std::error_code> Chunks::fill() {
  const std::size_t pos = static_cast<std::size_t>(tail_ & kRingMask);
  const std::size_t room = std::min(kMaxChunkBytes - static_cast<std::size_t>(tail_ - head_), kMaxChunkBytes - pos);
  auto got = read_(std::span<std::uint8_t>(ring_.get() + pos, room));
  if (!got) return got.error();
  if (*got > room) return make_error_code(ChunkerErrc::ReaderOverrun);
  if (*got == 0) ended_ = true;
  tail_ += *got;
  return std::nullopt;
}

}  // namespace vz_store::chunker
