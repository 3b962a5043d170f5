// Batched op_insert of 100,000 operations (300-byte envelopes) in one transaction of a fresh meta.db,
// beside the same rows inserted with bare sqlite3 calls (one statement prepared once, bound and
// reset per row) into a fresh database of the same kind. Target: op_insert at least 0.8x the baseline.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vz_store/db.hpp"

namespace {

using vz_store::Bytes;
using vz_store::Conn;
using vz_store::Db;
using vz_store::Id32;
using vz_store::StoreResult;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kBodyBytes = 300;
constexpr std::size_t kAuthors = 4;

// One row of the insert load. Both sides bind these same fields, so they write equal data.
struct Row {
  Id32 author;
  std::uint64_t seq;
  Id32 op_id;
  std::uint64_t hlc;
  Bytes envelope;
};

// Built once, on the first call, from a fixed seed, so each run inserts identical rows. The static
// vector lives until the program ends, which lets the bare side bind pointers into it without
// copying.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = [] {
    std::mt19937_64 rng(42);
    std::vector<Row> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      Row r;
      r.author.fill(static_cast<std::uint8_t>(i % kAuthors + 1));
      // Authors take turns and seq rises once per turn, so no (author, seq) pair repeats: i = 5
      // gives author byte 2 and seq 2. Each of the 4 authors ends at seq 25,000.
      r.seq = i / kAuthors + 1;
      for (auto& b : r.op_id) b = static_cast<std::uint8_t>(rng());
      // Grows by 65,536 per row and stays near 1.1e17, well within a signed 64-bit integer, so the
      // cast at binding keeps the value.
      r.hlc = (std::uint64_t{1'700'000'000'000} + i) << 16;
      r.envelope.resize(kBodyBytes);
      for (auto& b : r.envelope) b = static_cast<std::uint8_t>(rng());
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

// The braces make a vector of one byte with value 0, not an empty one. Both sides use it as the
// log id of every row.
const std::vector<std::uint8_t> kLog{0};

class Scratch {
 public:
  // The process id and the counter give each instance its own folder, and a leftover of the same
  // name is removed first, so every measurement starts with an empty database.
  Scratch() {
    dir_ = std::filesystem::temp_directory_path() / ("vz_bench_ops_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5a);
    path_ = dir_ / "meta.db";
    auto db = Db::open(path_, key, false);
    if (!db) vz::fatal(db.error().to_string());
    db_ = *db;
  }
  ~Scratch() {
    // The Db is let go before its folder is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Not to be called after close(), which leaves db_ null.
  const Db& db() const { return *db_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the Db, leaving its file (schema made, mode set) for a bare connection.
  void close() { db_.reset(); }

  // The raw-key pragma of the scratch key, as the Db states it.
  static std::string key_pragma() {
    // 32 times "5a" spells the 32 bytes of 0x5a that the constructor fills the key with; change
    // both together or the bare connection cannot read the file.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "5a";
    return "PRAGMA key = \"x'" + hex + "'\";";
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::shared_ptr<Db> db_;
};

// Times the whole tx call, commit included. Opening the database and deleting its folder fall
// outside the clock.
double seconds_of_op_insert() {
  Scratch s;
  auto start = std::chrono::steady_clock::now();
  auto r = s.db().tx([](Conn& c) -> StoreResult<void> {
    for (const Row& row : rows()) VZ_TRY(vz_store::op_insert(c, kLog, row.author, row.seq, row.op_id, row.hlc, row.envelope));
    return {};
  });
  auto end = std::chrono::steady_clock::now();
  if (!r) vz::fatal(r.error().to_string());
  return std::chrono::duration<double>(end - start).count();
}

double seconds_of_bare_sqlite() {
  Scratch s;
  s.close();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(s.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    vz::fatal("bare sqlite3: open");
  const std::string key = Scratch::key_pragma();
  if (sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr,
                   nullptr, nullptr) != SQLITE_OK)
    vz::fatal("bare sqlite3: set-up");
  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // OR IGNORE skips a conflicting row and still steps to SQLITE_DONE, so the loop's check would
  // not notice duplicates.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO ops(log_id, author, seq, op_id, hlc, envelope) VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  for (const Row& row : rows()) {
    sqlite3_bind_blob(st, 1, kLog.data(), static_cast<int>(kLog.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, row.author.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(row.seq));
    sqlite3_bind_blob(st, 4, row.op_id.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(row.hlc));
    sqlite3_bind_blob(st, 6, row.envelope.data(), static_cast<int>(row.envelope.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) vz::fatal(std::string("bare sqlite3: ") + sqlite3_errmsg(db));
    // A stepped statement must be reset before its parameters can be bound again.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) vz::fatal("bare sqlite3: commit");
  auto end = std::chrono::steady_clock::now();
  sqlite3_close_v2(db);
  return std::chrono::duration<double>(end - start).count();
}

// Each iteration runs both, alternating which goes first; the ratio is what counts on a shared machine.
void BM_OpInsertBatched(benchmark::State& state) {
  // Generates the rows now; otherwise the first op_insert run would do it inside its timed
  // transaction.
  rows();
  double ours = 0, bare = 0;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = seconds_of_op_insert();
      b = seconds_of_bare_sqlite();
    } else {
      b = seconds_of_bare_sqlite();
      a = seconds_of_op_insert();
    }
    ours_first = !ours_first;
    ours += a;
    bare += b;
    state.SetIterationTime(a);
  }
  double n = static_cast<double>(state.iterations()) * kRows;
  state.counters["op_insert_rows_per_s"] = n / ours;
  state.counters["baseline_rows_per_s"] = n / bare;
  // Both sides insert the same number of rows, so the inverse ratio of times is the ratio of
  // rates: 2.0 s against a bare 1.6 s gives 0.8.
  state.counters["ratio_vs_baseline"] = bare / ours;
}
// Manual time makes the reported time that of op_insert alone. An even iteration count lets each
// side go first equally often, here twice.
BENCHMARK(BM_OpInsertBatched)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
