// Reading on demand over QUIC on loopback: a node reads chunks that only peers hold, first from
// scripted peers (bare endpoints answering as each test says), then between two started nodes
// where one wrote the files and the other has synced the logs only.
#include <random>

#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/scripted_peer_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::give;
using testing::make_chunk;
using testing::ScriptedPeer;
using testing::Step;
using testing::TestChunk;
using vz_meta::ChunkRef;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::meta_test::TestDevice;

// A chunk sealed as the container's content: its reference, stored bytes and plaintext.
struct Sealed {
  // The reference carries the id, the length of the plaintext and the key epoch. Its length is
  // that of `plain`, not that of the stored `bytes`.
  ChunkRef ref;
  Bytes bytes;
  Bytes plain;
};

// Encrypts with the container's current key but stores nothing, so each test decides who holds the
// chunk. The container must already have a key on this node, since the results are used without a
// check.
Sealed seal(Node& node, const Id16& container, const std::string& text) {
  return node.read([&](const Meta& m) {
    const std::uint32_t epoch = m.current_container_key(container)->first;
    const Bytes plain(text.begin(), text.end());
    vz_crypto::SealedChunk s = vz_crypto::encrypt_chunk(*m.chunk_keys(container, epoch), container, epoch, plain);
    return Sealed{ChunkRef{s.id, static_cast<std::uint32_t>(plain.size()), epoch}, std::move(s.bytes), plain};
  });
}

class ChunkPlain : public testing::ScriptedPeersTest {
 protected:
  // Short enough that the case in which nobody answers ends quickly, yet long enough for a second
  // source to be asked after the first stayed silent.
  static constexpr auto kDeadline = 800ms;

  NodeConfig settings() override {
    NodeConfig c = ScriptedPeersTest::settings();
    c.read_deadline = kDeadline;
    return c;
  }

  SyncResult<Bytes> read(const ChunkRef& ref, std::optional<Id32> version = std::nullopt) {
    return loop_.run(node_->chunk_plain(c_, ref, version));
  }
  Sealed seal(const std::string& text) { return vz_sync::seal(*node_, c_, text); }
};

TEST_F(ChunkPlain, NoConnectedSourceIsUnavailableAtOnce) {
  add_peer(beta_, false);
  // The chunk is sealed but put in no store and given to no peer, so the read has nowhere to find
  // it.
  const Sealed s = seal("nobody has it");
  auto r = read(s.ref);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::unavailable());
}

// Four sources in the order the node asks them; each case scripts what each answers.
TEST_F(ChunkPlain, SourcesAreAskedOneAtATimeWithinTheDeadline) {
  // The order of asking comes from sources_for and not from the order in which peers are added.
  // The map leads from a place in that order to the peer whose script has to be set.
  std::map<Id32, std::shared_ptr<ScriptedPeer>> by_id;
  for (const TestDevice* d : {&beta_, &gamma_, &delta_}) by_id[d->id()] = add_peer(*d);
  const TestDevice epsilon(5, "epsilon");
  by_id[epsilon.id()] = add_peer(epsilon);
  const std::vector<Id32> order = sources_for(*node_, c_, std::nullopt);
  ASSERT_EQ(order.size(), 4u);

  enum Answer { Silent, Good, Altered, NotHere };
  constexpr int kAny = -1;
  // Answers and expected counts go by place in the order. When all are silent, the first two use
  // up their request limits; whether the third is still asked within the 800 ms depends on timing,
  // so both outcomes are accepted, but the fourth must not be asked.
  const struct {
    const char* name;
    std::vector<Answer> answers;  // by position in `order`
    bool found;
    std::vector<int> asked;  // requests each source got; kAny: either
  } cases[] = {
      {"a silent first source is left after the request limit", {Silent, Good, Good, Good}, true, {1, 1, 0, 0}},
      {"wrong bytes count as not having the chunk", {Altered, NotHere, Good, Good}, true, {1, 1, 1, 0}},
      {"silent sources use up the deadline; a later turn is never asked",
       {Silent, Silent, Silent, Silent},
       false,
       {1, 1, kAny, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a chunk of its own: a successful read leaves the chunk in the primary store,
    // and the next read of it would ask nobody.
    const Sealed s = seal("chunk of case " + std::to_string(n++));
    Bytes altered = s.bytes;
    // One flipped bit leaves the length as it was, so only a comparison with the chunk's id can
    // find the change.
    altered.back() ^= 1;
    for (std::size_t i = 0; i < order.size(); ++i) {
      ScriptedPeer& p = *by_id[order[i]];
      // The old requests are cleared and the new script is set under one hold of the peer's mutex,
      // so a half-prepared peer is not seen.
      std::lock_guard lock(p.mu);
      p.requests.clear();
      switch (c.answers[i]) {
        case Silent: p.script = {Step{Step::Silent, {}}}; break;
        case Good: p.script = {give(s.bytes)}; break;
        case Altered: p.script = {give(altered)}; break;
        case NotHere: p.script = {Step{Step::NotHere, {}}}; break;
      }
    }
    auto r = read(s.ref);
    if (c.found) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, s.plain);
      EXPECT_TRUE(node_->primary()->has(c_, s.ref.id));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), SyncError::unavailable());
      // A failed read must leave no trace of the chunk in the store.
      EXPECT_FALSE(node_->primary()->has(c_, s.ref.id));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (c.asked[i] != kAny) EXPECT_EQ(by_id[order[i]]->asked().size(), static_cast<std::size_t>(c.asked[i])) << i;
    }
  }
}

