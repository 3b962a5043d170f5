// Fetching chunks over QUIC on loopback: a real node asks scripted peers (bare endpoints that
// answer as each test says) and writes what arrives into its store.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <set>

#include "vz/platform/flush.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/fetch.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/scripted_peer_test_util.hpp"
#include "vz_sync/running_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_chunk;
using testing::RunningTest;
using testing::TestChunk;
using testing::TransportPtr;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::meta_test::TestDevice;
using testing::give;
using testing::ScriptedPeer;
using testing::Step;
using vz_net::ChunkGet;
using vz_net::ChunkReply;

// Adds nothing to ScriptedPeersTest but the suite name; the node, the container c_ and the devices
// used as peers are all inherited.
class Fetch : public testing::ScriptedPeersTest {};

// One peer serves all the cases in turn. Each case replaces its script before fetching, so the
// answers depend on the case alone and not on what an earlier one left behind.
TEST_F(Fetch, FromPeerKeepsWhatArrivedIntactAndFailsAsAWhole) {
  auto peer = add_peer(beta_);
  const TestChunk a = make_chunk(1), b = make_chunk(2), c = make_chunk(3);
  Bytes altered = b.bytes;
  // One flipped bit changes the BLAKE3 digest but not the length, so the reply still parses and
  // the chunk behind it can be read. Only the digest check can tell that these bytes are not b.
  altered[5] ^= 1;
  const struct {
    const char* name;
    std::vector<Id32> ids;
    std::vector<Step> script;
    std::vector<Id32> got;  // when the call succeeds
    std::optional<SyncError> error;
  } cases[] = {
      {"empty list", {}, {}, {}, std::nullopt},
      {"altered bytes for one of three",
       {a.id, b.id, c.id},
       {give(a.bytes), give(altered), give(c.bytes)},
       {a.id, c.id},
       std::nullopt},
      {"not here and bytes of another chunk",
       {a.id, b.id, c.id},
       {Step{Step::NotHere, {}}, give(c.bytes), give(c.bytes)},
       {c.id},
       std::nullopt},
      {"found then refused",
       {a.id, b.id},
       {give(a.bytes), Step{Step::Refused, {}}},
       {},
       SyncError::not_allowed("peer refused the container")},
      {"a reply then silence", {a.id, b.id}, {give(a.bytes), Step{Step::Silent, {}}}, {}, SyncError::unavailable()},
      {"found above the frame limit",
       {a.id},
       {Step{Step::Oversized, {}}},
       {},
       SyncError(vz_net::NetError::frame_too_large(vz_net::kMaxFrameBytes + 1))},
  };
  // From here on c names a case and hides the chunk c declared above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(peer->mu);
      peer->script = c.script;
    }
    auto r = fetch(beta_, c.ids);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
      if (c.error->kind() == SyncError::Kind::NotAllowed) {
        EXPECT_EQ(r.error().to_string(), "not allowed: peer refused the container");
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<Id32> got;
    for (const auto& [id, bytes] : *r) {
      // Hashing again here ties each id to the bytes returned with it. The ids are then compared
      // unsorted, which also checks that they keep the request order.
      EXPECT_EQ(vz_crypto::blake3(bytes), id);
      got.push_back(id);
    }
    EXPECT_EQ(got, c.got);
    // The empty list is the first case, when the peer may have been asked nothing yet, and back()
    // on an empty list would be undefined.
    if (!c.ids.empty()) EXPECT_EQ(peer->asked().back(), c.ids);
  }
}

TEST_F(Fetch, SourcesAreConnectedGrantHoldersOnly) {
  add_peer(beta_);
  add_peer(gamma_, false);
  add_peer(delta_);
  // A container nobody was granted yields no sources, even while three peers are connected.
  EXPECT_TRUE(sources_for(*node_, Id16{0x55}, Id32{1}).empty());
  auto sources = sources_for(*node_, c_, Id32{1});
  // The order of sources_for follows the live sessions, so it is sorted away here. The expected
  // list in turn relies on beta_.id() being smaller than delta_.id().
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<Id32>{beta_.id(), delta_.id()}));
  // The two peers lose access in different ways: beta_ loses its grant on this container, delta_
  // its membership. The test closes neither session, so it is the metadata that must rule them
  // out.
  auto revoked = node_->write([&](Meta& m) -> vz::Result<void, MetaError> { return m.revoke_grant(c_, beta_.id()); });
  ASSERT_TRUE(revoked.has_value());
  auto removed = node_->write([&](Meta& m) -> vz::Result<void, MetaError> { return m.remove_device(delta_.id()); });
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(sources_for(*node_, c_, Id32{1}).empty());
}

