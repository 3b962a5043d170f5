// Reading content from the local stores of a real node: the primary store and an attached
// removable store (a real store.db in a folder of its own).
#include <gtest/gtest.h>

#include <fstream>

#include "vz/hex.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;

// Checks what a real node reads from its local stores, how it handles a damaged or undecryptable
// chunk, and how it expands a version's chunk list. SetUp makes the node and one container, which
// the helpers and tests share. Sealing a chunk stores nothing; a separate put decides which store
// holds it, so a test controls where a read can succeed. Indirect versions get only their list
// pieces stored, never the data chunks they name.
class ReadTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so tests use the node and
    // container unchecked.
    ASSERT_TRUE(make_node());
    c_ = new_container();
  }

  // Attaches a removable store in a folder of its own.
  std::shared_ptr<StoreCtx> attach(std::uint8_t id_byte) {
    // The byte is written in decimal: 0xA1 gives "usb161". Stores attached in one test need
    // different bytes, or they share a folder.
    const fs::path root = dir_ / ("usb" + std::to_string(id_byte));
    fs::create_directories(root);
    std::ofstream(root / "store.json") << "{}";
    auto db = vz_store::Db::open(root / "store.db", testing::db_key(), true);
    EXPECT_TRUE(db.has_value());
    auto store = StoreCtx::create(testing::container_id(id_byte), true, *db, root);
    EXPECT_TRUE(store.has_value());
    // The guard lives only for this statement, so later reads can take the lock again.
    node_->attached().lock()->emplace((*store)->store_id(), *store);
    return *store;
  }

  // A chunk of the container sealed under its current key.
  struct Sealed {
    ChunkRef ref;
    Bytes bytes;
    Bytes plain;
  };
  // The keys are fetched with 0 whatever `epoch` is; `epoch` goes only into the encryption and the
  // reference. So seal(text, 5) names an epoch the container has no key for.
  Sealed seal(std::string_view text, std::uint32_t epoch = 0) {
    const Bytes plain(text.begin(), text.end());
    auto keys = node_->read([&](const vz_meta::Meta& m) { return m.chunk_keys(c_, 0); });
    EXPECT_TRUE(keys.has_value());
    auto sealed = vz_crypto::encrypt_chunk(*keys, c_, epoch, plain);
    // The size in the reference is that of the plaintext: 17 for "only on the stick", without what
    // sealing adds.
    return Sealed{ChunkRef{sealed.id, static_cast<std::uint32_t>(plain.size()), epoch}, sealed.bytes, plain};
  }

  // A failed assertion here leaves only this helper; the calling test goes on.
  void put(StoreCtx& store, const Sealed& s) { ASSERT_TRUE(store.put_chunk(c_, s.ref.id, s.bytes, 1).has_value()); }

  // An indirect version whose list holds `n` made-up data references; its pieces are stored in
  // the primary store. The list, the content and the pieces.
  struct Indirect {
    std::vector<ChunkRef> data;
    vz_meta::Content content;
  };
  Indirect indirect(std::size_t n) {
    Indirect out;
    for (std::size_t i = 0; i < n; ++i) {
      // Hashing the low and high byte of `i` gives each index below 65536 its own id; 4096 hashes
      // {0x00, 0x10}.
      out.data.push_back(ChunkRef{vz_crypto::blake3(Bytes{std::uint8_t(i), std::uint8_t(i >> 8)}), 1000, 0});
    }
    auto keys = node_->read([&](const vz_meta::Meta& m) { return m.chunk_keys(c_, 0); });
    // Each piece is stored before its reference is handed back, so the list can be expanded from
    // the primary store alone.
    auto content = content_of(out.data, [&](std::span<const std::uint8_t> piece) -> SyncResult<ChunkRef> {
      auto sealed = vz_crypto::encrypt_chunk(*keys, c_, 0, piece);
      VZ_TRY(node_->primary()->put_chunk(c_, sealed.id, sealed.bytes, 1));
      return ChunkRef{sealed.id, static_cast<std::uint32_t>(piece.size()), 0};
    });
    EXPECT_TRUE(content.has_value());
    out.content = *content;
    return out;
  }
  // Only for indirect content: std::get throws on another alternative. The result refers into `c`,
  // which must outlive it.
  static const std::vector<ChunkRef>& pieces(const vz_meta::Content& c) {
    return std::get<vz_meta::Content::Indirect>(c.value).pieces;
  }

  Id16 c_{};
};

TEST_F(ReadTest, AChunkOnlyOnAnAttachedStoreComesFromThere) {
  auto usb = attach(0xA1);
  const Sealed s = seal("only on the stick");
  put(*usb, s);
  EXPECT_EQ(node_->local_stored(c_, s.ref.id), s.bytes);
  auto plain = node_->local_chunk_plain(c_, s.ref);
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ(**plain, s.plain);
  // A chunk no store holds is a successful read with an empty optional, not an error.
  EXPECT_EQ(*node_->local_chunk_plain(c_, seal("nowhere").ref), std::nullopt);
}

