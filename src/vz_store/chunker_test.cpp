/*
 * Drives the chunker from in-memory data and checks where it cuts. Seeded bytes feed a reader
 * whose read sizes the test picks, and a helper pulls chunks until the stream ends, so that whole
 * runs can be compared chunk by chunk. Other tests supply their own readers to see how a failure
 * or an impossible byte count comes out of next(). The shared reader refers to its data without
 * copying it, so the data must outlive the pulling.
 */
#include "vz_store/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>


namespace vz_store::chunker {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Reproducible pseudo-random bytes (splitmix64), the same on every machine and run.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t s = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The last step copies what is left: for 6 MiB + 12345 bytes that is one byte, so the write
    // stops at the buffer's end.
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// A reader over `data` whose n-th read returns at most size_of(n) bytes.
ReadFn reader_of(const Bytes& data, std::function<std::size_t()> size_of) {
  // The position lives in the closure, so a copy of an unused reader starts at 0. `size_of` must
  // return at least 1 while data remains, since a count of 0 means the content has ended.
  return [&data, size_of = std::move(size_of), at = std::size_t{0}](std::span<std::uint8_t> out) mutable
         -> vz::Result<std::size_t, std::error_code> {
    const std::size_t n = std::min({out.size(), data.size() - at, size_of()});
    if (n > 0) std::memcpy(out.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

ReadFn fixed_reads(const Bytes& data, std::size_t size) {
  return reader_of(data, [size] { return size; });
}

std::vector<Bytes> all_chunks(ReadFn read) {
  std::vector<Bytes> out;
  Chunks c = chunks(std::move(read));
  for (;;) {
    auto next = c.next();
    EXPECT_TRUE(next.has_value()) << next.error().message();
    // A failure must leave the loop too, since next() would repeat it forever.
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

std::vector<std::size_t> lengths(const std::vector<Bytes>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

TEST(Chunker, BoundariesDoNotDependOnReadSizes) {
  const Bytes data = random_bytes(6 * kMiB + 12345, 7);
  const auto reference = all_chunks(fixed_reads(data, data.size()));
  ASSERT_GE(reference.size(), 4u);

  Bytes joined;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const std::size_t len = reference[i].size();
    EXPECT_LE(len, kMaxChunkBytes);
    // The last chunk ends with the content and may be short. The others hold at least 262,145
    // bytes: the search starts after 262,144, and a cut includes the byte that matched.
    if (i + 1 < reference.size()) {
      EXPECT_GT(len, kMinChunkBytes);
    }
    joined.insert(joined.end(), reference[i].begin(), reference[i].end());
  }
  EXPECT_EQ(joined, data);

  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> any_size(1, 300'000);
  const struct {
    const char* name;
    ReadFn read;
  } readers[] = {
      {"1 byte", fixed_reads(data, 1)},
      {"64 KiB", fixed_reads(data, 65'536)},
      {"random", reader_of(data, [&] { return any_size(rng); })},
  };
  for (const auto& r : readers) EXPECT_EQ(all_chunks(r.read), reference) << r.name;
}

TEST(Chunker, SmallAndUniformContent) {
  const struct {
    const char* name;
    Bytes data;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {"empty", {}, {}},
      {"one byte", {42}, {1}},
      {"minimum size", random_bytes(kMinChunkBytes, 1), {kMinChunkBytes}},
      // Constant bytes never match a mask: every chunk but the last is cut at the maximum size.
      {"zeros", Bytes(10 * kMiB, 0), {kMaxChunkBytes, kMaxChunkBytes, 2 * kMiB}},
      {"exact maximum", Bytes(kMaxChunkBytes, 0), {kMaxChunkBytes}},
  };
  // In the exact maximum case the full buffer is cut before the reader has reported the end; the
  // next read returns 0 and no empty chunk follows.
  for (const auto& c : cases) {
    EXPECT_EQ(lengths(all_chunks(fixed_reads(c.data, 65'536))), c.lengths) << c.name;
  }
}

TEST(Chunker, InsertionChangesOnlyNearbyChunks) {
  const Bytes original = random_bytes(24 * kMiB, 11);
  Bytes edited = original;
  const Bytes inserted = random_bytes(100, 12);
  // The insertion lies in the first 262,144 bytes, which are not searched for a cut. It shifts the
  // search instead, which now starts at offset 262,044 of the original content.
  edited.insert(edited.begin() + 5000, inserted.begin(), inserted.end());

  const auto before = all_chunks(fixed_reads(original, 65'536));
  const auto after = all_chunks(fixed_reads(edited, 65'536));
  ASSERT_GT(before.size(), 10u);
  // Walk both lists from their ends: all chunks past the first one or two are the same.
  std::size_t same = 0;
  while (same < before.size() && same < after.size() &&
         before[before.size() - 1 - same] == after[after.size() - 1 - same])
    ++same;
  // At most two original chunks may differ: the hash restarts at each cut, so once both streams
  // cut at the same content, all later chunks agree.
  EXPECT_GE(same + 2, before.size());
  EXPECT_LT(same, before.size());
}

// Pins the gear table and masks: these boundaries must never change, or new chunks stop
// matching those already stored.
TEST(Chunker, GoldenBoundaries) {
  const Bytes data = random_bytes(20 * kMiB, 0x5eed);
  const auto chunks = all_chunks(fixed_reads(data, 65'536));
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  for (const auto& c : chunks) ends.push_back(at += c.size());
  // Running end offsets, not lengths. 12831929 - 8637625 = 4194304 is a cut forced at the maximum
  // size; the last chunk, 20971520 - 20867961 = 103559 bytes, is below the minimum because the
  // content ends there.
  const std::vector<std::size_t> golden = {
      373366,   1133666,  2210081,  3488875,  4639466,  5771317,  7040824,  8637625,  12831929,
      13830467, 15323375, 16822047, 18938649, 20008202, 20557928, 20867961, 20971520,
  };
  EXPECT_EQ(ends, golden);
}

TEST(Chunker, ReadFailurePassesThroughUnchanged) {
  const Bytes data = random_bytes(8 * kMiB, 5);
  const std::error_code failure(EIO, std::generic_category());
  for (const std::size_t fail_at : {std::size_t{0}, 6 * kMiB}) {
    std::size_t at = 0;
    Chunks c = chunks([&](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
      if (at >= fail_at) return vz::unexpected(failure);
      const std::size_t n = std::min<std::size_t>(out.size(), 65'536);
      std::memcpy(out.data(), data.data() + at, n);
      at += n;
      return n;
    });
    std::size_t delivered = 0;
    std::error_code seen;
    for (;;) {
      auto next = c.next();
      if (!next) {
        seen = next.error();
        break;
      }
      ASSERT_TRUE(next->has_value()) << "the stream ended instead of failing";
      delivered += (*next)->size();
    }
    EXPECT_EQ(seen, failure) << fail_at;
    // Bytes still buffered for the pending chunk when the read fails are not delivered.
    EXPECT_LE(delivered, fail_at);
    // Asking again gives the same failure, not an end of content.
    auto again = c.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), failure);
  }
}

TEST(Chunker, OverlongReadIsAnError) {
  Chunks c = chunks([](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
    // Claims 4,194,305 bytes for a first read with room for 4,194,304; fill() rejects the count
    // before advancing its offset.
    return out.size() + 1;
  });
  auto next = c.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), make_error_code(ChunkerErrc::ReaderOverrun));
  EXPECT_EQ(next.error().message(), "the content reader returned more bytes than it was asked for");
}

}  // namespace
}  // namespace vz_store::chunker