// The peer answers for both ids, but what it holds under a.id has another digest. The count of 1
// is b alone, and one bad chunk does not cost its neighbour in the same reply.
TEST_F(Fetch, BadBytesAreNeverStored) {
  auto peer = add_peer(beta_);
  const TestChunk a = make_chunk(1), b = make_chunk(2);
  Bytes altered = a.bytes;
  altered[0] ^= 1;
  peer->held = {{a.id, altered}, {b.id, b.bytes}};
  EXPECT_EQ(fetch_all({missing(a, 0), missing(b, 1)}), 1u);
  EXPECT_FALSE(stored(a));
  EXPECT_TRUE(stored(b));
  // Looks for the file as well as asking the store, since a file could be left on disk without
  // being marked present.
  EXPECT_FALSE(fs::exists(node_->primary()->chunk_dir()->path(c_, a.id)));
}

// Fails every folder flush: no fetched chunk can be made durable.
std::error_code failing_flush(const fs::path&) { return std::make_error_code(std::errc::io_error); }

TEST_F(Fetch, ChunksThatCannotBeMadeDurableStayMissingAndALaterFetchBringsThem) {
  auto peer = add_peer(beta_);
  std::vector<TestChunk> chunks;
  std::vector<Missing> list;
  for (std::uint64_t i = 0; i < 20; ++i) {
    chunks.push_back(make_chunk(300 + i, 500));
    peer->held[chunks.back().id] = chunks.back().bytes;
    list.push_back(missing(chunks.back(), i));
  }
  // The hook stays in force until it is cleared, so the result is kept and the hook removed before
  // anything is checked. Otherwise the second fetch below would fail its flushes too.
  vz::testing::set_folder_flush_hook(&failing_flush);
  const std::uint64_t failed = fetch_all(list);
  vz::testing::set_folder_flush_hook(nullptr);
  EXPECT_EQ(failed, 0u);
  for (const TestChunk& c : chunks) {
    EXPECT_FALSE(stored(c));
    auto row = node_->primary()->db()->chunk_get(c_, c.id);
    ASSERT_TRUE(row.has_value());
    // Either outcome is accepted after the failed flush: no row at all, or a row not marked
    // present. What must not exist is a row claiming a chunk that was not made durable.
    EXPECT_FALSE(*row && (*row)->present);
  }
  // The same list is used again, unchanged: all 20 chunks must come now, so the failed attempt
  // left nothing behind that makes a chunk look fetched or blocks writing it.
  EXPECT_EQ(fetch_all(list), chunks.size());
  for (const TestChunk& c : chunks) {
    EXPECT_TRUE(stored(c));
    auto read = node_->primary()->read_chunk(c_, c.id, 1);
    ASSERT_TRUE(read.has_value() && read->is<ChunkRead::Data>());
  }
}

TEST_F(Fetch, FortyChunksGoInBatchesOfSixteenAndAChunkListedTwiceOnce) {
  auto peer = add_peer(beta_);
  std::vector<Missing> list;
  std::vector<TestChunk> chunks;
  for (std::uint64_t i = 0; i < 40; ++i) {
    chunks.push_back(make_chunk(i, 200));
    peer->held[chunks.back().id] = chunks.back().bytes;
    list.push_back(missing(chunks.back(), i));
  }
  // The list now has 41 entries for 40 chunks. Were the repeat not dropped, the last batch would
  // hold 9 ids instead of 8 (16 + 16 + 9).
  list.push_back(missing(chunks[3], 99, Id32{8}));  // the same chunk for another version
  auto events = node_->subscribe();
  EXPECT_EQ(fetch_all(list), 40u);
  std::vector<std::size_t> sizes;
  for (const auto& r : peer->asked()) sizes.push_back(r.size());
  // Several requests may be open to the peer at once, so the order in which they reach it is not
  // fixed; only the sizes are compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 16, 16}));
  EXPECT_LE(peer->most_open, 4);
  for (const TestChunk& c : chunks) EXPECT_TRUE(stored(c));
  std::vector<Event::SyncProgress> progress;
  for (const Event& e : testing::drain<Event>(events)) {
    if (const auto* p = e.get_if<Event::SyncProgress>()) progress.push_back(*p);
  }
  // Three batches arrive, but progress is reported once for the whole call, with the count left at
  // its end.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].missing_chunks, 0u);
}

