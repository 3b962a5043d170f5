// Writing content through a real node: a founded zarn, a container with its key, the primary
// store over the real meta.db.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;

// The same `n` and `seed` give the same bytes. Each draw of the generator fills eight of them and
// the last copy is cut short: for n = 9 the second round copies min(8, 9 - 8) = 1 byte. For n = 0
// nothing is drawn.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// A reader over `data` handing out at most `step` bytes a call, failing with EIO once `fail_at`
// bytes have been read.
vz_store::chunker::ReadFn reader_of(const Bytes& data, std::size_t step = 64 << 10,
                                    std::size_t fail_at = SIZE_MAX) {
  // `data` is held by reference and must outlive the reader; the position `at` lives in the
  // closure and carries over from call to call.
  return [&data, step, fail_at, at = std::size_t{0}](std::span<std::uint8_t> out) mutable
             -> vz::Result<std::size_t, std::error_code> {
    // Checked only at the start of a call, so a read that crosses `fail_at` is still handed out
    // whole and the next one fails. With the default of SIZE_MAX it does not fire.
    if (at >= fail_at) return vz::unexpected(std::error_code(EIO, std::generic_category()));
    // `at` cannot pass data.size(), so the subtraction does not wrap; at the end it gives 0, which
    // write_content's chunker takes as the end of the data.
    const std::size_t n = std::min({out.size(), step, data.size() - at});
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

class ContentTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    ASSERT_TRUE(make_node());
    container_ = new_container();
  }

  // The plaintext of a written content, read back chunk by chunk from the local stores.
  Bytes read_back(const WrittenContent& w) {
    Bytes out;
    // Works for direct content only: std::get throws when the value holds the indirect form, which
    // content_of picks from 4097 references on.
    for (const ChunkRef& ref : std::get<vz_meta::Content::Refs>(w.content.value).refs) {
      auto plain = node_->local_chunk_plain(container_, ref);
      EXPECT_TRUE(plain.has_value() && plain->has_value());
      // The expectation above does not stop the function; leaving here keeps the lines below from
      // dereferencing a missing plaintext.
      if (!plain || !*plain) return {};
      EXPECT_EQ((*plain)->size(), ref.len);
      out.insert(out.end(), (*plain)->begin(), (*plain)->end());
    }
    return out;
  }

  // Chunk files of the container in the primary store, by id, with their inode numbers.
  std::map<Id32, ino_t> chunk_files() {
    // The inode tells a file left alone from one replaced under the same name, which comparing ids
    // would miss.
    std::map<Id32, ino_t> out;
    auto listed = node_->primary()->chunk_dir()->list(container_);
    EXPECT_TRUE(listed.has_value());
    for (const auto& f : *listed) {
      struct stat st {};
      ::stat(node_->primary()->chunk_dir()->path(container_, f.chunk_id).c_str(), &st);
      out[f.chunk_id] = st.st_ino;
    }
    return out;
  }

  Id16 container_{};
};

TEST_F(ContentTest, WrittenContentReadsBackByteForByte) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunks;  // 0: more than one
  };
  // The empty case has to come first: it expects no chunk file in the container, and the later
  // cases leave theirs behind. Its `chunks` value is not consulted, since the branch on size is
  // taken before it.
  const Case cases[] = {{"empty", 0, 0}, {"one byte", 1, 1}, {"one minimum chunk", 262'144, 1}, {"many chunks", 9 << 20, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = random_bytes(c.size, c.size);
    auto written = node_->write_content(container_, reader_of(data));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(written->size, c.size);
    EXPECT_EQ(written->hash, vz_crypto::blake3(data));
    const auto& refs = std::get<vz_meta::Content::Refs>(written->content.value).refs;
    if (c.size == 0) {
      EXPECT_TRUE(refs.empty());
      EXPECT_TRUE(chunk_files().empty());  // nothing stored
    } else if (c.chunks == 1) {
      EXPECT_EQ(refs.size(), 1u);
    } else {
      EXPECT_GT(refs.size(), 2u);
    }
    EXPECT_EQ(read_back(*written), data);
    for (const ChunkRef& ref : refs) {
      EXPECT_TRUE(node_->primary()->has(container_, ref.id));
      // The row can be looked up at once because write_content commits its batch before it
      // returns.
      auto row = node_->primary()->db()->chunk_get(container_, ref.id);
      ASSERT_TRUE(row.has_value() && row->has_value());
      EXPECT_EQ((*row)->live_refs + (*row)->hist_refs, 0) << "no reference until the entry is recorded";
    }
  }
}

