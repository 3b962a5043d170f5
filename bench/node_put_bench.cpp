// 10,000 puts of small files through Node::put_entry_with, their content already stored in the
// primary store: each put authors the operation, records the version as held (the retention
// transaction), reports the change and announces. Baseline in the same run: the same puts
// authored directly with Meta::author_file on a copy of the same database. The two alternate in
// blocks of 100 puts. Target: ratio = baseline time / node time >= 0.6.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "alternating.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_sync/node.hpp"

namespace {

namespace fs = std::filesystem;
using vz_meta::Id16;
using vz_meta::Meta;

constexpr std::size_t kPuts = 10'000;
constexpr std::size_t kBlock = 100;
constexpr std::size_t kFileBytes = 2'000;

template <class T, class E>
T must(vz::Result<T, E> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

std::shared_ptr<vz_store::Db> open_db(const fs::path& path) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  return must(vz_store::Db::open(path, key, false), "open db");
}

vz_meta::Identity device() {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> x{};
  s.fill(1);
  x.fill(2);
  return vz_meta::Identity::from_secrets(vz_crypto::SigningSeed(std::move(s)), vz_crypto::KxSecret(std::move(x)));
}

Id16 file_of(std::size_t i) {
  Id16 file{};
  for (int b = 0; b < 8; ++b) file[b] = static_cast<std::uint8_t>(i >> (8 * b));
  file[15] = 0xF2;
  return file;
}

// A folder with a founded zarn and one container in seed.db; copies of it for each side.
struct Prepared {
  fs::path dir;
  Id16 container{};

  fs::path copy(const std::string& name) const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path from = dir / ("seed.db" + std::string(suffix));
      if (fs::exists(from)) fs::copy_file(from, dir / (name + suffix), fs::copy_options::overwrite_existing);
    }
    return dir / name;
  }
};

Prepared prepare() {
  Prepared p;
  p.dir = fs::temp_directory_path() / ("vz_bench_node_put_" + std::to_string(::getpid()));
  fs::remove_all(p.dir);
  fs::create_directories(p.dir);
  Meta m = must(Meta::create(open_db(p.dir / "seed.db"), vz_meta::Clock::system(), device(), "me", "linux"), "create");
  p.container = must(m.create_container("docs"), "container").first;
  return p;
}

// The content of file i stored through the node; its entry.
vz_meta::Entry stored_entry(vz_sync::Node& node, const Id16& container, std::size_t i) {
  std::string text(kFileBytes, 'x');
  const std::string tag = std::to_string(i);
  text.replace(0, tag.size(), tag);
  auto reader = [&text, at = std::size_t{0}](std::span<std::uint8_t> out) mutable
      -> vz::Result<std::size_t, std::error_code> {
    const std::size_t n = std::min(out.size(), text.size() - at);
    std::memcpy(out.data(), text.data() + at, n);
    at += n;
    return n;
  };
  vz_sync::WrittenContent w = must(node.write_content(container, reader), "write content");
  vz_meta::Entry e;
  e.name = "file-" + tag + ".txt";
  e.size = w.size;
  e.mtime_ns = static_cast<std::int64_t>(i) * 1000;
  e.mode = 0644;
  e.content_hash = w.hash;
  e.content = std::move(w.content);
  return e;
}

void BM_PutEntryWithVsAuthorFile(benchmark::State& state) {
  const Prepared p = prepare();
  Meta direct = must(Meta::open(open_db(p.copy("direct.db")), vz_meta::Clock::system(), device()), "open");
  Meta for_node = must(Meta::open(open_db(p.copy("node.db")), vz_meta::Clock::system(), device()), "open");
  asio::io_context ioc;
  auto net = vz_net::MemNetwork::create();
  vz_sync::NodeConfig config;
  config.reserve_bytes = 0;
  auto node = must(vz_sync::Node::build(vz_sync::Node::Parts{std::move(for_node), p.dir / "data", std::move(config),
                                                             net->add(device().device_id), vz::Secret<32>(),
                                                             ioc.get_executor()}),
                   "build node");
  std::vector<vz_meta::Entry> entries;
  entries.reserve(kPuts);
  for (std::size_t i = 0; i < kPuts; ++i) entries.push_back(stored_entry(*node, p.container, i));

  for (auto _ : state) {
    vz_bench::time_alternating(
        state, "node", kPuts, kBlock,
        [&](std::size_t i) {
          must(node->put_entry_with(p.container, file_of(i), entries[i], std::nullopt, std::nullopt), "node put");
        },
        [&](std::size_t i) {
          const vz_meta::FileOp put{vz_meta::FileOp::Put{file_of(i), {}, entries[i], false}};
          must(direct.author_file(p.container, put), "direct put");
        });
  }
  node.reset();
  fs::remove_all(p.dir);
}
BENCHMARK(BM_PutEntryWithVsAuthorFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