TEST_F(Fetch, PeersAreAskedInTurnsAndAtMostEight) {
  const TestChunk chunk = make_chunk(5);
  std::vector<std::shared_ptr<ScriptedPeer>> peers;
  std::vector<std::unique_ptr<TestDevice>> devices;
  for (int i = 0; i < 10; ++i) devices.push_back(std::make_unique<TestDevice>(10 + i, "peer" + std::to_string(i)));
  for (const auto& d : devices) peers.push_back(add_peer(*d));
  // No peer holds the chunk, so each round moves on to one further peer. With kFetchRounds at 8,
  // two of the ten are not asked at all, although the chunk is still missing.
  EXPECT_EQ(fetch_all({missing(chunk)}), 0u);
  int asked = 0;
  for (auto& p : peers) asked += static_cast<int>(p->asked().size());
  EXPECT_EQ(asked, 8);

  // The third peer asked has it: it arrives in the third round.
  std::vector<Id32> order = sources_for(*node_, c_, Id32{7});
  std::map<Id32, std::shared_ptr<ScriptedPeer>> by_id;
  for (std::size_t i = 0; i < devices.size(); ++i) by_id[devices[i]->id()] = peers[i];
  by_id[order[2]]->held[chunk.id] = chunk.bytes;
  // Eight of the peers still carry a request from the first fetch; without clearing them the
  // counts below would include it.
  for (auto& p : peers) p->requests.clear();
  EXPECT_EQ(fetch_all({missing(chunk)}), 1u);
  EXPECT_EQ(by_id[order[0]]->asked().size(), 1u);
  EXPECT_EQ(by_id[order[1]]->asked().size(), 1u);
  EXPECT_EQ(by_id[order[2]]->asked().size(), 1u);
  // Once the chunk has arrived the rounds stop, so the fourth peer in the order sees no request.
  EXPECT_TRUE(by_id[order[3]]->asked().empty());
  EXPECT_TRUE(stored(chunk));
}

// The first peer asked takes every request and never answers: each of its batches fails at the
// time limit, and the next round brings every chunk from the other peer.
TEST_F(Fetch, AStallingPeerCostsOneRoundAndTheOtherPeerServesEverything) {
  std::map<Id32, std::shared_ptr<ScriptedPeer>> by_id{{beta_.id(), add_peer(beta_)}, {gamma_.id(), add_peer(gamma_)}};
  // Which peer is asked first is taken from sources_for rather than assumed from the order of
  // connecting, and the roles are given out to match.
  const std::vector<Id32> order = sources_for(*node_, c_, Id32{7});
  ASSERT_EQ(order.size(), 2u);
  auto& staller = *by_id[order[0]];
  auto& server = *by_id[order[1]];
  staller.script = {Step{Step::Silent, {}}};
  std::vector<Missing> list;
  std::vector<TestChunk> chunks;
  for (std::uint64_t i = 0; i < 20; ++i) {
    chunks.push_back(make_chunk(100 + i));
    server.held[chunks.back().id] = chunks.back().bytes;
    // The staller holds every chunk as well, so its failure comes from its silence and not from
    // lacking the data.
    staller.held[chunks.back().id] = chunks.back().bytes;
    list.push_back(missing(chunks.back(), i));
  }
  EXPECT_EQ(fetch_all(list), 20u);
  for (const TestChunk& c : chunks) EXPECT_TRUE(stored(c));
  // 20 chunks make two batches, 16 and 4. Two requests at each peer mean that the staller was not
  // tried again and that the other peer was asked for everything in one round.
  EXPECT_EQ(staller.asked().size(), 2u);
  EXPECT_EQ(server.asked().size(), 2u);
}

// A fetch dropped while a peer holds its request ends at once.
TEST_F(Fetch, AnAbortedFetchEnds) {
  auto peer = add_peer(beta_);
  peer->script = {Step{Step::Silent, {}}};
  const TestChunk chunk = make_chunk(9);
  auto task = vz::spawn(loop_.executor(), "test fetch", fetch_missing(node_, node_->primary(), c_, {missing(chunk)}));
  // Waits until the request has reached the peer, so the abort hits a fetch that is waiting for a
  // reply and not one that has yet to start.
  ASSERT_TRUE(testing::eventually([&] { return !peer->asked().empty(); }));
  task.abort();
  auto joined = [](vz::TaskHandle<std::uint64_t>* task) -> asio::awaitable<bool> {
    // The limit turns a fetch that does not end into a failed check instead of a test that hangs.
    auto r = co_await vz::with_timeout(5s, task->join());
    co_return r.has_value();
  };
  EXPECT_TRUE(loop_.run(joined(&task))) << "the aborted fetch did not end";
  EXPECT_FALSE(stored(chunk));
}

