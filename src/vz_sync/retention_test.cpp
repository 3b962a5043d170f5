// The retention pass on a real node over a real meta.db and store database: what each mode keeps,
// the chunks it lists as missing and in what order, the status record it writes, and reference
// counts that always equal a recount from the retained rows. Then two started nodes over QUIC:
// a pinned store fills itself through the maintenance tick.
#include <random>

#include "vz/hex.hpp"
#include "vz_crypto/util.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/running_test_util.hpp"

namespace vz_sync {
namespace {

using testing::FilesTest;
using vz_meta::ChunkRef;
using vz_meta::CommitMode;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::Mode;
namespace mt = vz_meta::meta_test;

// Milliseconds, the unit of the test clock, so it can be added directly to the clock values below.
constexpr std::uint64_t kHour = 3'600'000;

// Drives retention_pass by hand on one node, with no maintenance loop. The peer only authors
// metadata: what peer_put writes refers to chunks that nobody supplies, so they stay missing until
// give_chunks puts filler in their place.
class RetentionTest : public FilesTest {
 protected:
  // As FilesTest, with a free-space reserve the store's made-up volume can fall below.
  void SetUp() override {
    // Starts from NodeTest's setup because the node has to be made here with its own config. The
    // container, the peer and its grant then build on that node, in this order.
    NodeTest::SetUp();
    NodeConfig config;
    // 1,048,576 bytes. The test of a store short of space reports 1000 bytes free, well below
    // this.
    config.reserve_bytes = 1 << 20;
    ASSERT_TRUE(make_node(std::move(config)));
    c_ = new_container();
    add_peer();
    // The grant has to be in the log before peer_learns(), since peer_put later authors in this
    // container as the peer.
    write_ok([&](Meta& m) { return m.grant_as(nullptr, c_, peer_.id()); });
    peer_learns();
  }

  const Id16& store_id() { return node_->primary()->store_id(); }
  void set_mode(Mode mode) {
    write_ok([&](Meta& m) {
      vz_meta::ZarnOp::SetStoreSettings s;
      s.store = store_id();
      s.container = c_;
      s.mode = mode;
      return m.author_zarn(vz_meta::ZarnOp{s});
    });
  }
  // A put the peer authors of content the node does not hold: one made-up chunk per 100 bytes.
  Id32 peer_put(const Id16& file, std::uint64_t size, bool committed, std::optional<Id32> supersedes = std::nullopt) {
    vz_meta::Entry e;
    e.name = "f" + vz::to_hex(file).substr(0, 4);
    e.size = size;
    e.mode = 0644;
    vz_meta::Content::Refs refs;
    // A size of 250 gives chunks of 100, 100 and 50 bytes, and a size of 0 gives none. The ids are
    // random, so no two versions share a chunk and missing counts simply add up.
    for (std::uint64_t at = 0; at < size; at += 100) {
      ChunkRef r;
      r.id = vz_crypto::random<32>();
      r.len = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, size - at));
      refs.refs.push_back(r);
    }
    e.content.value = refs;
    std::vector<Id32> sup;
    if (supersedes) sup.push_back(*supersedes);
    auto authored = peer_meta_->author_file(c_, vz_meta::FileOp{vz_meta::FileOp::Put{file, sup, e, committed}});
    EXPECT_TRUE(authored.has_value()) << authored.error().to_string();
    // The node must take in the operation before a pass or refs_of() can find the returned
    // version.
    node_learns();
    return authored ? authored->envelope.id() : Id32{};
  }
  SyncResult<std::vector<Missing>> pass() { return retention_pass(*node_, node_->primary(), c_); }
  // Returns a copy of the record, so read it again after each pass. at() needs an existing entry,
  // so call this only after a pass has run for the container.
  StoreStatus status() { return node_->status().lock()->at({store_id(), c_}); }
  std::map<Id32, RetainedRow> rows() {
    auto r = node_->primary()->retained(c_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::map<Id32, RetainedRow>{};
  }
  // Works only for a put whose content is a list of chunk refs and whose version the node's fold
  // knows. The list is copied out, so it stays valid after the fold is released.
  std::vector<ChunkRef> refs_of(const Id32& version) {
    return with_fold([&](const vz_meta::ContainerFold& f) {
      return std::get<vz_meta::Content::Refs>(f.version(version)->body.put()->entry.content.value).refs;
    });
  }
  // Every chunk a retained row counts has exactly the counts the rows give it.
  void expect_counts_match_rows() {
    // Per chunk, first is the live count and second the history count. A head row adds to live and
    // any other row to history, once per mention, so a chunk shared by a head and an old version
    // expects 1 and 1. Chunks that no retained row names are not looked at here.
    std::map<Id32, std::pair<std::int64_t, std::int64_t>> expected;
    for (const auto& [version, row] : rows()) {
      for (const ChunkRef& r : refs_of(version)) (row.head ? expected[r.id].first : expected[r.id].second) += 1;
    }
    for (const auto& [chunk, counts] : expected) {
      auto got = node_->primary()->db()->chunk_get(c_, chunk);
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->live_refs, counts.first);
      EXPECT_EQ((*got)->hist_refs, counts.second);
    }
  }
  void give_chunks(const Id32& version) {
    for (const ChunkRef& r : refs_of(version)) {
      // The bytes are filler that does not match the random id. The tests using this depend only
      // on the chunk being present.
      ASSERT_TRUE(node_->primary()->put_chunk(c_, r.id, Bytes(r.len + 40, 7), 1).has_value());
    }
  }
};

