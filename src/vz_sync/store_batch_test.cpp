#include "vz_sync/store_batch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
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
    EXPECT_EQ(temp_files_beside(kC, c.id), 0u);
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
    EXPECT_EQ(temp_files_beside(kC, c.id), 1u);
  }
  EXPECT_EQ(temp_files_beside(kC, c.id), 0u);
  EXPECT_FALSE(ctx_->has(kC, c.id));
  EXPECT_EQ(*ctx_->collect_garbage(1000), 1u);  // the pin went with the batch
}

// The group tests below hold chosen folder flushes until the test lets them go; a flush of the
// `failing` folder fails.
struct GroupGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t holding = 0;  // flushes being held
  std::function<bool()> release;  // polled by each held flush; once true, every hold ends
  std::atomic<bool> released{false};
  std::vector<fs::path> hold_at;
  fs::path failing;
  std::vector<fs::path> flushed;
};
GroupGate g_gate;
std::error_code gated_flush(const fs::path& dir) {
  std::unique_lock held(g_gate.mutex);
  g_gate.flushed.push_back(dir);
  if (std::find(g_gate.hold_at.begin(), g_gate.hold_at.end(), dir) != g_gate.hold_at.end()) {
    ++g_gate.holding;
    g_gate.changed.notify_all();
    held.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_gate.released && std::chrono::steady_clock::now() < deadline) {
      if (g_gate.release()) g_gate.released = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }
  return dir == g_gate.failing ? std::make_error_code(std::errc::io_error) : std::error_code();
}

class GroupTest : public BatchTest {
 protected:
  // `n` chunks in `n` different fan-out folders; their folders in fans_.
  std::vector<testing::TestChunk> chunks_in_own_folders(std::size_t n) {
    std::vector<testing::TestChunk> chunks;
    for (std::uint64_t seed = 1; chunks.size() < n; ++seed) {
      auto c = make_chunk(seed);
      const fs::path fan = ctx_->chunk_dir()->path(kC, c.id).parent_path();
      if (std::find(fans_.begin(), fans_.end(), fan) != fans_.end()) continue;
      fans_.push_back(fan);
      chunks.push_back(std::move(c));
    }
    return chunks;
  }
  void gate(std::vector<fs::path> hold_at, fs::path failing, std::function<bool()> release) {
    g_gate.hold_at = std::move(hold_at);
    g_gate.failing = std::move(failing);
    g_gate.release = std::move(release);
    g_gate.flushed.clear();
    g_gate.holding = 0;
    g_gate.released = false;
    vz::testing::set_folder_flush_hook(&gated_flush);
  }
  void TearDown() override {
    vz::testing::set_folder_flush_hook(nullptr);
    BatchTest::TearDown();
  }
  // Returns once `n` flushes are being held.
  void wait_holding(std::size_t n) {
    std::unique_lock held(g_gate.mutex);
    ASSERT_TRUE(g_gate.changed.wait_for(held, std::chrono::seconds(60), [&] { return g_gate.holding >= n; }));
  }
  std::size_t flushes_of(const fs::path& dir) {
    std::unique_lock held(g_gate.mutex);
    return static_cast<std::size_t>(std::count(g_gate.flushed.begin(), g_gate.flushed.end(), dir));
  }
  std::vector<fs::path> fans_;
};

// A group does not wait for the folder flushes of another: while the first batch's group is held
// in its folder flush, a second batch is flushed, marked and committed in a group of its own; the
// first is present once its flush is let go.
TEST_F(GroupTest, AGroupDoesNotWaitForTheFolderFlushesOfAnother) {
  static_assert(ChunkBatch::kMaxGroups >= 2);
  const auto chunks = chunks_in_own_folders(2);
  std::atomic<bool> let_go{false};
  gate({fans_[0]}, {}, [&] { return let_go.load(); });
  bool first_committed = false;
  std::thread first([&] {
    ChunkBatch batch(ctx_, 300);
    ASSERT_TRUE(batch.put(kC, chunks[0].id, chunks[0].bytes).has_value());
    first_committed = batch.commit().has_value();
  });
  wait_holding(1);
  {
    ChunkBatch batch(ctx_, 300);
    ASSERT_TRUE(batch.put(kC, chunks[1].id, chunks[1].bytes).has_value());
    EXPECT_TRUE(batch.commit().has_value());
  }
  EXPECT_TRUE(ctx_->has(kC, chunks[1].id));
  EXPECT_FALSE(ctx_->has(kC, chunks[0].id));  // its folder is not flushed yet
  let_go = true;
  first.join();
  EXPECT_TRUE(first_committed);
  EXPECT_TRUE(ctx_->has(kC, chunks[0].id));
  for (const auto& c : chunks) expect_agree(kC, c.id);
}

// With kMaxGroups groups held in their folder flushes, two more batches wait together and form
// one group, which flushes each of their folders once; of those two, the one whose folder flush
// fails is the only one to fail.
TEST_F(GroupTest, BatchesWaitingTogetherShareTheirFolderFlushesAndOnlyTheFailedOneFails) {
  constexpr std::size_t kHeld = ChunkBatch::kMaxGroups;
  const auto chunks = chunks_in_own_folders(kHeld + 2);
  const fs::path root = ctx_->chunk_dir()->container_root(kC);
  StoreCtx* store = ctx_.get();
  gate(std::vector<fs::path>(fans_.begin(), fans_.begin() + kHeld), fans_[kHeld],
       [store] { return ChunkBatch::waiting(*store) >= 2; });
  std::vector<char> committed(chunks.size(), 0);
  auto commit_one = [&](std::size_t i) {
    ChunkBatch batch(ctx_, 300);
    ASSERT_TRUE(batch.put(kC, chunks[i].id, chunks[i].bytes).has_value());
    committed[i] = batch.commit().has_value();
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kHeld; ++i) {
    threads.emplace_back(commit_one, i);  // each in a group of its own, held
    wait_holding(i + 1);
  }
  threads.emplace_back(commit_one, kHeld);
  threads.emplace_back(commit_one, kHeld + 1);
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const bool fails = i == kHeld;
    EXPECT_EQ(committed[i] != 0, !fails) << i;
    EXPECT_EQ(ctx_->has(kC, chunks[i].id), !fails) << i;
    expect_agree(kC, chunks[i].id);
  }
  // The container's folder, above the fan-out folders made, was flushed once for each held group
  // and once for the two batches that waited together.
  EXPECT_EQ(flushes_of(root), kHeld + 1);
  for (const fs::path& fan : fans_) EXPECT_EQ(flushes_of(fan), 1u);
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
