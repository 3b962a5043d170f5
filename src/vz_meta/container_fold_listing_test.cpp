/*
 * Checks the directory tree as clients see it: the names a listing makes up for clashes and
 * conflict copies, the way back from such names to files, and paths in both directions. Most tests
 * apply ops to a fold and compare whole listings, so naming and sort order are checked together;
 * the name helpers and the JSON form are tested without a fold. Listed names depend on the hlc
 * order of the shown versions, so changing a time in a test can change which file keeps its plain
 * name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_names.hpp"
#include "vz_meta/container_fold_test_util.hpp"

namespace vz_meta {
namespace {

using namespace fold_test;
using Names = std::vector<std::string>;

constexpr std::uint64_t kNow = 1'000'000'000;
// 14:12:59 UTC on 5 March 2024.
const std::uint64_t kConflictHlc = Hlc::from_ms(1'709'647'979'000).value() + 3;

TEST(ContainerFoldNames, StemsNumbersAndDates) {
  // Only the last dot splits off an extension, a leading dot does not count as one, and a trailing
  // dot is an extension of its own. The stem and extension always join back to the full name.
  const std::tuple<const char*, const char*, const char*> splits[] = {
      {"a.tar.gz", "a.tar", ".gz"}, {".profile", ".profile", ""}, {"notes.", "notes", "."}, {"Makefile", "Makefile", ""}};
  for (const auto& [name, stem, ext] : splits) {
    EXPECT_EQ(split_stem(name), (std::pair<std::string_view, std::string_view>{stem, ext})) << name;
  }
  // The number must be all digits, follow a space and end the stem. In "x 12.tar.gz" the stem is
  // "x 12.tar", so the 12 does not count.
  const std::pair<const char*, bool> numbered[] = {
      {"photo 2019.jpg", true}, {"report 2", true}, {"report 2a.txt", false}, {"report .txt", false},
      {"report2.txt", false},   {"a b 7", true},  {"x 12.tar.gz", false}};
  for (const auto& [name, yes] : numbered) EXPECT_EQ(has_number_suffix(name), yes) << name;
  // The time is cut to the minute, not rounded: 14:12:59 gives 1412. The 3 added to the raw value
  // stays below a millisecond and does not show.
  EXPECT_EQ(conflict_date_text(kConflictHlc), "2024-03-05 1412");
  EXPECT_EQ(conflict_date_text(0), "1970-01-01 0000");
  EXPECT_EQ(conflict_date_text(Hlc::from_ms(951'825'600'000).value()), "2000-02-29 1200");

  std::unordered_set<std::string> taken{"Makefile (Bob.local)"};
  // The split at the last dot applies even inside parentheses, so the number lands before
  // ".local)".
  EXPECT_EQ(take_unique_name("Makefile (Bob.local)", taken), "Makefile (Bob 2.local)");
}

TEST(ContainerFoldListing, NameClashesAreToldApartByDeviceAndNumber) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  (void)fold.apply(m.put(fid(5), 10, kLaptop, {.name = "report.txt"}), kNow);
  (void)fold.apply(m.put(fid(3), 20, kDesk, {.name = "report.txt"}), kNow);
  (void)fold.apply(m.put(fid(1), 30, kDesk, {.name = "report.txt"}), kNow);
  const auto items = fold.list(std::nullopt, kNames);
  // The ids fall as the times rise, which shows that age and not id decides who keeps the plain
  // name. The file at 20 becomes "report (Desk).txt"; the one at 30 wants the same name and gets
  // the 2. In byte order a space sorts before a dot, so the numbered name comes first.
  EXPECT_EQ(names_of(items), (Names{"report (Desk) 2.txt", "report (Desk).txt", "report.txt"}));
  EXPECT_EQ(items[0].file, fid(1));
  EXPECT_EQ(items[1].file, fid(3));
  EXPECT_EQ(items[2].file, fid(5));

  // A file really named like a made-up name, placed first, keeps its name.
  ContainerFold literal(fid(0xC0));
  (void)literal.apply(m.put(fid(7), 5, kLaptop, {.name = "report (Desk).txt"}), kNow);
  (void)literal.apply(m.put(fid(5), 10, kLaptop, {.name = "report.txt"}), kNow);
  (void)literal.apply(m.put(fid(3), 20, kDesk, {.name = "report.txt"}), kNow);
  EXPECT_EQ(names_of(literal.list(std::nullopt, kNames)),
            (Names{"report (Desk) 2.txt", "report (Desk).txt", "report.txt"}));
  // One file really has this name, so lookup answers from the name index. The next name belongs to
  // no file, but its " (" makes lookup search the listing.
  EXPECT_EQ(literal.lookup(std::nullopt, "report (Desk).txt", kNames)->file, fid(7));
  EXPECT_EQ(literal.lookup(std::nullopt, "report (Desk) 2.txt", kNames)->file, fid(3));
}

TEST(ContainerFoldListing, ConflictCopiesAndByteOrder) {
  // Each file in the table gets two puts that do not supersede each other. The later one is shown
  // and the earlier one becomes a conflict copy, told apart below by size 1 against 2.
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const std::pair<FileId, const char*> files[] = {
      {fid(1), "notes.md"}, {fid(2), "Makefile"}, {fid(3), ".profile"}, {fid(4), "a"}};
  for (const auto& [file, name] : files) {
    const auto loser = m.put(file, kConflictHlc, kDesk, {.name = "older name", .size = 1});
    (void)fold.apply(loser, kNow);
    (void)fold.apply(m.put(file, kConflictHlc + 1, kLaptop, {.name = name, .size = 2}), kNow);
  }
  (void)fold.apply(m.put(fid(5), 1, kLaptop, {.name = "B.txt"}), kNow);
  (void)fold.apply(m.put(fid(6), 1, kLaptop, {.name = "a.txt"}), kNow);
  const auto items = fold.list(std::nullopt, kNames);
  // Copies carry the shown name, so "older name" appears nowhere. Upper case sorts before lower
  // case, and "a (" before "a." because a space is the smaller byte.
  EXPECT_EQ(names_of(items), (Names{
                                 ".profile",
                                 ".profile (conflict Desk 2024-03-05 1412)",
                                 "B.txt",
                                 "Makefile",
                                 "Makefile (conflict Desk 2024-03-05 1412)",
                                 "a",
                                 "a (conflict Desk 2024-03-05 1412)",
                                 "a.txt",
                                 "notes (conflict Desk 2024-03-05 1412).md",
                                 "notes.md",
                             }));
  const DirItem& copy = items[8];
  EXPECT_TRUE(copy.conflict);
  EXPECT_EQ(copy.file, fid(1));
  EXPECT_EQ(copy.version, fold.view(fid(1))->conflicts.at(0));
  EXPECT_EQ(copy.size, 1u);
  EXPECT_FALSE(items[9].conflict);
  EXPECT_EQ(items[9].size, 2u);

  // A conflict copy opens like any name, and a path continues under the file it copies.
  (void)fold.apply(m.put(fid(8), 50, kLaptop, {.parent = fid(4), .name = "inner"}), kNow);
  // No file has this name in the index; lookup finds the copy by building the listing, and must
  // return the same item as that listing did.
  EXPECT_EQ(fold.lookup(std::nullopt, "notes (conflict Desk 2024-03-05 1412).md", kNames), copy);
  EXPECT_EQ(fold.resolve("a (conflict Desk 2024-03-05 1412)/inner", kNames)->file, fid(8));
}

TEST(ContainerFoldListing, DeletedEntriesAndVisibility) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto dir = m.put(fid(1), 10, kLaptop, {.name = "kept", .dir = true});
  const auto gone = m.put(fid(2), 11, kLaptop, {.name = "gone.txt"});
  const auto empty_dir = m.put(fid(4), 12, kLaptop, {.name = "empty", .dir = true});
  for (const auto& op : {dir, gone, empty_dir}) (void)fold.apply(op, kNow);
  (void)fold.apply(m.put(fid(3), 13, kLaptop, {.parent = fid(1), .name = "inside"}), kNow);
  (void)fold.apply(m.del(fid(1), 20, kLaptop, {dir.id}), kNow);
  (void)fold.apply(m.del(fid(2), 21, kLaptop, {gone.id}), kNow);
  (void)fold.apply(m.del(fid(4), 22, kLaptop, {empty_dir.id}), kNow);

  const auto items = fold.list(std::nullopt, kNames);
  // Three deleted entries sit at the root, but only the directory with a live child inside is
  // still listed. The other two have nothing visible below them.
  ASSERT_EQ(names_of(items), Names{"kept"});
  EXPECT_EQ(items[0].version, dir.id) << "listed with its last live version";
  EXPECT_EQ(items[0].kind, 1);
  EXPECT_TRUE(fold.has_visible_children(fid(1)));
  EXPECT_FALSE(fold.has_visible_children(fid(4)));
  EXPECT_FALSE(fold.exists(fid(1)));
  // child_ids does no visibility check, so the deleted children are returned too.
  EXPECT_EQ(fold.child_ids(std::nullopt), (std::vector<FileId>{fid(1), fid(2), fid(4)}));
  EXPECT_EQ(fold.path_of(fid(2)), "gone.txt") << "deleted files keep their path";
  // item only needs the shown version to be live, and a deleted file still shows its last live
  // one. lookup below applies visibility and finds nothing.
  EXPECT_EQ(fold.item(fid(2))->name, "gone.txt");
  EXPECT_EQ(fold.resolve("kept/inside", kNames)->file, fid(3));
  EXPECT_EQ(fold.lookup(std::nullopt, "gone.txt", kNames), std::nullopt);
}

TEST(ContainerFoldListing, LookupHeuristics) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  (void)fold.apply(m.put(fid(1), 10, kLaptop, {.name = "README"}), kNow);
  (void)fold.apply(m.put(fid(2), 11, kLaptop, {.name = "photo 2019.jpg"}), kNow);
  (void)fold.apply(m.put(fid(3), 12, kLaptop, {.name = "report.txt"}), kNow);
  (void)fold.apply(m.put(fid(4), 13, kDesk, {.name = "report.txt"}), kNow);

  struct Case {
    const char* name;
    std::optional<FileId> file;
  };
  // A name held by exactly one visible file is answered directly. With no such file, only names
  // with " (" or a trailing number are searched for in the listing, so "readme" ends early while
  // "report 2.txt" is searched in vain. The older report.txt keeps its plain name, which is why no
  // "(Laptop)" name exists.
  const Case cases[] = {
      {"README", fid(1)},
      {"readme", std::nullopt},  // exact names only
      {"photo 2019.jpg", fid(2)},
      {"photo 2020.jpg", std::nullopt},  // lists, finds nothing
      {"report.txt", fid(3)},            // two files: the listing gives it to the older
      {"report (Desk).txt", fid(4)},
      {"report (Laptop).txt", std::nullopt},
      {"report 2.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = fold.lookup(std::nullopt, c.name, kNames);
    EXPECT_EQ(found ? std::optional(found->file) : std::nullopt, c.file) << c.name;
    if (found) {
      EXPECT_EQ(found->name, c.name);
    }
  }
}

TEST(ContainerFoldListing, ResolveAndPathLimits) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  (void)fold.apply(m.put(fid(1), 10, kLaptop, {.name = "a", .dir = true}), kNow);
  (void)fold.apply(m.put(fid(2), 11, kLaptop, {.parent = fid(1), .name = "b"}), kNow);
  // Paths without a component resolve to nothing, since the root has no item. "b" fails because it
  // exists only under "a".
  for (const char* path : {"", "/", "//", "a/c", "b"}) EXPECT_EQ(fold.resolve(path, kNames), std::nullopt) << path;
  // Empty components are skipped, so leading, doubled and trailing slashes make no difference.
  for (const char* path : {"a/b", "a//b/", "/a/b"}) EXPECT_EQ(fold.resolve(path, kNames)->file, fid(2)) << path;
  EXPECT_EQ(fold.path_of(fid(2)), "a/b");

  // 4096 names succeed, 4097 do not. The deepest file goes in first so no walk gets long.
  auto deep_id = [](int i) {
    // The level is spread over two bytes because 4097 levels do not fit in one; level 4096 gives
    // 0x10, 0x00.
    FileId f{};
    f[0] = 0xD0;
    f[1] = static_cast<std::uint8_t>(i >> 8);
    f[2] = static_cast<std::uint8_t>(i);
    return f;
  };
  ContainerFold deep(fid(0xC0));
  constexpr int kLevels = 4097;
  // Level 0 sits at the root, so the file at level i has a path of i + 1 names. The chain is
  // complete only after the last step.
  for (int i = kLevels - 1; i >= 0; --i) {
    const Parent parent = i == 0 ? Parent() : Parent(deep_id(i - 1));
    (void)deep.apply(m.put(deep_id(i), 100 + i, kLaptop, {.parent = parent, .name = "d", .dir = true}), kNow);
  }
  const auto path = deep.path_of(deep_id(4095));
  ASSERT_TRUE(path);
  // 4096 one-letter names joined by 4095 slashes make 8191 bytes.
  EXPECT_EQ(path->size(), 4096u * 2 - 1);
  EXPECT_EQ(deep.path_of(deep_id(4096)), std::nullopt);
}

TEST(ContainerFoldListing, ItemJsonMembersAreInNameOrder) {
  DirItem item{"n", fid(0xAB), VersionId{}, true, 2, 5, -7};
  // The negative mtime_ns must come out signed, and both ids as hex text. The exact string also
  // fixes the member order, which differs from the order in which dir_item_json lists them.
  const std::string text = dir_item_json(item).dump();
  EXPECT_EQ(text,
            "{\"conflict\":true,\"file\":\"ab000000000000000000000000000000\",\"kind\":2,\"mtime_ns\":-7,"
            "\"name\":\"n\",\"size\":5,\"version\":\"" +
                std::string(64, '0') + "\"}");
}

}  // namespace
}  // namespace vz_meta
