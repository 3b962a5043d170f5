// Container fold: applying a large log and listing a large folder, each beside a std::map
// baseline of the same number of entries measured in the same run; opening an engine whose
// container log is large, beside reading the same stored rows alone.
//
//   BM_FoldApply        100,000 ops: 10,000 folders, 20,000 files, then edits, moves and deletions
//   BM_MapInsertOps     baseline: 100,000 inserts of 32-byte ids into a std::map
//                       target: the fold at least 0.2x the baseline's rate
//   BM_FoldList/N       listing one folder of N files (N = 1,000 and 10,000)
//   BM_MapInsertNames/N baseline: N name inserts into a std::map
//   BM_PutsAfterCycle/C 10,000 file puts into a tree of 100,000 folders, with C = 1 after a move
//                       cycle was broken, beside C = 0 without one; target: at most 2x
//   BM_OpenEngine       Meta::open of a database whose container log holds 1,000,000 operations
//                       (VZ_BENCH_OPEN_OPS sets another count), beside reading the same `ops` rows
//                       alone; also the engine's resident size beside the size of those rows
// The listing sorts, so its time per entry should grow like log N, as the baseline's does.
// BM_FoldApply and BM_MapInsertOps run under the same conditions: each first warms up for the same
// time, untimed, so that neither side's measured iterations include the first touch of memory
// fresh from the kernel (the fold's single long iteration otherwise did, and the map's many short
// ones mostly did not). Both still build and destroy their container inside the timed loop.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vz/fatal.hpp"
#include "vz/hex.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_meta/container_fold.hpp"
#include "vz_meta/meta.hpp"
#include "vz_store/queries.hpp"

namespace {

using namespace vz_meta;

Id32 op_id(std::uint64_t n) {
  Id32 id{};
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 4; ++i) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    std::memcpy(id.data() + i * 8, &x, 8);
  }
  return id;
}

FileId file_id(std::uint32_t n) {
  FileId f{};
  const Id32 h = op_id(n + (1ull << 40));
  std::copy_n(h.begin(), 16, f.begin());
  return f;
}

const DeviceId kAuthor = [] {
  DeviceId d{};
  d[0] = 7;
  return d;
}();

ContainerOp make_put(std::uint64_t n, const FileId& file, Parent parent, std::string name, bool dir,
                     std::vector<VersionId> supersedes) {
  Entry e;
  e.parent = parent;
  e.name = std::move(name);
  if (dir) e.kind.value = EntryKind::Directory{};
  e.size = n;
  ContainerOp op;
  op.id = op_id(n);
  op.author = kAuthor;
  op.seq = n;
  op.hlc = Hlc(1000 + n);
  op.body.value = FileOp::Put{file, std::move(supersedes), std::move(e), false};
  return op;
}

// 10,000 folders (100 at the root, the rest one level below them), 20,000 files, then edits,
// moves and deletions.
std::vector<ContainerOp> make_log() {
  constexpr std::uint32_t kFolders = 10'000, kRootFolders = 100, kFiles = 20'000, kOps = 100'000;
  std::mt19937_64 rng(42);
  std::vector<ContainerOp> ops;
  ops.reserve(kOps);
  std::uint64_t n = 1;
  for (std::uint32_t d = 0; d < kFolders; ++d) {
    const Parent parent = d < kRootFolders ? Parent() : Parent(file_id(d % kRootFolders));
    ops.push_back(make_put(n++, file_id(d), parent, "folder " + std::to_string(d), true, {}));
  }
  struct Live {
    VersionId head;
    Parent parent;
    std::string name;
    bool deleted = false;
  };
  std::vector<Live> files;
  for (std::uint32_t f = 0; f < kFiles; ++f) {
    const Parent parent = file_id(kFolders == 0 ? 0 : rng() % kFolders);
    std::string name = "file " + std::to_string(f) + ".txt";
    ops.push_back(make_put(n++, file_id(kFolders + f), parent, name, false, {}));
    files.push_back({ops.back().id, parent, std::move(name)});
  }
  while (ops.size() < kOps) {
    const std::uint32_t f = static_cast<std::uint32_t>(rng() % kFiles);
    Live& live = files[f];
    const FileId id = file_id(kFolders + f);
    const auto roll = rng() % 10;
    if (roll == 0 && !live.deleted) {
      ContainerOp op;
      op.id = op_id(n);
      op.author = kAuthor;
      op.seq = n;
      op.hlc = Hlc(1000 + n);
      ++n;
      op.body.value = FileOp::Delete{id, {live.head}, true};
      live.deleted = true;
      live.head = op.id;
      ops.push_back(std::move(op));
      continue;
    }
    if (roll < 3) live.parent = file_id(rng() % kFolders);  // a move
    ops.push_back(make_put(n++, id, live.parent, live.name, false, {live.head}));
    live.head = ops.back().id;
    live.deleted = false;
  }
  return ops;
}

