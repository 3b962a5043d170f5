/*
 * Builds put, delete and commit ops with an OpMaker, feeds them to a fresh ContainerFold in a
 * chosen order, and checks both the file list that apply returns and the state left behind: views,
 * heads, supersession times, name and child indexes, and parent overrides. An op must be made
 * before a later one can list its id as superseded, but it may be applied after it, and several
 * scenarios depend on that difference. The second argument of apply plays the device clock, so
 * supersession times can be checked against exact numbers.
 */
#include <gtest/gtest.h>

#include "vz_crypto/hash.hpp"
#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_test_util.hpp"

namespace vz_meta {
namespace {

using namespace fold_test;

// Larger than every from_ms stamp applied with it, so min(op time, clock) picks the op's own time
// in those tests.
constexpr std::uint64_t kNow = 1'000'000'000;

// The replay must stop at the has_applied check, before supersessions, commit lists or views are
// touched. The first round returns a non-empty list for the commit too, because b is already known
// and its file can be reported.
TEST(ContainerFoldApply, SameOpTwiceChangesNothing) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(1), Hlc::from_ms(900).value(), kLaptop, {.name = "a"});
  const auto b = m.put(fid(1), Hlc::from_ms(1000).value(), kLaptop, {.name = "b", .supersedes = {a.id}});
  const auto c = m.commit(Hlc::from_ms(1100).value(), kLaptop, {b.id});
  for (const auto& op : {a, b, c}) EXPECT_FALSE(fold.apply(op, 5000).empty());
  const auto hash = fold.state_hash();
  const auto ms = fold.local_superseded_ms(a.id);
  const auto commits = fold.commit_messages(b.id).size();
  // Later and with an earlier clock reading: were the op taken again, its time would drop.
  for (const auto& op : {a, b, c}) EXPECT_TRUE(fold.apply(op, 1).empty());
  EXPECT_EQ(fold.state_hash(), hash);
  EXPECT_EQ(fold.local_superseded_ms(a.id), ms);
  // b is stamped 1000 and applied at clock 5000, so min(1000, 5000) gives 1000.
  EXPECT_EQ(ms, 1000u);
  EXPECT_EQ(fold.commit_messages(b.id).size(), commits);
  EXPECT_EQ(fold.superseders_of(a.id).size(), 1u);
  EXPECT_EQ(fold.view(fid(1))->name, "b");
}

// The supersession is stored under a's id while a itself is still unknown. When a arrives, that
// entry keeps it out of the heads, so the result matches the usual order of arrival.
TEST(ContainerFoldApply, SupersederArrivingFirstMakesTheLaterVersionNoHead) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(1), Hlc::from_ms(4000).value(), kLaptop, {.name = "a"});
  const auto b = m.put(fid(1), Hlc::from_ms(5000).value(), kDesk, {.name = "a", .supersedes = {a.id}});
  (void)fold.apply(b, 4500);  // this device learnt of it before the put's own time
  // The file is reported although its winner stays b: recording a version counts as a change even
  // when the view comes out the same.
  EXPECT_EQ(fold.apply(a, kNow), std::vector<FileId>{fid(1)});
  EXPECT_FALSE(fold.is_head(a.id));
  // superseded_at is the superseding op's own stamp of 5000, while the local time below is
  // min(5000, 4500) = 4500. Applying a later, at a larger clock, leaves both alone.
  EXPECT_EQ(fold.superseded_at(a.id), b.hlc);
  EXPECT_EQ(fold.local_superseded_ms(a.id), 4500u);
  EXPECT_EQ(fold.view(fid(1))->winner, b.id);
  EXPECT_TRUE(fold.view(fid(1))->conflicts.empty());
}

// The superseder is stamped 3,600,000 ms ahead of the clock, so the minimum is the clock reading
// and not the op's time.
TEST(ContainerFoldApply, SupersededTimeNeverLaterThanTheClock) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const std::uint64_t now = 1'700'000'000'000;
  const auto a = m.put(fid(1), Hlc::from_ms(now - 10).value(), kLaptop, {.name = "a"});
  const auto b = m.put(fid(1), Hlc::from_ms(now + 3'600'000).value(), kDesk, {.name = "a", .supersedes = {a.id}});
  (void)fold.apply(a, now);
  (void)fold.apply(b, now);
  EXPECT_EQ(fold.local_superseded_ms(a.id), now);
}

