// A store writer killed at an arbitrary moment: the test runs this binary again as a child that
// writes chunks (one at a time, or in batches) until it is killed with SIGKILL, then checks what
// the child left.
#include <cstdlib>
#include <thread>
#include <vector>

#include "vz/hex.hpp"
#include "vz_sync/store_batch.hpp"
#include "vz_sync/store_test_util.hpp"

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

// The child: the same through batches of chunks, each batch committed before the next begins.
TEST(StoreCrashChild, WritesBatchesUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledBatchWriterLeavesEveryPresentRowReadable";
  auto ctx = open_ctx(dir);
  ASSERT_TRUE(ctx);
  for (std::uint64_t i = 0;;) {
    ChunkBatch batch(ctx, static_cast<std::int64_t>(i));
    for (std::uint64_t end = i + 1 + i % 50; i < end; ++i) {
      const auto c = testing::make_chunk(i, 4096 + (i % 64) * 4096);
      ASSERT_TRUE(batch.put(kC, c.id, c.bytes).has_value());
    }
    ASSERT_TRUE(batch.commit().has_value());
  }
}

// The child: batches committed from several threads at once, so that their commits meet in
// groups, until it is killed.
TEST(StoreCrashChild, WritesSharedBatchesUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledSharedBatchWritersLeaveEveryPresentRowReadable";
  auto ctx = open_ctx(dir);
  ASSERT_TRUE(ctx);
  constexpr std::uint64_t kThreads = 4;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ctx, t] {
      for (std::uint64_t i = t;;) {
        ChunkBatch batch(ctx, static_cast<std::int64_t>(i));
        for (std::uint64_t n = 1 + (i / kThreads) % 8; n > 0; --n, i += kThreads) {
          const auto c = testing::make_chunk(i, 4096 + (i % 64) * 4096);
          if (!batch.put(kC, c.id, c.bytes)) std::abort();
        }
        if (!batch.commit()) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Runs `child_test` in a child, kills it once it has written a good number of chunk files, and
// checks that every present row reads back and that no chunk file is partial.
void kill_writer_and_check(const std::string& child_test) {
  const fs::path dir = testing::scratch_dir("vz_sync_crash_");
  const pid_t child = testing::spawn_self(child_test, kChildDirEnv, dir.string());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing::kill_when(child, [&] { return testing::chunk_files_under(dir / "chunks") >= 40; }));
  ASSERT_GE(testing::chunk_files_under(dir / "chunks"), 40u);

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

TEST(StoreCrash, KilledWriterLeavesEveryPresentRowReadable) {
  if (std::getenv(kChildDirEnv) != nullptr) GTEST_SKIP();
  kill_writer_and_check("StoreCrashChild.WritesChunksUntilKilled");
}

TEST(StoreCrash, KilledBatchWriterLeavesEveryPresentRowReadable) {
  if (std::getenv(kChildDirEnv) != nullptr) GTEST_SKIP();
  kill_writer_and_check("StoreCrashChild.WritesBatchesUntilKilled");
}

TEST(StoreCrash, KilledSharedBatchWritersLeaveEveryPresentRowReadable) {
  if (std::getenv(kChildDirEnv) != nullptr) GTEST_SKIP();
  kill_writer_and_check("StoreCrashChild.WritesSharedBatchesUntilKilled");
}

}  // namespace
}  // namespace vz_sync