TEST_F(ContentTest, TheSameContentTwiceGivesTheSameChunksAndWritesNoFile) {
  const Bytes data = random_bytes(6 << 20, 7);
  auto first = node_->write_content(container_, reader_of(data));
  ASSERT_TRUE(first.has_value());
  const auto files = chunk_files();
  // One file per reference holds only while no chunk repeats within the data; two equal chunks
  // would give two references to one file.
  ASSERT_EQ(files.size(), std::get<vz_meta::Content::Refs>(first->content.value).refs.size());
  // Read sizes do not move the boundaries.
  auto second = node_->write_content(container_, reader_of(data, 1'000'003));
  ASSERT_TRUE(second.has_value());
  // Equal content means the same ids, lengths and epoch in the same order, so this also relies on
  // the container's key epoch staying the same between the two writes.
  EXPECT_EQ(second->content, first->content);
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_EQ(chunk_files(), files);  // the same files, none rewritten
}

TEST_F(ContentTest, LongReferenceListsGoIndirectInPiecesOfOneMebibyte) {
  // Ids come from the index alone, so two calls with the same `n` give equal lists and the
  // expected value can simply be built again.
  auto refs_of = [](std::size_t n) {
    std::vector<ChunkRef> refs(n);
    for (std::size_t i = 0; i < n; ++i) refs[i] = ChunkRef{vz_crypto::blake3(random_bytes(8, i)), 1, 0};
    return refs;
  };
  std::vector<Bytes> stored;
  // Stands in for Sealer::store without sealing anything; it copies each piece so that the encoded
  // list can be put together again afterwards.
  const StorePiece keep = [&](std::span<const std::uint8_t> piece) -> SyncResult<ChunkRef> {
    stored.emplace_back(piece.begin(), piece.end());
    return ChunkRef{vz_crypto::blake3(piece), static_cast<std::uint32_t>(piece.size()), 3};
  };

  // 4096 references is the longest list kept direct, so `keep` is not called; one more below
  // switches to the indirect form.
  auto direct = content_of(refs_of(4096), keep);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(std::get<vz_meta::Content::Refs>(direct->value).refs, refs_of(4096));
  EXPECT_TRUE(stored.empty());

  auto indirect = content_of(refs_of(4097), keep);
  ASSERT_TRUE(indirect.has_value());
  const auto& pieces = std::get<vz_meta::Content::Indirect>(indirect->value).pieces;
  ASSERT_EQ(pieces.size(), stored.size());
  Bytes joined;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // For a piece, `len` counts bytes of the encoded list, not references. The pieces must be
    // joined in order, as a reference may straddle a boundary.
    EXPECT_EQ(pieces[i].len, stored[i].size());
    joined.insert(joined.end(), stored[i].begin(), stored[i].end());
  }
  EXPECT_EQ(*vz_meta::decode_ref_list(joined), refs_of(4097));

  // An encoded list of exactly 1 MiB: a 3-byte count, then references of 35 bytes (a 2-byte
  // length) and 36 bytes (a 3-byte length). One byte more takes a second piece of 1 byte.
  const std::size_t n = 29'200;
  // The number of 36-byte references needed: 1,048,576 - 3 - 1,022,000 = 26,573. Check: 26,573 *
  // 36 + 2,627 * 35 + 3 = 1,048,576.
  const std::size_t longer = (1u << 20) - 3 - 35 * n;
  std::vector<ChunkRef> exact = refs_of(n);
  for (std::size_t i = 0; i < n; ++i) exact[i].len = i < longer ? 20'000 : 200;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    // exact[longer] is the first of the short references; raising its length to 20,000 makes its
    // encoding one byte longer and leaves the count unchanged.
    exact[longer].len = extra ? 20'000 : 200;
    // `keep` appends, so pieces of the previous call would otherwise be counted again.
    stored.clear();
    auto cut = content_of(exact, keep);
    ASSERT_TRUE(cut.has_value());
    ASSERT_EQ(stored.size(), 1 + extra);
    EXPECT_EQ(stored[0].size(), 1u << 20);
    if (extra) {
      EXPECT_EQ(stored[1].size(), 1u);
    }
  }
}

TEST_F(ContentTest, FreeSpaceEqualToTheReserveIsEnoughAndOneByteLessRefuses) {
  const std::uint64_t reserve = node_->config().reserve_bytes;
  std::uint64_t free = reserve;
  // `free` is captured by reference: assigning to it later changes what the store reports, without
  // setting the query again.
  node_->primary()->set_volume_query([&](const fs::path&) { return StoreCtx::VolumeSpace{free, reserve * 4}; });
  // Subscribed before the first write, so the single event expected at the end also shows that the
  // accepted write sent none.
  auto events = node_->subscribe();
  const Bytes data = random_bytes(1000, 1);
  EXPECT_TRUE(node_->write_content(container_, reader_of(data)).has_value());

  free = reserve - 1;
  // Stays false only if the refusal comes before the reader is called; a reader returning 0 would
  // otherwise pass for an empty file.
  bool touched = false;
  auto refused = node_->write_content(container_, [&](std::span<std::uint8_t>) -> vz::Result<std::size_t, std::error_code> {
    touched = true;
    return 0;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SyncError::low_space());
  EXPECT_FALSE(touched);
  const auto sent = testing::drain<Event>(events);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].get_if<Event::LowSpace>(), nullptr);
  EXPECT_EQ(sent[0].get_if<Event::LowSpace>()->store, node_->primary()->store_id());
}

