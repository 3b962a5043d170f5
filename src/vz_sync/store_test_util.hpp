#pragma once
// Shared pieces of the store tests: a scratch folder with a real meta.db or removable store.db,
// chunks with real ids, and a check that files, rows and the present set agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vz_crypto/hash.hpp"
#include "vz_store/db.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync::testing {

namespace fs = std::filesystem;

// Encrypted-looking bytes of `size` and their id.
struct TestChunk {
  Bytes bytes;
  Id32 id{};
  vz_meta::ChunkRef ref() const { return vz_meta::ChunkRef{id, static_cast<std::uint32_t>(bytes.size()), 0}; }
};

inline TestChunk make_chunk(std::uint64_t seed, std::size_t size = 100) {
  std::mt19937_64 rng(seed);
  TestChunk c;
  c.bytes.resize(size);
  for (auto& b : c.bytes) b = static_cast<std::uint8_t>(rng());
  c.id = vz_crypto::blake3(c.bytes);
  return c;
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Id16 container_id(std::uint8_t n) {
  Id16 c{};
  c.fill(n);
  return c;
}

inline std::array<std::uint8_t, 32> db_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

inline fs::path scratch_dir(const std::string& prefix) {
  std::mt19937_64 rng(std::random_device{}());
  fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

// A store in a scratch folder: the primary kind over meta.db, or a removable one over store.db
// with its store.json.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_dir("vz_sync_store_"); }
  void TearDown() override {
    ctx_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void open_store(bool removable) {
    removable_ = removable;
    root_ = dir_ / "store";
    fs::create_directories(root_);
    if (removable) std::ofstream(root_ / "store.json") << "{}";
    auto db = vz_store::Db::open(root_ / (removable ? "store.db" : "meta.db"), db_key(), removable);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    reopen_ctx();
  }

  // A new context over the same store: the present set is rebuilt from the table.
  void reopen_ctx() {
    ctx_.reset();
    auto ctx = StoreCtx::create(store_id_, removable_, db_, root_);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
    ctx_ = *ctx;
  }

  std::optional<vz_store::ChunkRow> row(const Id16& c, const Id32& k) {
    auto r = db_->chunk_get(c, k);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  std::int64_t zero_since(const Id16& c, const Id32& k) {
    auto r = db_->with([&](vz_store::Conn& conn) { return vz_store::chunk_zero_since(conn, c, k); });
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : -1;
  }
  std::vector<ChunkKey> damaged_rows() {
    auto r = ctx_->damaged();
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<ChunkKey>{};
  }

  // Files, rows and the set agree for `k`: in the set exactly when the row says present, and
  // then its file holds bytes whose digest is the chunk id.
  void expect_agree(const Id16& c, const Id32& k) {
    const auto r = row(c, k);
    const bool present_row = r && r->present;
    EXPECT_EQ(ctx_->has(c, k), present_row);
    if (present_row) {
      auto bytes = ctx_->chunk_dir()->read_raw(c, k);
      ASSERT_TRUE(bytes.has_value() && bytes->has_value()) << "present row without its file";
      EXPECT_EQ(vz_crypto::blake3(**bytes), k) << "present row with a damaged file";
    }
  }

  fs::path dir_;
  fs::path root_;
  bool removable_ = false;
  Id16 store_id_ = container_id(0x5A);
  std::shared_ptr<vz_store::Db> db_;
  std::shared_ptr<StoreCtx> ctx_;
};

}  // namespace vz_sync::testing
