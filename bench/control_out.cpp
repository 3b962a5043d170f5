// `out` of a control result holding 100,000 records with 32-byte ids (their JSON form with sorted
// members, then the line as the reply writer makes it: into 64 KiB blocks, ids turned into hex text
// on the way) beside
// writing the same value, already holding its ids as hex text, with nlohmann's dump().
//
// Both run in the same benchmark, alternating (and which goes first), so that the shared
// machine's noise falls on both alike. Reported per result: out_ms, baseline_ms, and
// ratio = baseline time / out time (1.0 = as fast as the bare dump; the target is >= 0.5).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vz/hex.hpp"
#include "vz_daemon/util.hpp"
#include "vz_ipc/json_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vz_daemon::Json;

constexpr std::size_t kRecords = 100'000;

struct Record {
  std::array<std::uint8_t, 32> version{};
  std::string path;
  std::uint64_t size = 0;
  bool head = false;
};

void to_json(Json& j, const Record& r) {
  j = Json::object();
  j["version"] = r.version;
  j["path"] = r.path;
  j["size"] = r.size;
  j["head"] = r.head;
}

std::vector<Record> records() {
  std::vector<Record> out(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    for (std::size_t b = 0; b < 32; ++b) out[i].version[b] = static_cast<std::uint8_t>(i * 31 + b * 7);
    out[i].path = "folder/sub/file-" + std::to_string(i) + ".txt";
    out[i].size = i * 4096;
    out[i].head = i % 3 == 0;
  }
  return out;
}

Json already_hex(const std::vector<Record>& rs) {
  Json a = Json::array();
  for (const Record& r : rs)
    a.push_back(Json{{"version", vz::to_hex(r.version)}, {"path", r.path}, {"size", r.size}, {"head", r.head}});
  return a;
}

void BM_OutVsDump(benchmark::State& state) {
  const std::vector<Record> rs = records();
  const Json hex = already_hex(rs);
  Clock::duration in_out{}, in_dump{};
  std::size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    auto measure_out = [&] {
      auto t0 = Clock::now();
      auto v = vz_daemon::out(rs);
      if (!v) std::abort();
      vz_ipc::LineBuffer line;
      vz_ipc::append_hexified(line, *v);
      in_out += Clock::now() - t0;
      bytes = line.size();
      // The value is dropped outside the measurement, as the baseline's is.
    };
    auto measure_dump = [&] {
      auto t0 = Clock::now();
      std::string line = hex.dump();
      in_dump += Clock::now() - t0;
      if (line.size() != bytes && bytes != 0) std::abort();
    };
    if (n % 2 == 0) {
      measure_out();
      measure_dump();
    } else {
      measure_dump();
      measure_out();
    }
    ++n;
  }
  const double ms = 1e3 / static_cast<double>(n);
  const double out_ms = std::chrono::duration<double>(in_out).count() * ms;
  const double dump_ms = std::chrono::duration<double>(in_dump).count() * ms;
  state.counters["out_ms"] = out_ms;
  state.counters["baseline_ms"] = dump_ms;
  state.counters["ratio"] = dump_ms / out_ms;
}
BENCHMARK(BM_OutVsDump)->Iterations(10)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