TEST(ContainerFoldApply, CommitsReportTheFilesTheyName) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(7), 10, kLaptop, {.name = "a"});
  const auto b = m.put(fid(2), 11, kLaptop, {.name = "b"});
  const auto early = m.commit(12, kLaptop, {a.id});
  // The commit is recorded under a's id, but no version with that id is known yet, so there is no
  // file to report.
  EXPECT_TRUE(fold.apply(early, kNow).empty());
  (void)fold.apply(a, kNow);
  (void)fold.apply(b, kNow);
  EXPECT_TRUE(fold.is_committed(a.id)) << "committed by the commit that came first";
  // The commit names a (file 7) before b (file 2); the result is sorted by file id, so 2 comes
  // first.
  EXPECT_EQ(fold.apply(m.commit(13, kDesk, {a.id, b.id}, "both"), kNow), (std::vector<FileId>{fid(2), fid(7)}));
  ASSERT_EQ(fold.commit_messages(a.id).size(), 2u);
  EXPECT_EQ(fold.commit_messages(a.id)[1]->message, "both");
}

// A supersession is recorded by version id whatever the file, but it takes effect only between
// versions of the same file.
TEST(ContainerFoldApply, SupersedesAcrossFilesAndRepeatedIds) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(1), Hlc::from_ms(100).value(), kLaptop, {.name = "a"});
  const auto other = m.put(fid(2), Hlc::from_ms(200).value(), kLaptop, {.name = "b", .supersedes = {a.id}});
  (void)fold.apply(a, kNow);
  (void)fold.apply(other, kNow);
  EXPECT_TRUE(fold.is_head(a.id)) << "a version of another file does not supersede";
  EXPECT_EQ(fold.superseded_at(a.id), std::nullopt);
  EXPECT_EQ(fold.local_superseded_ms(a.id), std::nullopt);

  const auto twice = m.put(fid(1), Hlc::from_ms(300).value(), kLaptop, {.name = "a", .supersedes = {a.id, a.id}});
  (void)fold.apply(twice, kNow);
  // The two superseders are the put of the other file and this one; listing a twice in one op adds
  // it once.
  EXPECT_EQ(fold.superseders_of(a.id).size(), 2u);
  EXPECT_FALSE(fold.is_head(a.id));
  // The restored value kept from the other file's op is the earliest time.
  EXPECT_EQ(fold.local_superseded_ms(a.id), 200u);
}

// Winners and views of a file's concurrent heads.
TEST(ContainerFoldApply, WinnerRules) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  // Two puts at h and h + 1: the later wins, the earlier is the conflict.
  const auto h1 = m.put(fid(1), 10, kDesk, {.name = "a"});
  const auto h2 = m.put(fid(1), 11, kLaptop, {.name = "a"});
  // Equal hlc: the greater author wins.
  const auto s1 = m.put(fid(2), 10, dev(0x02), {.name = "b"});
  const auto s2 = m.put(fid(2), 10, dev(0x01), {.name = "b"});
  // A newer deletion against an older put: the put wins.
  const auto lp = m.put(fid(3), 10, kLaptop, {.name = "c"});
  const auto ld = m.del(fid(3), 99, kDesk, {});
  // Only deletions: the newer one wins, the newest put still names and places the file.
  const auto base = m.put(fid(4), 10, kLaptop, {.parent = fid(9), .name = "old"});
  const auto last = m.put(fid(4), 11, kLaptop, {.parent = fid(9), .name = "d", .supersedes = {base.id}});
  const auto da = m.del(fid(4), 20, kLaptop, {last.id});
  const auto db = m.del(fid(4), 21, kDesk, {last.id});
  for (const auto& op : {h1, h2, s1, s2, lp, ld, base, last, da, db}) (void)fold.apply(op, kNow);

  const FileView* v1 = fold.view(fid(1));
  EXPECT_EQ(v1->winner, h2.id);
  EXPECT_EQ(v1->conflicts, std::vector<VersionId>{h1.id});
  EXPECT_TRUE(v1->live);
  // s2 is applied after s1 and still loses: at equal hlc, author 0x02 beats 0x01, and arrival
  // order plays no part.
  EXPECT_EQ(fold.view(fid(2))->winner, s1.id);
  const FileView* v3 = fold.view(fid(3));
  EXPECT_EQ(v3->winner, lp.id);
  EXPECT_TRUE(v3->live);
  // The deletion is still a head here, but conflicts hold live heads only.
  EXPECT_TRUE(v3->conflicts.empty());
  const FileView* v4 = fold.view(fid(4));
  EXPECT_EQ(v4->winner, db.id);
  EXPECT_FALSE(v4->live);
  // No head is live, so the file's history is searched from its newest version back to the first
  // put: both deletions are passed over and last (hlc 11) is found before base (hlc 10).
  EXPECT_EQ(v4->shown, last.id);
  EXPECT_EQ(v4->name, "d");
  EXPECT_EQ(v4->parent, fid(9));
  EXPECT_EQ(fold.child_ids(fid(9)), std::vector<FileId>{fid(4)}) << "deleted files stay indexed";
  // Both deletions supersede last and neither lists the other, so they stay side by side as heads.
  EXPECT_EQ(fold.heads(fid(4)).size(), 2u);
}

