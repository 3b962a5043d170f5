#include "vz_sync/store_batch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vz/platform/flush.hpp"

#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using testing::make_chunk;

const Id16 kC = testing::container_id(0xC1);

class BatchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store(false);
  }
  ino_t inode_of(const Id32& k) {
    struct stat st {};
    EXPECT_EQ(::stat(ctx_->chunk_dir()->path(kC, k).c_str(), &st), 0);
    return st.st_ino;
  }
  // Temporary files in the chunk's fan-out folder.
  std::size_t temp_files_beside(const Id32& k) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(ctx_->chunk_dir()->path(kC, k).parent_path(), ec);
         !ec && it != fs::directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".tmp-")) ++n;
    }
    return n;
  }
};

TEST_F(BatchTest, ChunksBecomePresentAtCommitAndRewritesWriteNothing) {
  // More than one batch's worth, with one chunk repeated inside the run.
  std::vector<testing::TestChunk> chunks;
  for (std::uint64_t i = 0; i < ChunkBatch::kMaxPending + 7; ++i) chunks.push_back(make_chunk(i, 100 + i));
  ChunkBatch batch(ctx_, 500);
  for (const auto& c : chunks) ASSERT_TRUE(batch.put(kC, c.id, c.bytes).has_value());
  ASSERT_TRUE(batch.put(kC, chunks.back().id, chunks.back().bytes).has_value());
  // The first kMaxPending were committed on their own; the rest wait for the commit.
  EXPECT_TRUE(ctx_->has(kC, chunks.front().id));
  EXPECT_FALSE(ctx_->has(kC, chunks.back().id));
  EXPECT_FALSE(ctx_->chunk_dir()->exists(kC, chunks.back().id));
  ASSERT_TRUE(batch.commit().has_value());
  EXPECT_EQ(batch.files_written(), chunks.size());
  for (const auto& c : chunks) {
    expect_agree(kC, c.id);
    ASSERT_TRUE(ctx_->has(kC, c.id));
    EXPECT_EQ(row(kC, c.id)->len, c.bytes.size() - 40);
    EXPECT_EQ(row(kC, c.id)->last_access, 500);
    EXPECT_EQ(temp_files_beside(c.id), 0u);
  }

  const ino_t before = inode_of(chunks[3].id);
  ChunkBatch again(ctx_, 900);
  for (const auto& c : chunks) ASSERT_TRUE(again.put(kC, c.id, c.bytes).has_value());
  ASSERT_TRUE(again.commit().has_value());
  EXPECT_EQ(again.files_written(), 0u);
  EXPECT_EQ(inode_of(chunks[3].id), before);
  EXPECT_EQ(row(kC, chunks[3].id)->last_access, 900);  // the row refreshed all the same
}

// Folder flushes seen by the batch below (made side by side, on several threads); the flush of
// `g_failing` fails.
std::mutex g_flushed_mutex;
std::vector<fs::path> g_flushed;
fs::path g_failing;
std::error_code record_flush(const fs::path& dir) {
  {
    std::lock_guard hold(g_flushed_mutex);
    g_flushed.push_back(dir);
  }
  return dir == g_failing ? std::make_error_code(std::errc::io_error) : std::error_code();
}

