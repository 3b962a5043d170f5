#pragma once
// BLAKE3: plain hashes (chunk ids and other content ids), keyed hashes, and key derivation
// under a fixed context text (contexts.hpp).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vz/secret.hpp"

namespace vz_crypto {

using Hash = std::array<std::uint8_t, 32>;

// The 32-byte BLAKE3 hash of `data`.
Hash blake3(std::span<const std::uint8_t> data);

// The plain BLAKE3 hash of bytes fed in pieces: the same as blake3() of their concatenation.
class Blake3Stream {
 public:
  Blake3Stream();
  ~Blake3Stream();
  Blake3Stream(Blake3Stream&&) noexcept;
  Blake3Stream& operator=(Blake3Stream&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  // The hash of everything fed so far (more may follow).
  Hash digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first out.size() bytes of the BLAKE3 keyed hash of `data` under `key`.
void blake3_keyed(const vz::Secret<32>& key, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// BLAKE3 derive-key mode: a 32-byte key for the purpose named by `context` (one of the texts
// of contexts.hpp, passed as its view()) from `key_material`.
vz::Secret<32> derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

}  // namespace vz_crypto