TEST(ContainerFoldApply, RenameMovesTheFileBetweenNameIndexes) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const auto a = m.put(fid(1), 10, kLaptop, {.parent = fid(9), .name = "a"});
  (void)fold.apply(m.put(fid(9), 5, kLaptop, {.name = "dir", .dir = true}), kNow);
  (void)fold.apply(a, kNow);
  (void)fold.apply(m.put(fid(1), 11, kLaptop, {.parent = fid(9), .name = "a", .supersedes = {a.id}, .size = 9}), kNow);
  // Parent and name are unchanged, so the indexes are left as they were, yet the lookup must
  // return the size of the new version.
  EXPECT_EQ(fold.lookup(fid(9), "a", kNames)->size, 9u) << "a content change keeps the name";
  // The content change was applied as a temporary, so its id is read back from the file's single
  // head for the rename to supersede.
  const auto renamed = fold.heads(fid(1)).front()->id;
  (void)fold.apply(m.put(fid(1), 12, kLaptop, {.parent = fid(9), .name = "B", .supersedes = {renamed}}), kNow);
  // The rename must remove the old key from the exact and the lower-case index alike; an entry
  // left in either would still find the file as "a".
  EXPECT_EQ(fold.lookup(fid(9), "a", kNames), std::nullopt);
  EXPECT_TRUE(fold.folded_matches(fid(9), "a").empty());
  EXPECT_EQ(fold.lookup(fid(9), "B", kNames)->file, fid(1));
  EXPECT_EQ(fold.folded_matches(fid(9), "b"), std::vector<FileId>{fid(1)});
  EXPECT_EQ(fold.child_ids(fid(9)), std::vector<FileId>{fid(1)});
}

struct CycleCase {
  const char* what;
  Parent b_before;  // where B sat before the concurrent moves
  Parent b_after;   // where B must end up
};