TEST_F(RetentionTest, APinnedStoreWantsLiveHeadsSmallFilesFirstThenHistoryNewestFirst) {
  set_mode(Mode::Pinned);
  const Id32 big = peer_put(mt::file_id(1), 300, false);
  const Id32 small = peer_put(mt::file_id(2), 150, false);
  // These two are committed so that they remain as history once replaced; an uncommitted version
  // would be kept only for a grace period.
  const Id32 old = peer_put(mt::file_id(3), 100, true);
  // Despite its name, this version is authored after `old`, so it is the newer of the two and
  // comes first in the expected history order. Its successor is written before that of `old`,
  // which shows that the order follows the versions' own age and not when they were replaced.
  const Id32 older = peer_put(mt::file_id(4), 100, true);
  clock_.set(1'700'000'001'000);
  const Id32 newer_head = peer_put(mt::file_id(4), 50, false, older);
  const Id32 head = peer_put(mt::file_id(3), 50, false, old);

  auto missing = pass();
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  // The test does not rely on the order of the returned list: priority decides first, then order
  // within it. The stable sort leaves chunks that tie on both in the order the pass gave them.
  std::stable_sort(missing->begin(), missing->end(), [](const Missing& a, const Missing& b) {
    return std::pair(a.priority, a.order) < std::pair(b.priority, b.order);
  });
  std::vector<Id32> order;
  for (const Missing& m : *missing) {
    // Collapses only neighbouring entries of one version. If the chunks of two versions were
    // interleaved, a version would appear twice and the count of six below would fail.
    if (order.empty() || order.back() != m.version) order.push_back(m.version);
  }
  // Live heads by size (the two 50-byte heads in either order), then history newest first.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::set<Id32>(order.begin(), order.begin() + 2), (std::set<Id32>{head, newer_head}));
  EXPECT_EQ(std::vector<Id32>(order.begin() + 2, order.end()), (std::vector<Id32>{small, big, older, old}));
  // 3 chunks for big, 2 for small and 1 for each of the other four.
  EXPECT_EQ(missing->size(), 9u);
  EXPECT_EQ(missing->front().priority, 1);
  EXPECT_EQ(missing->back().priority, 2);
  StoreStatus st = status();
  EXPECT_FALSE(st.complete);
  EXPECT_FALSE(st.history_complete);
  EXPECT_EQ(st.missing_chunks, 9u);
  EXPECT_EQ(st.mode, Mode::Pinned);
  // A version is listed here only when its chunks are held, and none has arrived yet.
  EXPECT_TRUE(st.versions.empty());
  // Checked while the chunks are still missing: a chunk named by a retained row must have its
  // counted row before its bytes arrive.
  expect_counts_match_rows();

  // With every chunk in place the store is complete and records how far the log is reflected.
  for (const Id32& v : {big, small, old, older, newer_head, head}) give_chunks(v);
  missing = pass();
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  st = status();
  EXPECT_TRUE(st.complete);
  EXPECT_TRUE(st.history_complete);
  EXPECT_EQ(st.missing_chunks, 0u);
  EXPECT_EQ(st.versions.size(), 6u);
  EXPECT_TRUE(st.extra_files.empty());
  auto seqs = node_->primary()->synced_seqs(c_);
  ASSERT_TRUE(seqs.has_value());
  EXPECT_FALSE(seqs->empty());
  expect_counts_match_rows();
  const auto r = rows();
  EXPECT_TRUE(r.at(head).head);
  EXPECT_FALSE(r.at(old).head);
}

