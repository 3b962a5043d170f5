// A removable store interrupted while the maintenance tick copies chunks into it: ejected from
// another thread, yanked (its folder moved away), or the node's process killed with SIGKILL. In
// every case store.db passes its integrity check afterwards, every present row has a whole chunk
// file, and a scrub after attaching the store again finds nothing corrupt. And a process killed
// between the re-key of store.db and the rewrite of store.json leaves a store that still attaches.
#include <csignal>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "vz/hex.hpp"
#include "vz/rt/rt_test_util.hpp"
#include "vz_store/chunkdir.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/scrub.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using vz_meta::Meta;
using vz_meta::Mode;
using vz_meta::ZarnOp;

// Files of one chunk each. Enough that the interruption lands in the middle of the copy.
constexpr int kFiles = 24;
// Chunk files in the store when the copy is interrupted.
constexpr std::size_t kInterruptAt = 6;
constexpr const char* kChildEnv = "VZ_REMOVABLE_COPY_CHILD";
constexpr const char* kRekeyChildEnv = "VZ_REMOVABLE_REKEY_CHILD";

NodeConfig crash_config(std::vector<fs::path> search = {}) {
  NodeConfig c;
  c.reserve_bytes = 0;
  c.scan_volumes = false;
  c.store_search_paths = std::move(search);
  return c;
}

class RemovableCrash : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    vol_ = dir_ / "vol";
    fs::create_directories(vol_);
  }

  // The node with a store on the volume, pinned for a container of kFiles files whose chunks are
  // only in the primary store: the next tick copies them all into the store.
  Id16 prepare() {
    if (!make_node(crash_config())) return Id16{};
    c_ = new_container();
    auto made = node_->store_create(vol_, "stick", std::nullopt, std::nullopt);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    if (!made) return Id16{};
    ZarnOp::SetStoreSettings s;
    s.store = *made;
    s.container = c_;
    s.mode = Mode::Pinned;
    write_ok([&](Meta& m) { return m.author_zarn(ZarnOp{s}); });
    for (int i = 0; i < kFiles; ++i) {
      std::string text = "file " + std::to_string(i) + " ";
      text.resize(8 << 10, static_cast<char>('a' + i % 26));
      testing::put_text(*node_, c_, vz_meta::meta_test::file_id(static_cast<std::uint8_t>(i)),
                        "f" + std::to_string(i), text);
    }
    folder_ = vz_store::store_dir(vol_, node_->read([](const Meta& m) { return m.zarn_id(); }));
    return *made;
  }

  std::size_t copied() const { return testing::chunk_files_under(folder_ / "chunks"); }

  void tick() {
    ioc_.restart();
    vz::testing::run(ioc_, maintain(node_));
  }

  // Runs one tick while `interrupt` runs on another thread as soon as kInterruptAt chunk files
  // are in the store; the number of chunk files when `interrupt` returned.
  template <class F>
  std::size_t tick_interrupted(F interrupt) {
    std::atomic<std::size_t> after{0};
    std::thread watcher([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (copied() < kInterruptAt && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_GE(copied(), kInterruptAt) << "the tick copied too little";
      EXPECT_LT(copied(), static_cast<std::size_t>(kFiles)) << "the copy was over before the interruption";
      interrupt();
      after = copied();
    });
    tick();
    watcher.join();
    return after;
  }

  // What a crash must not break: the database's integrity, a whole file behind every present row;
  // then the store attached again and scrubbed, with nothing corrupt or missing.
  void expect_intact(const Id16& id) {
    {
      auto key = node_->read([](const Meta& m) { return m.keyring().zarn_key(0)->clone(); });
      auto db = vz_store::open_db(folder_, key.span(), false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      auto ok = (*db)->integrity_check();
      ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
      EXPECT_TRUE(*ok);
      auto present = (*db)->with([](vz_store::Conn& c) { return vz_store::chunks_present(c); });
      ASSERT_TRUE(present.has_value()) << present.error().to_string();
      EXPECT_GE(present->size(), kInterruptAt - 1);
      const vz_store::ChunkDir chunks(folder_);
      for (const ChunkKey& k : *present) {
        EXPECT_EQ(vz_crypto::blake3(testing::read_file(chunks.path(k.container, k.chunk))), k.chunk)
            << vz::to_hex(k.chunk);
      }
    }
    auto attached = node_->store_attach(vol_);
    ASSERT_TRUE(attached.has_value()) << attached.error().to_string();
    ASSERT_EQ(*attached, id);
    std::optional<SyncResult<ScrubReport>> report;
    ioc_.restart();
    vz::testing::run(ioc_, [](std::shared_ptr<Node> n, std::shared_ptr<StoreCtx> s,
                              std::optional<SyncResult<ScrubReport>>& out) -> asio::awaitable<void> {
      out = co_await scrub_store(std::move(n), std::move(s), true);
    }(node_, node_->local_store(id), report));
    ASSERT_TRUE(report && report->has_value()) << (report ? (*report).error().to_string() : "no scrub");
    const ScrubReport& r = **report;
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.db_ok);
    EXPECT_TRUE(r.damaged.empty());
    EXPECT_EQ(r.missing, 0u);
    EXPECT_GE(r.checked, kInterruptAt - 1);
  }

  // The node of `me_` over the meta.db in `dir` again, as a new session opens it, on a network of
  // its own.
  std::shared_ptr<Node> reopen_node(const fs::path& dir, NodeConfig config) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto db = vz_store::Db::open(dir / "meta.db", key, false);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) return nullptr;
    auto meta = Meta::open(*db, clock_.clock(), me_.identity.clone());
    EXPECT_TRUE(meta.has_value()) << meta.error().to_string();
    if (!meta) return nullptr;
    net_ = vz_net::MemNetwork::create();
    auto built = Node::build(Node::Parts{std::move(*meta), dir / "data", std::move(config), net_->add(me_.id()),
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), ioc_.get_executor()});
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    node_ = built ? *built : nullptr;
    return node_;
  }

  fs::path vol_;
  fs::path folder_;
  Id16 c_{};
};