TEST_F(ReadTest, ADamagedPrimaryCopyIsReportedAndTheAttachedCopyServed) {
  auto usb = attach(0xA2);
  const Sealed s = seal("kept twice");
  put(*node_->primary(), s);
  put(*usb, s);
  const fs::path file = node_->primary()->chunk_dir()->path(c_, s.ref.id);
  Bytes damaged = s.bytes;
  // A chunk's id is the BLAKE3 hash of its sealed bytes, so one flipped bit makes the file fail
  // verification at unchanged length.
  damaged[30] ^= 1;
  // Written past the store, which still lists the chunk. The temporary stream closes at the end of
  // the statement, so the damage is on disk before the read.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(damaged.data()),
                                                                 static_cast<std::streamsize>(damaged.size()));
  // Must come before the read, which emits the event.
  auto events = node_->subscribe();

  // This one read also quarantines the bad file, drops the chunk from the primary store, and logs
  // and emits the error checked below.
  EXPECT_EQ(node_->local_stored(c_, s.ref.id), s.bytes);
  EXPECT_TRUE(fs::exists(node_->primary()->chunk_dir()->quarantine_path(c_, s.ref.id)));
  EXPECT_FALSE(node_->primary()->has(c_, s.ref.id));
  const auto lines = node_->activity();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "integrity: chunk " + vz::to_hex(std::span(s.ref.id).first(4)) + " of container " +
                                   vz::to_hex(std::span(c_).first(4)) + " failed verification on store " +
                                   vz::to_hex(std::span(node_->primary()->store_id()).first(4)));
  const auto sent = testing::drain<Event>(events);
  ASSERT_EQ(sent.size(), 1u);
  const auto* e = sent[0].get_if<Event::IntegrityError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->store, node_->primary()->store_id());
  EXPECT_EQ(e->container, c_);
  EXPECT_EQ(e->chunk, s.ref.id);
  // Serving the attached copy is no repair: the primary store is left without the chunk.
  EXPECT_FALSE(e->repaired);
}

TEST_F(ReadTest, AnEpochWithoutKeyRefusesThoughTheBytesArePresent) {
  const Sealed s = seal("later epoch", 5);
  put(*node_->primary(), s);
  auto plain = node_->local_chunk_plain(c_, s.ref);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().to_string(), "not allowed: no key for this chunk's epoch");
  // Bytes that are not the chunk's fail its check.
  auto wrong = node_->decrypt(c_, seal("x").ref, s.bytes);
  // The reference for "x" has epoch 0, which has a key, so the mismatched bytes are what fails
  // here, not the epoch.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), SyncError::Kind::Crypto);
}

TEST_F(ReadTest, VersionRefsOfAnIndirectListDependOnItsPieces) {
  const Indirect whole = indirect(4097);
  ASSERT_GE(pieces(whole.content).size(), 1u);
  const Id32 v1 = vz_crypto::blake3(Bytes{1});
  VersionRefs refs = node_->read([&](const vz_meta::Meta& m) { return node_->version_refs(m, c_, v1, whole.content); });
  EXPECT_TRUE(refs.complete);
  // The pieces come first, then the data references in list order.
  std::vector<ChunkRef> expected = pieces(whole.content);
  expected.insert(expected.end(), whole.data.begin(), whole.data.end());
  EXPECT_EQ(refs.refs, expected);

  ASSERT_TRUE(node_->primary()->delete_chunk(c_, pieces(whole.content).back().id).has_value());
  // A fresh version id, since the list already expanded under v1 could be answered from a cache
  // despite the missing piece.
  const Id32 v2 = vz_crypto::blake3(Bytes{2});
  refs = node_->read([&](const vz_meta::Meta& m) { return node_->version_refs(m, c_, v2, whole.content); });
  EXPECT_FALSE(refs.complete);
  // One missing piece withholds all data references; no partial list is given.
  EXPECT_EQ(refs.refs, pieces(whole.content));

  const vz_meta::Content direct{vz_meta::Content::Refs{whole.data}};
  refs = node_->read([&](const vz_meta::Meta& m) { return node_->version_refs(m, c_, v2, direct); });
  // Direct content carries its own references, so it is complete although none of these chunks is
  // stored.
  EXPECT_TRUE(refs.complete);
  EXPECT_EQ(refs.refs, whole.data);
}

TEST_F(ReadTest, ASecondExpansionComesFromTheCacheWithoutReadingAStore) {
  const Indirect whole = indirect(5000);
  const Id32 v = vz_crypto::blake3(Bytes{3});
  const SharedRefs first = node_->data_refs_local(c_, v, whole.content);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, whole.data);
  // With every piece gone, the next expansion cannot be rebuilt from the store.
  for (const ChunkRef& p : pieces(whole.content)) ASSERT_TRUE(node_->primary()->delete_chunk(c_, p.id).has_value());
  EXPECT_EQ(node_->data_refs_local(c_, v, whole.content), first);  // the very same list
  // The same content under another version id misses the cache, and without its pieces gives null.
  EXPECT_EQ(node_->data_refs_local(c_, vz_crypto::blake3(Bytes{4}), whole.content), nullptr);
}

}  // namespace
}  // namespace vz_sync
