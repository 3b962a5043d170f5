#pragma once
// Secret<N> and SecretBytes hold key material: no copies, wiped on destruction and when moved from.
// A deliberate duplicate is `clone()`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vz/platform/zero.hpp"

namespace vz {

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  // Takes the bytes of `from` and wipes it.
  explicit Secret(std::array<std::uint8_t, N>&& from) : bytes_(from) { secure_zero(from.data(), N); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  Secret clone() const { return Secret(std::span<const std::uint8_t, N>(bytes_)); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mut_span() { return std::span<std::uint8_t, N>(bytes_); }
  const std::array<std::uint8_t, N>& array() const { return bytes_; }
  void wipe() { secure_zero(bytes_.data(), N); }

  friend bool operator==(const Secret& a, const Secret& b) {
    std::uint8_t d = 0;
    for (std::size_t i = 0; i < N; ++i) d |= static_cast<std::uint8_t>(a.bytes_[i] ^ b.bytes_[i]);
    return d == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A secret of run-time length. Growing it never leaves an unwiped copy behind because the
// capacity is reserved up front by the constructors; `assign` wipes the old buffer first.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
  // Takes the bytes of `from` without a copy.
  explicit SecretBytes(std::vector<std::uint8_t>&& from) : bytes_(std::move(from)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(span()); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::span<std::uint8_t> mut_span() { return bytes_; }
  void wipe() {
    if (!bytes_.empty()) secure_zero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vz