TEST_F(ContentTest, WithoutTheContainersKeyNothingIsRead) {
  bool touched = false;
  // The free space check runs before the key lookup, so the volume must have more than the reserve
  // free for this refusal to be the one returned.
  auto refused = node_->write_content(testing::container_id(0x77),
                                      [&](std::span<std::uint8_t>) -> vz::Result<std::size_t, std::error_code> {
                                        touched = true;
                                        return 0;
                                      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "not allowed: no key for this container");
  EXPECT_FALSE(touched);
}

TEST_F(ContentTest, AReadFailureLeavesTheChunksStoredSoFarUnreferenced) {
  const Bytes data = random_bytes(24 << 20, 3);
  // The reader fails after 16 MiB of the 24, so the call ends in an error and not at the end of
  // the data. write_content still commits its batch then, which is why rows are found below.
  auto failed = node_->write_content(container_, reader_of(data, 64 << 10, 16 << 20));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().io_error(), std::error_code(EIO, std::generic_category()));
  const auto files = chunk_files();
  EXPECT_GE(files.size(), 2u);  // at least the chunks cut from the first 12 MiB
  for (const auto& [id, ino] : files) {
    EXPECT_TRUE(node_->primary()->has(container_, id));
    auto row = node_->primary()->db()->chunk_get(container_, id);
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->live_refs, 0);
    EXPECT_EQ((*row)->hist_refs, 0);
  }
}

// Content written and puts authored on many threads at once: the puts are authored in groups,
// each group in one transaction of meta.db, while the chunk rows of other writers go into the
// same database. Every write and every put lands, and the chain has no gap.
TEST_F(ContentTest, FilesWrittenAndAuthoredOnManyThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kFilesEach = 6;
  std::mutex mutex;
  std::vector<std::pair<Id16, Id32>> authored;  // file, version
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        // The seed is unique per file because i stays below 100 (thread 2, file 3 gives 203), so
        // no two files share content.
        const Bytes data = random_bytes(4000 + static_cast<std::size_t>(i), static_cast<std::uint64_t>(t * 100 + i));
        auto written = node_->write_content(container_, reader_of(data));
        if (!written) {
          ADD_FAILURE() << written.error().to_string();
          continue;
        }
        vz_meta::Entry entry;
        entry.name = "f" + std::to_string(t) + "-" + std::to_string(i);
        entry.kind.value = vz_meta::EntryKind::File{};
        entry.size = written->size;
        entry.mode = 0644;
        entry.content_hash = written->hash;
        // Only the content is moved out; `written` keeps its pins until the end of this round,
        // past author_file, so the chunks stay pinned until the put is recorded.
        entry.content = std::move(written->content);
        const Id16 file = vz_crypto::random<16>();
        // The empty list says the put supersedes nothing, as the file id is new; `true` marks the
        // version committed.
        auto put = node_->author_file(container_, vz_meta::FileOp{vz_meta::FileOp::Put{file, {}, std::move(entry), true}});
        if (!put) {
          ADD_FAILURE() << put.error().to_string();
          continue;
        }
        std::lock_guard hold(mutex);
        authored.emplace_back(file, put->envelope.id());
      }
    });
  }
  // After the joins no other thread touches `authored`, so it is read without the mutex.
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(authored.size(), std::size_t{kThreads * kFilesEach});
  node_->read([&](const vz_meta::Meta& m) {
    auto max_seq = m.db()->op_max_seq(vz_meta::LogId::container(container_).to_bytes(), node_->device_id());
    ASSERT_TRUE(max_seq.has_value());
    // 8 * 6 = 48 puts with 48 as the highest sequence number: a skipped number would push it
    // higher, a lost put would leave it lower.
    EXPECT_EQ(*max_seq, std::uint64_t{kThreads * kFilesEach});
    const vz_meta::Slot* slot = m.slot(container_);
    ASSERT_NE(slot, nullptr);
    for (const auto& [file, version] : authored) {
      // Each file has a single put, so its winner must be that very version; the order of
      // `authored` depends on scheduling and does not matter.
      const vz_meta::Version* winner = slot->fold.winner(file);
      ASSERT_NE(winner, nullptr);
      EXPECT_EQ(winner->id, version);
    }
  });
}

}  // namespace
}  // namespace vz_sync