TEST_F(Fetch, AnAttachedCopyComesWithoutNetworkAndRepairsTheQuarantine) {
  auto peer = add_peer(beta_);
  const fs::path root = dir_ / "usb";
  fs::create_directories(root);
  std::ofstream(root / "store.json") << "{}";
  auto db = vz_store::Db::open(root / "store.db", testing::db_key(), true);
  ASSERT_TRUE(db.has_value());
  auto usb = StoreCtx::create(testing::container_id(0xA1), true, *db, root);
  ASSERT_TRUE(usb.has_value());
  // Once entered among the attached stores, under their lock, this store is one of the local ones
  // fetch_missing copies from before it asks any peer.
  node_->attached().lock()->emplace((*usb)->store_id(), *usb);

  // The primary's copy is damaged and quarantined by a read; the attached store holds a good one.
  const TestChunk chunk = make_chunk(7, 3000);
  ASSERT_TRUE(node_->primary()->put_chunk(c_, chunk.id, chunk.bytes, 1).has_value());
  ASSERT_TRUE((*usb)->put_chunk(c_, chunk.id, chunk.bytes, 1).has_value());
  Bytes damaged = chunk.bytes;
  damaged[30] ^= 1;
  // Writes over the file behind the store's back, so its row still says present. The temporary
  // stream is destroyed at the end of the statement, which closes the file before the read below
  // opens it.
  std::ofstream(node_->primary()->chunk_dir()->path(c_, chunk.id), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  // Reading is what finds the damage: the digest no longer matches, the result is Damaged, and the
  // bad copy is then found under its quarantine path.
  auto read = node_->primary()->read_chunk(c_, chunk.id, 2);
  ASSERT_TRUE(read.has_value() && read->is<ChunkRead::Damaged>());
  const fs::path quarantined = node_->primary()->chunk_dir()->quarantine_path(c_, chunk.id);
  ASSERT_TRUE(fs::exists(quarantined));

  // A copy on the target itself is no source: fetching into the attached store asks the peer.
  const TestChunk only_usb = make_chunk(8);
  ASSERT_TRUE((*usb)->put_chunk(c_, only_usb.id, only_usb.bytes, 1).has_value());
  // The peer holds nothing, so the call brings 0 chunks, and its one request is the baseline for
  // the check after the next fetch.
  EXPECT_EQ(fetch_all({missing(only_usb)}, *usb), 0u);
  EXPECT_EQ(peer->asked().size(), 1u);

  // Subscribed only after the damaging read, so the events drained below come from the repairing
  // fetch.
  auto events = node_->subscribe();
  EXPECT_EQ(fetch_all({missing(chunk)}), 1u);
  EXPECT_EQ(peer->asked().size(), 1u) << "the peer was asked again";
  EXPECT_FALSE(fs::exists(quarantined));
  std::vector<Event::IntegrityError> repaired;
  std::vector<Event::SyncProgress> progress;
  for (const Event& e : testing::drain<Event>(events)) {
    if (const auto* r = e.get_if<Event::IntegrityError>()) repaired.push_back(*r);
    if (const auto* p = e.get_if<Event::SyncProgress>()) progress.push_back(*p);
  }
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_TRUE(repaired[0].repaired);
  EXPECT_EQ(repaired[0].chunk, chunk.id);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].missing_chunks, 0u);
  // The log line shortens both ids to 8 hex digits, their first 4 bytes. Exactly one such line may
  // exist, so a repair is not logged twice.
  const std::string line = "integrity: chunk " + vz::to_hex(chunk.id).substr(0, 8) + " repaired on store " +
                           vz::to_hex(node_->primary()->store_id()).substr(0, 8);
  int lines = 0;
  for (const auto& a : node_->activity()) lines += a.text == line ? 1 : 0;
  EXPECT_EQ(lines, 1);
}

// Two started nodes: alpha writes files, beta syncs the logs and then fetches every chunk of
// every version from alpha; each file reads back on beta as alpha wrote it.
class FetchBetweenNodes : public RunningTest {};

