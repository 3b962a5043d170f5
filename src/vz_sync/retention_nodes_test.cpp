// Three started nodes over QUIC on loopback, each with its own meta.db and store database, whose
// maintenance ticks the test runs by hand while it moves the shared clock. What each store keeps
// depends on the replica states the other two really publish: a store set to None drains only
// once enough fresh durable copies are confirmed after the grace period, a pinned store short of
// space fetches nothing until it has room, and a cache drops what was read longest ago, once the
// pinned stores hold it, keeping chunks a kept version shares.
#include <atomic>
#include <set>

#include "vz_crypto/hash.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/running_test_util.hpp"

namespace vz_sync {
namespace {

using testing::eventually;
using vz_meta::ChunkRef;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::Mode;
namespace mt = vz_meta::meta_test;

class ThreeNodes : public testing::RunningTest {
 protected:
  // alpha founds the zarn and the container; beta and gamma are members holding its key. No
  // maintenance loop ticks by itself: the test calls every tick.
  void SetUp() override {
    RunningTest::SetUp();
    NodeConfig config = testing::quick_config();
    config.reserve_bytes = kReserve;
    config.maintenance_interval = std::chrono::hours(1);
    config.settle_delay = std::chrono::hours(1);
    a_ = start(alpha_, nullptr, config);
    std::unique_ptr<Meta> beta_meta, gamma_meta;
    ASSERT_TRUE(a_->write([&](Meta& m) -> vz::Result<void, MetaError> {
                   beta_meta = add(m, beta_, vz_meta::Role::Member, name_of(beta_) + ".db");
                   gamma_meta = add(m, gamma_, vz_meta::Role::Member, name_of(gamma_) + ".db");
                   VZ_TRY_ASSIGN(auto created, m.create_container("docs"));
                   c_ = created.first;
                   VZ_TRY(m.grant_as(nullptr, c_, beta_.id()));
                   VZ_TRY(m.grant_as(nullptr, c_, gamma_.id()));
                   return {};
                 }).has_value());
    b_ = start(beta_, std::move(beta_meta), config);
    g_ = start(gamma_, std::move(gamma_meta), config);
    // gamma's volume: short of the reserve while the test says so (set before any peer is known).
    g_->primary()->set_volume_query([this](const std::filesystem::path&) {
      return StoreCtx::VolumeSpace{g_short_ ? kReserve - 1 : std::uint64_t{1} << 40, std::uint64_t{1} << 41};
    });
    for (Node* from : {a_.get(), b_.get(), g_.get()}) {
      for (Node* to : {a_.get(), b_.get(), g_.get()}) {
        if (from != to) introduce(*from, *to);
      }
    }
  }

  // The mode (and cache limit) of `node`'s store for the container, authored by alpha.
  void set_mode(const Node& node, Mode mode, std::optional<std::uint64_t> limit = std::nullopt) {
    ASSERT_TRUE(a_->write([&](Meta& m) {
                   vz_meta::ZarnOp::SetStoreSettings s;
                   s.store = node.primary()->store_id();
                   s.container = c_;
                   s.mode = mode;
                   s.cache_limit_bytes = limit;
                   return m.author_zarn(vz_meta::ZarnOp{s});
                 }).has_value());
  }

  // Each text stored by alpha as one chunk (kept by the caller until its version is noted).
  std::vector<WrittenContent> chunks_of(const std::vector<std::string>& texts) {
    std::vector<WrittenContent> out;
    for (const std::string& t : texts) {
      auto w = a_->write_content(c_, testing::reader_of_text(t));
      EXPECT_TRUE(w.has_value()) << w.error().to_string();
      EXPECT_EQ(std::get<vz_meta::Content::Refs>(w->content.value).refs.size(), 1u);
      out.push_back(std::move(w).value());
    }
    return out;
  }

  // A committed version of `file` on alpha made of `pieces` (one chunk each) in order.
  Id32 put(std::uint8_t file, const std::vector<WrittenContent>& pieces) {
    vz_meta::Content::Refs refs;
    std::uint64_t size = 0;
    for (const WrittenContent& p : pieces) {
      refs.refs.push_back(std::get<vz_meta::Content::Refs>(p.content.value).refs.front());
      size += p.size;
    }
    vz_meta::Entry e;
    e.name = "file" + std::to_string(file);
    e.size = size;
    e.mode = 0644;
    e.content.value = refs;
    auto v = a_->put_entry_with(c_, mt::file_id(file), std::move(e), std::nullopt, true);
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return v ? *v : Id32{};
  }
  Id32 put(std::uint8_t file, const std::string& text) { return put(file, chunks_of({text})); }

  bool knows(Node& node, const Id32& version) {
    return node.read([&](const Meta& m) { return m.slot(c_) != nullptr && m.slot(c_)->fold.version(version) != nullptr; });
  }
  void tick(const std::shared_ptr<Node>& node) { loop_.run(maintain(node)); }

