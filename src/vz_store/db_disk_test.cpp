// What reaches the disk: no plaintext anywhere, damaged pages found, sizes on disk.
#include "vz_store/db_test_util.hpp"

namespace vz_store {
namespace {

using testing::bytes_of;
using testing::contains;
using testing::id_of;
using testing::read_file;

constexpr std::size_t kPageSize = 4096;  // SQLCipher's default, which this system keeps

class DiskTest : public testing::DbTest {};

// Writes a file name into `tree`, an op body into `ops`, a chunk id into `chunks` and a local value.
void write_markers(const Db& db, bool removable, const Bytes& name, const Bytes& body, const Id32& chunk) {
  const std::vector<std::uint8_t> log{0};
  ASSERT_TRUE(db.op_insert(log, id_of<32>(1), 1, id_of<32>(2), 10, body));
  ASSERT_TRUE(db.chunk_mark_present(id_of<16>(3), chunk, 1234, 99));
  ASSERT_TRUE(db.local_set("peer_hints", body));
  if (removable) return;
  ASSERT_TRUE(db.tx([&](Conn& c) -> StoreResult<void> {
    std::string text(name.begin(), name.end());
    VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO tree(container_id, file_id, name, name_folded, kind, size, mtime_ns, "
                                  "content_hash, version_id) VALUES (?1, ?2, ?3, ?3, 0, 1, 1, ?4, ?4)",
                                  id_of<16>(3), id_of<16>(4), text, id_of<32>(5)));
    return s.run();
  }));
}

TEST_F(DiskTest, NoPlaintextInTheFileOrItsCompanions) {
  const Bytes name = bytes_of("Quarterly-Report-MARKER-7f3a.xlsx");
  const Bytes body = bytes_of("OPBODY-MARKER-plaintext-envelope-content-0123456789");
  Id32 chunk{};
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(0xC0 + i);
  const Bytes header = bytes_of("SQLite format 3");
  const Bytes folded_piece = bytes_of("MARKER-7f3a");

  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable ? "store.db" : "meta.db");
    auto path = dir_ / (removable ? "store.db" : "meta.db");
    auto check = [&](const std::filesystem::path& p) {
      if (!std::filesystem::exists(p)) return;
      SCOPED_TRACE(p.filename().string());
      Bytes raw = read_file(p);
      EXPECT_FALSE(contains(raw, name));
      EXPECT_FALSE(contains(raw, folded_piece));
      EXPECT_FALSE(contains(raw, body));
      EXPECT_FALSE(contains(raw, chunk));
      EXPECT_FALSE(contains(raw, header));
    };
    auto check_all = [&] {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) check(path.string() + suffix);
    };
    {
      auto db = open_ok(path, removable);
      ASSERT_TRUE(db);
      write_markers(*db, removable, name, body, chunk);
      // While in use: meta.db's newest pages sit in the -wal file.
      if (!removable) {
        EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
        EXPECT_TRUE(std::filesystem::exists(path.string() + "-shm"));
      }
      check_all();
    }
    check_all();
    // The markers were really written: the right key reads them back.
    auto db = open_ok(path, removable);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->ops_of_log(std::vector<std::uint8_t>{0}), std::vector<Bytes>{body});
    EXPECT_TRUE(db->chunk_get(id_of<16>(3), chunk)->has_value());
  }
}

TEST_F(DiskTest, IntegrityCheckFindsOneDamagedPage) {
  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable ? "store.db" : "meta.db");
    auto path = dir_ / (removable ? "store.db" : "meta.db");
    {
      auto db = open_ok(path, removable);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->tx([&](Conn& c) -> StoreResult<void> {
        for (std::uint64_t seq = 1; seq <= 200; ++seq) {
          VZ_TRY(op_insert(c, std::vector<std::uint8_t>{0}, id_of<32>(1), seq, id_of<32>(seq & 0xff), seq,
                           Bytes(1000, static_cast<std::uint8_t>(seq))));
        }
        return {};
      }));
      EXPECT_EQ(*db->integrity_check(), true);
    }
    // Closing folded any write-ahead log into the file: every page is in it.
    ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    Bytes raw = read_file(path);
    ASSERT_EQ(raw.size() % kPageSize, 0u);
    const std::size_t pages = raw.size() / kPageSize;
    ASSERT_GT(pages, 50u);
    // The last page holds operation rows, which opening does not read.
    raw[(pages - 1) * kPageSize + 1000] ^= 0x01;
    testing::write_file(path, raw);

    auto db = open_ok(path, removable);
    ASSERT_TRUE(db);
    auto r = db->integrity_check();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(*r);
    // Reading through the damaged page fails; the rest of the file still answers.
    EXPECT_FALSE(db->ops_of_log(std::vector<std::uint8_t>{0}).has_value());
    EXPECT_EQ(*db->op_max_seq(std::vector<std::uint8_t>{1}, id_of<32>(1)), 0u);
  }
}

TEST_F(DiskTest, PageFailureDecidesEvenWhenTheEngineCheckPasses) {
  auto path = dir_ / "store.db";
  auto db = open_ok(path, true);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->tx([&](Conn& c) -> StoreResult<void> {
    for (std::uint64_t seq = 1; seq <= 100; ++seq) {
      VZ_TRY(op_insert(c, std::vector<std::uint8_t>{0}, id_of<32>(1), seq, id_of<32>(1), seq, Bytes(1000, 7)));
    }
    return {};
  }));
  // Damage behind the open connection: the engine's check reads its cached pages and passes, the
  // page check reads the file.
  Bytes raw = read_file(path);
  raw[raw.size() - kPageSize + 10] ^= 0x80;
  testing::write_file(path, raw);
  auto engine = db->with([](Conn& c) -> StoreResult<std::string> {
    VZ_TRY_ASSIGN(Stmt s, c.prepare("PRAGMA integrity_check"));
    VZ_TRY(s.step());
    return s.text(0);
  });
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(*engine, "ok");
  auto r = db->integrity_check();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(*r);
}

TEST_F(DiskTest, FileSizeCountsTheCompanions) {
  auto meta_path = dir_ / "meta.db";
  auto meta = open_ok(meta_path, false);
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->local_set("k", Bytes(5000, 1)));
  auto size = [](const std::filesystem::path& p) -> std::uint64_t {
    return std::filesystem::exists(p) ? std::filesystem::file_size(p) : 0;
  };
  std::uint64_t wal = size(meta_path.string() + "-wal"), shm = size(meta_path.string() + "-shm");
  EXPECT_GT(wal, 0u);
  EXPECT_GT(shm, 0u);
  EXPECT_EQ(meta->file_size(), size(meta_path) + wal + shm);

  auto store_path = dir_ / "store.db";
  auto store = open_ok(store_path, true);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->local_set("k", Bytes(5000, 1)));
  EXPECT_FALSE(std::filesystem::exists(store_path.string() + "-journal"));
  EXPECT_EQ(store->file_size(), size(store_path));
  EXPECT_GT(store->file_size(), 0u);

  // A file gone from under the Db counts 0; the size never fails.
  std::filesystem::remove(store_path);
  EXPECT_EQ(store->file_size(), 0u);
}

}  // namespace
}  // namespace vz_store
