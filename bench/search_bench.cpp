// File-name search over 1,000,000 names in two containers whose folds are loaded, in a real
// meta.db: 200 queries of limit 50 (substrings of 3 to 8 characters that many or few names hold,
// prefixes of 1 or 2 characters, an extension filter, a path prefix) through Node::search.
// Baselines in the same run, on the same database: the first batch's statement of each query run
// bare, and for the texts of 3 or more characters a bare tree_fts MATCH with LIMIT 50.
// Targets: Node::search p50 under 50 ms and at most 2x the bare statement's p50. (A text that
// many names begin with, and nothing else narrowing the query, is read newest first by
// Node::search instead of through that sorting statement, so there it can beat the baseline.)
// The figures are also printed per kind of query.
//
// The names are authored as signed operations, a page of 50,000 at a time (not timed).
// VZ_BENCH_NAMES sets the number of names (at least 10,000) for a quick look. VZ_BENCH_KEEP names a
// folder that keeps the authored database between runs: a later run with the same number of names
// reopens it instead of authoring again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_node.hpp"
#include "page_author.hpp"
#include "vz/hex.hpp"
#include "vz_store/db.hpp"
#include "vz_sync/search.hpp"

namespace {

using vz_meta::Id16;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDirsPerContainer = 500;
constexpr std::size_t kQueries = 200;

const std::vector<std::string> kWords = {"Report",   "invoice", "photo",  "scan",    "notes",  "draft",  "budget",
                                         "summary",  "letter",  "Contract", "backup", "music",  "video",  "slide",
                                         "thesis",   "R\u00e9sum\u00e9", "manual", "receipt", "ticket", "paper"};
const std::vector<std::string> kExts = {"pdf", "txt", "jpg", "docx", "xlsx", "png", "mp3", "md"};

std::size_t names_wanted() {
  const char* env = std::getenv("VZ_BENCH_NAMES");
  return env != nullptr ? std::max<std::size_t>(std::strtoull(env, nullptr, 10), 10'000) : 1'000'000;
}

Id16 id_of(std::uint64_t n, std::uint8_t tag) {
  Id16 id{};
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(n >> (8 * b));
  id[15] = tag;
  return id;
}

// A number from 0 to 9,999,999 that looks random but is fixed by i.
std::uint64_t scramble(std::uint64_t i) { return (i * 2'654'435'761ull + 12'345) % 10'000'000; }

// Fills a container: directories dir-000 ... at the top, files spread over them.
void fill(vz_sync::Node& node, const Id16& container, std::size_t files, std::uint8_t tag) {
  constexpr std::size_t kPage = 50'000;
  std::vector<Id16> dirs;
  for (std::size_t d = 0; d < kDirsPerContainer; ++d) dirs.push_back(id_of(d, tag ^ 0x80));
  for (std::size_t start = 0; start < kDirsPerContainer + files; start += kPage) {
    node.write([&](vz_meta::Meta& m) {
      vz_bench::PageAuthor author(m, container);
      for (std::size_t k = start; k < std::min(kDirsPerContainer + files, start + kPage); ++k) {
        vz_meta::Entry e;
        Id16 id;
        if (k < kDirsPerContainer) {
          char name[16];
          std::snprintf(name, sizeof name, "dir-%03zu", k);
          e.name = name;
          e.kind.value = vz_meta::EntryKind::Directory{};
          e.mode = 0755;
          id = dirs[k];
        } else {
          const std::size_t i = k - kDirsPerContainer;
          const std::uint64_t n = scramble(i * 2 + tag);
          char name[96];
          std::snprintf(name, sizeof name, "%s-%07llu.%s", kWords[i % kWords.size()].c_str(),
                        static_cast<unsigned long long>(n), kExts[(i / 7) % kExts.size()].c_str());
          e.parent = dirs[i % dirs.size()];
          e.name = name;
          e.size = 0;
          e.mtime_ns = static_cast<std::int64_t>(1'600'000'000'000 + n * 1000) * 1'000'000;
          e.mode = 0644;
          id = id_of(i, tag);
        }
        author.add(vz_meta::FileOp{vz_meta::FileOp::Put{id, {}, e, false}});
      }
      author.flush();
    });
    if (start % 100'000 == 0) std::fprintf(stderr, "  %zu entries...\n", start);
  }
}

// The query mix: 60 common substrings, 60 rare ones, 40 short prefixes, 20 extensions, 20 paths.
std::vector<vz_sync::SearchQuery> queries(const Id16& first_container) {
  std::vector<vz_sync::SearchQuery> out;
  const std::vector<std::string> common = {"report", "invoice", "pho", "budget", "notes", "resume",
                                           "contract", "ticket", "scan", "paper", "slid", "receipt"};
  for (std::size_t i = 0; out.size() < 60; ++i) {
    vz_sync::SearchQuery q;
    q.text = common[i % common.size()];
    out.push_back(q);
  }
  for (std::size_t i = 0; out.size() < 120; ++i) {
    vz_sync::SearchQuery q;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07llu", static_cast<unsigned long long>(scramble(i * 7919)));
    // 3 to 7 digits of a number some file carries.
    q.text = std::string(digits).substr(0, 3 + i % 5);
    out.push_back(q);
  }
  const std::vector<std::string> prefixes = {"r", "in", "ph", "t", "no", "dr", "b", "su"};
  for (std::size_t i = 0; out.size() < 160; ++i) {
    vz_sync::SearchQuery q;
    q.text = prefixes[i % prefixes.size()];
    out.push_back(q);
  }
  for (std::size_t i = 0; out.size() < 180; ++i) {
    vz_sync::SearchQuery q;
    q.ext = i % 2 ? "PDF" : ".md";
    q.text = i % 4 < 2 ? "" : "report";
    out.push_back(q);
  }
  for (std::size_t i = 0; out.size() < kQueries; ++i) {
    vz_sync::SearchQuery q;
    char dir[16];
    std::snprintf(dir, sizeof dir, "dir-%03zu", (i * 37) % kDirsPerContainer);
    q.path_prefix = dir;
    q.containers = {first_container};
    q.text = i % 2 ? "" : "report";
    out.push_back(q);
  }
  return out;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Runs a bare MATCH and reads the row ids.
std::size_t bare_match(const vz_store::Db& db, const std::string& phrase) {
  auto r = db.with([&](vz_store::Conn& c) -> vz_store::StoreResult<std::size_t> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.query("SELECT rowid FROM tree_fts WHERE tree_fts MATCH ? LIMIT 50", phrase));
    std::size_t n = 0;
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return n;
      VZ_TRY(s.i64(0));
      ++n;
    }
  });
  return vz_bench::must(std::move(r), "bare match");
}

void explain(const vz_store::Db& db, const vz_sync::search::Sql& sql) {
  (void)db.with([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("EXPLAIN QUERY PLAN " + sql.text));
    int i = 0;
    for (const auto& p : sql.params) {
      ++i;
      VZ_TRY(std::visit([&](const auto& v) { return s.bind(i, v); }, p));
    }
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return {};
      VZ_TRY_ASSIGN(std::string detail, s.text(3));
      std::fprintf(stderr, "    plan: %s\n", detail.c_str());
    }
  });
}

