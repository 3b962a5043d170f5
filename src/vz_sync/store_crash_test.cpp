// A store writer killed at an arbitrary moment: the test runs this binary again as a child that
// writes chunks until it is killed with SIGKILL, then checks what the child left.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vz/hex.hpp"
#include "vz_sync/store_test_util.hpp"

extern char** environ;

namespace vz_sync {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildDirEnv = "VZ_STORE_CRASH_CHILD_DIR";
const Id16 kC = testing::container_id(0xC1);
const Id16 kStore = testing::container_id(0x5A);

std::shared_ptr<StoreCtx> open_ctx(const fs::path& root) {
  auto db = vz_store::Db::open(root / "meta.db", testing::db_key(), false);
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  auto ctx = StoreCtx::create(kStore, false, *db, root);
  if (!ctx) {
    ADD_FAILURE() << ctx.error().to_string();
    return nullptr;
  }
  return *ctx;
}

// The child: writes chunks of varying size until it is killed.
TEST(StoreCrashChild, WritesChunksUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledWriterLeavesEveryPresentRowReadable";
  auto ctx = open_ctx(dir);
  ASSERT_TRUE(ctx);
  for (std::uint64_t i = 0;; ++i) {
    const auto c = testing::make_chunk(i, 4096 + (i % 64) * 4096);
    ASSERT_TRUE(ctx->put_chunk(kC, c.id, c.bytes, static_cast<std::int64_t>(i)).has_value());
  }
}

std::size_t chunk_files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().size() == 64) ++n;
  }
  return n;
}

TEST(StoreCrash, KilledWriterLeavesEveryPresentRowReadable) {
  if (std::getenv(kChildDirEnv) != nullptr) GTEST_SKIP();
  const fs::path dir = testing::scratch_dir("vz_sync_crash_");
  std::string env_entry = std::string(kChildDirEnv) + "=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreCrashChild.WritesChunksUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);

  // Let it write a good number of chunks, then kill it mid-stride.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (chunk_files_under(dir / "chunks") < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
  ASSERT_GE(chunk_files_under(dir / "chunks"), 40u);

  auto ctx = open_ctx(dir);
  ASSERT_TRUE(ctx);
  auto present = ctx->db()->with([](vz_store::Conn& c) { return vz_store::chunks_present(c); });
  ASSERT_TRUE(present.has_value());
  EXPECT_GE(present->size(), 30u);
  for (const ChunkKey& k : *present) {
    auto read = ctx->read_chunk(k.container, k.chunk, 1);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->is<ChunkRead::Data>()) << vz::to_hex(k.chunk);
  }
  // No chunk file is partial: every one holds exactly the bytes its name is the digest of.
  for (auto& e : fs::recursive_directory_iterator(dir / "chunks")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.size() != 64) continue;
    EXPECT_EQ(vz::to_hex(vz_crypto::blake3(testing::read_file(e.path()))), name);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vz_sync