TEST_F(BatchTest, NewFoldersAreFlushedIntoTheirParentsAndAFailedFlushLeavesRowsAbsent) {
  const auto a = make_chunk(1);
  const auto b = make_chunk(2);
  const fs::path root = ctx_->chunk_dir()->container_root(kC);
  const fs::path fan_a = ctx_->chunk_dir()->path(kC, a.id).parent_path();
  const fs::path fan_b = ctx_->chunk_dir()->path(kC, b.id).parent_path();
  ASSERT_NE(fan_a, fan_b);
  g_flushed.clear();
  g_failing = fan_b;
  vz::testing::set_folder_flush_hook(&record_flush);
  ChunkBatch batch(ctx_, 500);
  ASSERT_TRUE(batch.put(kC, a.id, a.bytes).has_value());
  ASSERT_TRUE(batch.put(kC, b.id, b.bytes).has_value());
  auto committed = batch.commit();
  vz::testing::set_folder_flush_hook(nullptr);
  // Both fan-out folders, the container and chunks folders made for them, and the store's folder
  // above those: each once.
  std::vector<fs::path> flushed = g_flushed;
  std::sort(flushed.begin(), flushed.end());
  std::vector<fs::path> want{fan_a, fan_b, root, root.parent_path(), root.parent_path().parent_path()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(flushed, want);
  // The rename of b may not survive a crash: no row may say it is present.
  ASSERT_FALSE(committed.has_value());
  EXPECT_FALSE(ctx_->has(kC, a.id));
  EXPECT_FALSE(ctx_->has(kC, b.id));
}

// The file that the folder flushes below take away, as a forced drop of the container's chunks
// would between the renames and the rows.
fs::path g_taken;
std::error_code take_file(const fs::path&) {
  std::error_code ignored;
  fs::remove(g_taken, ignored);
  return {};
}

TEST_F(BatchTest, AChunkWhoseFileWentBeforeTheRowsStaysAbsentAndTheOthersArePresent) {
  const auto a = make_chunk(1), b = make_chunk(2), c = make_chunk(3);
  g_taken = ctx_->chunk_dir()->path(kC, b.id);
  vz::testing::set_folder_flush_hook(&take_file);
  ChunkBatch batch(ctx_, 700);
  for (const auto* chunk : {&a, &b, &c}) ASSERT_TRUE(batch.put(kC, chunk->id, chunk->bytes).has_value());
  auto committed = batch.commit();
  vz::testing::set_folder_flush_hook(nullptr);
  EXPECT_FALSE(committed.has_value());
  EXPECT_EQ(batch.files_written(), 2u);
  for (const auto* chunk : {&a, &c}) {
    EXPECT_TRUE(ctx_->has(kC, chunk->id));
    expect_agree(kC, chunk->id);
    EXPECT_EQ(row(kC, chunk->id)->last_access, 700);
  }
  EXPECT_FALSE(ctx_->has(kC, b.id));
  ASSERT_TRUE(row(kC, b.id).has_value());
  EXPECT_FALSE(row(kC, b.id)->present);
  // Nothing stays pinned: collection may take the absent chunk's row.
  EXPECT_GE(*ctx_->collect_garbage(1000), 1u);
  EXPECT_FALSE(row(kC, b.id).has_value());
}

TEST_F(BatchTest, AStagedChunkIsLeftAloneByCollectionAndADroppedBatchLeavesNothing) {
  // An old unreferenced row, as a failed write an hour ago leaves it.
  const auto c = make_chunk(1);
  ASSERT_TRUE(ctx_->set_retained(kC, Id32{}, std::nullopt, RetainKind::Head, {}, std::vector{c.ref()}, false, 10)
                  .has_value());
  ASSERT_TRUE(
      ctx_->set_retained(kC, Id32{}, RetainKind::Head, std::nullopt, std::vector{c.ref()}, {}, false, 20).has_value());
  {
    ChunkBatch batch(ctx_, 5000);
    ASSERT_TRUE(batch.put(kC, c.id, c.bytes).has_value());
    EXPECT_EQ(*ctx_->collect_garbage(1000), 0u);  // pinned while it is being written
    EXPECT_TRUE(row(kC, c.id).has_value());
    EXPECT_EQ(temp_files_beside(c.id), 1u);
  }
  EXPECT_EQ(temp_files_beside(c.id), 0u);
  EXPECT_FALSE(ctx_->has(kC, c.id));
  EXPECT_EQ(*ctx_->collect_garbage(1000), 1u);  // the pin went with the batch
}

// Batches committed from many threads at once, in groups as they meet: every chunk of every batch
// is present and intact afterwards, and no temporary file is left.
TEST_F(BatchTest, BatchesCommittedFromManyThreadsAreAllPresent) {
  constexpr std::uint64_t kThreads = 8, kBatches = 6, kChunks = 3;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t b = 0; b < kBatches; ++b) {
        ChunkBatch batch(ctx_, 100);
        for (std::uint64_t i = 0; i < kChunks; ++i) {
          const auto c = make_chunk((t * kBatches + b) * kChunks + i, 200 + 4096 * i);
          if (!batch.put(kC, c.id, c.bytes)) ++failures[t];
        }
        if (!batch.commit() || batch.files_written() != kChunks) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  for (std::uint64_t n = 0; n < kThreads * kBatches * kChunks; ++n) {
    const auto c = make_chunk(n, 200 + 4096 * (n % kChunks));
    ASSERT_TRUE(ctx_->has(kC, c.id)) << n;
    expect_agree(kC, c.id);
    EXPECT_EQ(temp_files_beside(c.id), 0u);
  }
}

// The group test below: the first batch's group holds its folder flush until two more batches
// wait for the next group; of those two, the one whose folder flush fails is the only one to fail.
struct GroupGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;  // the first group is in its folder flushes
  StoreCtx* store = nullptr;
  fs::path hold_at, failing;
  std::vector<fs::path> flushed;
};
GroupGate g_gate;
std::error_code gated_flush(const fs::path& dir) {
  std::unique_lock held(g_gate.mutex);
  g_gate.flushed.push_back(dir);
  if (dir == g_gate.hold_at) {
    g_gate.holding = true;
    g_gate.changed.notify_all();
    held.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ChunkBatch::waiting(*g_gate.store) < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }
  return dir == g_gate.failing ? std::make_error_code(std::errc::io_error) : std::error_code();
}