TEST_F(RetentionTest, AStoreShortOfSpaceReportsItsTrueMissingCountAndFetchesNothing) {
  node_->primary()->set_volume_query([](const std::filesystem::path&) { return StoreCtx::VolumeSpace{1000, 1 << 30}; });
  set_mode(Mode::Pinned);
  peer_put(mt::file_id(1), 250, false);
  auto missing = pass();
  ASSERT_TRUE(missing.has_value());
  // An empty list does not mean that nothing is missing: the fetch list is held back for lack of
  // space, while the status still counts the 100, 100 and 50 byte chunks of the 250-byte file.
  EXPECT_TRUE(missing->empty());
  const StoreStatus st = status();
  EXPECT_TRUE(st.low_space);
  EXPECT_EQ(st.missing_chunks, 3u);
}

TEST_F(RetentionTest, ACacheKeepsWhatItHoldsAndLetsAnUncommittedSupersededVersionGoAfterTheGrace) {
  // With manual commits both puts below stay uncommitted, which is what lets the replaced one go
  // instead of becoming history.
  set_commit_mode(CommitMode{CommitMode::Manual{}});
  const Id16 f = mt::file_id(1);
  const Id32 v1 = put(f, "a.txt", "first words");
  const Id32 v2 = put(f, "a.txt", "second words");
  // The rows exist before any pass has run: writing content through the node already records its
  // version as retained.
  ASSERT_EQ(rows().size(), 2u);

  auto missing = pass();
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.at(v2).head);
  EXPECT_FALSE(r.at(v1).head);
  // No mode was set for this store, so this is the one it has by default.
  EXPECT_EQ(status().mode, Mode::Online);
  EXPECT_EQ(status().versions, (std::set<Id32>{v1, v2}));
  expect_counts_match_rows();

  // The clock starts at 1'700'000'000'000, so v1 was still within its grace in the first pass and
  // is now replaced for an hour and a millisecond.
  clock_.set(1'700'000'000'000 + kHour + 1);
  ASSERT_TRUE(pass().has_value());
  r = rows();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.count(v2));
  expect_counts_match_rows();
  // Giving up a version only takes away its references; the chunk rows stay, with both counts at
  // zero. expect_counts_match_rows() cannot see this, as no retained row names these chunks any
  // more.
  for (const ChunkRef& ref : refs_of(v1)) {
    auto row = node_->primary()->db()->chunk_get(c_, ref.id);
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->live_refs + (*row)->hist_refs, 0);
  }
}

TEST_F(RetentionTest, AStoreSetToNoneKeepsTheOnlyCopyAndReportsDraining) {
  const Id32 v = put(mt::file_id(1), "a.txt", "only copy");
  set_mode(Mode::None);
  // Two hours pass, but time alone must not release the version: no other store has confirmed a
  // copy.
  clock_.set(1'700'000'000'000 + 2 * kHour);
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(rows().count(v));
  EXPECT_TRUE(status().draining);
  // The container must still be listed for the store despite mode None, because the store still
  // holds a version of it.
  EXPECT_EQ(containers_of(*node_, *node_->primary()), std::vector<Id16>{c_});
}

TEST_F(RetentionTest, HeadsOfADeletedContainerStayUntilItsHistoryExpires) {
  write_ok([&](Meta& m) {
    vz_meta::ZarnOp::UpdateContainer u;
    u.id = c_;
    vz_meta::HistoryPolicy day;
    day.max_age_days = 1;
    u.history = day;
    return m.author_zarn(vz_meta::ZarnOp{u});
  });
  const Id32 v = put(mt::file_id(1), "a.txt", "kept for a day");
  write_ok([&](Meta& m) { return m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::DeleteContainer{c_}}); });
  const std::uint64_t deleted_at = 1'700'000'000'000;

  // Exactly one day after the deletion the head is still kept; an hour later it is gone. The
  // expiry runs from the deletion and drops even a version no other store holds, unlike mode None
  // above.
  clock_.set(deleted_at + kDayMs);
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(rows().count(v));
  clock_.set(deleted_at + kDayMs + kHour);
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(rows().empty());
  expect_counts_match_rows();
}

// Two started nodes: alpha writes files, beta's store is pinned for the container; beta's own
// maintenance ticks fetch every head and the kept history.
class RetentionBetweenNodes : public testing::RunningTest {};

