// The retention pass over a pinned primary store holding 1,000,000 versions (250,000 files with 4
// committed versions each, all kept by the container's history; one made-up chunk per version;
// set-up not timed). Printed as versions per second:
//   first pass (no retained rows yet) beside the same rows and counts written by
//     StoreCtx::set_retained in a bare loop into a fresh store;
//   steady pass (nothing changed, nothing written) beside loading the retained rows plus one walk
//     over the fold's versions.
// Targets: first pass at least 0.5x its baseline, steady pass at least 0.3x its baseline.
//
// The versions are authored as signed operations, a page of 50,000 at a time (not timed).
// VZ_BENCH_FILES sets the number of files (at least 1,000) for a quick look.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_node.hpp"
#include "page_author.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vz_meta::Id16;
using vz_meta::Id32;

constexpr std::size_t kVersionsPerFile = 4;
constexpr int kRounds = 5;

std::size_t files_wanted() {
  const char* env = std::getenv("VZ_BENCH_FILES");
  return env != nullptr ? std::max<std::size_t>(std::strtoull(env, nullptr, 10), 1'000) : 250'000;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Id16 file_id(std::uint64_t n) {
  Id16 id{};
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(n >> (8 * b));
  id[15] = 0x5A;
  return id;
}

vz_meta::ChunkRef chunk_of(std::uint64_t n) {
  std::array<std::uint8_t, 8> seed{};
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return vz_meta::ChunkRef{vz_crypto::blake3(seed), 4096, 0};
}

// Authors `files` files of kVersionsPerFile committed versions each, every one superseding the last,
// a page of kPage operations at a time.
void fill(vz_sync::Node& node, const Id16& container, std::size_t files) {
  constexpr std::size_t kPage = 50'000;
  constexpr std::size_t kFilesPerPage = kPage / kVersionsPerFile;
  for (std::size_t start = 0; start < files; start += kFilesPerPage) {
    node.write([&](vz_meta::Meta& m) {
      vz_bench::PageAuthor author(m, container);
      for (std::size_t f = start; f < std::min(files, start + kFilesPerPage); ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%07zu", f);
        std::optional<Id32> last;
        for (std::size_t k = 0; k < kVersionsPerFile; ++k) {
          vz_meta::Entry e;
          e.name = name;
          e.size = 4096;
          e.mode = 0644;
          e.content.value = vz_meta::Content::Refs{{chunk_of(f * kVersionsPerFile + k)}};
          std::vector<Id32> sup;
          if (last) sup.push_back(*last);
          last = author.add(vz_meta::FileOp{vz_meta::FileOp::Put{file_id(f), sup, e, true}});
        }
      }
      author.flush();
    });
    if (start % 50'000 == 0) std::fprintf(stderr, "  %zu files...\n", start);
  }
}

struct Row {
  Id32 version;
  vz_sync::RetainKind kind;
  vz_meta::ChunkRef ref;
};

}  // namespace

int main() {
  const std::size_t files = files_wanted();
  const std::size_t versions = files * kVersionsPerFile;
  vz_bench::BenchNode bench(vz_bench::bench_dir("vz_retention_bench_"));
  vz_sync::Node& node = bench.node();
  vz_bench::large_meta_cache(node);
  const Id16 c = bench.new_container();
  const Id16 store = node.primary()->store_id();
  vz_bench::must(node.write([&](vz_meta::Meta& m) {
    vz_meta::ZarnOp::SetStoreSettings s;
    s.store = store;
    s.container = c;
    s.mode = vz_meta::Mode::Pinned;
    return m.author_zarn(vz_meta::ZarnOp{s});
  }),
                 "pin the store");
  const auto t_fill = Clock::now();
  fill(node, c, files);
  std::fprintf(stderr, "set-up: %zu versions authored in %.1f s\n", versions, seconds_since(t_fill));

  // The pass under test.
  const auto t_first = Clock::now();
  auto first = vz_bench::must(vz_sync::retention_pass(node, node.primary(), c), "first pass");
  const double first_s = seconds_since(t_first);
  // The steady pass and its baseline are short: each is the fastest of kRounds, the least
  // disturbed on a shared machine.
  double steady_s = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto t_steady = Clock::now();
    (void)vz_bench::must(vz_sync::retention_pass(node, node.primary(), c), "steady pass");
    steady_s = std::min(steady_s, seconds_since(t_steady));
  }
  const auto kept = vz_bench::must(node.primary()->retained(c), "retained rows");
  if (kept.size() != versions || first.size() != versions) {
    std::fprintf(stderr, "unexpected pass result: %zu rows, %zu missing chunks, %zu versions\n", kept.size(),
                 first.size(), versions);
    return 1;
  }

  // Baseline of the first pass: the same rows and counts, one set_retained each, into a fresh store.
  std::vector<Row> rows;
  rows.reserve(versions);
  node.read([&](const vz_meta::Meta& m) {
    const vz_meta::ContainerFold& fold = m.slot(c)->fold;
    for (const auto& [id, v] : fold.versions()) {
      if (!v.is_live()) continue;
      const auto& refs = std::get<vz_meta::Content::Refs>(v.body.put()->entry.content.value).refs;
      rows.push_back(Row{id, fold.is_head(id) ? vz_sync::RetainKind::Head : vz_sync::RetainKind::History, refs[0]});
    }
  });
  const std::filesystem::path bare_dir = vz_bench::bench_dir("vz_retention_bare_");
  std::filesystem::remove_all(bare_dir);
  std::filesystem::create_directories(bare_dir);
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  auto db = vz_bench::must(vz_store::Db::open(bare_dir / "store.db", key, false), "open the bare store");
  auto bare = vz_bench::must(vz_sync::StoreCtx::create(store, false, db, bare_dir), "the bare store");
  const auto t_bare = Clock::now();
  for (const Row& r : rows) {
    vz_bench::must(bare->set_retained(c, r.version, std::nullopt, r.kind, std::span(&r.ref, 1), {}, false, 1), "bare row");
  }
  const double bare_s = seconds_since(t_bare);

  // Baseline of the steady pass: the rows loaded and one walk over the fold's versions.
  double load_s = 1e9;
  std::size_t live = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t_load = Clock::now();
    const auto loaded = vz_bench::must(node.primary()->retained(c), "load rows");
    live = node.read([&](const vz_meta::Meta& m) {
      std::size_t n = 0;
      for (const auto& [id, v] : m.slot(c)->fold.versions()) n += v.is_live() && loaded.contains(id) ? 1 : 0;
      return n;
    });
    load_s = std::min(load_s, seconds_since(t_load));
  }
  bare.reset();
  db.reset();
  std::filesystem::remove_all(bare_dir);

  const double n = static_cast<double>(versions);
  std::printf("retention pass over %zu versions (%zu files), pinned primary store\n", versions, files);
  std::printf("  first pass:  %10.0f versions/s   baseline set_retained loop: %10.0f versions/s   ratio %.2fx (target 0.5x)\n",
              n / first_s, n / bare_s, bare_s / first_s);
  std::printf("  steady pass: %10.0f versions/s   baseline load + fold walk:  %10.0f versions/s   ratio %.2fx (target 0.3x)\n",
              n / steady_s, static_cast<double>(live) / load_s, load_s / steady_s * n / static_cast<double>(live));
  return 0;
}