// The kept folder's record of its set-up: the number of names, then the two containers in hex.
struct SetUp {
  std::size_t names = 0;
  Id16 a{};
  Id16 b{};
};

std::optional<SetUp> read_set_up(const std::filesystem::path& file) {
  std::ifstream in(file);
  SetUp s;
  std::string a, b;
  if (!(in >> s.names >> a >> b)) return std::nullopt;
  const auto ida = vz::from_hex(a);
  const auto idb = vz::from_hex(b);
  if (!ida || !idb || ida->size() != 16 || idb->size() != 16) return std::nullopt;
  std::copy(ida->begin(), ida->end(), s.a.begin());
  std::copy(idb->begin(), idb->end(), s.b.begin());
  return s;
}

// The query kinds of the mix, by index (see `queries`).
const char* kind_of_query(std::size_t i) {
  if (i < 60) return "common substring";
  if (i < 120) return "rare substring";
  if (i < 160) return "1-2 char prefix";
  if (i < 180) return "ext filter";
  return "path prefix";
}

}  // namespace

int main() {
  const std::size_t names = names_wanted();
  const char* keep = std::getenv("VZ_BENCH_KEEP");
  std::unique_ptr<vz_bench::BenchNode> bench_node =
      keep != nullptr ? vz_bench::BenchNode::kept(keep)
                      : std::make_unique<vz_bench::BenchNode>(vz_bench::bench_dir("vz_bench_search_"));
  vz_sync::Node& node = bench_node->node();
  vz_bench::large_meta_cache(node);
  const std::filesystem::path set_up_file = keep != nullptr ? std::filesystem::path(keep) / "set-up" : "";
  std::optional<SetUp> kept;
  if (bench_node->reopened()) {
    kept = read_set_up(set_up_file);
    if (!kept || kept->names != names) {
      std::fprintf(stderr, "%s holds another set-up: remove it or choose another folder\n", keep);
      return 1;
    }
    std::fprintf(stderr, "reopened the %zu names kept in %s\n", names, keep);
  }
  const Id16 a = kept ? kept->a : bench_node->new_container();
  const Id16 b = kept ? kept->b : bench_node->new_container();
  if (!kept) {
    const std::size_t files_each = names / 2 - kDirsPerContainer;
    std::fprintf(stderr, "authoring %zu names...\n", names);
    const auto t_fill = Clock::now();
    fill(node, a, files_each, 1);
    fill(node, b, files_each, 2);
    std::fprintf(stderr, "authored in %.1f s\n", ms_since(t_fill) / 1000);
    if (keep != nullptr) std::ofstream(set_up_file) << names << ' ' << vz::to_hex(a) << ' ' << vz::to_hex(b) << '\n';
  }

  const std::shared_ptr<vz_store::Db> db = node.read([](const vz_meta::Meta& m) { return m.db(); });
  const std::vector<vz_sync::SearchQuery> qs = queries(a);
  std::vector<double> search_ms, bare_ms, match_ms;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> by_kind;
  std::size_t hits = 0;
  for (int round = 0; round < 2; ++round) {  // the first round warms the caches and is not counted
    for (std::size_t i = 0; i < qs.size(); ++i) {
      const vz_sync::SearchQuery& q = qs[i];
      const vz_sync::search::Plan plan = vz_sync::search::plan(q);
      const auto t0 = Clock::now();
      const vz_sync::SearchResult r = vz_bench::must(node.search(q), "search");
      const double t_search = ms_since(t0);
      // The bare statement of the first batch (without the path's directory list, which the
      // search works out under the metadata lock).
      std::optional<std::vector<Id16>> dirs;
      if (plan.prefix) {
        dirs.emplace();
        if (auto item = node.resolve_path(q.containers.at(0), *plan.prefix)) dirs->push_back(item->file);
      }
      const vz_sync::search::Sql sql =
          vz_sync::search::batch_sql(q, plan, dirs, std::max(plan.limit, vz_sync::search::kMinBatch), 0);
      const auto t1 = Clock::now();
      const auto rows = vz_bench::must(node.search_rows(*db, sql), "bare statement");
      const double t_bare = ms_since(t1);
      double t_match = -1;
      if (plan.folded_chars >= 3) {
        std::string phrase = "\"" + plan.folded + "\"";
        const auto t2 = Clock::now();
        bare_match(*db, phrase);
        t_match = ms_since(t2);
      }
      if (round == 1) {
        search_ms.push_back(t_search);
        bare_ms.push_back(t_bare);
        if (t_match >= 0) match_ms.push_back(t_match);
        by_kind[kind_of_query(i)].first.push_back(t_search);
        by_kind[kind_of_query(i)].second.push_back(t_bare);
        hits += r.hits.size();
      } else if (i % 40 == 0 || i == 180) {
        std::fprintf(stderr, "  query %zu (text \"%s\"): %zu hits, %zu rows, %.2f ms\n", i, q.text.c_str(),
                     r.hits.size(), rows.size(), t_search);
        explain(*db, sql);
      }
    }
  }
  const double p50 = percentile(search_ms, 0.5);
  std::printf("names %zu, queries %zu, hits %zu\n", names, qs.size(), hits);
  std::printf("Node::search            p50 %8.2f ms   p95 %8.2f ms\n", p50, percentile(search_ms, 0.95));
  std::printf("bare first-batch SQL    p50 %8.2f ms   p95 %8.2f ms\n", percentile(bare_ms, 0.5),
              percentile(bare_ms, 0.95));
  std::printf("bare tree_fts MATCH 50  p50 %8.2f ms   (%zu texts of 3+ characters)\n", percentile(match_ms, 0.5),
              match_ms.size());
  for (const auto& [kind, times] : by_kind) {
    std::printf("  %-18s search p50 %8.2f ms  p95 %8.2f ms   bare p50 %8.2f ms\n", kind.c_str(),
                percentile(times.first, 0.5), percentile(times.first, 0.95), percentile(times.second, 0.5));
  }
  std::printf("ratio search/bare p50   %.2f (target <= 2.0); search p50 target < 50 ms\n",
              p50 / std::max(percentile(bare_ms, 0.5), 1e-9));
  return 0;
}
