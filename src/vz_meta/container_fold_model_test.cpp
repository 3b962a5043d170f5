#include <gtest/gtest.h>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_names.hpp"
#include "vz_meta/container_fold_test_util.hpp"

namespace vz_meta {
namespace {

using namespace fold_test;

constexpr std::uint64_t kNow = 1'000'000'000;

TEST(ContainerFoldModel, LocalSupersededMsTakesTheEarlierOfRestoredAndSuperseder) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(1), Hlc::from_ms(4000).value(), kLaptop, {.name = "a"});
  const auto b = m.put(fid(1), Hlc::from_ms(5000).value(), kLaptop, {.name = "a", .supersedes = {a.id}});
  const auto lone = m.put(fid(2), Hlc::from_ms(4000).value(), kLaptop, {.name = "b"});
  fold.restore_superseded_ms(a.id, 1000);
  fold.restore_superseded_ms(lone.id, 1000);
  (void)fold.apply(a, kNow);
  (void)fold.apply(lone, kNow);
  EXPECT_EQ(fold.local_superseded_ms(a.id), std::nullopt) << "no superseder yet";
  (void)fold.apply(b, kNow);
  EXPECT_EQ(fold.local_superseded_ms(a.id), 1000u);
  EXPECT_EQ(fold.superseded_at(a.id), Hlc::from_ms(5000));
  EXPECT_EQ(fold.local_superseded_ms(lone.id), std::nullopt) << "a restored value alone is not a superseder";

  ContainerFold fresh(fid(0xC0));
  for (const auto& op : {a, b}) (void)fresh.apply(op, kNow);
  EXPECT_EQ(fresh.local_superseded_ms(a.id), 5000u);
}

// The loader restores stored times after folding the log: the earlier time wins either way.
TEST(ContainerFoldModel, RestoredSupersededMsAfterTheOpsKeepsTheEarlier) {
  OpMaker m;
  const auto a = m.put(fid(1), Hlc::from_ms(4000).value(), kLaptop, {.name = "a"});
  const auto b = m.put(fid(1), Hlc::from_ms(5000).value(), kLaptop, {.name = "a", .supersedes = {a.id}});
  for (const auto& [restored, want] : {std::pair{1000u, 1000u}, std::pair{9000u, 5000u}}) {
    ContainerFold fold(fid(0xC0));
    for (const auto& op : {a, b}) (void)fold.apply(op, kNow);
    fold.restore_superseded_ms(a.id, restored);
    EXPECT_EQ(fold.local_superseded_ms(a.id), want) << restored;
  }
}

// A chain of deleted directories, `levels` deep below the top one, with one live file at the
// bottom: the top stays visible exactly while the file is at most 257 levels below it.
TEST(ContainerFoldModel, DeletedDirectoryIsVisibleThroughAtMost257Levels) {
  for (const auto& [dirs_below, visible] : {std::pair{256, true}, std::pair{257, false}}) {
    OpMaker m;
    ContainerFold fold(fid(0xC0));
    std::uint64_t h = 100;
    auto file_id = [](int i) {
      FileId f{};
      f[0] = static_cast<std::uint8_t>(i >> 8);
      f[1] = static_cast<std::uint8_t>(i);
      f[2] = 0xD1;
      return f;
    };
    Parent parent;
    for (int i = 0; i <= dirs_below; ++i) {
      const auto put = m.put(file_id(i), ++h, kLaptop, {.parent = parent, .name = "d", .dir = true});
      (void)fold.apply(put, kNow);
      (void)fold.apply(m.del(file_id(i), ++h, kLaptop, {put.id}), kNow);
      parent = file_id(i);
    }
    const FileId leaf = fid(0xEE);
    (void)fold.apply(m.put(leaf, ++h, kLaptop, {.parent = parent, .name = "f"}), kNow);
    // The file sits dirs_below + 1 levels below the top directory.
    EXPECT_EQ(fold.visible_inner(file_id(0), 0), visible) << dirs_below + 1 << " levels";
    EXPECT_TRUE(fold.visible_inner(file_id(dirs_below), 0));
    EXPECT_FALSE(fold.exists(file_id(0)));
  }
}