TEST_F(BatchTest, BatchesWaitingTogetherShareTheirFolderFlushesAndOnlyTheFailedOneFails) {
  // Three chunks in three fan-out folders.
  std::vector<testing::TestChunk> chunks;
  std::vector<fs::path> fans;
  for (std::uint64_t seed = 1; chunks.size() < 3; ++seed) {
    auto c = make_chunk(seed);
    const fs::path fan = ctx_->chunk_dir()->path(kC, c.id).parent_path();
    if (std::find(fans.begin(), fans.end(), fan) != fans.end()) continue;
    fans.push_back(fan);
    chunks.push_back(std::move(c));
  }
  const fs::path root = ctx_->chunk_dir()->container_root(kC);
  g_gate.store = ctx_.get();
  g_gate.hold_at = fans[0];
  g_gate.failing = fans[1];
  g_gate.flushed.clear();
  g_gate.holding = false;
  vz::testing::set_folder_flush_hook(&gated_flush);
  std::array<bool, 3> committed{};
  auto commit_one = [&](std::size_t i) {
    ChunkBatch batch(ctx_, 300);
    ASSERT_TRUE(batch.put(kC, chunks[i].id, chunks[i].bytes).has_value());
    committed[i] = batch.commit().has_value();
  };
  std::thread first(commit_one, 0);
  {
    std::unique_lock held(g_gate.mutex);
    ASSERT_TRUE(g_gate.changed.wait_for(held, std::chrono::seconds(60), [] { return g_gate.holding; }));
  }
  std::thread second(commit_one, 1), third(commit_one, 2);
  first.join();
  second.join();
  third.join();
  vz::testing::set_folder_flush_hook(nullptr);
  EXPECT_TRUE(committed[0]);
  EXPECT_FALSE(committed[1]);
  EXPECT_TRUE(committed[2]);
  EXPECT_TRUE(ctx_->has(kC, chunks[0].id));
  EXPECT_FALSE(ctx_->has(kC, chunks[1].id));
  EXPECT_TRUE(ctx_->has(kC, chunks[2].id));
  for (const auto& c : chunks) expect_agree(kC, c.id);
  // The container's folder, above the fan-out folders made, was flushed once for the first group
  // and once for the two batches that waited together.
  EXPECT_EQ(std::count(g_gate.flushed.begin(), g_gate.flushed.end(), root), 2);
  for (const fs::path& fan : fans) EXPECT_EQ(std::count(g_gate.flushed.begin(), g_gate.flushed.end(), fan), 1);
}

TEST_F(BatchTest, ARemovableStoreThatWentAwayRefusesTheChunk) {
  StoreTest::TearDown();
  StoreTest::SetUp();
  open_store(true);
  fs::remove(root_ / "store.json");
  ChunkBatch batch(ctx_, 1);
  const auto c = make_chunk(2);
  auto put = batch.put(kC, c.id, c.bytes);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().to_string(), "io: the store is no longer attached");
  ASSERT_TRUE(batch.commit().has_value());
  EXPECT_FALSE(ctx_->chunk_dir()->exists(kC, c.id));
}

}  // namespace
}  // namespace vz_sync