TEST_F(RetentionBetweenNodes, APinnedStoreFillsItselfThroughTheMaintenanceTick) {
  const mt::TestDevice alpha(1, "alpha"), beta(2, "beta");
  NodeConfig config = testing::quick_config();
  // Without a reserve, the free space of the machine running the test cannot hold back the
  // fetches.
  config.reserve_bytes = 0;
  config.maintenance_interval = std::chrono::milliseconds(100);
  auto [a, b, c] = start_pair(alpha, beta, config);
  const Id16 beta_store = b->primary()->store_id();
  // Alpha authors the setting before the nodes know each other's address, so beta learns its own
  // store's mode from alpha's log, together with the files.
  ASSERT_TRUE(a->write([&](Meta& m) {
                 vz_meta::ZarnOp::SetStoreSettings s;
                 s.store = beta_store;
                 s.container = c;
                 s.mode = Mode::Pinned;
                 return m.author_zarn(vz_meta::ZarnOp{s});
               }).has_value());

  // The fixed seed repeats the same bytes on every run. The texts are 200, 400, 600 and 800 KiB of
  // random data, so the versions differ in content as well as size.
  std::mt19937_64 rng(11);
  std::vector<Id32> versions;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string text((std::size_t{200} << 10) * (i + 1), '\0');
    for (auto& ch : text) ch = static_cast<char>(rng());
    auto w = a->write_content(c, testing::reader_of_text(text));
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    vz_meta::Entry e;
    e.name = "file" + std::to_string(i % 3);
    e.size = w->size;
    e.mode = 0644;
    e.content_hash = w->hash;
    e.content = w->content;
    // The fourth write replaces the first file's content; the first version stays as history.
    auto v = a->put_entry_with(c, mt::file_id(static_cast<std::uint8_t>(i % 3 + 1)), std::move(e), std::nullopt, true);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    versions.push_back(*v);
  }
  introduce(*a, *b);
  introduce(*b, *a);

  // Four versions are three heads plus the replaced first one. The count is needed beside the
  // flags, since a store that has not yet heard of the files could have nothing missing.
  const auto filled = [&] {
    auto s = b->store_statuses();
    auto it = s.find({beta_store, c});
    return it != s.end() && it->second.complete && it->second.history_complete && it->second.versions.size() == 4;
  };
  ASSERT_TRUE(testing::eventually(filled, std::chrono::seconds(60)));
  for (const Id32& v : versions) {
    const auto refs = b->read([&](const Meta& m) {
      return std::get<vz_meta::Content::Refs>(m.slot(c)->fold.version(v)->body.put()->entry.content.value).refs;
    });
    for (const ChunkRef& r : refs) EXPECT_TRUE(b->primary()->has(c, r.id));
  }
}

}  // namespace
}  // namespace vz_sync

namespace vz_sync {
namespace {

// A started node's ticks also keep its cache within its limit: an uncommitted version that a
// newer one replaced is given up at once, while the head it cannot drop stays.
TEST_F(RetentionBetweenNodes, TheTickEvictsACacheOverItsLimit) {
  const mt::TestDevice alpha(1, "alpha");
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  config.maintenance_interval = std::chrono::milliseconds(100);
  auto a = start(alpha, nullptr, config);
  Id16 c{};
  // One write sets up everything before any content exists: manual commits, so that the replaced
  // version is not kept as history, and a limit of one byte, which any content exceeds.
  ASSERT_TRUE(a->write([&](Meta& m) -> vz::Result<void, MetaError> {
                 VZ_TRY_ASSIGN(auto made, m.create_container("docs"));
                 c = made.first;
                 vz_meta::ZarnOp::UpdateContainer u;
                 u.id = c;
                 u.commit_mode = CommitMode{CommitMode::Manual{}};
                 VZ_TRY(m.author_zarn(vz_meta::ZarnOp{u}));
                 vz_meta::ZarnOp::SetStoreSettings s;
                 s.store = a->primary()->store_id();
                 s.container = c;
                 s.mode = Mode::Online;
                 s.cache_limit_bytes = 1;
                 VZ_TRY(m.author_zarn(vz_meta::ZarnOp{s}));
                 return {};
               }).has_value());
  std::vector<Id32> versions;
  for (const std::string text : {"the first words", "the second words"}) {
    auto w = a->write_content(c, testing::reader_of_text(text));
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    vz_meta::Entry e;
    e.name = "a.txt";
    e.size = w->size;
    e.mode = 0644;
    e.content_hash = w->hash;
    e.content = w->content;
    // The last argument is left empty, so the container's manual commit mode applies; the pinned
    // test passes true there to commit each version.
    auto v = a->put_entry_with(c, mt::file_id(1), std::move(e), std::nullopt, std::nullopt);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    versions.push_back(*v);
  }
  // A failed read yields an empty set, which does not match the expected one, so the polling just
  // goes on.
  const auto rows = [&] {
    auto r = a->primary()->retained(c);
    std::set<Id32> out;
    if (r) {
      for (const auto& [id, row] : *r) out.insert(id);
    }
    return out;
  };
  // The test never moves the clock, so the first version goes because of the limit and not because
  // a grace period ended. The second stays although it is over the limit too, as this node holds
  // its only copy.
  ASSERT_TRUE(testing::eventually([&] { return rows() == std::set<Id32>{versions[1]}; })) << rows().size();
}

}  // namespace
}  // namespace vz_sync