const std::vector<ContainerOp>& log_ops() {
  static const std::vector<ContainerOp> ops = make_log();
  return ops;
}

// The untimed warm-up of BM_FoldApply and of its baseline, the same for both. The library takes a
// benchmark's own warm-up only beside a minimum time of its own: both get the library's default.
constexpr double kApplyWarmUpS = 1.0;
constexpr double kApplyMinTimeS = 0.5;

void BM_FoldApply(benchmark::State& state) {
  const auto& ops = log_ops();
  for (auto _ : state) {
    ContainerFold fold(FileId{});
    for (const auto& op : ops) benchmark::DoNotOptimize(fold.apply(op, 1'000'000));
    benchmark::DoNotOptimize(fold.views().size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ops.size()));
  // What the fold worked out, untimed: a change that should keep results identical keeps this.
  ContainerFold fold(FileId{});
  for (const auto& op : ops) (void)fold.apply(op, 1'000'000);
  state.SetLabel("state " + vz::to_hex(fold.state_hash()).substr(0, 16));
}
BENCHMARK(BM_FoldApply)->MinTime(kApplyMinTimeS)->MinWarmUpTime(kApplyWarmUpS)->Unit(benchmark::kMillisecond);

void BM_MapInsertOps(benchmark::State& state) {
  const auto& ops = log_ops();
  for (auto _ : state) {
    std::map<Id32, std::uint64_t> m;
    for (const auto& op : ops) m.emplace(op.id, op.seq);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ops.size()));
}
BENCHMARK(BM_MapInsertOps)->MinTime(kApplyMinTimeS)->MinWarmUpTime(kApplyWarmUpS)->Unit(benchmark::kMillisecond);

std::string device_name(const DeviceId&) { return "Desk"; }

void BM_FoldList(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  ContainerFold fold(FileId{});
  const FileId folder = file_id(0);
  (void)fold.apply(make_put(1, folder, std::nullopt, "folder", true, {}), 1'000'000);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Every tenth name clashes with another, so the listing makes up names too.
    const std::uint32_t label = i % 10 == 9 ? i - 1 : i;
    (void)fold.apply(make_put(2 + i, file_id(1 + i), folder, "file " + std::to_string(label) + ".txt", false, {}),
                     1'000'000);
  }
  const DeviceNameFn names = device_name;
  for (auto _ : state) {
    auto items = fold.list(folder, names);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FoldList)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_MapInsertNames(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) names.push_back("file " + std::to_string(i) + ".txt");
  for (auto _ : state) {
    std::map<std::string, std::uint32_t> m;
    for (std::uint32_t i = 0; i < count; ++i) m.emplace(names[i], i);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MapInsertNames)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// ---- puts after a broken move cycle ----