TEST_F(ChunkPlain, AChunkOfAnEpochWithoutKeyStaysStoredAndTheReadFails) {
  auto peer = add_peer(beta_);
  const TestChunk chunk = make_chunk(3, 500);
  peer->held[chunk.id] = chunk.bytes;
  ChunkRef ref = chunk.ref();
  // The peer sends the right bytes for the id, and that check needs no key. The chunk is therefore
  // stored first, and the read fails only when it looks for the key of epoch 77.
  ref.epoch = 77;
  auto r = read(ref);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "not allowed: no key for this chunk's epoch");
  EXPECT_TRUE(node_->primary()->has(c_, chunk.id));
}

TEST_F(ChunkPlain, AChunkOnAnAttachedStoreNeedsNoNetworkAndIsNotCopied) {
  auto peer = add_peer(beta_);
  const fs::path root = dir_ / "usb";
  fs::create_directories(root);
  std::ofstream(root / "store.json") << "{}";  // a removable store writes only where its file is
  auto db = vz_store::Db::open(root / "store.db", testing::db_key(), true);
  ASSERT_TRUE(db.has_value());
  auto usb = StoreCtx::create(testing::container_id(0xA1), true, *db, root);
  ASSERT_TRUE(usb.has_value());
  node_->attached().lock()->emplace((*usb)->store_id(), *usb);
  const Sealed s = seal("on the stick");
  ASSERT_TRUE((*usb)->put_chunk(c_, s.ref.id, s.bytes, 1).has_value());
  // The peer holds the chunk as well. That it is never asked shows that the attached store goes
  // first, not that it was the sole source.
  peer->held[s.ref.id] = s.bytes;
  auto r = read(s.ref);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, s.plain);
  EXPECT_TRUE(peer->asked().empty());
  EXPECT_FALSE(node_->primary()->has(c_, s.ref.id));
}

