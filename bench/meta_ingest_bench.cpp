// Ingesting 100,000 file operations authored by another engine, delivered in pages of 1,000 as a
// peer sends them, into a joined engine that holds the container's key: every operation is
// decoded, verified, chained, stored, observed and applied to the container fold with its rows
// written. Baseline in the same run: verifying the same 100,000 Ed25519 signatures alone.
// Target: ingest at least 0.3x the verification-only rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hpke.hpp"
#include "vz_meta/meta.hpp"

namespace {

using vz_meta::Bytes;
using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::Meta;

const std::size_t kOps = [] {
  // A smaller run for a quick look: VZ_BENCH_OPS=20000.
  const char* env = std::getenv("VZ_BENCH_OPS");
  return env != nullptr ? std::max<std::size_t>(std::strtoull(env, nullptr, 10), 10'000) : 100'000;
}();
constexpr std::size_t kFiles = 10'000;
constexpr std::uint64_t kPage = 1'000;

template <class T>
T must(vz::Result<T, vz_meta::MetaError> r, const char* what) {
  if (!r) vz::fatal(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

std::shared_ptr<vz_store::Db> open_db(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  auto db = vz_store::Db::open(path, key, false);
  if (!db) vz::fatal(db.error().to_string());
  return *db;
}

vz_meta::Identity identity_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> x{};
  s.fill(n);
  x.fill(static_cast<std::uint8_t>(n ^ 0x5A));
  return vz_meta::Identity::from_secrets(vz_crypto::SigningSeed(std::move(s)), vz_crypto::KxSecret(std::move(x)));
}

Bytes seal_container_key(const Id32& zarn_id, const vz_meta::Identity& to, const Id16& container,
                         const vz_crypto::Key& key) {
  const Bytes info =
      vz_crypto::seal_info(vz_crypto::kContainerKeyLabel.view(), zarn_id, vz_crypto::ContainerEpoch{container, 0});
  return *vz_crypto::hpke_seal(to.kx_pk(), info, key.span());
}

vz_meta::FileOp put(std::size_t i, std::vector<Id32> supersedes) {
  vz_meta::Entry e;
  e.name = "file-" + std::to_string(i % kFiles) + ".txt";
  e.size = i;
  e.mtime_ns = static_cast<std::int64_t>(i) * 1000;
  e.mode = 0644;
  Id16 file{};
  file[0] = static_cast<std::uint8_t>(i % kFiles);
  file[1] = static_cast<std::uint8_t>((i % kFiles) >> 8);
  return vz_meta::FileOp{vz_meta::FileOp::Put{file, std::move(supersedes), std::move(e), false}};
}

// The author's side: a founded zarn with one container, 100,000 file operations written through its
// engine (each file rewritten ten times, every put superseding the previous one), and every stored
// operation read back in pages.
struct Written {
  std::filesystem::path dir;
  Id32 zarn_id{};
  Bytes genesis;
  vz_crypto::Key zarn_key;
  std::vector<std::vector<Bytes>> zarn_pages;
  std::vector<std::vector<Bytes>> file_pages;
};

std::vector<std::vector<Bytes>> pages_of(const vz_store::Db& db, const vz_meta::LogId& log, const Id32& author) {
  std::vector<std::vector<Bytes>> pages;
  for (std::uint64_t first = 1;; first += kPage) {
    auto page = db.ops_range(log.to_bytes(), author, first, kPage);
    if (!page) vz::fatal(page.error().to_string());
    if (page->empty()) return pages;
    pages.push_back(std::move(*page));
  }
}

bool g_written = false;

const Written& written() {
  static const Written w = [] {
    g_written = true;
    Written out;
    out.dir = std::filesystem::temp_directory_path() / ("vz_bench_ingest_" + std::to_string(::getpid()));
    std::filesystem::remove_all(out.dir);
    auto db = open_db(out.dir / "author.db");
    vz_meta::Identity a = identity_of(1);
    const vz_meta::Identity b = identity_of(2);
    const Id32 a_id = a.device_id;
    const Id16 c{0xC1};
    const vz_crypto::Key ck(std::array<std::uint8_t, 32>{7});
    Meta m = must(Meta::create(db, vz_meta::Clock::system(), std::move(a), "Author", "linux"), "create");
    const auto kind = vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}};
    using vz_meta::ZarnOp;
    for (const ZarnOp& op : {ZarnOp{ZarnOp::AddDevice{b.info("Reader", "linux", kind), vz_meta::Role::Member}},
                             ZarnOp{ZarnOp::CreateContainer{c, "docs"}},
                             ZarnOp{ZarnOp::Grant{c, a_id, 0, seal_container_key(m.zarn_id(), m.identity(), c, ck)}},
                             ZarnOp{ZarnOp::Grant{c, b.device_id, 0, seal_container_key(m.zarn_id(), b, c, ck)}}}) {
      must(m.author_zarn(op), "author zarn op");
    }
    std::vector<Id32> last(kFiles);
    for (std::size_t i = 0; i < kOps; ++i) {
      std::vector<Id32> supersedes;
      if (i >= kFiles) supersedes.push_back(last[i % kFiles]);
      last[i % kFiles] = must(m.author_file(c, put(i, std::move(supersedes))), "author file op").envelope.id();
    }
    out.zarn_id = m.zarn_id();
    out.zarn_key = m.keyring().zarn_key(0)->clone();
    out.zarn_pages = pages_of(*db, vz_meta::LogId::zarn(), a_id);
    out.genesis = out.zarn_pages.at(0).at(0);
    out.file_pages = pages_of(*db, vz_meta::LogId::container(c), a_id);
    return out;
  }();
  return w;
}

double seconds_of_verify_only() {
  const Written& w = written();
  std::vector<vz_meta::OpEnvelope> envs;
  envs.reserve(kOps);
  for (const auto& page : w.file_pages) {
    for (const Bytes& b : page) envs.push_back(must(vz_meta::OpEnvelope::from_bytes(b), "decode"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t good = 0;
  for (const vz_meta::OpEnvelope& env : envs) good += env.verify_signature() ? 1 : 0;
  const auto end = std::chrono::steady_clock::now();
  if (good != kOps) vz::fatal("verification failed");
  return std::chrono::duration<double>(end - start).count();
}

double seconds_of_ingest(int run) {
  const Written& w = written();
  const auto path = w.dir / ("reader-" + std::to_string(run) + ".db");
  double seconds = 0;
  {
    auto db = open_db(path);
    Meta m = must(Meta::join(db, vz_meta::Clock::system(), identity_of(2), w.zarn_id, w.genesis, 0, w.zarn_key.clone()),
                  "join");
    for (const auto& page : w.zarn_pages) {
      for (const Bytes& b : page) must(m.ingest(b), "ingest zarn op");
    }
    std::size_t applied = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& page : w.file_pages) {
      for (auto& result : m.ingest_page(page)) {
        const vz_meta::IngestOutcome out = must(std::move(result), "ingest file op");
        applied += out.is<vz_meta::IngestOutcome::Applied>() ? 1 : 0;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    if (applied != kOps) vz::fatal("not every file op was applied");
    seconds = std::chrono::duration<double>(end - start).count();
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return seconds;
}

void BM_IngestFileOps(benchmark::State& state) {
  written();
  double ours = 0, bare = 0;
  int run = 0;
  for (auto _ : state) {
    const double b = seconds_of_verify_only();
    const double a = seconds_of_ingest(run++);
    ours += a;
    bare += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations()) * kOps;
  state.counters["ingest_ops_per_s"] = n / ours;
  state.counters["verify_only_ops_per_s"] = n / bare;
  state.counters["ratio_vs_baseline"] = bare / ours;
}
BENCHMARK(BM_IngestFileOps)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_written) std::filesystem::remove_all(written().dir);
  return 0;
}
