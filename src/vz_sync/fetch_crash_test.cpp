// A node killed in the middle of a fetch: device B, running in a child process, fetches many
// chunks from device A over QUIC on loopback and is killed with SIGKILL part-way. Started again
// on the same data, every chunk its store holds verifies, and a new fetch brings the rest.
#include <csignal>
#include <cstdlib>
#include <thread>

#include "vz/hex.hpp"
#include "vz_sync/child_node_test_util.hpp"
#include "vz_sync/fetch.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ChildNodeTest;
using testing::eventually;
using testing::make_chunk;
using testing::TestChunk;
using vz_meta::Meta;
using vz_meta::meta_test::TestDevice;

// Chunks A holds: enough that the kill lands in the middle, few enough for a sanitizer build.
constexpr std::uint64_t kChunks = 240;
static_assert(testing::kFetchedBeforeAnyRow < kChunks / 2);
constexpr std::size_t kChunkBytes = 32 << 10;
constexpr const char* kChildEnv = "VZ_FETCH_CHILD";

TestChunk chunk_at(std::uint64_t i) { return make_chunk(1000 + i, kChunkBytes); }

std::vector<Missing> wanted() {
  std::vector<Missing> list;
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    const TestChunk c = chunk_at(i);
    list.push_back(Missing{Id32{1}, 0, i, vz_meta::ChunkRef{c.id, static_cast<std::uint32_t>(kChunkBytes - 40), 0}});
  }
  return list;
}

class FetchCrash : public ChildNodeTest {};

// The child's side: B's node over the meta.db the parent prepared, connected to A at the address
// it was given, fetching every chunk until it is killed.
TEST_F(FetchCrash, FetchChildRunsUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of AKilledFetchLeavesOnlyVerifiedChunks";
  const std::string arg(env);
  const auto first = arg.find('|'), second = arg.rfind('|');
  ASSERT_TRUE(first != std::string::npos && second != first);
  const std::filesystem::path parent_dir(arg.substr(0, first));
  const std::string hint = arg.substr(first + 1, second - first - 1);
  auto container = vz::from_hex(arg.substr(second + 1));
  ASSERT_TRUE(container && container->size() == 16);
  Id16 c{};
  std::copy(container->begin(), container->end(), c.begin());
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  auto node = start_in_child(parent_dir, device_b(), config, std::pair(device_a().id(), hint));
  ASSERT_TRUE(node);
  ASSERT_TRUE(eventually([&] { return !node->connected_peers().empty(); }));
  loop_.run(fetch_missing(node, node->primary(), c, wanted()));
  run_until_killed();
}

TEST_F(FetchCrash, AKilledFetchLeavesOnlyVerifiedChunks) {
  const TestDevice& b = device_b();
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  auto na = start_a_with_b(config);
  Id16 c{};
  {
    auto made = na->write([](Meta& m) { return m.create_container("docs"); });
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    c = made->first;
    auto granted = na->write([&](Meta& m) { return m.grant_as(nullptr, c, b.id()); });
    ASSERT_TRUE(granted.has_value()) << granted.error().to_string();
  }
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    const TestChunk chunk = chunk_at(i);
    // Stored now: no version refers to them, and garbage collection takes only chunks
    // unreferenced for a while.
    ASSERT_TRUE(na->primary()->put_chunk(c, chunk.id, chunk.bytes, static_cast<std::int64_t>(na->now_ms())).has_value());
  }

  const pid_t child = testing::spawn_self("FetchCrash.FetchChildRunsUntilKilled", kChildEnv,
                                          dir_.string() + "|" + na->transport()->address_hints().at(0) + "|" +
                                              vz::to_hex(c));
  ASSERT_GT(child, 0);
  const auto b_dir = data_dir(b);
  // Killed once some rows are marked: the files alone can all be renamed and waiting for their
  // folders' flush, rows unmarked.
  const bool killed =
      testing::kill_when(child, [&] { return testing::chunk_files_under(b_dir) > testing::kFetchedBeforeAnyRow; });
  ASSERT_TRUE(killed) << "the child was not killed by the signal";
  const std::size_t at_kill = testing::chunk_files_under(b_dir);
  EXPECT_LT(at_kill, kChunks) << "the fetch was over before the kill";

  auto nb = start(b, reopen(b), config);
  introduce(*nb, *na);
  const std::vector<Missing> list = wanted();
  std::uint64_t present = 0;
  for (const Missing& m : list) {
    if (!nb->primary()->has(c, m.chunk.id)) continue;
    ++present;
    auto read = nb->primary()->read_chunk(c, m.chunk.id, 1);
    ASSERT_TRUE(read.has_value() && read->is<ChunkRead::Data>()) << "a chunk marked present does not verify";
  }
  EXPECT_GT(present, 0u);
  ASSERT_TRUE(eventually([&] { return !nb->connected_peers().empty(); }));
  // Sessions may still change over while A notices that the killed child is gone; each try asks
  // for what is still missing, as the next maintenance tick would.
  std::uint64_t brought = 0;
  ASSERT_TRUE(eventually([&] {
    std::vector<Missing> rest;
    for (const Missing& m : list) {
      if (!nb->primary()->has(c, m.chunk.id)) rest.push_back(m);
    }
    if (rest.empty()) return true;
    brought += loop_.run(fetch_missing(nb, nb->primary(), c, rest));
    return false;
  }));
  EXPECT_EQ(brought, kChunks - present);
  for (const Missing& m : list) EXPECT_TRUE(nb->primary()->has(c, m.chunk.id));
}

}  // namespace
}  // namespace vz_sync
