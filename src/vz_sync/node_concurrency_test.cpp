// Node operations from many threads at once: reads, writes authoring real file operations,
// sending, announcing, pruning, session changes and rate-limited warnings. Built a second time with
// ThreadSanitizer (the "tsan" test label); the debug build's lock-order check runs here too.
#include <atomic>
#include <thread>

#include "vz_sync/node_test_util.hpp"

namespace vz_sync {
namespace {

using testing::TestDevice;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::meta_test::file_id;
using vz_meta::meta_test::put_op;

class NodeConcurrency : public testing::NodeTest {};

TEST_F(NodeConcurrency, OperationsFromManyThreadsAtOnce) {
  make_node();
  const TestDevice a(2, "a"), b(3, "b"), leaving(4, "leaving");
  for (const TestDevice* d : {&a, &b, &leaving}) add_device(*d);
  Id16 container{};
  write_ok([&](Meta& m) -> vz::Result<void, MetaError> {
    VZ_TRY_ASSIGN(auto created, m.create_container("docs"));
    container = created.first;
    VZ_TRY(m.grant_as(nullptr, container, a.id()));
    return {};
  });
  testing::PeerEnd pa = connect(a), pb = connect(b);

  constexpr int kWrites = 60;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  auto until_written = [&](auto step) {
    return std::thread([&, step] {
      for (int i = 0; writing.load(); ++i) step(i);
    });
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      auto r = node_->write([&](Meta& m) {
        return m.author_file(container, put_op(file_id(static_cast<std::uint8_t>(i % 8)), std::nullopt,
                                               "file-" + std::to_string(i) + ".txt"));
      });
      if (!r) ++failures;
      if (i == kWrites / 2) {
        auto removed = node_->write([&](Meta& m) { return m.remove_device(leaving.id()); });
        if (!removed) ++failures;
      }
    }
    writing = false;
  });
  // Every other thread runs all the node's other operations in turn, each starting at another
  // one, so that every structure is used from several threads at once.
  auto mixed = [&](int i) {
    switch (i % 7) {
      case 0:
        if (node_->read([](const Meta& m) { return m.state().devices.size(); }) < 4) ++failures;
        break;
      case 1:
        node_->send_to(i % 2 ? a.id() : b.id(), vz_net::SyncMsg{vz_net::SyncHeads{}});
        break;
      case 2:
        node_->announce(i % 3 == 0 ? std::optional<Id32>(a.id()) : std::nullopt);
        break;
      case 3:
        node_->prune_sessions();
        break;
      case 4: {
        // Sessions of the leaving device come and go while it is being removed and pruned.
        auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
        const auto gen = node_->peer_book().register_session(leaving.id(), std::move(tx), i % 2 == 0, 1, 0);
        node_->peer_book().end_session(leaving.id(), gen);
        break;
      }
      case 5:
        node_->warn_once("low:" + std::to_string(i % 4), 1, Event::LowSpace{Id16{}});
        node_->set_flag("flag:" + std::to_string(i % 3), i % 2 == 0);
        break;
      case 6:
        node_->log_activity("line " + std::to_string(i));
        if (node_->peers().size() < 2) ++failures;
        break;
    }
  };
  for (int t = 0; t < 5; ++t) threads.push_back(until_written([&, t](int i) { mixed(i + t); }));
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(testing::drain<vz_net::SyncMsg>(pa.rx).empty());
  EXPECT_FALSE(testing::drain<vz_net::SyncMsg>(pb.rx).empty());
  node_->prune_sessions();
  const auto connected = node_->connected_peers();
  EXPECT_EQ(std::count(connected.begin(), connected.end(), leaving.id()), 0);
}

}  // namespace
}  // namespace vz_sync
