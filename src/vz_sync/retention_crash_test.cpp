// A node killed in the middle of its maintenance ticks: device B, running in a child process, has
// its store pinned for a container device A keeps writing to; B's ticks write retained rows and
// fetch chunks from A over QUIC on loopback until B is killed with SIGKILL. Started again on the
// same data, B's reference counts equal a recount from its retained rows, every chunk file it holds
// is whole, and every chunk a kept version needs is present (and verifies) or listed as missing.
#include <csignal>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "vz/hex.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/child_node_test_util.hpp"
#include "vz_sync/refcount_test_util.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/store_batch.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ChildNodeTest;
using vz_meta::ChunkRef;
using vz_meta::Meta;
using vz_meta::meta_test::TestDevice;

// Files A writes before B starts (two versions each: a head and its history), and the most it
// writes while B runs. Enough that the kill lands in the middle, few enough for a sanitizer build:
// B is killed once it holds more than kFetchedBeforeAnyRow chunk files, before half of the chunks
// its first pass wants.
constexpr std::uint8_t kFiles = 80;
constexpr std::size_t kMoreWrites = 100;
static_assert(testing::kFetchedBeforeAnyRow < kFiles);
constexpr std::size_t kChunkBytes = 8 << 10;
constexpr const char* kChildEnv = "VZ_RETENTION_CHILD";

class RetentionCrash : public ChildNodeTest {
 protected:
  // `n` sealed chunks of random bytes stored in `node`'s store in one batch; their references.
  static std::vector<ChunkRef> store_chunks(Node& node, const Id16& c, std::size_t n, std::mt19937_64& rng) {
    auto keys = node.read([&](const Meta& m) { return m.chunk_keys(c, 0); });
    EXPECT_TRUE(keys.has_value());
    ChunkBatch batch(node.primary(), static_cast<std::int64_t>(node.now_ms()));
    std::vector<ChunkRef> refs;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes plain(kChunkBytes);
      for (auto& byte : plain) byte = static_cast<std::uint8_t>(rng());
      auto sealed = vz_crypto::encrypt_chunk(*keys, c, 0, plain);
      EXPECT_TRUE(batch.put(c, sealed.id, sealed.bytes).has_value());
      refs.push_back(ChunkRef{sealed.id, static_cast<std::uint32_t>(kChunkBytes), 0});
    }
    EXPECT_TRUE(batch.commit().has_value());
    return refs;
  }

  // Committed versions authored by `node` in one write, each superseding its file's heads: file
  // `files[i]` gets a version made of chunk `refs[i]`.
  static void put_versions(Node& node, const Id16& c, const std::vector<std::uint8_t>& files,
                           const std::vector<ChunkRef>& refs) {
    auto written = node.write([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      for (std::size_t i = 0; i < files.size(); ++i) {
        const Id16 file = vz_meta::meta_test::file_id(files[i]);
        std::vector<Id32> heads;
        for (const vz_meta::Version* v : m.slot(c)->fold.heads(file)) heads.push_back(v->id);
        vz_meta::Entry e;
        e.name = "file" + std::to_string(files[i]);
        e.size = refs[i].len;
        e.mode = 0644;
        e.content.value = vz_meta::Content::Refs{{refs[i]}};
        auto put = m.author_file(c, vz_meta::FileOp{vz_meta::FileOp::Put{file, heads, e, true}});
        if (!put) return vz::unexpected(std::move(put).error());
      }
      return {};
    });
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }
};

// The child's side: B's node over the meta.db the parent prepared, connected to A at the address
// it was given, ticking every few milliseconds until it is killed.
TEST_F(RetentionCrash, TickChildRunsUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of AKilledTickLeavesTrueCountsAndWholeChunks";
  const std::string arg(env);
  const auto bar = arg.find('|');
  ASSERT_NE(bar, std::string::npos);
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  config.maintenance_interval = std::chrono::milliseconds(20);
  config.settle_delay = std::chrono::milliseconds(5);
  auto node = start_in_child(arg.substr(0, bar), device_b(), config, std::pair(device_a().id(), arg.substr(bar + 1)));
  ASSERT_TRUE(node);
  run_until_killed();
}