TEST_F(ChunkPlain, ReadAheadTakesTheNextEightItLacks) {
  std::vector<TestChunk> chunks;
  std::vector<ChunkRef> refs;
  for (std::uint64_t i = 0; i < 20; ++i) {
    chunks.push_back(make_chunk(40 + i, 300));
    refs.push_back(chunks.back().ref());
  }
  // Chunks 0 to 4 are present from here on and 5 to 19 are lacking; the cases below count on this
  // split.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(node_->primary()->put_chunk(c_, chunks[i].id, chunks[i].bytes, 1).has_value());
  const Id32 version{5};
  // The first case gives 12 references, 5 of them present, and takes the 7 that are left. The
  // second gives 15 lacking ones and is cut off at 8. The third lacks nothing and yields an empty
  // list.
  const struct {
    const char* name;
    std::size_t from, to;  // refs[from, to) given
    std::size_t first;     // the first chunk taken; the rest follow in order
    std::size_t taken;
  } cases[] = {
      {"12 of which the first 5 are present", 0, 12, 5, 7},
      {"20 none present", 5, 20, 5, 8},
      {"all present", 0, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChunkRef> given(refs.begin() + static_cast<std::ptrdiff_t>(c.from),
                                      refs.begin() + static_cast<std::ptrdiff_t>(c.to));
    const std::vector<Missing> list = read_ahead_list(*node_->primary(), c_, version, given);
    ASSERT_EQ(list.size(), c.taken);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].chunk.id, chunks[c.first + i].id);
      // The order counts the chunks taken, not their places in the given list: in the first case
      // chunk 5 has order 0.
      EXPECT_EQ(list[i].order, i);
      EXPECT_EQ(list[i].priority, 0);
      EXPECT_EQ(list[i].version, version);
    }
  }

  // The fetch runs on its own, asks for the chunks in that order and reports progress.
  auto peer = add_peer(beta_);
  for (const TestChunk& chunk : chunks) peer->held[chunk.id] = chunk.bytes;
  auto events = node_->subscribe();
  node_->read_ahead(c_, version, std::vector<ChunkRef>(refs.begin(), refs.begin() + 12));
  // read_ahead returns before the chunks are there, so the test has to wait for them.
  ASSERT_TRUE(testing::eventually([&] { return node_->primary()->has_all(c_, std::span(refs).first(12)); }));
  // All seven chunks travel in one request; `want` then checks their order.
  ASSERT_EQ(peer->asked().size(), 1u);
  std::vector<Id32> want;
  for (std::size_t i = 5; i < 12; ++i) want.push_back(chunks[i].id);
  EXPECT_EQ(peer->asked()[0], want);
  std::vector<Event::SyncProgress> progress;
  // The progress event may come after the last chunk is stored. Each try drains what has arrived
  // and adds it to the same list, so nothing is lost between tries.
  ASSERT_TRUE(testing::eventually([&] {
    for (const Event& e : testing::drain<Event>(events)) {
      if (const auto* p = e.get_if<Event::SyncProgress>()) progress.push_back(*p);
    }
    return !progress.empty();
  }));
  EXPECT_EQ(progress[0].store, node_->primary()->store_id());
  EXPECT_EQ(progress[0].container, c_);

  node_->read_ahead(c_, version, std::vector<ChunkRef>(refs.begin(), refs.begin() + 12));
  EXPECT_EQ(peer->asked().size(), 1u);  // nothing lacking: nothing asked
}

// Two started nodes: alpha writes, beta has synced the logs but holds no content.
class ReadBetweenNodes : public testing::RunningTest {
 protected:
  void SetUp() override {
    RunningTest::SetUp();
    NodeConfig config = testing::quick_config();
    // No free space is held back, so how full the test machine's disk is has less influence on
    // whether beta stores a chunk.
    config.reserve_bytes = 0;
    // No maintenance tick runs: content reaches beta only through the reads under test.
    config.settle_delay = std::chrono::hours(1);
    const StartedPair pair = start_pair(alpha_, beta_, config);
    a_ = pair.a;
    b_ = pair.b;
    c_ = pair.container;
    introduce(*a_, *b_);
    introduce(*b_, *a_);
  }

  // A put on alpha of `entry` as file `n`; its version.
  Id32 put(std::uint8_t n, vz_meta::Entry entry) {
    // Takes the entry as it is given, which lets a test author one whose hash or list of pieces
    // was made by hand.
    auto v = a_->put_entry_with(c_, vz_meta::meta_test::file_id(n), std::move(entry), std::nullopt, std::nullopt);
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return v ? *v : Id32{};
  }
  // `text` written on alpha as file `n`.
  Id32 put_text(std::uint8_t n, const std::string& text) {
    return testing::put_text(*a_, c_, vz_meta::meta_test::file_id(n), "file" + std::to_string(n), text);
  }

