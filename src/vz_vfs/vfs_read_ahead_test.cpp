// Decrypting ahead of a handle's reads: staged bytes still win over chunks decrypted ahead, a
// chunk no store holds still fails the read that needs it, and a closed handle's queued work is
// dropped.
#include <future>
#include <random>
#include <thread>

#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::error_of;
using testing::VfsTest;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

// Random text: content-defined cuts give chunks of about 1 MiB, at least 256 KiB each.
std::string random_text(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

class VfsReadAheadTest : public VfsTest {
 protected:
  // Puts `text` as file 1; its chunk references and their start offsets.
  void put_big(const std::string& text) {
    put(mt::file_id(1), "big", text);
    refs_ = std::get<vz_meta::Content::Refs>(shown(mt::file_id(1)).content.value).refs;
    std::uint64_t at = 0;
    for (const auto& r : refs_) {
      starts_.push_back(at);
      at += r.len;
    }
  }
  bool cached(std::size_t chunk) {
    return vfs_->cache().with([&](ChunkCache& c) { return c.contains(refs_[chunk].id); });
  }

  std::vector<vz_meta::ChunkRef> refs_;
  std::vector<std::uint64_t> starts_;
};

TEST_F(VfsReadAheadTest, StagedBytesWinOverChunksDecryptedAhead) {
  std::string text = random_text(4u << 20, 3);
  put_big(text);
  ASSERT_GE(refs_.size(), 3u);
  const std::uint64_t writer = open_ok(file_ino(mt::file_id(1)), true);
  const std::uint64_t reader = open_ok(file_ino(mt::file_id(1)), false);
  // A sequential run on both handles: the chunks after the first are decrypted ahead.
  for (const std::uint64_t fh : {writer, reader}) {
    EXPECT_EQ(read(fh, 0, 65536).value(), text.substr(0, 65536));
    EXPECT_EQ(read(fh, 65536, 65536).value(), text.substr(65536, 65536));
  }
  EXPECT_TRUE(cached(1) && cached(2));

  const struct {
    std::uint64_t at;
    std::string bytes;
  } writes[] = {
      {131072, "in the chunk being read"},
      {starts_[1] - 3, "across the first boundary"},
      {starts_[2] + 70000, "inside a chunk decrypted ahead"},
      {text.size() - 4, "past the end"},
  };
  for (const auto& w : writes) {
    write_bytes(writer, w.at, w.bytes);
    if (text.size() < w.at + w.bytes.size()) text.resize(w.at + w.bytes.size());
    text.replace(w.at, w.bytes.size(), w.bytes);
    // Both handles see the staged bytes at once, read where they lie or as the run goes on.
    for (const std::uint64_t fh : {writer, reader}) {
      EXPECT_EQ(read(fh, w.at - 10, w.bytes.size() + 20).value(), text.substr(w.at - 10, w.bytes.size() + 20))
          << w.bytes;
    }
  }
  for (const std::uint64_t fh : {writer, reader}) {
    std::string all;
    for (std::uint64_t at = 0; at < text.size(); at += 131072) all += read(fh, at, 131072).value();
    EXPECT_EQ(all, text);
  }
  EXPECT_TRUE(release(reader).has_value());
  EXPECT_TRUE(release(writer).has_value());
  EXPECT_EQ(content_of(mt::file_id(1)), text);
}

TEST_F(VfsReadAheadTest, AChunkNoStoreHoldsStillFailsItsRead) {
  const std::string text = random_text(5u << 20, 4);
  put_big(text);
  ASSERT_GE(refs_.size(), 4u);
  ASSERT_TRUE(node_->primary()->delete_chunk(c_, refs_[2].id).has_value());

  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), false);
  // The run up to the missing chunk reads; reading ahead passes over the chunk and caches none
  // of its failure.
  std::string before;
  for (std::uint64_t at = 0; at < starts_[2]; at += 65536) {
    before += read(fh, at, std::min<std::uint64_t>(65536, starts_[2] - at)).value();
  }
  EXPECT_EQ(before, text.substr(0, starts_[2]));
  EXPECT_TRUE(cached(3));
  EXPECT_FALSE(cached(2));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(read(fh, starts_[2], 65536)), VfsError(K::Unavailable)) << attempt;
    EXPECT_EQ(error_of(read(fh, starts_[1] + 5, starts_[2] - starts_[1])), VfsError(K::Unavailable)) << attempt;
  }
  // Past it, reads go on.
  EXPECT_EQ(read(fh, starts_[3], 65536).value(), text.substr(starts_[3], 65536));
  EXPECT_TRUE(release(fh).has_value());
}

// The decryption pool has 4 threads; while the metadata lock is held its jobs cannot finish (each
// needs the container's keys), so of 8 chunks asked for ahead, 4 wait in the queue. The handle
// closes before they start: they are dropped, never decrypted.
TEST_F(VfsReadAheadTest, ClosingAHandleDropsItsQueuedReadAhead) {
  const std::string text = random_text(14u << 20, 5);
  put_big(text);
  ASSERT_GE(refs_.size(), 11u);
  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), false);
  // A first read that does not begin where the handle's last one ended decrypts one chunk ahead.
  EXPECT_EQ(read(fh, starts_[1], 131072).value(), text.substr(starts_[1], 131072));
  EXPECT_TRUE(cached(1) && cached(2));
  EXPECT_FALSE(cached(3));

  std::promise<void> held, go;
  std::thread holder([&] {
    node_->read([&](const vz_meta::Meta&) {
      held.set_value();
      go.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  // The next read continues the run: chunks 3 to 10 are asked for ahead, then the handle closes.
  auto read_and_close = [&]() -> asio::awaitable<VfsResult<std::vector<std::uint8_t>>> {
    auto got = co_await vfs_->read(fh, starts_[1] + 131072, 131072);
    auto closed = co_await vfs_->release(fh);
    EXPECT_TRUE(closed.has_value());
    go.set_value();
    co_return got;
  };
  auto got = testing::await(read_and_close());
  holder.join();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(std::string(got->begin(), got->end()), text.substr(starts_[1] + 131072, 131072));
  for (std::size_t i = 7; i <= 10; ++i) EXPECT_FALSE(cached(i)) << i;
  EXPECT_TRUE(vfs_->cache().with([](ChunkCache& c) { return c.size() <= 6; }));
}

}  // namespace
}  // namespace vz_vfs
