// Content between two devices, two processes on loopback, beside two Syncthing instances syncing
// the same files on loopback. Two passes, each with fresh nodes and fresh instances: the 1 GiB
// mixed tree of the import benchmark (figure: MB/s), then its 4,096 small files alone (figure:
// files per second). Targets: at least 3x Syncthing's MB/s, at least 2x its files per second.
//
// Ours: node A (this process) imports the files as the import benchmark does, once per pass.
// Each run starts A over that data and this program again as device B (a joined database holding
// the genesis and the zarn key, nothing else), told A's address. B syncs the logs over QUIC and,
// once they match A's heads, hands every chunk of every head version to one fetch_missing. Timed
// from B's start until B holds every chunk; then B checks that every chunk verifies and every
// file's plaintext hashes to its entry's content hash.
//
// Syncthing: two fresh instances (syncthing.hpp), A's folder send-only over a hard-linked copy of
// the files, B's receive-only and paused. With both running, configured and connected and A done
// scanning, timed from unpausing B's folder until B's folder status shows idle, nothing needed and
// every byte in sync; then `diff -r` compares the two folders.
//
// The two sides take turns, the first alternating from run to run; the page cache is dropped
// before each timed run; the median of 3 runs counts. Run it through scripts/bench-syncthing: it
// installs Syncthing when missing and runs this program inside its own network namespace with
// only `lo` up. Never in CI. VZ_BENCH_DIR chooses the folder (default: the system's temporary
// folder); VZ_BENCH_TREE names an existing tree to reuse (made there when missing).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "catchup_common.hpp"
#include "mixed_tree.hpp"
#include "process.hpp"
#include "syncthing.hpp"
#include "timing.hpp"
#include "tree_import.hpp"
#include "vz/hex.hpp"
#include "vz_sync/fetch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vz_bench;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr const char* kBArg = "--fetch-as-b";
constexpr const char* kFolder = "vzbench";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- device B, in a process of its own ----

struct BArgs {
  fs::path db, data;
  std::vector<std::string> hints;  // A's addresses
  Id16 container{};
  std::uint64_t zarn_seq = 0, container_seq = 0;  // A's heads
};

// Every chunk of every head version of `container` as B's fold holds it, and the head versions.
std::vector<vz_sync::Missing> head_chunks(vz_sync::Node& b, const Id16& container, std::vector<Id32>& versions) {
  return b.read([&](const Meta& m) {
    std::vector<vz_sync::Missing> list;
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) vz::fatal("B: the container is not loaded");
    for (const auto& [file, view] : slot->fold.views()) {
      for (const vz_meta::Version* v : slot->fold.heads(file)) {
        const auto* put = v->body.put();
        if (put == nullptr) continue;
        const auto* refs = std::get_if<vz_meta::Content::Refs>(&put->entry.content.value);
        if (refs == nullptr) vz::fatal("B: a file of the tree holds an indirect reference list");
        versions.push_back(v->id);
        for (const vz_meta::ChunkRef& ref : refs->refs) list.push_back(vz_sync::Missing{v->id, 0, list.size(), ref});
      }
    }
    return list;
  });
}

