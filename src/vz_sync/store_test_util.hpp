#pragma once
// Shared pieces of the store tests: a scratch folder with a real meta.db or removable store.db,
// chunks with real ids, and a check that files, rows and the present set agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vz_crypto/hash.hpp"
#include "vz_store/db.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/store.hpp"

extern char** environ;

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

// Runs this test binary again as a child that runs only `test` (Suite.Name), with `env_name` set
// to `env_value`; the child's process id, or -1.
inline pid_t spawn_self(const std::string& test, const char* env_name, const std::string& env_value) {
  std::string entry = std::string(env_name) + "=" + env_value;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(entry.data());
  env.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return child;
}

// Kills the child with SIGKILL once `ready()` holds (or a minute passed) and reaps it; true when
// it died of the signal.
template <class Ready>
bool kill_when(pid_t child, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (::kill(child, SIGKILL) != 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status);
}

// The files below `dir` whose name has 64 characters (chunk files).
inline std::size_t chunk_files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().size() == 64) ++n;
  }
  return n;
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

  // Temporary files in the fan-out folder of chunk `k` of container `c`.
  std::size_t temp_files_beside(const Id16& c, const Id32& k) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(ctx_->chunk_dir()->path(c, k).parent_path(), ec);
         !ec && it != fs::directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".tmp-")) ++n;
    }
    return n;
  }

  fs::path dir_;
  fs::path root_;
  bool removable_ = false;
  Id16 store_id_ = container_id(0x5A);
  std::shared_ptr<vz_store::Db> db_;
  std::shared_ptr<StoreCtx> ctx_;
};

}  // namespace vz_sync::testing
