#pragma once
// Scrub tests: a node over a real meta.db with a container, chunks stored in real stores, a
// removable store folder attached by hand, and a pass run to its end on the test's loop.
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "vz/hex.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/scrub.hpp"
#include "vz_sync/store_batch.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync::testing {

class ScrubTest : public FilesTest {
 protected:
  void TearDown() override {
    set_scrub_pace_hook(nullptr);
    FilesTest::TearDown();
  }

  std::int64_t now() { return static_cast<std::int64_t>(node_->now_ms()); }

  // A chunk of `size` bytes stored in `store` (the primary store by default) for `container`.
  TestChunk stored(std::uint64_t seed, std::size_t size = 200, std::shared_ptr<StoreCtx> store = nullptr,
                   std::optional<Id16> container = std::nullopt) {
    if (!store) store = node_->primary();
    TestChunk c = make_chunk(seed, size);
    auto put = store->put_chunk(container.value_or(c_), c.id, c.bytes, now());
    EXPECT_TRUE(put.has_value()) << put.error().to_string();
    return c;
  }

  // `n` chunks of `size` bytes (seeds from `first`) stored in one batch, flushed together.
  void stored_many(std::uint64_t first, std::uint64_t n, std::size_t size, std::shared_ptr<StoreCtx> store = nullptr) {
    if (!store) store = node_->primary();
    ChunkBatch batch(store, now());
    for (std::uint64_t i = 0; i < n; ++i) {
      const TestChunk c = make_chunk(first + i, size);
      ASSERT_TRUE(batch.put(c_, c.id, c.bytes).has_value());
    }
    ASSERT_TRUE(batch.commit().has_value());
  }

  // Runs one pass to its end (or early stop) on the test's loop.
  SyncResult<ScrubReport> pass(std::shared_ptr<StoreCtx> store = nullptr, bool unthrottled = true) {
    if (!store) store = node_->primary();
    std::optional<SyncResult<ScrubReport>> out;
    ioc_.restart();
    vz::testing::run(ioc_, [](std::shared_ptr<Node> n, std::shared_ptr<StoreCtx> s, bool u,
                              std::optional<SyncResult<ScrubReport>>* out) -> asio::awaitable<void> {
      out->emplace(co_await scrub_store(std::move(n), std::move(s), u));
    }(node_, store, unthrottled, &out));
    if (!out) return vz::unexpected(SyncError::invalid("the pass did not end"));
    return std::move(*out);
  }
  ScrubReport pass_ok(std::shared_ptr<StoreCtx> store = nullptr, bool unthrottled = true) {
    auto r = pass(std::move(store), unthrottled);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : ScrubReport{};
  }

  // Lets tasks started meanwhile (passes started by scrub_if_due) run to their end.
  void run_started() {
    ioc_.restart();
    ioc_.run();
  }

  std::pair<std::int64_t, std::int64_t> times(const std::shared_ptr<StoreCtx>& store) {
    auto t = scrub_times(*store->db());
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::pair<std::int64_t, std::int64_t>{};
  }

  // A removable store folder with its store.json and store.db, attached to the node.
  std::shared_ptr<StoreCtx> attach_store(std::uint8_t n) {
    const Id16 id = container_id(n);
    const auto folder = dir_ / ("removable-" + std::to_string(n));
    vz_store::StoreHeader h;
    h.version = 1;
    h.zarn_id = node_->read([](const vz_meta::Meta& m) { return m.zarn_id(); });
    h.store_id = id;
    h.created_ms = node_->now_ms();
    h.db_key_epoch = 0;
    EXPECT_TRUE(vz_store::write_header(folder, h).has_value());
    std::array<std::uint8_t, 32> zarn_key{};
    zarn_key.fill(n);
    auto db = vz_store::open_db(folder, zarn_key, true);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) return nullptr;
    auto ctx = StoreCtx::create(id, true, *db, folder);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().to_string();
    if (!ctx) return nullptr;
    node_->attached().lock()->emplace(id, *ctx);
    return *ctx;
  }
  void detach_store(const Id16& id) { node_->attached().lock()->erase(id); }

  // The chunk's file in `store`.
  static std::filesystem::path file_of(StoreCtx& store, const Id16& c, const Id32& k) {
    return store.chunk_dir()->path(c, k);
  }
  static void set_mtime_ms(const std::filesystem::path& p, std::int64_t ms) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  static void write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The row's present column; nullopt without a row.
  static std::optional<bool> present_row(StoreCtx& store, const Id16& c, const Id32& k) {
    auto r = store.db()->chunk_get(c, k);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::nullopt;
    return (*r)->present;
  }
  static bool damaged_row(StoreCtx& store, const Id16& c, const Id32& k) {
    auto d = store.damaged();
    EXPECT_TRUE(d.has_value());
    if (!d) return false;
    for (const auto& key : *d)
      if (key.container == c && key.chunk == k) return true;
    return false;
  }
  // The events sent since `rx` subscribed, of one kind.
  template <class T>
  static std::vector<T> events_of(vz::BroadcastReceiver<Event>& rx) {
    std::vector<T> out;
    for (const Event& e : drain<Event>(rx))
      if (const auto* x = e.get_if<T>()) out.push_back(*x);
    return out;
  }
  std::size_t activity_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& a : node_->activity())
      if (a.text.find(text) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace vz_sync::testing