TEST_F(RemovableCrash, EjectedWhileTheTickCopiesNothingMoreIsWrittenAndTheStoreIsIntact) {
  const Id16 id = prepare();
  const std::size_t at_eject = tick_interrupted([&] { ASSERT_TRUE(node_->store_eject(id).has_value()); });
  EXPECT_FALSE(node_->attached().lock()->contains(id));
  EXPECT_EQ(copied(), at_eject) << "chunks were written into the store after its eject";
  expect_intact(id);
}

TEST_F(RemovableCrash, YankedWhileTheTickCopiesTheStoreIsIntactWhenBack) {
  const Id16 id = prepare();
  const fs::path away = dir_ / "away";
  tick_interrupted([&] { fs::rename(vol_ / "Vellozarn", away); });
  // Nothing was made again where the store was.
  EXPECT_FALSE(fs::exists(vol_ / "Vellozarn"));
  tick();
  EXPECT_FALSE(node_->attached().lock()->contains(id));
  fs::rename(away, vol_ / "Vellozarn");
  expect_intact(id);
}

// The child: the node over the meta.db the parent prepared; its first tick finds the store on
// the volume, attaches it and copies the chunks until the parent kills it.
TEST_F(RemovableCrash, CopyChildRunsUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of KilledWhileTheTickCopiesTheStoreIsIntact";
  const fs::path parent(env);
  ASSERT_TRUE(reopen_node(parent, crash_config({parent / "vol"})));
  tick();
  ADD_FAILURE() << "the tick ended before the child was killed";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(RemovableCrash, KilledWhileTheTickCopiesTheStoreIsIntact) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  const Id16 id = prepare();
  ASSERT_TRUE(node_->store_eject(id).has_value());
  node_.reset();

  const pid_t child = testing::spawn_self("RemovableCrash.CopyChildRunsUntilKilled", kChildEnv, dir_.string());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing::kill_when(child, [&] { return copied() >= kInterruptAt; }))
      << "the child was not killed by the signal";
  EXPECT_LT(copied(), static_cast<std::size_t>(kFiles)) << "the copy was over before the kill";

  ASSERT_TRUE(reopen_node(dir_, crash_config()));
  expect_intact(id);
}

// The child: attaches the store, whose store.db is keyed to an older zarn key, and dies right
// after the re-key, before store.json names the new epoch.
TEST_F(RemovableCrash, RekeyChildDiesBetweenTheTwoWrites) {
  const char* env = std::getenv(kRekeyChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of AKillBetweenReKeyAndHeaderLeavesAStoreThatAttaches";
  const fs::path parent(env);
  ASSERT_TRUE(reopen_node(parent, crash_config()));
  removable::set_rekey_hook([] { ::raise(SIGKILL); });
  (void)node_->store_attach(parent / "vol");
  ADD_FAILURE() << "the attach went on after the re-key";
}

TEST_F(RemovableCrash, AKillBetweenReKeyAndHeaderLeavesAStoreThatAttaches) {
  if (std::getenv(kRekeyChildEnv) != nullptr) GTEST_SKIP();
  ASSERT_TRUE(make_node(crash_config()));
  auto made = node_->store_create(vol_, "stick", std::nullopt, std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  ASSERT_TRUE(node_->store_eject(*made).has_value());
  write_ok([](Meta& m) { return m.rotate_zarn_key(); });
  folder_ = vz_store::store_dir(vol_, node_->read([](const Meta& m) { return m.zarn_id(); }));
  const auto key_of = [&](std::uint32_t epoch) {
    return node_->read([&](const Meta& m) { return m.keyring().zarn_key(epoch)->clone(); });
  };
  const vz_crypto::Key old_key = key_of(0);
  const vz_crypto::Key new_key = key_of(1);
  node_.reset();

  const pid_t child = testing::spawn_self("RemovableCrash.RekeyChildDiesBetweenTheTwoWrites", kRekeyChildEnv,
                                          dir_.string());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not die between the writes";

  // store.db is under the new key, store.json still names the old epoch.
  EXPECT_EQ(vz_store::read_header(folder_)->db_key_epoch, 0u);
  EXPECT_FALSE(vz_store::open_db(folder_, old_key.span(), false).has_value());
  EXPECT_TRUE(vz_store::open_db(folder_, new_key.span(), false).has_value());

  ASSERT_TRUE(reopen_node(dir_, crash_config()));
  auto attached = node_->store_attach(vol_);
  ASSERT_TRUE(attached.has_value()) << attached.error().to_string();
  EXPECT_EQ(*attached, *made);
  EXPECT_EQ(vz_store::read_header(folder_)->db_key_epoch, 1u);
}

}  // namespace
}  // namespace vz_sync