// Two devices concurrently move A under B and B under A; the newer move (of B) yields.
TEST(ContainerFoldApply, MoveCycleUndoesTheNewerMove) {
  const FileId A = fid(0xA), B = fid(0xB), C = fid(0xC);
  const CycleCase cases[] = {
      {"B was at the root", std::nullopt, std::nullopt},
      {"B was under C", C, C},
  };
  for (const auto& tc : cases) {
    // Both arrival orders must end in the same tree, since devices can receive the two moves in
    // either order.
    for (bool b_first : {false, true}) {
      OpMaker m;
      ContainerFold fold(fid(0xC0));
      const auto c = m.put(C, 1, kLaptop, {.name = "C", .dir = true});
      const auto a0 = m.put(A, 2, kLaptop, {.name = "A", .dir = true});
      const auto b0 = m.put(B, 3, kLaptop, {.parent = tc.b_before, .name = "B", .dir = true});
      const auto a_move = m.put(A, 10, kLaptop, {.parent = B, .name = "A", .dir = true, .supersedes = {a0.id}});
      const auto b_move = m.put(B, 11, kDesk, {.parent = A, .name = "B", .dir = true, .supersedes = {b0.id}});
      for (const auto& op : {c, a0, b0}) (void)fold.apply(op, kNow);
      const auto first = b_first ? b_move : a_move;
      const auto second = b_first ? a_move : b_move;
      (void)fold.apply(first, kNow);
      const auto changed = fold.apply(second, kNow);
      // With b_move first, the second op names only A, so B reaches the list solely through the
      // re-placing of the cycle.
      EXPECT_NE(std::find(changed.begin(), changed.end(), B), changed.end()) << tc.what;
      // b_move itself names A as parent; the override replaces that with the place B had before
      // the move, and the indexes follow the overridden parent.
      EXPECT_EQ(fold.view(B)->parent, tc.b_after) << tc.what;
      EXPECT_EQ(fold.view(A)->parent, B) << tc.what;
      EXPECT_EQ(fold.path_of(A), tc.b_before ? "C/B/A" : "B/A") << tc.what;
      EXPECT_EQ(names_of(fold.list(B, kNames)), std::vector<std::string>{"A"}) << tc.what;
      EXPECT_EQ(fold.overrides().size(), 1u);

      // A later move of B elsewhere ends the override: B sits where its newest version says.
      (void)fold.apply(m.put(B, 20, kDesk, {.parent = C, .name = "B2", .dir = true, .supersedes = {b_move.id}}), kNow);
      // With B under C, the newest versions no longer form a loop, so the stored override has to
      // go, or B would stay at its old place.
      EXPECT_TRUE(fold.overrides().empty());
      EXPECT_EQ(fold.path_of(A), "C/B2/A");
    }
  }
}

TEST(ContainerFoldApply, SelfParentAndChainsIntoForeignCycles) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  // A directory naming itself as parent goes to the root.
  (void)fold.apply(m.put(fid(1), 10, kLaptop, {.parent = fid(1), .name = "self", .dir = true}), kNow);
  // This is a cycle of one directory with no earlier placement to return to, hence the root.
  EXPECT_EQ(fold.view(fid(1))->parent, std::nullopt);
  EXPECT_EQ(fold.path_of(fid(1)), "self");

  // D hangs below a two-directory cycle X <-> Y; only X and Y are re-placed.
  const FileId X = fid(0x21), Y = fid(0x22), D = fid(0x23);
  (void)fold.apply(m.put(D, 30, kLaptop, {.parent = X, .name = "D", .dir = true}), kNow);
  (void)fold.apply(m.put(X, 31, kLaptop, {.parent = Y, .name = "X", .dir = true}), kNow);
  (void)fold.apply(m.put(Y, 32, kDesk, {.parent = X, .name = "Y", .dir = true}), kNow);
  EXPECT_EQ(fold.view(D)->parent, X);
  // X was placed at 31 and Y at 32, which closes the loop. Y yields and, having no earlier
  // version, goes to the root, while D keeps its parent because it hangs below the loop without
  // being part of it.
  EXPECT_EQ(fold.view(Y)->parent, std::nullopt) << "the newest placement yields, to the root";
  EXPECT_EQ(fold.view(X)->parent, Y);
  EXPECT_EQ(fold.path_of(D), "Y/X/D");
}

TEST(ContainerFoldApply, MissingParentAndEmptyHash) {
  OpMaker m;
  ContainerFold fold(fid(0xC0));
  const std::array<std::uint8_t, 32> empty = vz_crypto::blake3({});
  // A fold without files feeds nothing to the hasher, so the result equals the hash of empty
  // input.
  EXPECT_EQ(fold.state_hash(), empty);

  (void)fold.apply(m.put(fid(1), 10, kLaptop, {.parent = fid(0x77), .name = "orphan"}), kNow);
  EXPECT_NE(fold.state_hash(), empty);
  // The child index is keyed by the parent id the put names, whether or not that directory is
  // known. The file can thus be found under 0x77 but has no path, and it is not listed at the
  // root.
  EXPECT_EQ(fold.child_ids(fid(0x77)), std::vector<FileId>{fid(1)});
  EXPECT_EQ(fold.path_of(fid(1)), std::nullopt);
  EXPECT_EQ(fold.resolve("orphan", kNames), std::nullopt);
  EXPECT_TRUE(fold.list(std::nullopt, kNames).empty());
}

}  // namespace
}  // namespace vz_meta
