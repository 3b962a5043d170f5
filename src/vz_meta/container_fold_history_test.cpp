/*
 * Checks the history queries of ContainerFold against short op sequences whose results can be
 * worked out by hand. Each test makes its ops with OpMaker, applies them to a fresh fold and
 * compares the ids of the returned versions with the ids of the ops. An op has to be made before
 * the ones that supersede it, because those name its id. The Hlc times are small raw numbers, so
 * each expected order or boundary can be read off the ops.
 */
#include <gtest/gtest.h>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_test_util.hpp"

namespace vz_meta {
namespace {

using namespace fold_test;

constexpr std::uint64_t kNow = 1'000'000'000;

// Keeps the order of the input, so comparing the ids also checks how a query sorted its result.
std::vector<VersionId> ids(const std::vector<const Version*>& vs) {
  std::vector<VersionId> out;
  for (const Version* v : vs) out.push_back(v->id);
  return out;
}

TEST(ContainerFoldHistory, PreviousVersionsDependOnTheKindOfDeletion) {
  for (bool to_trash : {false, true}) {
    OpMaker m;
    ContainerFold fold(fid(0xC0));
    const auto v1 = m.put(fid(1), 10, kLaptop, {.name = "f", .committed = true});
    const auto v2 = m.put(fid(1), 20, kLaptop, {.name = "f", .supersedes = {v1.id}, .committed = true});
    const auto v3 = m.put(fid(1), 30, kLaptop, {.name = "f", .supersedes = {v2.id}});  // uncommitted
    // The deletion supersedes v3 and is then the only head. As a plain deletion it makes
    // previous_versions return nothing at once; to trash, it lets the live, committed non-heads
    // through, newest first.
    const auto d = m.del(fid(1), 40, kLaptop, {v3.id}, to_trash);
    for (const auto& op : {v1, v2, v3, d}) (void)fold.apply(op, kNow);
    const auto prev = ids(fold.previous_versions(fid(1)));
    if (to_trash) {
      // The to-trash deletion commits v3 as well.
      EXPECT_EQ(prev, (std::vector<VersionId>{v3.id, v2.id, v1.id}));
    } else {
      EXPECT_TRUE(prev.empty());
    }
  }
}

TEST(ContainerFoldHistory, DirtySinceWalksUncommittedPredecessors) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto base = m.put(fid(1), 5, kLaptop, {.name = "f", .committed = true});
  const auto e1 = m.put(fid(1), 10, kLaptop, {.name = "f", .supersedes = {base.id}});
  const auto e2 = m.put(fid(1), 20, kLaptop, {.name = "f", .supersedes = {e1.id}});
  const auto del = m.del(fid(2), 20, kLaptop, {});
  for (const auto& op : {base, e1, e2, del}) (void)fold.apply(op, kNow);
  EXPECT_EQ(fold.dirty_since(e2.id), Hlc(10)) << "the committed base stops the walk";
  EXPECT_EQ(fold.dirty_since(base.id), std::nullopt);
  EXPECT_EQ(fold.dirty_since(del.id), std::nullopt);
  // The deletion is the winner of file 2, but a winner is reported only when it is live.
  EXPECT_EQ(ids(fold.uncommitted_heads()), std::vector<VersionId>{e2.id});

  (void)fold.apply(m.commit(30, kLaptop, {e2.id}), kNow);
  EXPECT_EQ(fold.dirty_since(e2.id), std::nullopt);
  EXPECT_TRUE(fold.uncommitted_heads().empty());
}

TEST(ContainerFoldHistory, UncommittedHeadsIncludeConflictsInStampOrder) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(2), 30, kLaptop, {.name = "a"});
  const auto b = m.put(fid(2), 10, kDesk, {.name = "a"});
  const auto c = m.put(fid(1), 20, kDesk, {.name = "c"});
  const auto done = m.put(fid(3), 5, kDesk, {.name = "d", .committed = true});
  for (const auto& op : {a, b, c, done}) (void)fold.apply(op, kNow);
  // Files are visited by id, which collects c first; the final sort by (hlc, author) then yields
  // 10, 20, 30 across both files.
  EXPECT_EQ(ids(fold.uncommitted_heads()), (std::vector<VersionId>{b.id, c.id, a.id}));
}

TEST(ContainerFoldHistory, VersionAt) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto v1 = m.put(fid(1), 100, kLaptop, {.name = "f"});
  const auto v2 = m.put(fid(1), 200, kLaptop, {.name = "f", .supersedes = {v1.id}});
  const auto d = m.del(fid(1), 300, kLaptop, {v2.id});
  for (const auto& op : {v1, v2, d}) (void)fold.apply(op, kNow);
  // Probes both sides of each boundary. A successor takes over at exactly its own hlc, so 199
  // still gives v1 and 200 gives v2. A deletion is returned like any other version, and nullptr
  // stands for a time before the first one.
  const std::pair<std::uint64_t, const ContainerOp*> cases[] = {
      {99, nullptr}, {100, &v1}, {199, &v1}, {200, &v2}, {299, &v2}, {300, &d}, {1000, &d}};
  for (const auto& [t, want] : cases) {
    const Version* got = fold.version_at(fid(1), Hlc(t));
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, want ? std::optional(want->id) : std::nullopt) << t;
  }
  EXPECT_EQ(fold.version_at(fid(9), Hlc(1000)), nullptr);
}

TEST(ContainerFoldHistory, FirstChangeAfter) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  std::vector<ContainerOp> ops;
  for (std::uint64_t seq : {3, 7, 9}) {
    auto op = m.put(fid(static_cast<std::uint8_t>(seq)), seq * 10, kLaptop, {.name = "f"});
    op.seq = seq;
    (void)fold.apply(op, kNow);
    ops.push_back(op);
  }
  // The search is strictly after the given number: 5 falls in the gap and finds 7, while 9, the
  // last one, finds nothing.
  EXPECT_EQ(fold.first_change_after(kLaptop, 5)->id, ops[1].id);
  EXPECT_EQ(fold.first_change_after(kLaptop, 0)->id, ops[0].id);
  EXPECT_EQ(fold.first_change_after(kLaptop, 9), nullptr);
  EXPECT_EQ(fold.first_change_after(kDesk, 0), nullptr);
}

}  // namespace
}  // namespace vz_meta
