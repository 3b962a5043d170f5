// The fold depends on the set of applied ops, never on their order: random histories applied in
// many random orders, with duplicates, give the same hash, views, listings and paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_test_util.hpp"

namespace vz_meta {
namespace {

using namespace fold_test;

constexpr std::uint64_t kNow = 1'000'000'000;

// A random history of a few directories and files edited, renamed, moved (directories into each
// other, so move cycles happen), deleted, merged and committed by three devices that do not always
// see each other's latest versions.
std::vector<ContainerOp> random_history(std::mt19937_64& rng, std::vector<FileId>& files) {
  OpMaker m;
  ContainerFold seen(fid(0xC0));  // the history as its authors saw it while writing
  const DeviceId devices[] = {kLaptop, kDesk, kBob};
  constexpr int kDirs = 5, kFiles = 12, kOps = 140;
  files.clear();
  for (int i = 0; i < kDirs + kFiles; ++i) {
    FileId f{};
    f[0] = static_cast<std::uint8_t>(rng());
    f[1] = static_cast<std::uint8_t>(i);
    files.push_back(f);
  }
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* names[] = {"a", "A", "b.txt", "B.TXT", "notes.md", "x 2", "report.txt"};
  std::vector<ContainerOp> ops;
  std::uint64_t hlc = 1'000;
  for (int n = 0; n < kOps; ++n) {
    // Same hlc now and then, so author and id break ties.
    if (pick(4) != 0) hlc += 1 + pick(3);
    const DeviceId& author = devices[pick(3)];
    const std::size_t i = pick(files.size());
    const FileId& file = files[i];
    const bool is_dir = i < kDirs;
    std::vector<VersionId> sup;
    for (const Version* h : seen.heads(file)) {
      // Sometimes an author has not seen a head: concurrent versions and conflicts.
      if (pick(4) != 0) sup.push_back(h->id);
    }
    ContainerOp op;
    const std::size_t roll = pick(20);
    if (roll == 0 && !ops.empty()) {
      std::vector<VersionId> named;
      for (int k = 0; k < 3; ++k) named.push_back(ops[pick(ops.size())].id);
      op = m.commit(hlc, author, named, "c");
    } else if (roll < 3) {
      op = m.del(file, hlc, author, sup, pick(2) == 0);
    } else {
      Parent parent;
      if (pick(3) != 0) parent = files[pick(kDirs)];
      op = m.put(file, hlc, author,
                 {.parent = parent, .name = names[pick(std::size(names))], .dir = is_dir,
                  .supersedes = sup, .committed = pick(5) == 0, .size = pick(1000)});
    }
    (void)seen.apply(op, kNow);
    ops.push_back(op);
  }
  return ops;
}

struct Snapshot {
  std::array<std::uint8_t, 32> hash;
  std::vector<std::vector<DirItem>> listings;
  std::vector<std::optional<std::string>> paths;
  std::vector<FileView> views;
  std::vector<std::vector<FileId>> folded;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const ContainerFold& fold, const std::vector<FileId>& files) {
  Snapshot s{fold.state_hash(), {fold.list(std::nullopt, kNames)}, {}, {}, {}};
  for (const auto& f : files) {
    s.listings.push_back(fold.list(f, kNames));
    s.paths.push_back(fold.path_of(f));
    s.views.push_back(fold.view(f) ? *fold.view(f) : FileView{});
    s.folded.push_back(fold.folded_matches(f, "a"));
  }
  return s;
}

// Placement invariants: a shown file sits in its parent's children; no directory is on a cycle.
void check_invariants(const ContainerFold& fold, const std::vector<FileId>& files) {
  for (const auto& f : files) {
    const FileView* v = fold.view(f);
    if (v == nullptr || !v->shown) continue;
    const auto kids = fold.child_ids(v->parent);
    EXPECT_TRUE(std::binary_search(kids.begin(), kids.end(), f));
    if (v->is_dir) {
      Parent p = v->parent;
      for (std::size_t steps = 0; p && steps <= files.size(); ++steps) {
        ASSERT_NE(*p, f) << "directory on a parent cycle";
        p = fold.view(*p) ? fold.view(*p)->parent : std::nullopt;
      }
    }
  }
}

TEST(ContainerFoldProperty, ApplyOrderDoesNotMatter) {
  std::mt19937_64 rng(0x5EED'F01D);
  int cycles_seen = 0;
  for (int history = 0; history < 6; ++history) {
    std::vector<FileId> files;
    const auto ops = random_history(rng, files);
    ContainerFold reference(fid(0xC0));
    for (const auto& op : ops) (void)reference.apply(op, kNow);
    check_invariants(reference, files);
    const Snapshot want = snapshot(reference, files);

    for (int order = 0; order < 8; ++order) {
      std::vector<ContainerOp> shuffled = ops;
      // Some ops arrive twice.
      for (int k = 0; k < 10; ++k) shuffled.push_back(ops[rng() % ops.size()]);
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      // Every other order is newest first: superseders before what they supersede.
      if (order % 2 == 1) std::reverse(shuffled.begin(), shuffled.end() - 10);
      ContainerFold fold(fid(0xC0));
      std::size_t overrides_max = 0;
      for (const auto& op : shuffled) {
        (void)fold.apply(op, kNow);
        overrides_max = std::max(overrides_max, fold.overrides().size());
      }
      cycles_seen += overrides_max > 0;
      ASSERT_EQ(snapshot(fold, files), want) << "history " << history << ", order " << order;
    }
  }
  EXPECT_GT(cycles_seen, 0) << "the histories should exercise move cycles";
}

// The per-file version lists and the per-author index are kept up to date as versions arrive;
// they must always equal what their definitions give when worked out from every held version:
// all of a file's versions in stamp order, the heads being those no version of the same file
// supersedes, and an author's first change after a seq the held version with the next seq.
TEST(ContainerFoldProperty, KeptIndexesEqualTheirDefinitions) {
  std::mt19937_64 rng(0xF01D'1DE5);
  const auto stamp_less = [](const Version* a, const Version* b) {
    return std::tie(a->hlc, a->author, a->id) < std::tie(b->hlc, b->author, b->id);
  };
  for (int history = 0; history < 40; ++history) {
    std::vector<FileId> files;
    auto ops = random_history(rng, files);
    // Some versions supersede themselves or a version of another file.
    for (int k = 0; k < 6; ++k) {
      auto& op = ops[rng() % ops.size()];
      if (auto* put = std::get_if<FileOp::Put>(&op.body.value)) {
        put->supersedes.push_back(k % 2 == 0 ? op.id : ops[rng() % ops.size()].id);
      }
    }
    std::shuffle(ops.begin(), ops.end(), rng);
    ContainerFold fold(fid(0xC0));
    for (std::size_t n = 0; n < ops.size(); ++n) {
      (void)fold.apply(ops[n], kNow);
      if (n % 17 != 0 && n + 1 != ops.size()) continue;
      for (const auto& f : files) {
        std::vector<const Version*> all;
        for (const auto& [id, v] : fold.versions()) {
          if (v.file == f) all.push_back(&v);
        }
        std::sort(all.begin(), all.end(), stamp_less);
        ASSERT_EQ(fold.versions_of(f), all) << "history " << history << ", op " << n;
        std::vector<const Version*> heads;
        for (const Version* v : all) {
          if (fold.superseders_of(v->id).empty()) heads.push_back(v);
        }
        ASSERT_EQ(fold.heads(f), heads) << "history " << history << ", op " << n;
      }
    }
    for (const DeviceId& author : {kLaptop, kDesk, kBob}) {
      for (std::uint64_t seq = 0; seq <= ops.size() + 1; ++seq) {
        const Version* want = nullptr;
        for (const auto& [id, v] : fold.versions()) {
          if (v.author == author && v.seq > seq && (want == nullptr || v.seq < want->seq)) want = &v;
        }
        ASSERT_EQ(fold.first_change_after(author, seq), want) << "history " << history << ", seq " << seq;
      }
    }
    for (const auto& op : ops) EXPECT_TRUE(fold.has_applied(op.id));
    EXPECT_FALSE(fold.has_applied(Id32{0xEE}));
  }
}

// The move-cycle overrides are kept up to date op by op; after every op they must equal what the
// rule gives worked out from scratch over every directory. Moves of directories into each other by
// devices that miss each other's versions, moves under plain files, directories that stop being
// directories, self-placements and deletions, applied in random orders.
TEST(ContainerFoldProperty, KeptOverridesEqualAFullRecomputation) {
  std::mt19937_64 rng(0xC1C1'E5);
  const DeviceId devices[] = {kLaptop, kDesk, kBob};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t overrides_seen = 0, ops_checked = 0;
  for (int history = 0; history < 30; ++history) {
    constexpr std::size_t kDirs = 10, kFiles = 3;
    std::vector<FileId> ids;
    for (std::size_t i = 0; i < kDirs + kFiles; ++i) ids.push_back(fid(static_cast<std::uint8_t>(0x40 + pick(200))));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    OpMaker m;
    ContainerFold seen(fid(0xC0));
    std::vector<ContainerOp> ops;
    std::uint64_t hlc = 100;
    for (int n = 0; n < 120; ++n) {
      if (pick(3) != 0) hlc += 1 + pick(2);
      const std::size_t i = pick(ids.size());
      std::vector<VersionId> sup;
      for (const Version* h : seen.heads(ids[i])) {
        if (pick(3) != 0) sup.push_back(h->id);
      }
      ContainerOp op;
      if (pick(12) == 0) {
        op = m.del(ids[i], hlc, devices[pick(3)], sup);
      } else {
        Parent parent;
        if (pick(5) != 0) parent = ids[pick(ids.size())];  // now and then itself or a plain file
        op = m.put(ids[i], hlc, devices[pick(3)],
                   {.parent = parent, .name = "d", .dir = i < kDirs || pick(4) == 0, .supersedes = sup});
      }
      (void)seen.apply(op, kNow);
      ops.push_back(std::move(op));
    }
    if (history % 2 == 1) std::shuffle(ops.begin(), ops.end(), rng);
    ContainerFold fold(fid(0xC0));
    for (std::size_t n = 0; n < ops.size(); ++n) {
      (void)fold.apply(ops[n], kNow);
      ASSERT_EQ(fold.overrides(), fold.overrides_from_scratch()) << "history " << history << ", op " << n;
      overrides_seen += fold.overrides().size();
      ++ops_checked;
      for (const FileId& f : ids) {
        const FileView* v = fold.view(f);
        if (v == nullptr) continue;
        const auto o = fold.overrides().find(f);
        ASSERT_EQ(v->parent, o != fold.overrides().end() ? o->second : fold.raw_parent(f))
            << "history " << history << ", op " << n;
      }
    }
    check_invariants(fold, ids);
  }
  EXPECT_GT(overrides_seen, ops_checked / 4) << "the histories should keep cycles broken most of the time";
}

}  // namespace
}  // namespace vz_meta
