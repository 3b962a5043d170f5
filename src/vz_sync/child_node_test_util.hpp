#pragma once
// Nodes in a child process of a crash test: the test spawns itself with an environment variable
// naming what the child runs, the child starts a node over the meta.db and data folder the parent
// prepared and runs until the parent kills it with SIGKILL.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vz_sync/fetch.hpp"
#include "vz_sync/running_test_util.hpp"

namespace vz_sync::testing {

// The chunk files a child fetching from one peer can have in place before any of their rows is
// marked present: the replies written at once (kFetchesPerPeer), of kFetchBatch chunks each. A
// reply's write slot goes to the next reply only once its rows are marked, so a child holding
// more chunk files than this has marked some rows.
inline constexpr std::size_t kFetchedBeforeAnyRow = kFetchesPerPeer * kFetchBatch;

class ChildNodeTest : public RunningTest {
 protected:
  // The two devices of a crash test, the same in the parent and the child.
  static const TestDevice& device_a() {
    static const TestDevice d(1, "a");
    return d;
  }
  static const TestDevice& device_b() {
    static const TestDevice d(2, "b");
    return d;
  }

  // A's node over a zarn A founds, with B added as a member (B's meta.db ready for the child).
  std::shared_ptr<Node> start_a_with_b(NodeConfig config = quick_config()) {
    auto meta_a = found(device_a(), name_of(device_a()) + ".db");
    add(*meta_a, device_b(), vz_meta::Role::Member, name_of(device_b()) + ".db");
    return start(device_a(), std::move(meta_a), std::move(config));
  }

  // The child's end: it waits for the signal.
  [[noreturn]] static void run_until_killed() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // `d`'s node over `parent_dir`/<name>.db and the data folder beside it (as `start` names them),
  // told where `peer` (device id, address) is when one is given; null on a failure (the test fails).
  std::shared_ptr<Node> start_in_child(const std::filesystem::path& parent_dir, const TestDevice& d, NodeConfig config,
                                       std::optional<std::pair<Id32, std::string>> peer = std::nullopt) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto db = vz_store::Db::open(parent_dir / (name_of(d) + ".db"), key, false);
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return nullptr;
    }
    auto meta = vz_meta::Meta::open(*db, clock_.clock(), d.identity.clone());
    if (!meta) {
      ADD_FAILURE() << meta.error().to_string();
      return nullptr;
    }
    TransportPtr t = bind(d, **db);
    if (peer) t->add_address_hint(peer->first, peer->second);
    auto started = Node::start(Node::Parts{std::move(*meta), parent_dir / name_of(d), std::move(config), t,
                                           vz::Secret<32>(std::array<std::uint8_t, 32>{9}), loop_.executor()});
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return nullptr;
    }
    return *started;
  }
};

}  // namespace vz_sync::testing
