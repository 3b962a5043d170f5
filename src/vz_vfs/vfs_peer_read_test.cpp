// Reading through the view a file whose chunks only a peer holds: node A writes it, node B has
// synced the logs only and reads it through its Vfs, over QUIC on loopback.
#include <random>

#include "vz_sync/files_test_util.hpp"
#include "vz_sync/running_test_util.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {
namespace {

using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::meta_test::TestDevice;

// Proves that a read through the view brings in chunks the local node lacks and leaves them in its
// primary store. Two nodes are paired, one stores a file of random bytes, and the other waits for
// the version to arrive in its log before reading. The order matters: the chunks are checked to be
// absent before the first read and present after it, and the peer is shut down before the second.
class VfsPeerRead : public vz_sync::testing::RunningTest {};

// Reads step bytes at a time from the current length of the output until an empty part marks the
// end of the file. The shared pointer is taken by value, so the view lives as long as the
// coroutine.
asio::awaitable<VfsResult<std::string>> read_all(std::shared_ptr<Vfs> vfs, std::uint64_t ino, std::uint64_t step) {
  auto fh = co_await vfs->open(ino, false);
  if (!fh) co_return vz::unexpected(fh.error());
  std::string out;
  for (;;) {
    auto part = co_await vfs->read(*fh, out.size(), step);
    if (!part) co_return vz::unexpected(part.error());
    if (part->empty()) break;
    out.append(part->begin(), part->end());
  }
  co_await vfs->release(*fh);
  co_return out;
}

TEST_F(VfsPeerRead, AFileOnlyAPeerHoldsReadsThroughTheView) {
  const TestDevice alpha(1, "alpha"), beta(2, "beta");
  vz_sync::NodeConfig config = vz_sync::testing::quick_config();
  config.reserve_bytes = 0;
  config.settle_delay = std::chrono::hours(1);  // no maintenance tick fetches behind the reader's back
  const StartedPair pair = start_pair(alpha, beta, config);
  const std::shared_ptr<vz_sync::Node> a = pair.a, b = pair.b;
  const Id16 c = pair.container;
  introduce(*a, *b);
  introduce(*b, *a);

  std::mt19937_64 rng(4);
  // 5 MiB, enough for the file to be split into more than two chunks, which is asserted below.
  std::string text(5 << 20, '\0');
  for (auto& ch : text) ch = static_cast<char>(rng());
  const Id16 file = vz_meta::meta_test::file_id(1);
  const Id32 v = vz_sync::testing::put_text(*a, c, file, "big", text);
  ASSERT_TRUE(vz_sync::testing::eventually([&] {
    return b->read([&](const Meta& m) { return m.slot(c) != nullptr && m.slot(c)->fold.version(v) != nullptr; });
  }));
  // Having the version does not prove that a connection is up now, and the read needs one.
  ASSERT_TRUE(vz_sync::testing::eventually([&] { return !b->connected_peers().empty(); }));
  const auto refs = b->read([&](const Meta& m) {
    return std::get<vz_meta::Content::Refs>(m.slot(c)->fold.version(v)->body.put()->entry.content.value).refs;
  });
  ASSERT_GT(refs.size(), 2u);
  for (const auto& ref : refs) ASSERT_FALSE(b->primary()->has(c, ref.id));

  auto vfs = Vfs::with_cache(b, true, false, Vfs::kDefaultCacheBytes);
  const std::uint64_t ino = vfs->ino(Key{KeyNode{c, file}});
  auto got = loop_.run(read_all(vfs, ino, 128 << 10));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == text) << "read " << got->size() << " of " << text.size() << " bytes";
  for (const auto& ref : refs) EXPECT_TRUE(b->primary()->has(c, ref.id));
  auto retained = b->primary()->retained(c);
  ASSERT_TRUE(retained.has_value());
  EXPECT_EQ(retained->count(v), 1u);

  // Without the peer, everything reads from the primary store.
  shut(a);
  // A new view starts without the first one's decrypted chunks, so this read has to go to the
  // store.
  vfs = Vfs::with_cache(b, true, false, Vfs::kDefaultCacheBytes);
  auto again = loop_.run(read_all(vfs, vfs->ino(Key{KeyNode{c, file}}), 1 << 20));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(*again == text);
}

}  // namespace
}  // namespace vz_vfs