// Prints "held <s> <s>" (seconds from its start until the logs matched A's heads, and until every
// chunk was held) once B holds every chunk, then "verified <versions> <chunks>" once they all
// verify; exits with 1 on any shortfall.
int run_b(const BArgs& args) {
  const auto t0 = Clock::now();
  Runtime rt;
  Meta meta = must(Meta::open(open_db(args.db), vz_meta::Clock::system(), identity_of(2)), "open B");
  auto b = start_node(std::move(meta), args.data, 2, rt, quiet_config());
  const Id32 a_id = identity_of(1).device_id;
  for (const std::string& hint : args.hints) b->transport()->add_address_hint(a_id, hint);
  const Bytes zarn_log = vz_meta::LogId::zarn().to_bytes();
  const Bytes container_log = vz_meta::LogId::container(args.container).to_bytes();
  for (;;) {
    const bool matched = b->read([&](const Meta& m) {
      return m.db()->op_max_seq(zarn_log, a_id).value_or(0) >= args.zarn_seq &&
             m.db()->op_max_seq(container_log, a_id).value_or(0) >= args.container_seq;
    });
    if (matched) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double logs_s = seconds_since(t0);
  std::vector<Id32> versions;
  const std::vector<vz_sync::Missing> list = head_chunks(*b, args.container, versions);
  (void)rt.run(vz_sync::fetch_missing(b, b->primary(), args.container, list));
  for (const vz_sync::Missing& m : list) {
    if (!b->primary()->has(args.container, m.chunk.id)) {
      std::fprintf(stderr, "B: a chunk did not arrive\n");
      return 1;
    }
  }
  std::printf("held %.3f %.3f\n", logs_s, seconds_since(t0));
  std::fflush(stdout);
  for (const Id32& v : versions) {
    const auto ok = rt.run(b->verify_version(args.container, v));
    if (!ok || !*ok) {
      std::fprintf(stderr, "B: a file does not verify\n");
      return 1;
    }
  }
  std::printf("verified %zu %zu\n", versions.size(), list.size());
  std::fflush(stdout);
  rt.run(stop(b));
  return 0;
}

// ---- device A, in this process ----

// A's zarn with B as a member granted the container, the files imported, and B's way in.
class OursPass {
 public:
  OursPass(fs::path dir, const fs::path& tree, const std::vector<TreeFile>& files) : dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto [m, second] = found_for_two(dir_ / "a.db", "tree");
    b_info_ = std::move(second);
    Runtime rt;
    auto a = start_node(std::move(m), dir_ / "a", 1, rt, quiet_config());
    ImportSplit split;
    import_tree(*a, b_info_.container, tree, files, split);
    const Id32 a_id = a->device_id();
    std::tie(zarn_seq_, container_seq_) = a->read([&](const Meta& am) {
      return std::pair(am.db()->op_max_seq(vz_meta::LogId::zarn().to_bytes(), a_id).value_or(0),
                       am.db()->op_max_seq(vz_meta::LogId::container(b_info_.container).to_bytes(), a_id).value_or(0));
    });
    rt.run(stop(a));
  }
  ~OursPass() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One run with a fresh B: the seconds from B's start until it holds every chunk.
  double run(int n) {
    const fs::path b_db = dir_ / ("b" + std::to_string(n) + ".db"), b_data = dir_ / ("b" + std::to_string(n));
    (void)b_info_.join(b_db);  // closed again: B's process opens it
    Runtime rt;
    auto a = start_node(must(Meta::open(open_db(dir_ / "a.db"), vz_meta::Clock::system(), identity_of(1)), "open A"),
                        dir_ / "a", 1, rt, quiet_config());
    std::string hints;
    for (const std::string& h : a->transport()->address_hints()) hints += (hints.empty() ? "" : ",") + h;
    int out[2];
    if (::pipe(out) != 0) vz::fatal("pipe");
    drop_page_cache();
    const auto t0 = Clock::now();
    const pid_t child =
        spawn_program({fs::read_symlink("/proc/self/exe").string(), kBArg, b_db.string(), b_data.string(), hints,
                       vz::to_hex(b_info_.container), std::to_string(zarn_seq_), std::to_string(container_seq_)},
                      {{}, std::nullopt, out[1]});
    ::close(out[1]);
    if (child < 0) vz::fatal("cannot start B");
    FILE* from_b = ::fdopen(out[0], "r");
    char line[256];
    double seconds = -1, logs_s = 0, b_s = 0;
    if (std::fgets(line, sizeof line, from_b) && std::sscanf(line, "held %lf %lf", &logs_s, &b_s) == 2) {
      seconds = seconds_since(t0);
    }
    const bool verified = std::fgets(line, sizeof line, from_b) && std::strncmp(line, "verified ", 9) == 0;
    std::fclose(from_b);
    const int status = wait_program(child);
    rt.run(stop(a));
    if (seconds < 0 || !verified || status != 0) vz::fatal("B did not bring and verify every chunk");
    std::printf("  ours: B's logs matched A's heads after %.2f s, every chunk held after %.2f s (B's own clock)\n",
                logs_s, b_s);
    remove_db(b_db);
    fs::remove_all(b_data);
    return seconds;
  }

 private:
  fs::path dir_;
  SecondDevice b_info_;
  std::uint64_t zarn_seq_ = 0, container_seq_ = 0;
};

