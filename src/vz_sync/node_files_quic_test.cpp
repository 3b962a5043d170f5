// Conflicts between two started nodes over QUIC on loopback: a file edited on both sides of a
// partition (one node shut down) shows the same conflict copy on both once they meet again, and
// resolving it on one settles it on both.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "vz_sync/files_test_util.hpp"
#include "vz_sync/running_test_util.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync {
namespace {

using testing::eventually;
using testing::RunningTest;
using vz_meta::Meta;
using vz_meta::meta_test::TestDevice;
namespace mt = vz_meta::meta_test;

class FilesOverQuic : public RunningTest {
 protected:
  void TearDown() override {
    for (auto& t : sessions_) t.abort();
    RunningTest::TearDown();
  }

  static NodeConfig config() {
    NodeConfig c = testing::quick_config();
    c.reserve_bytes = 0;
    return c;
  }

  // Opens a sync stream from `from` to `to` and runs the session on it (the other side's accept
  // loop runs its own). An open that fails (the peer not listening yet, a connection going stale)
  // is tried again, as the peer manager would.
  void dial(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to) {
    introduce(*from, *to);
    introduce(*to, *from);
    auto body = [](std::shared_ptr<Node> from, vz_meta::Id32 to) -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int attempt = 0; attempt < 600; ++attempt) {
        auto stream = co_await from->transport()->open(to, vz_net::Proto::Sync);
        if (stream) {
          co_await run_session(from, to, std::move(*stream), true);
          co_return;
        }
        pause.expires_after(std::chrono::milliseconds(100));
        auto [ec] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    };
    sessions_.push_back(vz::spawn(loop_.executor(), "test dial", body(from, to->device_id())));
  }

  static bool linked(Node& a, Node& b) {
    auto peers = a.connected_peers();
    return std::find(peers.begin(), peers.end(), b.device_id()) != peers.end();
  }

  // Writes `text` as the next version of `file` on `node`.
  static Id32 write(Node& node, const Id16& c, const Id16& file, const std::string& text) {
    return testing::put_text(node, c, file, "notes.txt", text);
  }


  static std::vector<Id32> heads(Node& node, const Id16& c, const Id16& file) {
    return node.read([&](const Meta& m) {
      std::vector<Id32> out;
      if (const vz_meta::Slot* slot = m.slot(c)) {
        for (const vz_meta::Version* v : slot->fold.heads(file)) out.push_back(v->id);
      }
      return out;
    });
  }

  std::vector<vz::TaskHandle<void>> sessions_;
};

TEST_F(FilesOverQuic, EditsOnBothSidesOfAPartitionMeetAsTheSameConflict) {
  const TestDevice alpha(1, "alpha"), beta(2, "beta");
  auto [a, b, c] = start_pair(alpha, beta, config());
  const Id16 f = mt::file_id(1);
  const Id32 first = write(*a, c, f, "first words");
  dial(a, b);
  ASSERT_TRUE(eventually([&] { return heads(*b, c, f) == std::vector<Id32>{first}; }));

  // Partition: beta is shut down while alpha edits; beta edits after its restart, unconnected.
  shut(b);
  b.reset();
  ASSERT_TRUE(eventually([&] { return a->connected_peers().empty(); }));
  clock_.set(1'700'000'001'000);
  const Id32 from_alpha = write(*a, c, f, "alpha's words");
  b = start(beta, reopen(beta), config());
  clock_.set(1'700'000'002'000);
  const Id32 from_beta = write(*b, c, f, "beta's words");
  EXPECT_EQ(heads(*a, c, f), std::vector<Id32>{from_alpha});
  EXPECT_EQ(heads(*b, c, f), std::vector<Id32>{from_beta});

  // Beta dials: alpha may still hold a connection to beta's old endpoint until that times out,
  // while beta starts afresh.
  dial(b, a);
  ASSERT_TRUE(eventually([&] { return heads(*a, c, f).size() == 2 && heads(*b, c, f).size() == 2; },
                         std::chrono::seconds(60)));
  // Beta's edit is the later one and wins; alpha's version is the copy, named after alpha's device.
  const std::vector<ConflictRow> rows{{c, "notes.txt", 1}};
  EXPECT_EQ(a->conflicts(), rows);
  EXPECT_EQ(b->conflicts(), rows);
  const auto listed = a->list_dir(c, std::nullopt);
  EXPECT_EQ(listed, b->list_dir(c, std::nullopt));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "notes (conflict founder 2023-11-14 2213).txt");
  EXPECT_TRUE(listed[0].conflict);
  EXPECT_EQ(listed[0].version, from_alpha);
  EXPECT_EQ(listed[1].name, "notes.txt");
  EXPECT_EQ(listed[1].version, from_beta);

  ASSERT_TRUE(b->resolve_conflict(c, f).has_value());
  ASSERT_TRUE(eventually([&] { return heads(*a, c, f).size() == 1 && heads(*a, c, f) == heads(*b, c, f); }));
  EXPECT_TRUE(a->conflicts().empty());
  EXPECT_TRUE(b->conflicts().empty());
  EXPECT_EQ(a->list_dir(c, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace vz_sync