  // Waits until beta's fold knows every one of `versions`.
  void synced(const std::vector<Id32>& versions) {
    // The container's slot may not exist on beta yet, which counts as not synced. An ASSERT that
    // fails in here ends this helper and not the test that called it.
    ASSERT_TRUE(testing::eventually([&] {
      return b_->read([&](const Meta& m) {
        const vz_meta::Slot* slot = m.slot(c_);
        return slot != nullptr && std::all_of(versions.begin(), versions.end(),
                                              [&](const Id32& v) { return slot->fold.version(v) != nullptr; });
      });
    }));
    // Knowing the log is not enough: a read needs a connected peer to fetch the content from.
    ASSERT_TRUE(testing::eventually([&] { return !b_->connected_peers().empty(); }));
  }
  std::vector<ChunkRef> refs_of(const Id32& version) {
    return b_->read([&](const Meta& m) {
      // Works for a version that beta already knows, that is a put and that lists its references
      // directly. So synced has to come first, and an indirect list would make std::get throw.
      return std::get<vz_meta::Content::Refs>(m.slot(c_)->fold.version(version)->body.put()->entry.content.value).refs;
    });
  }

  static std::string random_text(std::size_t size, std::uint64_t seed) {
    // The same seed gives the same text on each run. Random bytes, zeros included, keep the chunks
    // of a file different from one another, which the counts of references rely on.
    std::mt19937_64 rng(seed);
    std::string t(size, '\0');
    for (auto& ch : t) ch = static_cast<char>(rng());
    return t;
  }

  const TestDevice alpha_{1, "alpha"}, beta_{2, "beta"};
  std::shared_ptr<Node> a_, b_;
  Id16 c_{};
};

TEST_F(ReadBetweenNodes, AFileIsReadChunkByChunkAndItsVersionRetainedOnce) {
  const std::string text = random_text(3 << 20, 1);
  const Id32 v = put_text(1, text);
  synced({v});
  const std::vector<ChunkRef> refs = refs_of(v);
  ASSERT_GT(refs.size(), 1u);
  std::string got;
  for (const ChunkRef& ref : refs) {
    // Checked right before each read, so it also shows that reading the earlier chunks did not
    // bring this one along.
    EXPECT_FALSE(b_->primary()->has(c_, ref.id));
    auto plain = loop_.run(b_->chunk_plain(c_, ref, v));
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_TRUE(b_->primary()->has(c_, ref.id));
    got.append(plain->begin(), plain->end());
  }
  EXPECT_EQ(got, text);

  auto retained = b_->primary()->retained(c_);
  ASSERT_TRUE(retained.has_value());
  // The version was named in each chunk read, yet it must be retained as one row.
  ASSERT_EQ(retained->size(), 1u);
  EXPECT_TRUE(retained->at(v).head);
  const auto counts = [&] {
    std::vector<std::int64_t> out;
    for (const ChunkRef& ref : refs) {
      auto row = b_->primary()->db()->chunk_get(c_, ref.id);
      // A chunk without a row counts as -1, so it cannot pass for a chunk with zero references.
      out.push_back(row.has_value() && *row ? (*row)->live_refs : -1);
    }
    return out;
  };
  // One reference for each chunk, however many reads named the version. Had each read counted the
  // version again, the numbers would grow with the number of chunks.
  EXPECT_EQ(counts(), std::vector<std::int64_t>(refs.size(), 1));

  // Set relative to the stored time, so the new access time is known exactly. Noting the version
  // again must move that time and leave the counts alone.
  clock_.set(retained->at(v).last_access + 5000);
  ASSERT_TRUE(b_->note_local_version(c_, v).has_value());
  auto again = b_->primary()->retained(c_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at(v).last_access, retained->at(v).last_access + 5000);
  EXPECT_EQ(counts(), std::vector<std::int64_t>(refs.size(), 1));
}

