// The store context's two hot writes beside their bare parts, alternating step by step (and which
// goes first) so that the shared machine's noise falls on both alike:
//
// - StoreCtx::put_chunk of 1 MiB chunks beside ChunkDir::write of the same bytes. Both write a new
//   file each time (the previous one is removed outside the measurement). Target ratio >= 0.9.
// - StoreCtx::set_retained of a version with 4,096 references beside the same 4,096 reference
//   upserts run as bare statements in one transaction. Target ratio >= 0.8.
//
// Reported per step: measured_ms, baseline_ms and ratio = baseline time / measured time.
// VZ_BENCH_DIR chooses the folder to write in (default: the system's temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vz_store/queries_store.hpp"
#include "vz_sync/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vz_sync::Id16;
using vz_sync::Id32;

fs::path bench_dir(const char* name) {
  const char* env = std::getenv("VZ_BENCH_DIR");
  fs::path base = env ? fs::path(env) : fs::temp_directory_path();
  return base / (std::string(name) + std::to_string(::getpid()));
}

template <class R>
void must(const R& r) {
  if (!r.has_value()) std::abort();
}

std::shared_ptr<vz_store::Db> open_db(const fs::path& root) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto db = vz_store::Db::open(root / "meta.db", key, false);
  if (!db) std::abort();
  return *db;
}

Id16 container(std::uint8_t n) {
  Id16 c{};
  c.fill(n);
  return c;
}

Id32 chunk_id(int n) {
  Id32 id{};
  id[0] = static_cast<std::uint8_t>(n * 8);
  id[1] = static_cast<std::uint8_t>(n);
  id[2] = static_cast<std::uint8_t>(n >> 8);
  return id;
}

// Runs `a` and `b` in alternating order and adds their times.
struct Alternating {
  Clock::duration in_a{}, in_b{};
  int n = 0;
  template <class A, class B>
  void step(A&& a, B&& b) {
    auto time = [](auto&& f, Clock::duration& into) {
      auto t0 = Clock::now();
      f();
      into += Clock::now() - t0;
    };
    if (n % 2 == 0) {
      time(a, in_a);
      time(b, in_b);
    } else {
      time(b, in_b);
      time(a, in_a);
    }
    ++n;
  }
  void report(benchmark::State& state) const {
    const double per = 1e3 / static_cast<double>(n);
    const double a_ms = std::chrono::duration<double>(in_a).count() * per;
    const double b_ms = std::chrono::duration<double>(in_b).count() * per;
    state.counters["measured_ms"] = a_ms;
    state.counters["baseline_ms"] = b_ms;
    state.counters["ratio"] = b_ms / a_ms;
  }
};

void BM_PutChunkVsChunkDirWrite(benchmark::State& state) {
  const fs::path root = bench_dir("vz_store_ctx_bench_put_");
  fs::remove_all(root);
  auto ctx = *vz_sync::StoreCtx::create(container(0x5A), false, open_db(root), root / "store");
  vz_store::ChunkDir bare(root / "bare");
  const Id16 c = container(1);
  std::vector<std::uint8_t> bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  constexpr int kDistinct = 32;
  // First round outside the measurement: folders and rows exist afterwards.
  for (int k = 0; k < kDistinct; ++k) {
    must(ctx->put_chunk(c, chunk_id(k), bytes, 1));
    if (bare.write(c, chunk_id(k), bytes)) std::abort();
  }
  Alternating alt;
  for (auto _ : state) {
    const Id32 id = chunk_id(alt.n % kDistinct);
    if (ctx->chunk_dir()->remove(c, id) || bare.remove(c, id)) std::abort();
    alt.step([&] { must(ctx->put_chunk(c, id, bytes, alt.n)); },
             [&] {
               if (bare.write(c, id, bytes)) std::abort();
             });
  }
  alt.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(alt.n) * static_cast<std::int64_t>(bytes.size()) * 2);
  ctx.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_PutChunkVsChunkDirWrite)->Iterations(300)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_SetRetainedVsBareUpserts(benchmark::State& state) {
  const fs::path root = bench_dir("vz_store_ctx_bench_retain_");
  fs::remove_all(root);
  auto db = open_db(root);
  auto ctx = *vz_sync::StoreCtx::create(container(0x5A), false, db, root / "store");
  constexpr int kRefs = 4096;
  std::vector<vz_meta::ChunkRef> refs;
  for (int i = 0; i < kRefs; ++i) refs.push_back(vz_meta::ChunkRef{chunk_id(i), 65536, 0});
  const Id16 measured = container(1), baseline = container(2);
  Id32 version{};
  version.fill(9);
  auto bare_upserts = [&](std::int64_t delta, std::int64_t now) {
    must(db->tx([&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
      for (const auto& r : refs) VZ_TRY(vz_store::chunk_add_refs(conn, baseline, r.id, r.len, delta, 0, now));
      return {};
    }));
  };
  Alternating alt;
  for (auto _ : state) {
    const std::int64_t now = alt.n;
    alt.step([&] { must(ctx->set_retained(measured, version, std::nullopt, vz_sync::RetainKind::Head, {}, refs, true, now)); },
             [&] { bare_upserts(+1, now); });
    // Back to unretained outside the measurement, so every step starts alike.
    must(ctx->set_retained(measured, version, vz_sync::RetainKind::Head, std::nullopt, refs, {}, false, now));
    bare_upserts(-1, now);
  }
  alt.report(state);
  ctx.reset();
  db.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_SetRetainedVsBareUpserts)->Iterations(60)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