  StoreStatus status(Node& node) {
    auto all = node.store_statuses();
    auto it = all.find({node.primary()->store_id(), c_});
    return it == all.end() ? StoreStatus{} : it->second;
  }
  std::map<Id32, RetainedRow> rows(Node& node) {
    auto r = node.primary()->retained(c_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::map<Id32, RetainedRow>{};
  }
  std::set<Id32> kept(Node& node) {
    std::set<Id32> out;
    for (const auto& [v, row] : rows(node)) out.insert(v);
    return out;
  }
  std::vector<ChunkRef> refs_of(const Id32& version) {
    return a_->read([&](const Meta& m) {
      return std::get<vz_meta::Content::Refs>(m.slot(c_)->fold.version(version)->body.put()->entry.content.value).refs;
    });
  }
  bool holds(Node& node, const ChunkRef& ref) { return node.primary()->has(c_, ref.id); }
  bool holds_all(Node& node, const Id32& version) {
    for (const ChunkRef& r : refs_of(version)) {
      if (!holds(node, r)) return false;
    }
    return true;
  }
  // Ticks `node` until its pinned store is complete with `n` versions held.
  void fill(const std::shared_ptr<Node>& node, std::size_t n) {
    ASSERT_TRUE(eventually(
        [&] {
          tick(node);
          const StoreStatus s = status(*node);
          return s.complete && s.history_complete && s.versions.size() == n;
        },
        std::chrono::seconds(60)));
  }
  // Waits until `on` holds a state of `of`'s store made at the clock's current time or later.
  void sees_fresh_state(Node& on, Node& of) {
    const std::uint64_t since = clock_.clock()();
    ASSERT_TRUE(eventually([&] {
      const auto states = on.replica_states();
      auto it = states.find({of.primary()->store_id(), c_});
      return it != states.end() && it->second.state.hlc.ms() >= since && it->second.state.complete;
    }));
  }

  static constexpr std::uint64_t kReserve = 1 << 20;
  std::atomic<bool> g_short_ = false;
  const mt::TestDevice alpha_{1, "alpha"}, beta_{2, "beta"}, gamma_{3, "gamma"};
  std::shared_ptr<Node> a_, b_, g_;
  Id16 c_{};
};

// alpha wrote everything and is then set to None; beta, pinned, fills itself from alpha, and
// gamma is pinned later. alpha keeps each version until the copies the container asks for are
// confirmed by states made after the change and the grace period is over, reporting draining
// meanwhile: one copy elsewhere suffices for history, heads want two.
TEST_F(ThreeNodes, ANoneStoreDrainsOnlyOnceItsPeersConfirmEnoughCopies) {
  const Id32 small = put(1, std::string(300, 's'));
  const Id32 big = put(2, chunks_of({std::string(700, 'b'), std::string(900, 'B')}));
  const Id32 old = put(3, "the first words");
  const Id32 head = put(3, "the second words");
  const std::set<Id32> all{small, big, old, head};
  set_mode(*b_, Mode::Pinned);
  set_mode(*a_, Mode::None);
  const std::uint64_t changed = clock_.clock()();

  tick(a_);
  EXPECT_EQ(kept(*a_), all);
  EXPECT_TRUE(status(*a_).draining);
  EXPECT_EQ(status(*a_).mode, Mode::None);

  fill(b_, 4);
  for (const Id32& v : all) EXPECT_TRUE(holds_all(*b_, v));
  EXPECT_TRUE(rows(*b_).at(head).head);
  EXPECT_FALSE(rows(*b_).at(old).head);

  // beta's copy is confirmed, but the grace period after the change is not over.
  sees_fresh_state(*a_, *b_);
  tick(a_);
  EXPECT_EQ(kept(*a_), all);
  EXPECT_TRUE(status(*a_).draining);

  // After it, beta's copy is enough for the history version only; gamma, a cache holding
  // nothing, does not count.
  clock_.set(changed + a_->config().holding_grace_ms + 10'000);
  tick(b_);
  tick(g_);
  sees_fresh_state(*a_, *b_);
  tick(a_);
  EXPECT_EQ(kept(*a_), (std::set<Id32>{small, big, head}));
  EXPECT_TRUE(status(*a_).draining);
  for (const Id32& v : {small, big, head}) EXPECT_TRUE(holds_all(*a_, v));

  // gamma pinned while its volume is short of the reserve: it counts what it lacks, fetches
  // nothing, and fills itself (from alpha and beta) once there is room; the heads then have their
  // second copy.
  ASSERT_TRUE(eventually([&] { return knows(*g_, head); }));
  g_short_ = true;
  set_mode(*g_, Mode::Pinned);
  ASSERT_TRUE(eventually([&] {
    tick(g_);
    return status(*g_).mode == Mode::Pinned;
  }));
  StoreStatus short_of_space = status(*g_);
  EXPECT_TRUE(short_of_space.low_space);
  EXPECT_EQ(short_of_space.missing_chunks, 5u);
  EXPECT_FALSE(short_of_space.complete);
  for (const Id32& v : all) {
    for (const ChunkRef& r : refs_of(v)) EXPECT_FALSE(holds(*g_, r));
  }
  g_short_ = false;
  fill(g_, 4);
  EXPECT_FALSE(status(*g_).low_space);
  for (const Id32& v : all) EXPECT_TRUE(holds_all(*g_, v));
  sees_fresh_state(*a_, *g_);
  tick(a_);
  EXPECT_TRUE(kept(*a_).empty());
  const StoreStatus drained = status(*a_);
  EXPECT_FALSE(drained.draining);
  EXPECT_TRUE(drained.versions.empty());
  EXPECT_EQ(drained.missing_chunks, 0u);

  // The chunks go with garbage collection once unreferenced long enough; the pinned copies stay.
  clock_.set(clock_.clock()() + a_->config().gc_min_age_ms + 1);
  tick(a_);
  for (const Id32& v : all) {
    for (const ChunkRef& r : refs_of(v)) EXPECT_FALSE(holds(*a_, r));
    EXPECT_TRUE(holds_all(*b_, v));
    EXPECT_TRUE(holds_all(*g_, v));
  }
}

// gamma's store is a cache of room for three chunks; alpha and beta are pinned. gamma reads four
// files from its peers; its tick then drops the two read longest ago, keeping the chunk one of them
// shares with a file it keeps, and stops as soon as it is within its limit. What stays is kept by
// later ticks although the pinned stores hold it too.
TEST_F(ThreeNodes, ACacheKeepsWhatItReadWithinItsLimitLeastRecentlyReadFirst) {
  constexpr std::size_t kLen = 1000;
  const std::uint64_t limit = 3 * (kLen + 40);
  set_mode(*a_, Mode::Pinned);
  set_mode(*b_, Mode::Pinned);
  set_mode(*g_, Mode::Online, limit);
  const std::uint64_t changed = clock_.clock()();
  std::vector<WrittenContent> pieces = chunks_of({std::string(kLen, 'x'), std::string(kLen, 'p'),
                                                  std::string(kLen, 'y'), std::string(kLen, 'q'),
                                                  std::string(kLen, 'z')});
  const Id32 f1 = put(1, {pieces[0], pieces[1]});  // x p
  const Id32 f2 = put(2, {pieces[2]});             // y
  const Id32 f3 = put(3, {pieces[0], pieces[3]});  // x q: shares x with f1
  const Id32 f4 = put(4, {pieces[4]});             // z
  pieces.clear();
  const ChunkRef x = refs_of(f1).at(0), p = refs_of(f1).at(1), y = refs_of(f2).at(0);

  fill(a_, 4);
  fill(b_, 4);
  // Fresh states of both pinned stores, made after gamma's change and its grace period.
  clock_.set(changed + g_->config().holding_grace_ms + 10'000);
  tick(a_);
  tick(b_);
  sees_fresh_state(*g_, *a_);
  sees_fresh_state(*g_, *b_);
  ASSERT_TRUE(eventually([&] { return knows(*g_, f4); }));  // and so every earlier version

  // Read in the order f2, f1, f3, f4, a second apart.
  std::map<Id32, std::uint64_t> read_at;
  for (const Id32& v : {f2, f1, f3, f4}) {
    clock_.set(clock_.clock()() + 1000);
    read_at[v] = clock_.clock()();
    auto got = loop_.run(g_->read_version(c_, v));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
  }
  auto r = rows(*g_);
  ASSERT_EQ(r.size(), 4u);
  for (const auto& [v, row] : r) {
    EXPECT_TRUE(row.head);
    // f3's x was already here; its q was fetched, which noted the version.
    EXPECT_EQ(static_cast<std::uint64_t>(row.last_access), read_at.at(v));
  }

  tick(g_);
  EXPECT_EQ(kept(*g_), (std::set<Id32>{f3, f4}));
  EXPECT_TRUE(holds(*g_, x));  // f3 still uses it
  EXPECT_FALSE(holds(*g_, p));
  EXPECT_FALSE(holds(*g_, y));
  EXPECT_TRUE(holds_all(*g_, f3));
  EXPECT_TRUE(holds_all(*g_, f4));
  auto usage = g_->primary()->db()->chunk_bytes(c_);
  ASSERT_TRUE(usage.has_value());
  EXPECT_LE(usage->live + usage->history + usage->unreferenced, limit);
  auto x_row = g_->primary()->db()->chunk_get(c_, x.id);
  ASSERT_TRUE(x_row && *x_row);
  EXPECT_EQ((*x_row)->live_refs, 1);
  EXPECT_EQ(status(*g_).mode, Mode::Online);
  EXPECT_EQ(status(*g_).missing_chunks, 0u);  // a cache fetches nothing it was not asked for

  // Hours later, with the pinned copies confirmed again, the cache still keeps what it read.
  clock_.set(clock_.clock()() + 2 * g_->config().superseded_grace_ms);
  tick(a_);
  tick(b_);
  sees_fresh_state(*g_, *a_);
  sees_fresh_state(*g_, *b_);
  tick(g_);
  EXPECT_EQ(kept(*g_), (std::set<Id32>{f3, f4}));
  EXPECT_TRUE(holds_all(*g_, f3));
}

}  // namespace
}  // namespace vz_sync