TEST_F(ReadBetweenNodes, VersionsAreReadAndVerified) {
  const std::string text = random_text((2 << 20) + 77, 2);
  const Id32 intact = put_text(1, text);
  const Id32 empty = put_text(2, "");
  vz_meta::Entry lying;
  {
    // The content and size are real and only the hash is taken from another text. Reading
    // succeeds, since each chunk matches its own id; only verify_version compares the whole file
    // with the hash.
    auto w = a_->write_content(c_, testing::reader_of_text("what the file holds"));
    ASSERT_TRUE(w.has_value());
    lying.name = "lying";
    lying.size = w->size;
    lying.content = w->content;
    const std::string other = "something else";
    lying.content_hash = vz_crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
  }
  const Id32 lies = put(3, lying);
  const Id32 deleted_put = put_text(4, "soon gone");
  ASSERT_TRUE(a_->delete_file(c_, vz_meta::meta_test::file_id(4), false).has_value());
  // Deleting a file makes a version of its own, which becomes the winner. It is a different
  // version from the put it replaces, and it has no content to read.
  const Id32 deletion = a_->read([&](const Meta& m) { return *m.slot(c_)->fold.view(vz_meta::meta_test::file_id(4))->winner; });
  ASSERT_NE(deletion, deleted_put);
  synced({intact, empty, lies, deletion});

  const struct {
    const char* name;
    Id32 version;
    std::optional<std::string> content;  // none: "not found: version"
    bool verifies;
  } cases[] = {
      {"intact multi-chunk content", intact, text, true},
      {"empty content", empty, std::string(), true},
      {"a content hash that lies", lies, std::string("what the file holds"), false},
      {"a deletion", deletion, std::nullopt, false},
      {"an unknown version", Id32{0x42}, std::nullopt, false},
  };
  // verify_version has three outcomes: an error when there is no content to check, false when the
  // content does not match its hash, and true when it does. A deletion and an unknown version give
  // the same error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = loop_.run(b_->read_version(c_, c.version));
    auto verified = loop_.run(b_->verify_version(c_, c.version));
    if (!c.content) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().to_string(), "not found: version");
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().to_string(), "not found: version");
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(std::string(read->begin(), read->end()), *c.content);
    ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
    EXPECT_EQ(*verified, c.verifies);
  }
}

// An indirect list made by hand: the pieces of a long list of references (whose chunks need not
// exist), sealed on alpha as content of the container.
TEST_F(ReadBetweenNodes, DataRefsFetchThePiecesOfAnIndirectList) {
  std::vector<ChunkRef> list;
  // More references than an entry may list directly. They share one id, but each has its own
  // length i, so a lost or swapped reference shows in the comparison. The last one gets another
  // id.
  for (std::uint32_t i = 0; i < vz_meta::kMaxDirectRefs + 500; ++i) list.push_back(ChunkRef{Id32{1, 2, 3}, i, 0});
  list.back().id = Id32{9};
  std::vector<ChunkRef> pieces;
  for (const Bytes& piece : vz_meta::ref_list_pieces(list)) {
    // A piece is sealed and stored like file content, so beta can fetch it from alpha as an
    // ordinary chunk.
    const Sealed s = seal(*a_, c_, std::string(piece.begin(), piece.end()));
    ASSERT_TRUE(a_->primary()->put_chunk(c_, s.ref.id, s.bytes, 1).has_value());
    pieces.push_back(s.ref);
  }
  ASSERT_GT(pieces.size(), 0u);
  // The same pieces, the last one sealed for another container: it arrives intact but never opens.
  std::vector<ChunkRef> broken = pieces;
  {
    // Sealed with the right key but under a container id that differs in one bit, then stored
    // under c_. Its id fits its bytes, so it passes the check on arrival, and the failure comes
    // when beta opens it as content of c_.
    const Bytes last = vz_meta::ref_list_pieces(list).back();
    const Sealed s = seal(*a_, c_, std::string(last.begin(), last.end()));
    Id16 other = c_;
    other[0] ^= 1;
    auto sealed = a_->read([&](const Meta& m) {
      return vz_crypto::encrypt_chunk(*m.chunk_keys(c_, s.ref.epoch), other, s.ref.epoch, s.plain);
    });
    ASSERT_TRUE(a_->primary()->put_chunk(c_, sealed.id, sealed.bytes, 1).has_value());
    broken.back() = ChunkRef{sealed.id, s.ref.len, s.ref.epoch};
  }
  const auto indirect = [](std::vector<ChunkRef> p) {
    return vz_meta::Content{vz_meta::Content::Indirect{std::move(p)}};
  };
  vz_meta::Entry e;
  e.name = "long";
  e.content = indirect(pieces);
  const Id32 good = put(1, e);
  e.name = "broken";
  e.content = indirect(broken);
  const Id32 bad = put(2, e);
  synced({good, bad});

  auto refs = loop_.run(b_->data_refs(c_, good, indirect(pieces)));
  ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
  EXPECT_EQ(**refs, list);
  // The pieces stay in beta's primary store, like chunks fetched for reading.
  for (const ChunkRef& p : pieces) EXPECT_TRUE(b_->primary()->has(c_, p.id));

  auto failed = loop_.run(b_->data_refs(c_, bad, indirect(broken)));
  ASSERT_FALSE(failed.has_value());
  // A piece that arrives but does not open is reported like one that nobody has.
  EXPECT_EQ(failed.error(), SyncError::unavailable());
}