TEST_F(FetchBetweenNodes, AllContentWrittenOnOneNodeIsFetchedByTheOther) {
  const TestDevice alpha(1, "alpha"), beta(2, "beta");
  NodeConfig config = testing::quick_config();
  config.reserve_bytes = 0;
  auto [a, b, c] = start_pair(alpha, beta, config);

  // Files of several sizes, one of them twice under another name: its chunks are listed twice.
  std::vector<std::string> texts{"a few words", std::string(), ""};
  // A fixed seed gives the same contents on every run.
  std::mt19937_64 rng(5);
  for (std::size_t size : {std::size_t{300} << 10, std::size_t{3} << 20}) {
    std::string t(size, '\0');
    for (auto& ch : t) ch = static_cast<char>(rng());
    texts.push_back(std::move(t));
  }
  // Has to follow the loop, which creates index 4, the 3 MiB text. Files 1 and 4 now have equal
  // content, which is where the repeated chunk ids come from.
  texts[1] = texts[4];
  std::vector<Id32> versions;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto w = a->write_content(c, testing::reader_of_text(texts[i]));
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    vz_meta::Entry e;
    e.name = "file" + std::to_string(i);
    e.size = w->size;
    e.mode = 0644;
    e.content_hash = w->hash;
    e.content = w->content;
    auto v = a->put_entry_with(c, vz_meta::meta_test::file_id(static_cast<std::uint8_t>(i + 1)), std::move(e),
                               std::nullopt, std::nullopt);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    versions.push_back(*v);
  }
  introduce(*a, *b);
  introduce(*b, *a);
  auto entries = [&] {
    return b->read([&](const Meta& m) {
      std::vector<vz_meta::Entry> out;
      const vz_meta::Slot* slot = m.slot(c);
      for (const Id32& v : versions) {
        // Versions that beta has not received yet, or a container it does not know, are skipped
        // instead of failing, so the wait below can poll until the sizes agree.
        const vz_meta::Version* version = slot ? slot->fold.version(v) : nullptr;
        if (version && version->body.put()) out.push_back(version->body.put()->entry);
      }
      return out;
    });
  };
  ASSERT_TRUE(testing::eventually([&] { return entries().size() == versions.size(); }));

  const auto got = entries();
  std::vector<Missing> list;
  std::set<Id32> distinct;
  // got[i] belongs to versions[i] only because the wait above saw every version arrive; with one
  // skipped, the later entries would shift.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const auto& refs = std::get<vz_meta::Content::Refs>(got[i].content.value).refs;
    for (const vz_meta::ChunkRef& ref : refs) {
      list.push_back(Missing{versions[i], 0, list.size(), ref});
      distinct.insert(ref.id);
    }
  }
  ASSERT_GT(distinct.size(), 3u);
  // Proves that the list really repeats some chunks. Without that, the count expected from the
  // fetch would say nothing about duplicates.
  ASSERT_LT(distinct.size(), list.size());
  auto events = b->subscribe();
  EXPECT_EQ(loop_.run(fetch_missing(b, b->primary(), c, list)), distinct.size());
  std::vector<std::uint64_t> missing_after;
  for (const Event& e : testing::drain<Event>(events)) {
    if (const auto* p = e.get_if<Event::SyncProgress>()) missing_after.push_back(p->missing_chunks);
  }
  EXPECT_EQ(missing_after, std::vector<std::uint64_t>{0});

  for (std::size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(i);
    vz_crypto::Blake3Stream hash;
    std::uint64_t size = 0;
    for (const vz_meta::ChunkRef& ref : std::get<vz_meta::Content::Refs>(got[i].content.value).refs) {
      auto read = b->primary()->read_chunk(c, ref.id, 1);
      ASSERT_TRUE(read.has_value() && read->is<ChunkRead::Data>());
      // The store returns chunks as they are kept, encrypted, so each is decrypted on beta before
      // hashing. Feeding them in the order of the refs rebuilds the file, and a wrong order would
      // change the digest.
      auto plain = b->decrypt(c, ref, std::get<ChunkRead::Data>(read->value).bytes);
      ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
      hash.update(*plain);
      size += plain->size();
    }
    EXPECT_EQ(hash.digest(), got[i].content_hash);
    // The size is checked against the original text and not against synced metadata. For the empty
    // file it must come to 0.
    EXPECT_EQ(size, texts[i].size());
  }
}

}  // namespace
}  // namespace vz_sync
