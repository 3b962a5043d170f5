// A node killed with SIGKILL in the middle of a scrub pass: the child process runs the pass the
// maintenance tick starts and is killed after its first batch. Started again, the tick resumes the
// same pass, proves only the chunks not proved before the kill, and every chunk file is intact.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "vz_sync/child_node_test_util.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/scrub.hpp"
#include "vz_sync/store_batch.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ChildNodeTest;
using testing::eventually;
using testing::make_chunk;
using testing::TestChunk;

constexpr std::uint64_t kChunks = 300;
constexpr std::size_t kChunkBytes = 8 << 10;
constexpr const char* kChildEnv = "VZ_SCRUB_CHILD";

const vz_meta::meta_test::TestDevice& device() {
  static const vz_meta::meta_test::TestDevice d(1, "a");
  return d;
}

TestChunk chunk_at(std::uint64_t i) { return make_chunk(5000 + i, kChunkBytes); }

// Slow enough that the pass pauses for seconds after its first batch.
NodeConfig crash_config() {
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  config.scrub_rate = 1 << 20;
  return config;
}

class ScrubCrash : public ChildNodeTest {};

// The child: the node over the data the parent prepared; one tick starts the due pass, and a
// marker file tells the parent when the first batch is done.
TEST_F(ScrubCrash, ScrubChildRunsUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of AKilledPassResumesAndLosesNothing";
  const std::filesystem::path parent_dir(env);
  auto started = start_in_child(parent_dir, device(), crash_config());
  ASSERT_TRUE(started);
  set_scrub_pace_hook([marker = parent_dir / "first-batch"](const Id16&, std::uint64_t) { std::ofstream(marker) << 1; });
  loop_.run(maintain(started));
  run_until_killed();
}

TEST_F(ScrubCrash, AKilledPassResumesAndLosesNothing) {
  const auto& d = device();
  Id16 c{};
  {
    auto n = start(d, nullptr, crash_config());
    auto made = n->write([](vz_meta::Meta& m) { return m.create_container("docs"); });
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    c = made->first;
    // Stored now, so that garbage collection leaves these unreferenced chunks alone for a while.
    ChunkBatch batch(n->primary(), static_cast<std::int64_t>(n->now_ms()));
    for (std::uint64_t i = 0; i < kChunks; ++i) {
      const TestChunk k = chunk_at(i);
      ASSERT_TRUE(batch.put(c, k.id, k.bytes).has_value());
    }
    ASSERT_TRUE(batch.commit().has_value());
    // First seen long ago: a pass is due at once.
    const std::array<std::uint8_t, 8> long_ago{0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(n->primary()->db()->local_set("store_first_seen", long_ago).has_value());
    shut(n);
  }

  const pid_t child = testing::spawn_self("ScrubCrash.ScrubChildRunsUntilKilled", kChildEnv, dir_.string());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing::kill_when(child, [&] { return std::filesystem::exists(dir_ / "first-batch"); }))
      << "the child was not killed by the signal";

  auto meta = reopen(d);
  auto before = scrub_times(*meta->db());
  ASSERT_TRUE(before.has_value());
  const auto [ps, completed] = *before;
  ASSERT_GT(ps, completed) << "the pass was not in progress when the child was killed";
  auto proved = meta->db()->with([&](vz_store::Conn& conn) -> vz_store::StoreResult<std::int64_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, conn.query("SELECT count(*) FROM chunks WHERE verified_ms > ?1", ps));
    VZ_TRY(s.step());
    return s.i64(0);
  });
  ASSERT_TRUE(proved.has_value());
  EXPECT_GE(*proved, 256);
  EXPECT_LT(*proved, static_cast<std::int64_t>(kChunks));

  auto n = start(d, std::move(meta), crash_config());
  auto rx = n->subscribe();
  loop_.run(maintain(n));
  ASSERT_TRUE(eventually([&] {
    auto t = scrub_times(*n->primary()->db());
    return t && t->first == t->second && !n->flag(scrub_running_key(n->primary()->store_id()));
  }));
  const std::string done = "scrub of store " + vz::to_hex(n->primary()->store_id()).substr(0, 8) + " finished: " +
                           std::to_string(kChunks - static_cast<std::uint64_t>(*proved)) + " chunks checked, 0 corrupt";
  std::size_t lines = 0;
  for (const auto& a : n->activity()) lines += a.text.starts_with(done) ? 1 : 0;
  EXPECT_EQ(lines, 1u);
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    const TestChunk k = chunk_at(i);
    ASSERT_TRUE(n->primary()->has(c, k.id));
    ASSERT_EQ(testing::read_file(n->primary()->chunk_dir()->path(c, k.id)), k.bytes) << "chunk " << i;
  }
}

}  // namespace
}  // namespace vz_sync
