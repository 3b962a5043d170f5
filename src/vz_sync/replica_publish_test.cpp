// Replica states of local stores: publication between three real nodes over the in-memory
// transport, the change test and republishing under an injected clock, the clock value kept across
// a restart, and what a state says of a store's bytes, scrubs, damage and errors.
#include <atomic>

#include "vz_store/conn.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/session_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

using testing::eventually;
using testing::SyncTest;
using testing::TestDevice;
using vz_meta::Mode;

std::uint64_t be64_value(const vz_store::Bytes& b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The clock value stored under "hlc" in the node's meta.db.
std::uint64_t stored_hlc(Node& n) {
  auto got = n.read([](const vz_meta::Meta& m) { return m.db()->local_get("hlc"); });
  EXPECT_TRUE(got.has_value() && got->has_value());
  return got && *got ? be64_value(**got) : 0;
}

// The clock value of the state `n` keeps for (store, container); 0 without one.
std::uint64_t hlc_of(Node& n, const Id16& store, const Id16& c) {
  const auto states = n.replica_states();
  const auto it = states.find(StoreContainer{store, c});
  return it == states.end() ? 0 : it->second.state.hlc.value();
}

// Puts the record a retention pass would make for the node's own store.
void put_status(Node& n, const Id16& c, StoreStatus s) {
  n.status().with([&](std::map<StoreContainer, StoreStatus>& m) {
    m.insert_or_assign(StoreContainer{n.primary()->store_id(), c}, std::move(s));
  });
}

class ReplicaPublishTest : public SyncTest {
 protected:
  static void set_mode(Node& admin, const Id16& store, const Id16& c, Mode mode) {
    write_ok(admin, [&](vz_meta::Meta& m) {
      vz_meta::ZarnOp::SetStoreSettings s;
      s.store = store;
      s.container = c;
      s.mode = mode;
      return m.author_zarn(vz_meta::ZarnOp{s});
    });
  }
  TestDevice a_{1, "alpha"}, b_{2, "beta"}, c_{3, "gamma"};
};

TEST_F(ReplicaPublishTest, StatesReachThePeersAndAreRepublishedOnlyOnChangeOrAfterTheInterval) {
  auto a = found_node(a_);
  auto b = join_node(*a, b_);
  auto c = join_node(*a, c_);
  const Id16 docs = make_container(*a, {&b_, &c_});
  const std::vector<std::pair<std::shared_ptr<Node>, Mode>> nodes{{a, Mode::Pinned}, {b, Mode::Online}, {c, Mode::None}};
  for (const auto& [n, mode] : nodes) set_mode(*a, n->primary()->store_id(), docs, mode);
  auto free_bytes = std::make_shared<std::atomic<std::uint64_t>>(1000);
  a->primary()->set_volume_query([free_bytes](const std::filesystem::path&) {
    return StoreCtx::VolumeSpace{free_bytes->load(), 1ull << 40};
  });
  serve(a);
  connect(b, a);
  connect(c, a);
  ASSERT_TRUE(eventually([&] { return converged(*a, *b) && converged(*a, *c) && a->connected_peers().size() == 2; }));

  for (const auto& [n, mode] : nodes) {
    StoreStatus s;
    s.mode = n->read([&](const vz_meta::Meta& m) { return m.state().settings(n->primary()->store_id(), docs).mode; });
    EXPECT_EQ(s.mode, mode);
    put_status(*n, docs, s);
    n->publish_states();
  }
  // Every node keeps the three states, each with its host's mode; b and c learn each other's
  // through a.
  for (const auto& [n, unused] : nodes) {
    EXPECT_TRUE(eventually([&] {
      const auto states = n->replica_states();
      if (states.size() != 3) return false;
      for (const auto& [host, mode] : nodes) {
        const auto it = states.find(StoreContainer{host->primary()->store_id(), docs});
        if (it == states.end() || it->second.state.mode != mode || it->second.state.host != host->device_id())
          return false;
      }
      return true;
    })) << "node " << n->device_id()[0];
  }

  const Id16 store = a->primary()->store_id();
  const std::uint64_t t0 = clock_.clock()();
  const std::uint64_t h1 = hlc_of(*a, store, docs);
  EXPECT_EQ(stored_hlc(*a), h1);
  // Free space alone changes nothing.
  free_bytes->store(5000);
  clock_.set(t0 + 1);
  a->publish_states();
  EXPECT_EQ(hlc_of(*a, store, docs), h1);
  // A changed state goes out at once.
  clock_.set(t0 + 10);
  a->status().with([&](auto& m) { m[StoreContainer{store, docs}].complete = true; });
  a->publish_states();
  const std::uint64_t h2 = hlc_of(*a, store, docs);
  EXPECT_GT(h2, h1);
  EXPECT_EQ(h2, stored_hlc(*a));
  // Unchanged: again 600,000 ms after the last publication, not one ms before.
  clock_.set(t0 + 10 + 599'999);
  a->publish_states();
  EXPECT_EQ(hlc_of(*a, store, docs), h2);
  clock_.set(t0 + 10 + 600'000);
  a->publish_states();
  const std::uint64_t h3 = hlc_of(*a, store, docs);
  EXPECT_GT(h3, h2);
  EXPECT_EQ(h3 >> 16, t0 + 10 + 600'000);
  EXPECT_TRUE(eventually([&] { return hlc_of(*b, store, docs) == h3 && hlc_of(*c, store, docs) == h3; }));
}

class ReplicaStateTest : public testing::FilesTest {
 protected:
  StoreStatus& status_record() {
    auto statuses = node_->status().lock();
    return (*statuses)[StoreContainer{node_->primary()->store_id(), c_}];
  }
  vz_meta::ReplicaState build(const StoreStatus& s) {
    auto built = node_->read([&](const vz_meta::Meta& m) {
      return node_->build_state(m, *node_->primary(), c_, s, vz_meta::Hlc(77));
    });
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return built ? *built : vz_meta::ReplicaState{};
  }
};

TEST_F(ReplicaStateTest, TheClockValueOfAPublishedStateNeverGoesBackAcrossARestart) {
  StoreStatus s;
  s.mode = Mode::Online;
  {
    node_->status().with([&](auto& m) { m[StoreContainer{node_->primary()->store_id(), c_}] = s; });
  }
  node_->publish_states();
  const std::uint64_t before = hlc_of(*node_, node_->primary()->store_id(), c_);
  ASSERT_NE(before, 0u);
  EXPECT_EQ(stored_hlc(*node_), before);

  node_.reset();
  clock_.set(clock_.clock()() - 3'600'000);  // the wall clock went back an hour meanwhile
  auto meta = vz_meta::meta_test::take(vz_meta::Meta::open(open_db("meta.db"), clock_.clock(), me_.identity.clone()));
  auto built = Node::build(Node::Parts{std::move(meta), dir_ / "data", NodeConfig{}, net_->add(me_.id()),
                                       vz::Secret<32>(std::array<std::uint8_t, 32>{9}), ioc_.get_executor()});
  ASSERT_TRUE(built.has_value());
  node_ = *built;
  EXPECT_EQ(hlc_of(*node_, node_->primary()->store_id(), c_), before);  // the kept state was loaded
  s.complete = true;
  node_->status().with([&](auto& m) { m[StoreContainer{node_->primary()->store_id(), c_}] = s; });
  node_->publish_states();
  const std::uint64_t after = hlc_of(*node_, node_->primary()->store_id(), c_);
  EXPECT_GT(after, before);
  EXPECT_EQ(stored_hlc(*node_), after);
}

TEST_F(ReplicaStateTest, StateFieldsFollowTheStoreAndTheStatus) {
  const Id16 file = vz_meta::meta_test::file_id(1);
  put(file, "a.txt", "some text of the first file");
  const std::shared_ptr<StoreCtx> store = node_->primary();
  // An unreferenced chunk, and damage listed under another container.
  const auto loose = testing::make_chunk(5, 60);
  ASSERT_TRUE(store->put_chunk(c_, loose.id, loose.bytes, 1));
  ASSERT_TRUE(store->mark_damaged(testing::container_id(0xEE), loose.id, 1));
  ASSERT_TRUE(store->db()->with([](vz_store::Conn& c) { return c.exec("UPDATE scrub_state SET last_completed_ms = 1234"); }));
  auto bytes = store->db()->chunk_bytes(c_);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_GT(bytes->live, 0u);
  ASSERT_EQ(bytes->unreferenced, 60u);

  StoreStatus s;
  s.low_space = true;
  s.mode = Mode::Online;
  s.extra_files = {{file, Id32{}}};
  vz_meta::ReplicaState online = build(s);
  EXPECT_EQ(online.error, std::optional<std::string>("low space: fetching is paused"));
  EXPECT_EQ(online.history, (vz_meta::HistoryPolicy{std::nullopt, 30}));
  EXPECT_EQ(online.live_bytes, 0u);
  EXPECT_EQ(online.history_bytes, 0u);
  EXPECT_EQ(online.cache_bytes, bytes->live + bytes->history + bytes->unreferenced);
  EXPECT_EQ(online.scrub_unrepaired, 1u);
  EXPECT_EQ(online.last_scrub_ms, 1234u);
  EXPECT_TRUE(online.attached);  // a built-in store is always in use
  EXPECT_EQ(online.extra_files, s.extra_files);
  EXPECT_EQ(online.hlc.value(), 77u);
  EXPECT_EQ(online.host, node_->device_id());
  EXPECT_FALSE(online.log_seqs.empty());

  s.mode = Mode::Pinned;
  s.error = "storage_path: refused";
  s.history = vz_meta::HistoryPolicy{5, std::nullopt};
  vz_meta::ReplicaState pinned = build(s);
  EXPECT_EQ(pinned.error, s.error);  // the record's own error wins over the low-space text
  EXPECT_EQ(pinned.history, *s.history);
  EXPECT_EQ(pinned.live_bytes, bytes->live);
  EXPECT_EQ(pinned.history_bytes, bytes->history);
  EXPECT_EQ(pinned.cache_bytes, 0u);  // unreferenced bytes appear nowhere

  // The local-status row shows the record as it is, without the low-space text.
  s.error.reset();
  s.versions = {Id32{1}, Id32{2}};
  status_record() = s;
  const auto rows = node_->local_status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, std::nullopt);
  EXPECT_TRUE(rows[0].low_space);
  EXPECT_EQ(rows[0].versions_held, 2u);
  EXPECT_EQ(rows[0].mode, Mode::Pinned);
}

TEST_F(ReplicaStateTest, LocalStatusRowsAreSortedByStoreThenContainer) {
  const std::vector<StoreContainer> keys{{testing::container_id(2), testing::container_id(1)},
                                         {testing::container_id(1), testing::container_id(9)},
                                         {testing::container_id(1), testing::container_id(3)}};
  node_->status().with([&](auto& m) {
    for (const auto& k : keys) m[k] = StoreStatus{};
  });
  std::vector<StoreContainer> got;
  for (const LocalStatus& r : node_->local_status()) got.emplace_back(r.store, r.container);
  std::vector<StoreContainer> want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(ReplicaStateTest, AStoreGoneBeforeItsTurnIsSkipped) {
  // A record of a store that is not local: nothing is built or published for it.
  node_->status().with([&](auto& m) { m[StoreContainer{testing::container_id(0x42), c_}] = StoreStatus{}; });
  node_->publish_states();
  EXPECT_TRUE(node_->replica_states().empty());
}

}  // namespace
}  // namespace vz_sync
