// Chunk sealing speed on 1 MiB chunks, beside its parts measured in the same run over the same
// bytes: BLAKE3 alone (B), our XChaCha20-Poly1305 alone (C) and libsodium's XChaCha20-Poly1305.
// encrypt_chunk makes two BLAKE3 passes and one cipher pass, so its limit is 1/(2/B + 1/C).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "best_of.hpp"
#include "vz_crypto/aead.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"

namespace {

// Times sealing and opening of one fixed chunk, and the hash and cipher passes alone over the same
// plaintext, then compares the composite speeds with what the parts allow. The benchmarks share
// lazily built input and keys, and each reports its throughput through the same byte count. The
// custom main collects the results in a reporter, looks them up by benchmark name once the run
// ends, and prints a table with limits and ratios.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Built on the first call and kept for the process. The fixed seed gives the same bytes in every
// run, and every benchmark reads this one buffer.
const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kChunkBytes);
    std::mt19937_64 rng(42);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return p;
}

// Random for each process but constant within it, so the chunk sealed in BM_DecryptChunk opens
// under the same keys.
const vz_crypto::ChunkKeys& keys() {
  static const vz_crypto::ChunkKeys k{vz::Secret<32>(vz_crypto::random<32>()),
                                      vz::Secret<32>(vz_crypto::random<32>())};
  return k;
}

const std::array<std::uint8_t, 16> kContainer{1, 2, 3};
const std::array<std::uint8_t, 20> kAd{1, 2, 3};
// Both cipher benchmarks use this nonce with the same key and associated data, so they do equal
// work.
const vz_crypto::Nonce kNonce{9, 8, 7};

void set_bytes(benchmark::State& state) {
  // Counts plaintext only, without the tag: 1,000 iterations report 1,048,576,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}

void BM_EncryptChunk(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = vz_crypto::encrypt_chunk(keys(), kContainer, 1, plaintext());
    benchmark::DoNotOptimize(sealed.id.data());
  }
  set_bytes(state);
}

void BM_DecryptChunk(benchmark::State& state) {
  // Sealed once before the loop, so only opening is timed.
  const auto sealed = vz_crypto::encrypt_chunk(keys(), kContainer, 1, plaintext());
  for (auto _ : state) {
    auto opened = vz_crypto::decrypt_chunk(keys(), kContainer, 1, sealed.id, sealed.bytes);
    if (!opened) state.SkipWithError("decrypt_chunk failed");
    benchmark::DoNotOptimize(opened->data());
  }
  set_bytes(state);
}

void BM_Blake3(benchmark::State& state) {
  for (auto _ : state) {
    auto h = vz_crypto::blake3(plaintext());
    benchmark::DoNotOptimize(h.data());
  }
  set_bytes(state);
}

void BM_XChaChaOurs(benchmark::State& state) {
  // Allocated outside the loop, with room for the tag that follows the ciphertext, so the timing
  // holds no allocation.
  std::vector<std::uint8_t> out(kChunkBytes + vz_crypto::kTagBytes);
  for (auto _ : state) {
    vz_crypto::aead_seal_into(keys().encryption_key, kNonce, kAd, plaintext(), out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_XChaChaLibsodium(benchmark::State& state) {
  std::vector<std::uint8_t> out(kChunkBytes + vz_crypto::kTagBytes);
  for (auto _ : state) {
    unsigned long long len = 0;
    // The null argument is the secret nonce parameter, which this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext().data(), kChunkBytes, kAd.data(),
                                               kAd.size(), nullptr, kNonce.data(), keys().encryption_key.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_EncryptChunk)->Repetitions(kRepetitions);
BENCHMARK(BM_DecryptChunk)->Repetitions(kRepetitions);
BENCHMARK(BM_Blake3)->Repetitions(kRepetitions);
BENCHMARK(BM_XChaChaOurs)->Repetitions(kRepetitions);
BENCHMARK(BM_XChaChaLibsodium)->Repetitions(kRepetitions);

std::string simd_features() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first "flags" line is read. "flags : fpu sse2 ssse3 avx2" yields "sse2 ssse3 avx2".
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string w, out;
    while (words >> w)
      if (w.rfind("sse", 0) == 0 || w.rfind("ssse", 0) == 0 || w.rfind("avx", 0) == 0 || w == "sha_ni" ||
          w == "vaes" || w == "vpclmulqdq")
        out += (out.empty() ? "" : " ") + w;
    return out;
  }
  return "unknown (no /proc/cpuinfo)";
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any libsodium call; a negative result means failure, while 1 means it was already
  // initialised.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  vz_bench::BestOfReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // These strings must match the registered function names.
  const double chunk = reporter.mibps("BM_EncryptChunk", kChunkBytes);
  const double open = reporter.mibps("BM_DecryptChunk", kChunkBytes);
  const double b = reporter.mibps("BM_Blake3", kChunkBytes);
  const double c = reporter.mibps("BM_XChaChaOurs", kChunkBytes);
  const double sodium = reporter.mibps("BM_XChaChaLibsodium", kChunkBytes);
  std::printf("\nCPU SIMD features: %s\n", simd_features().c_str());
  std::printf("1 MiB chunks, fastest of %d repetitions, MiB/s:\n", kRepetitions);
  std::printf("  BLAKE3 alone (B)                      %9.0f\n", b);
  std::printf("  our XChaCha20-Poly1305 alone (C)      %9.0f\n", c);
  std::printf("  libsodium XChaCha20-Poly1305          %9.0f\n", sodium);
  // All three speeds end up as divisors, so limits and ratios are printed only when each is
  // positive.
  if (b > 0 && c > 0 && sodium > 0) {
    // Times per MiB add up, not speeds. With b = 6000 and c = 3000, sealing is limited to 1500
    // MiB/s and opening, with one hash pass, to 2000.
    const double seal_limit = 1 / (2 / b + 1 / c);
    const double open_limit = 1 / (1 / b + 1 / c);
    std::printf("  encrypt_chunk                         %9.0f   limit 1/(2/B+1/C) %6.0f\n", chunk, seal_limit);
    std::printf("  decrypt_chunk                         %9.0f   limit 1/(1/B+1/C) %6.0f\n", open, open_limit);
    std::printf("ours / libsodium XChaCha20-Poly1305:    %6.2fx   (target >= 1.5x)\n", c / sodium);
    std::printf("encrypt_chunk / composed limit:         %6.2fx   (target >= 0.8x)\n", chunk / seal_limit);
    std::printf("decrypt_chunk / composed limit:         %6.2fx\n", open / open_limit);
  }
  benchmark::Shutdown();
  return 0;
}