// ---- Syncthing ----

// One run with two fresh instances: the seconds from unpausing B's folder until B holds every
// byte; negative when a step fails (said on standard error).
double run_syncthing(const fs::path& dir, const fs::path& tree, const std::vector<TreeFile>& files,
                     std::uint64_t bytes) {
  fs::remove_all(dir);
  const fs::path a_folder = dir / "a-folder", b_folder = dir / "b-folder";
  for (const TreeFile& f : files) {
    fs::create_directories((a_folder / f.rel).parent_path());
    fs::create_hard_link(tree / f.rel, a_folder / f.rel);
  }
  fs::create_directories(b_folder);
  double seconds = -1;
  {
    Syncthing a(dir / "a-home", 18384, 22101), b(dir / "b-home", 18385, 22102);
    if (!a.start() || !b.start() || !a.configure() || !b.configure() || !a.add_device(b, "B") ||
        !b.add_device(a, "A") || !a.add_folder(kFolder, a_folder, "sendonly", b, false) ||
        !b.add_folder(kFolder, b_folder, "receiveonly", a, true)) {
      return -1;
    }
    // Syncthing's byte counts include 128 bytes per folder: B's target is what A counts.
    std::uint64_t a_bytes = 0;
    const auto scanned = [&] {
      const auto s = a.folder_status(kFolder);
      if (!s || s->value("state", "") != "idle" || s->value("localFiles", 0ull) != files.size()) return false;
      a_bytes = s->value("localBytes", 0ull);
      return a_bytes >= bytes;
    };
    if (!poll_until(scanned, std::chrono::minutes(10), std::chrono::milliseconds(100)) ||
        !poll_until([&] { return a.connected_to(b) && b.connected_to(a); }, std::chrono::minutes(2))) {
      std::fprintf(stderr, "syncthing: A did not finish scanning or the two did not connect\n");
      return -1;
    }
    drop_page_cache();
    const auto t0 = Clock::now();
    if (!b.unpause_folder(kFolder)) return -1;
    const auto in_sync = [&] {
      const auto s = b.folder_status(kFolder);
      return s && s->value("state", "") == "idle" && s->value("needBytes", 1ull) == 0 &&
             s->value("globalFiles", 0ull) == files.size() && s->value("globalBytes", 0ull) == a_bytes &&
             s->value("inSyncBytes", 0ull) == a_bytes;
    };
    if (!poll_until(in_sync, std::chrono::minutes(30))) {
      std::fprintf(stderr, "syncthing: B's folder did not come in sync\n");
      return -1;
    }
    seconds = seconds_since(t0);
  }
  if (run_program({"diff", "-r", "-q", a_folder.string(), b_folder.string()}) != 0) {
    std::fprintf(stderr, "syncthing: B's copy differs from A's\n");
    seconds = -1;
  }
  fs::remove_all(dir);
  return seconds;
}

// ---- the two passes ----

struct Pass {
  const char* name;
  std::vector<TreeFile> files;
  std::uint64_t bytes = 0;
  std::vector<double> ours, syncthing;
};

