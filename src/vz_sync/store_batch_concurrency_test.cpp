// Chunk batches of one store committed from many threads at once (run under ThreadSanitizer too).
#include <cstdint>
#include <thread>
#include <vector>

#include "vz_sync/store_batch.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::make_chunk;

const Id16 kC = testing::container_id(0xC1);

class BatchConcurrencyTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store(false);
  }
};

// Batches committed from many threads at once, in groups as they meet: every chunk of every batch
// is present and intact afterwards, and no temporary file is left.
TEST_F(BatchConcurrencyTest, BatchesCommittedFromManyThreadsAreAllPresent) {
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
    EXPECT_EQ(temp_files_beside(kC, c.id), 0u);
  }
}

}  // namespace
}  // namespace vz_sync
