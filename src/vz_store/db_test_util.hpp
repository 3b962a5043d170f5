#pragma once
// Shared pieces of the database tests: a scratch folder, keys and raw file access. The tests of
// vz_store may reach the engine's own interface; nothing outside vz_store can.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vz_store/db.hpp"

namespace vz_store {

// The engine's statement behind a Stmt, for tests of statement reuse.
struct StmtTestAccess {
  static sqlite3_stmt* handle(const Stmt& s) { return s.s_; }
};

}  // namespace vz_store

namespace vz_store::testing {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

template <std::size_t N>
std::array<std::uint8_t, N> id_of(std::uint8_t fill) {
  std::array<std::uint8_t, N> a{};
  a.fill(fill);
  return a;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bool contains(const Bytes& hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A fresh folder per test, removed afterwards.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(std::random_device{}());
    dir_ = std::filesystem::temp_directory_path() /
           ("vz_store_test_" + std::to_string(::getpid()) + "_" + std::to_string(rng()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<Db> open_ok(const std::filesystem::path& p, bool removable, std::uint8_t key_seed = 1) {
    auto key = test_key(key_seed);
    auto db = Db::open(p, key, removable);
    if (!db) ADD_FAILURE() << "open " << p << ": " << db.error().to_string();
    return db ? *db : nullptr;
  }

  std::filesystem::path dir_;
};

}  // namespace vz_store::testing