TEST_F(RetentionCrash, AKilledTickLeavesTrueCountsAndWholeChunks) {
  const TestDevice& b = device_b();
  // No tick of its own on either side of the kill: the parent's nodes only serve and are checked.
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  config.settle_delay = std::chrono::hours(1);
  auto na = start_a_with_b(config);
  Id16 c{};
  ASSERT_TRUE(na->write([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
                 VZ_TRY_ASSIGN(auto made, m.create_container("docs"));
                 c = made.first;
                 VZ_TRY(m.grant_as(nullptr, c, b.id()));
                 vz_meta::ZarnOp::SetStoreSettings s;
                 s.store = vz_meta::builtin_store_id(b.id());
                 s.container = c;
                 s.mode = vz_meta::Mode::Pinned;
                 VZ_TRY(m.author_zarn(vz_meta::ZarnOp{s}));
                 return {};
               }).has_value());
  // Every file twice (a head and its history), then more versions while B works, so that B's
  // later passes add rows and turn heads into history.
  std::mt19937_64 rng(5);
  const std::vector<ChunkRef> refs = store_chunks(*na, c, 2 * kFiles + kMoreWrites, rng);
  std::vector<std::uint8_t> file_of;
  for (std::size_t i = 0; i < 2 * kFiles + kMoreWrites; ++i) file_of.push_back(static_cast<std::uint8_t>(i % kFiles + 1));
  put_versions(*na, c, std::vector(file_of.begin(), file_of.begin() + 2 * kFiles),
               std::vector(refs.begin(), refs.begin() + 2 * kFiles));

  const pid_t child = testing::spawn_self("RetentionCrash.TickChildRunsUntilKilled", kChildEnv,
                                          dir_.string() + "|" + na->transport()->address_hints().at(0));
  ASSERT_GT(child, 0);
  const auto b_dir = data_dir(b);
  std::size_t more = 2 * kFiles;
  const bool killed = testing::kill_when(child, [&] {
    const std::size_t fetched = testing::chunk_files_under(b_dir);
    if (fetched > 0 && more < file_of.size()) {
      put_versions(*na, c, {file_of[more]}, {refs[more]});
      ++more;
    }
    // Killed once some fetched rows are marked: the files alone can all be renamed and waiting
    // for their folders' flush, rows unmarked.
    return fetched > testing::kFetchedBeforeAnyRow;
  });
  ASSERT_TRUE(killed) << "the child was not killed by the signal";

  auto nb = start(b, reopen(b), config);
  StoreCtx& store = *nb->primary();
  ASSERT_FALSE(store.retained(c)->empty()) << "the child wrote no rows before the kill";
  testing::expect_counts_true(*nb, store, c, "after the restart");

  // Every chunk file in place is whole: its name is the digest of its bytes.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store.chunk_dir()->container_root(c))) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.size() != 64) continue;  // folders, temporary files
    ++files;
    EXPECT_EQ(vz::to_hex(vz_crypto::blake3(testing::read_file(entry.path()))), name) << "a partial chunk file";
  }
  EXPECT_GT(files, 0u);

  // A pass over what was left: the counts stay true, and each chunk of a kept version whose list
  // is complete is present and verifies, or is listed as missing.
  auto missing = retention_pass(*nb, nb->primary(), c);
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_FALSE(missing->empty()) << "the fill was over before the kill";
  testing::expect_counts_true(*nb, store, c, "after a pass");
  std::set<Id32> listed;
  for (const Missing& m : *missing) listed.insert(m.chunk.id);
  EXPECT_EQ(nb->store_statuses().at({store.store_id(), c}).missing_chunks, missing->size());
  auto rows = store.retained(c);
  ASSERT_TRUE(rows.has_value());
  std::size_t present = 0;
  for (const auto& [version, row] : *rows) {
    const VersionRefs refs = nb->read([&](const Meta& m) {
      return nb->version_refs(m, c, version, m.slot(c)->fold.version(version)->body.put()->entry.content);
    });
    ASSERT_TRUE(refs.complete);
    for (const ChunkRef& r : refs.refs) {
      if (!store.has(c, r.id)) {
        EXPECT_TRUE(listed.contains(r.id)) << "a chunk a kept version needs is neither present nor listed";
        continue;
      }
      ++present;
      auto read = store.read_chunk(c, r.id, static_cast<std::int64_t>(nb->now_ms()));
      ASSERT_TRUE(read.has_value() && read->is<ChunkRead::Data>()) << "a chunk marked present does not verify";
    }
  }
  EXPECT_GT(present, 0u);
}

}  // namespace
}  // namespace vz_sync