void run_pass(Pass& pass, const fs::path& tree, const fs::path& work) {
  for (const TreeFile& f : pass.files) pass.bytes += f.size;
  std::printf("%s: %zu files, %.0f MB; A imports them...\n", pass.name, pass.files.size(),
              static_cast<double>(pass.bytes) / 1e6);
  std::fflush(stdout);
  OursPass ours(work / "ours", tree, pass.files);
  for (int run = 0; run < kRuns; ++run) {
    const auto ours_run = [&] { pass.ours.push_back(ours.run(run)); };
    double st_s = -1;
    const auto syncthing_run = [&] {
      st_s = run_syncthing(work / "syncthing", tree, pass.files, pass.bytes);
      if (st_s > 0) pass.syncthing.push_back(st_s);
    };
    // Which goes first alternates, so that a shared machine's drift weighs on both alike.
    if (run % 2 == 0) {
      ours_run();
      syncthing_run();
    } else {
      syncthing_run();
      ours_run();
    }
    char st[32] = "failed";
    if (st_s > 0) std::snprintf(st, sizeof st, "%.2f s", st_s);
    std::printf("  run %d: ours %.2f s, syncthing %s\n", run + 1, pass.ours.back(), st);
  }
}

void report(const Pass& pass) {
  const double mb = static_cast<double>(pass.bytes) / 1e6, n = static_cast<double>(pass.files.size());
  const double ours = median(pass.ours);
  std::printf("\n%s, median of %d runs:\n", pass.name, kRuns);
  std::printf("  ours (fetch_missing over QUIC)  %8.1f MB/s  %8.0f files/s  (%.2f s)\n", mb / ours, n / ours, ours);
  if (pass.syncthing.empty()) {
    std::printf("  syncthing                       (missing or failed)\n");
    return;
  }
  const double st = median(pass.syncthing);
  std::printf("  syncthing 1.19 (tcp)            %8.1f MB/s  %8.0f files/s  (%.2f s)\n", mb / st, n / st, st);
  std::printf("  ours / syncthing                %8.2fx\n", st / ours);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], kBArg) == 0) {
    BArgs args{argv[2], argv[3], {}, {}, std::strtoull(argv[6], nullptr, 10), std::strtoull(argv[7], nullptr, 10)};
    for (std::string rest = argv[4]; !rest.empty();) {
      const auto comma = rest.find(',');
      args.hints.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    auto id = vz::from_hex(argv[5]);
    if (!id || id->size() != 16) return 2;
    std::copy(id->begin(), id->end(), args.container.begin());
    return run_b(args);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* env = std::getenv("VZ_BENCH_TREE");
  const fs::path tree = env ? fs::path(env) : bench_dir("vz_mixed_tree_");
  if (!make_mixed_tree(tree)) {
    std::fprintf(stderr, "cannot write the mixed tree under %s\n", tree.c_str());
    return 1;
  }
  if (!drop_page_cache()) std::printf("note: the page cache cannot be dropped (not root): runs are not cold\n");
  if (run_program({"syncthing", "--version"}, {{}, "/dev/null", -1}) != 0) {
    std::printf("note: syncthing is missing: only our figures\n");
  }
  const fs::path work = bench_dir("vz_fetch_vs_syncthing_");
  Pass full{"1 GiB mixed tree (8 x 64 MiB, 384 x 1 MiB, 4,096 x 32 KiB)", mixed_tree_files(), 0, {}, {}};
  Pass small{"the 4,096 small files alone (32 KiB each)", {}, 0, {}, {}};
  for (const TreeFile& f : full.files) {
    if (*f.rel.begin() == "small") small.files.push_back(f);
  }
  run_pass(full, tree, work);
  run_pass(small, tree, work);
  report(full);
  report(small);
  std::printf("\ntargets: ours at least 3x Syncthing's MB/s over the whole tree, at least 2x its files/s over the "
              "small files\n");
  std::error_code ec;
  fs::remove_all(work, ec);
  if (env == nullptr) fs::remove_all(tree, ec);
  return 0;
}