// A tree of 100,000 folders (100 at the root, then each under an earlier one), and with Arg(1) two
// of them moved into each other by two devices so that the fold keeps an override. Then 10,000 new
// files are put into random folders, timed. Target: with the cycle at most 2x the time without.
void BM_PutsAfterCycle(benchmark::State& state) {
  constexpr std::uint32_t kFolders = 100'000, kPuts = 10'000;
  const bool cycle = state.range(0) != 0;
  double seconds = 0;
  for (auto _ : state) {
    ContainerFold fold(FileId{});
    std::mt19937_64 rng(11);
    std::uint64_t n = 1;
    std::vector<VersionId> first(kFolders);
    for (std::uint32_t d = 0; d < kFolders; ++d) {
      const Parent parent = d < 100 ? Parent() : Parent(file_id(static_cast<std::uint32_t>(rng() % d)));
      ContainerOp op = make_put(n++, file_id(d), parent, "folder " + std::to_string(d), true, {});
      first[d] = op.id;
      (void)fold.apply(std::move(op), 1'000'000);
    }
    if (cycle) {
      // Folders 0 and 1 sit at the root; each device moves one under the other.
      ContainerOp a = make_put(n++, file_id(0), file_id(1), "folder 0", true, {first[0]});
      ContainerOp b = make_put(n++, file_id(1), file_id(0), "folder 1", true, {first[1]});
      b.author[0] = 8;
      (void)fold.apply(std::move(a), 1'000'000);
      (void)fold.apply(std::move(b), 1'000'000);
      if (fold.overrides().size() != 1) vz::fatal("the cycle was not broken");
    }
    std::vector<ContainerOp> puts;
    puts.reserve(kPuts);
    for (std::uint32_t f = 0; f < kPuts; ++f) {
      puts.push_back(make_put(n++, file_id(kFolders + f), file_id(static_cast<std::uint32_t>(rng() % kFolders)),
                              "file " + std::to_string(f), false, {}));
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (ContainerOp& op : puts) benchmark::DoNotOptimize(fold.apply(std::move(op), 1'000'000));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["puts_per_s"] = static_cast<double>(state.iterations()) * kPuts / seconds;
}
BENCHMARK(BM_PutsAfterCycle)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- opening an engine over a large container log ----

const std::size_t kOpenOps = [] {
  const char* env = std::getenv("VZ_BENCH_OPEN_OPS");
  return env != nullptr ? std::max<std::size_t>(std::strtoull(env, nullptr, 10), 10'000) : 1'000'000;
}();

template <class T, class E>
T must(vz::Result<T, E> r, const char* what) {
  if (!r) vz::fatal(what);
  return std::move(r).value();
}

std::shared_ptr<vz_store::Db> open_db(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  return must(vz_store::Db::open(path, key, false), "open db");
}

Identity author_identity() {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> x{};
  s.fill(3);
  x.fill(0x59);
  return Identity::from_secrets(vz_crypto::SigningSeed(std::move(s)), vz_crypto::KxSecret(std::move(x)));
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// A founded zarn with one container whose log holds kOpenOps operations of this device: 10,000
// folders, then files put and rewritten (each rewrite superseding the previous version, every
// third one a move). The container's operations are sealed and signed as the engine seals its own
// and written straight into `ops` in large transactions, which is much faster than authoring them.
struct LargeZarn {
  std::filesystem::path dir;
  std::filesystem::path db_path;
  Bytes log;  // the container log's key in `ops`
};

const LargeZarn& large_zarn() {
  static const LargeZarn z = [] {
    LargeZarn out;
    out.dir = std::filesystem::temp_directory_path() / ("vz_bench_open_" + std::to_string(::getpid()));
    std::filesystem::remove_all(out.dir);
    std::filesystem::create_directories(out.dir);
    out.db_path = out.dir / "meta.db";
    auto db = open_db(out.db_path);
    Meta m = must(Meta::create(db, Clock::system(), author_identity(), "me", "linux"), "create");
    const Id16 container = must(m.create_container("docs"), "container").first;
    auto current = m.current_container_key(container);
    if (!current) vz::fatal("no container key");
    const std::uint32_t epoch = current->first;
    const vz_crypto::Key& key = current->second;
    const LogId log = LogId::container(container);
    const vz_crypto::Key body_key = log_key(log, key);
    const Bytes log_bytes = log.to_bytes();
    out.log = log_bytes;
    const Identity& me = m.identity();

    constexpr std::uint32_t kFolders = 10'000, kFiles = 100'000;
    std::vector<Id32> last(kFiles);
    std::vector<bool> written(kFiles, false);
    std::mt19937_64 rng(7);
    Header h;
    h.zarn_id = m.zarn_id();
    h.log = log;
    h.author = me.device_id;
    h.prev = Id32{};
    std::uint64_t hlc = Hlc::from_ms(Clock::system()() + 1'000).value();
    std::size_t done = 0;
    while (done < kOpenOps) {
      const std::size_t batch = std::min<std::size_t>(20'000, kOpenOps - done);
      auto wrote = db->tx([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
        for (std::size_t k = 0; k < batch; ++k, ++done) {
          Entry e;
          FileId file{};
          std::vector<Id32> supersedes;
          std::uint32_t slot = 0;
          if (done < kFolders) {
            e.parent = done < 100 ? Parent() : Parent(file_id(static_cast<std::uint32_t>(done % 100)));
            e.name = "folder " + std::to_string(done);
            e.kind.value = EntryKind::Directory{};
            file = file_id(static_cast<std::uint32_t>(done));
          } else {
            slot = static_cast<std::uint32_t>(rng() % kFiles);
            file = file_id(kFolders + slot);
            e.name = "a file with a longer name " + std::to_string(slot) + ".txt";
            e.parent = file_id(static_cast<std::uint32_t>(written[slot] && rng() % 3 != 0 ? slot % kFolders
                                                                                           : rng() % kFolders));
            e.size = done;
            e.mtime_ns = static_cast<std::int64_t>(done);
            if (written[slot]) supersedes.push_back(last[slot]);
          }
          h.seq = done + 1;
          h.hlc = Hlc(hlc += 1);
          const OpEnvelope env = OpEnvelope::new_encrypted(
              h, epoch, body_key, encode(FileOp{FileOp::Put{file, std::move(supersedes), std::move(e), false}}),
              me.seed);
          const Bytes bytes = env.to_bytes();
          const Id32 id = env.id();
          VZ_TRY(vz_store::op_insert(c, log_bytes, me.device_id, h.seq, id, h.hlc.value(), bytes));
          h.prev = id;
          if (done >= kFolders) {
            last[slot] = id;
            written[slot] = true;
          }
        }
        return {};
      });
      if (!wrote) vz::fatal("writing the large log");
    }
    return out;
  }();
  return z;
}

void BM_OpenEngine(benchmark::State& state) {
  const LargeZarn& z = large_zarn();
  // The first open after the rows were written also writes the derived rows: not measured.
  must(Meta::open(open_db(z.db_path), Clock::system(), author_identity()), "first open");
  double open_s = 0, read_s = 0, rows_bytes = 0, rss_bytes = 0;
  for (auto _ : state) {
    {
      // Baseline: the same rows read alone, on a connection of their own.
      auto db = open_db(z.db_path);
      const auto t0 = std::chrono::steady_clock::now();
      const auto rows = must(db->ops_of_log(z.log), "read rows");
      read_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      rows_bytes = 0;
      for (const Bytes& r : rows) rows_bytes += static_cast<double>(r.size());
    }
    ::malloc_trim(0);
    const std::uint64_t before = resident_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    Meta m = must(Meta::open(open_db(z.db_path), Clock::system(), author_identity()), "open");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    open_s += s;
    ::malloc_trim(0);
    rss_bytes = static_cast<double>(resident_bytes() - std::min(before, resident_bytes()));
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ops"] = static_cast<double>(kOpenOps);
  state.counters["open_s"] = open_s / n;
  state.counters["baseline_read_rows_s"] = read_s / n;
  state.counters["ratio_vs_baseline"] = read_s / open_s;
  state.counters["engine_rss_mib"] = rss_bytes / (1 << 20);
  state.counters["ops_rows_mib"] = rows_bytes / (1 << 20);
}
BENCHMARK(BM_OpenEngine)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("vz_bench_open_" + std::to_string(::getpid())));
  return 0;
}