TEST(ContainerFoldModel, FoldedMatchesUsesWholeNameLowerCaseAndSkipsDeleted) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  (void)fold.apply(m.put(fid(9), 10, kLaptop, {.name = "readme"}), kNow);
  (void)fold.apply(m.put(fid(3), 11, kDesk, {.name = "ReadMe"}), kNow);
  const auto gone = m.put(fid(5), 12, kDesk, {.name = "Readme"});
  (void)fold.apply(gone, kNow);
  (void)fold.apply(m.del(fid(5), 13, kDesk, {gone.id}), kNow);
  (void)fold.apply(m.put(fid(7), 14, kDesk, {.parent = fid(9), .name = "README"}), kNow);
  EXPECT_EQ(fold.folded_matches(std::nullopt, "README"), (std::vector<FileId>{fid(3), fid(9)}));
  EXPECT_TRUE(fold.folded_matches(std::nullopt, "READMEs").empty());
}

TEST(ContainerFoldModel, LowerCaseNameIsFullMappingWithFinalSigma) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Report.TXT", "report.txt"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},              // ΟΔΟΣ -> οδος
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.txt"},      // ΟΔΟΣ.txt -> οδοσ.txt
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                               // İ -> i + U+0307
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                                            // Été keeps its accents
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},                                              // ß unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_name(c.in), c.out) << c.in;

  // The index uses the same mapping: a capital final sigma finds its lower-case form.
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  (void)fold.apply(m.put(fid(1), 10, kLaptop, {.name = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}), kNow);
  EXPECT_EQ(fold.folded_matches(std::nullopt, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), std::vector<FileId>{fid(1)});
}

TEST(ContainerFoldModel, IsCommittedRules) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  // A deletion named by a commit is still not committed.
  const auto p1 = m.put(fid(1), 10, kLaptop, {.name = "a"});
  const auto d1 = m.del(fid(1), 11, kLaptop, {p1.id}, false);
  // Two conflicting puts resolved by a merge: both are committed.
  const auto p2a = m.put(fid(2), 10, kLaptop, {.name = "b"});
  const auto p2b = m.put(fid(2), 11, kDesk, {.name = "b"});
  const auto merge = m.put(fid(2), 12, kDesk, {.name = "b", .supersedes = {p2a.id, p2b.id}});
  // Superseded only by a plain deletion: not committed; by a to-trash deletion: committed.
  const auto p3 = m.put(fid(3), 10, kLaptop, {.name = "c"});
  const auto d3 = m.del(fid(3), 11, kLaptop, {p3.id}, false);
  const auto p4 = m.put(fid(4), 10, kLaptop, {.name = "d"});
  const auto d4 = m.del(fid(4), 11, kLaptop, {p4.id}, true);
  // The committed flag; a commit that arrives before the version it names.
  const auto p5 = m.put(fid(5), 10, kLaptop, {.name = "e", .committed = true});
  const auto p6 = m.put(fid(6), 10, kLaptop, {.name = "f"});
  const auto c = m.commit(20, kLaptop, {d1.id, p6.id});
  // A put superseded by a single-parent put stays uncommitted.
  const auto p7 = m.put(fid(7), 10, kLaptop, {.name = "g"});
  const auto p7b = m.put(fid(7), 11, kLaptop, {.name = "g", .supersedes = {p7.id}});
  EXPECT_TRUE(fold.apply(c, kNow).empty()) << "names nothing held yet";
  for (const auto& op : {p1, d1, p2a, p2b, merge, p3, d3, p4, d4, p5, p6, p7, p7b}) (void)fold.apply(op, kNow);

  const std::pair<VersionId, bool> expect[] = {
      {d1.id, false}, {p1.id, false}, {p2a.id, true}, {p2b.id, true}, {merge.id, false},
      {p3.id, false}, {p4.id, true},  {p5.id, true},  {p6.id, true},  {p7.id, false},
      {p7b.id, false}, {c.id, false},
  };
  for (const auto& [id, committed] : expect) EXPECT_EQ(fold.is_committed(id), committed);
}

TEST(ContainerFoldModel, QueriesOfUnknownIdsAreEmpty) {
  ContainerFold fold(fid(0xC0));
  const VersionId unknown{};
  EXPECT_TRUE(fold.versions_of(fid(1)).empty());
  EXPECT_TRUE(fold.heads(fid(1)).empty());
  EXPECT_FALSE(fold.is_head(unknown));
  EXPECT_TRUE(fold.superseders_of(unknown).empty());
  EXPECT_EQ(fold.display_version(fid(1)), nullptr);
  EXPECT_EQ(fold.raw_parent(fid(1)), std::nullopt);
  EXPECT_EQ(fold.superseded_at(unknown), std::nullopt);
  EXPECT_FALSE(fold.visible_inner(fid(1), 0));
  EXPECT_TRUE(fold.folded_matches(std::nullopt, "x").empty());
}

}  // namespace
}  // namespace vz_meta
