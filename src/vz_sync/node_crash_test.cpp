// A node killed in the middle of a catch-up: device B, running in a child process, takes device
// A's container log over QUIC on loopback and is killed with SIGKILL part-way. Started again on
// the same data, it converges with A, and every stored operation chain still verifies.
#include <csignal>
#include <cstdlib>
#include <thread>

#include "vz_sync/child_node_test_util.hpp"
#include "vz_sync/session_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ChildNodeTest;
using testing::eventually;
using vz_meta::Meta;
using vz_meta::meta_test::TestDevice;

// Operations in A's container log. Large enough that the kill lands in the middle of the transfer,
// small enough for a sanitizer build.
constexpr int kOps = 2'000;
constexpr const char* kChildEnv = "VZ_CATCHUP_CHILD";

class NodeCrash : public ChildNodeTest {
 protected:
  // The highest seq of `author` in container log `c` that `db` stores; 0 while it cannot be read.
  static std::uint64_t stored_seq(const vz_store::Db& db, const Id16& c, const Id32& author) {
    auto seq = db.op_max_seq(vz_meta::LogId::container(c).to_bytes(), author);
    return seq ? *seq : 0;
  }

  // `n` file puts in `c`, authored by `node` in writes of 500.
  static void put_files(Node& node, const Id16& c, int n) {
    for (int at = 0; at < n; at += 500) {
      auto written = node.write([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
        for (int i = at; i < std::min(n, at + 500); ++i) {
          Id16 file{};
          file[0] = 0xF0;
          file[14] = static_cast<std::uint8_t>(i >> 8);
          file[15] = static_cast<std::uint8_t>(i);
          VZ_TRY(testing::done(m.author_file(c, vz_meta::meta_test::put_op(file, std::nullopt, "f" + std::to_string(i)))));
        }
        return {};
      });
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
  }
};

// The child's side: B's node over the meta.db the parent prepared, dialing A at the address it
// was given, until it is killed.
TEST_F(NodeCrash, CatchUpChildRunsUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of AKilledCatchUpResumesAndConverges";
  const std::string arg(env);
  const auto bar = arg.find('|');
  ASSERT_NE(bar, std::string::npos);
  const std::filesystem::path parent_dir(arg.substr(0, bar));
  const std::string hint = arg.substr(bar + 1);
  auto node = start_in_child(parent_dir, device_b(), testing::quick_config(), std::pair(device_a().id(), hint));
  ASSERT_TRUE(node);
  run_until_killed();
}

TEST_F(NodeCrash, AKilledCatchUpResumesAndConverges) {
  const TestDevice& a = device_a();
  const TestDevice& b = device_b();
  auto na = start_a_with_b();
  Id16 docs{};
  {
    auto made = na->write([](Meta& m) { return m.create_container("docs"); });
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    docs = made->first;
    auto granted = na->write([&](Meta& m) { return m.grant_as(nullptr, docs, b.id()); });
    ASSERT_TRUE(granted.has_value()) << granted.error().to_string();
  }
  put_files(*na, docs, kOps);

  // A second connection to B's database, opened before the child writes to it, shows its progress.
  std::shared_ptr<vz_store::Db> b_db = open_db(name_of(b) + ".db");
  ASSERT_TRUE(b_db);
  const pid_t child = testing::spawn_self("NodeCrash.CatchUpChildRunsUntilKilled", kChildEnv,
                                          dir_.string() + "|" + na->transport()->address_hints().at(0));
  ASSERT_GT(child, 0);
  const bool killed = testing::kill_when(child, [&] { return stored_seq(*b_db, docs, a.id()) >= kOps / 4; });
  ASSERT_TRUE(killed) << "the child was not killed by the signal";
  const std::uint64_t at_kill = stored_seq(*b_db, docs, a.id());
  EXPECT_GE(at_kill, static_cast<std::uint64_t>(kOps / 4));
  EXPECT_LT(at_kill, static_cast<std::uint64_t>(kOps)) << "the catch-up was over before the kill";

  b_db.reset();
  auto nb = start(b, reopen(b));
  introduce(*nb, *na);
  ASSERT_TRUE(eventually(
      [&] {
        return testing::heads_of(*na) == testing::heads_of(*nb) && testing::state_hash_of(*na) == testing::state_hash_of(*nb);
      },
      std::chrono::seconds(120)));
  auto chains = nb->read([](const Meta& m) { return vz_meta::verify_op_chains(*m.db()); });
  ASSERT_TRUE(chains.has_value()) << chains.error().to_string();
  EXPECT_EQ(chains->bad, 0u);
  EXPECT_GE(chains->total, static_cast<std::uint64_t>(kOps));
}

}  // namespace
}  // namespace vz_sync