TEST_F(ReadBetweenNodes, NotingAVersionWithoutContentWritesNothing) {
  const Id32 v = put_text(1, "some words");
  ASSERT_TRUE(a_->delete_file(c_, vz_meta::meta_test::file_id(1), false).has_value());
  const Id32 deletion = a_->read([&](const Meta& m) { return *m.slot(c_)->fold.view(vz_meta::meta_test::file_id(1))->winner; });
  synced({v, deletion});
  // Three ways of having nothing to retain: a known version without content, an unknown version,
  // and a real version named under the wrong container. Each must succeed and write no row.
  const struct {
    const char* name;
    Id16 container;
    Id32 version;
  } cases[] = {
      {"a deletion", c_, deletion},
      {"a version the fold does not hold", c_, Id32{0x31}},
      {"a container not loaded", Id16{0x77}, v},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(b_->note_local_version(c.container, c.version).has_value());
    auto rows = b_->primary()->retained(c.container);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
  }
  // The last case named `v`, which does have content in c_. It must not have been retained there
  // by its id alone.
  EXPECT_TRUE(b_->primary()->retained(c_)->empty());
}

// Beta shuts down while read-aheads are fetching: each detached fetch ends by itself, and every
// chunk one of them stored is whole.
TEST_F(ReadBetweenNodes, ShutdownWhileReadAheadsRun) {
  const std::string text = random_text(6 << 20, 3);
  const Id32 v = put_text(1, text);
  synced({v});
  const std::vector<ChunkRef> refs = refs_of(v);
  ASSERT_GT(refs.size(), 2u);
  // One call for each chunk starts many separate fetches. A single call would take at most eight
  // chunks and run as one.
  for (const ChunkRef& ref : refs) b_->read_ahead(c_, v, {ref});
  // Waits for the first chunk to arrive, so that the shutdown falls into running fetches and not
  // before them.
  ASSERT_TRUE(testing::eventually([&] {
    return std::any_of(refs.begin(), refs.end(), [&](const ChunkRef& r) { return b_->primary()->has(c_, r.id); });
  }));
  shut(b_);
  // A running read-ahead shares ownership of the node. A count of one means that the fixture's
  // pointer is the last and the fetches have ended.
  ASSERT_TRUE(testing::eventually([&] { return b_.use_count() == 1; }))
      << "a read-ahead still holds the node";
  for (const ChunkRef& ref : refs) {
    // A chunk that did not arrive in time is fine; the rule covers those that were stored.
    if (!b_->primary()->has(c_, ref.id)) continue;
    // Reading back decrypts the chunk, so one that was cut short would not open. The length is
    // then compared with the one in the reference.
    auto plain = b_->local_chunk_plain(c_, ref);
    ASSERT_TRUE(plain.has_value() && *plain) << "a stored chunk does not read back";
    EXPECT_EQ((*plain)->size(), ref.len);
  }
}

}  // namespace
}  // namespace vz_sync
