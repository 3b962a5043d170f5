// Container fold: applying a large log and listing a large folder, each beside a std::map
// baseline of the same number of entries measured in the same run.
//
//   BM_FoldApply        100,000 ops: 500 folders, 10,000 files, then edits, moves and deletions
//   BM_MapInsertOps     baseline: 100,000 inserts of 32-byte ids into a std::map
//   BM_FoldList/N       listing one folder of N files (N = 1,000 and 10,000)
//   BM_MapInsertNames/N baseline: N name inserts into a std::map
// The listing sorts, so its time per entry should grow like log N, as the baseline's does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vz_meta/container_fold.hpp"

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

// 500 folders (20 at the root, 480 below them), 10,000 files, then edits, moves and deletions.
std::vector<ContainerOp> make_log() {
  constexpr std::uint32_t kFolders = 500, kFiles = 10'000, kOps = 100'000;
  std::mt19937_64 rng(42);
  std::vector<ContainerOp> ops;
  ops.reserve(kOps);
  std::uint64_t n = 1;
  for (std::uint32_t d = 0; d < kFolders; ++d) {
    const Parent parent = d < 20 ? Parent() : Parent(file_id(d % 20));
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

void BM_FoldApply(benchmark::State& state) {
  const auto& ops = log_ops();
  for (auto _ : state) {
    ContainerFold fold(FileId{});
    for (const auto& op : ops) benchmark::DoNotOptimize(fold.apply(op, 1'000'000));
    benchmark::DoNotOptimize(fold.views().size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ops.size()));
}
BENCHMARK(BM_FoldApply)->Unit(benchmark::kMillisecond);

void BM_MapInsertOps(benchmark::State& state) {
  const auto& ops = log_ops();
  for (auto _ : state) {
    std::map<Id32, std::uint64_t> m;
    for (const auto& op : ops) m.emplace(op.id, op.seq);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ops.size()));
}
BENCHMARK(BM_MapInsertOps)->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
