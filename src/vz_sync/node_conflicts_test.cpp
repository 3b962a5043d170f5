// Conflicts on one real node: files given several heads by puts based on older versions, listed,
// resolved in favour of their winner, and copies detached into files of their own.
#include "vz/hex.hpp"
#include "vz_sync/files_test_util.hpp"

namespace vz_sync {
namespace {

using testing::FilesTest;
using vz_meta::Meta;
namespace mt = vz_meta::meta_test;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in ConflictRow's
// own namespace; inside the unnamed namespace the lookup would miss it.
void PrintTo(const ConflictRow& r, std::ostream* os) {
  *os << "{" << vz::to_hex(r.container) << ", \"" << r.path << "\", " << r.copies << "}";
}

namespace {

class ConflictsTest : public FilesTest {
 protected:
  // A file with `copies` conflict copies: a first version, then `copies` + 1 edits each based on it.
  std::vector<Id32> conflicted(const Id16& file, const std::string& name, int copies,
                               std::optional<Id16> container = std::nullopt, vz_meta::Parent parent = std::nullopt) {
    // The content is made for the same container the put goes to, so both use c rather than c_.
    const Id16 c = container.value_or(c_);
    auto first = node_->put_entry_with(c, file, entry_of(name, content("base", c), parent), std::nullopt, std::nullopt);
    EXPECT_TRUE(first.has_value());
    std::vector<Id32> heads;
    // Each edit names the first version as its base, not the edit before it, so no edit supersedes
    // another. With copies = 2, i runs over 0, 1 and 2: three live heads, of which one wins and
    // two are copies.
    for (int i = 0; i <= copies; ++i) {
      auto v = node_->put_entry_with(c, file, entry_of(name, content("edit " + std::to_string(i), c), parent), *first,
                                     std::nullopt);
      EXPECT_TRUE(v.has_value());
      heads.push_back(*v);
    }
    // These ids are in the order of authoring, which need not be the order in which the fold lists
    // its heads.
    return heads;
  }
  // The file must have a winner, since the pointer is not checked. The winner may be a deletion.
  Id32 winner_of(const Id16& file) {
    return with_fold([&](const vz_meta::ContainerFold& fold) { return fold.winner(file)->id; });
  }
};

TEST_F(ConflictsTest, EditOfAnOlderVersionLeavesTwoHeadsListedOnce) {
  const Id16 f = mt::file_id(1);
  const Id32 v1 = put(f, "r.txt", "one");
  const Id32 v2 = put(f, "r.txt", "two");
  // Based on v1, this put supersedes v1 alone, and v2 stays a head beside it. Whichever of the two
  // wins, the other is the single copy counted below.
  const Id32 v3 = put(f, "r.txt", "three", v1);
  EXPECT_EQ(supersedes_of(v3), std::vector<Id32>{v1});
  EXPECT_EQ(head_ids(f), (std::vector<Id32>{v2, v3}));
  EXPECT_EQ(node_->conflicts(), (std::vector<ConflictRow>{{c_, "r.txt", 1}}));
}

// Rows come out by container id, then path; copies count the losing live heads.
TEST_F(ConflictsTest, RowsAreSortedByContainerThenPath) {
  const Id16 c2 = new_container("two");
  const Id16 dir = mt::file_id(10);
  ASSERT_TRUE(node_->put_entry_with(c_, dir, dir_entry("sub"), std::nullopt, std::nullopt).has_value());
  conflicted(mt::file_id(1), "b.txt", 1);
  conflicted(mt::file_id(2), "a.txt", 3, c2);
  // The row carries the full path, so this file sorts as "sub/z.txt", after "a.txt" and "b.txt".
  conflicted(mt::file_id(3), "z.txt", 1, std::nullopt, dir);
  conflicted(mt::file_id(4), "a.txt", 2);
  // A file with a single head has no copies and must not produce a row.
  put(mt::file_id(5), "plain.txt", "no conflict");

  // The test does not assume which container id is smaller, so the expected list is put together
  // from the two groups in either order.
  const Id16 low = std::min(c_, c2), high = std::max(c_, c2);
  std::vector<ConflictRow> mine = {{c_, "a.txt", 2}, {c_, "b.txt", 1}, {c_, "sub/z.txt", 1}};
  std::vector<ConflictRow> theirs = {{c2, "a.txt", 3}};
  std::vector<ConflictRow> expected = low == c_ ? mine : theirs;
  for (const auto& r : (high == c_ ? mine : theirs)) expected.push_back(r);
  EXPECT_EQ(node_->conflicts(), expected);
}

// A live head beside a deletion head: the live head wins with no copy to list, yet resolving
// settles both heads with one put.
TEST_F(ConflictsTest, LiveHeadBesideADeletionIsNotListedButResolves) {
  const Id16 f = mt::file_id(1);
  const Id32 v1 = put(f, "r.txt", "one");
  ASSERT_TRUE(node_->delete_file(c_, f, false).has_value());
  // The deletion is not among the versions this put is based on, so it stays a head next to the
  // new live one.
  const Id32 live = put(f, "r.txt", "again", v1);
  const std::vector<Id32> heads = head_ids(f);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(node_->conflicts().empty());

  ASSERT_TRUE(node_->resolve_conflict(c_, f).has_value());
  const Id32 settled = winner_of(f);
  // The settling put takes its superseded ids straight from the fold's heads, deletion included,
  // so the lists match in order as well.
  EXPECT_EQ(supersedes_of(settled), heads);
  EXPECT_EQ(head_ids(f), std::vector<Id32>{settled});
  const auto entries = with_fold([&](const vz_meta::ContainerFold& fold) {
    return std::make_pair(fold.version(settled)->body.put()->entry, fold.version(live)->body.put()->entry);
  });
  EXPECT_EQ(entries.first, entries.second);
}

TEST_F(ConflictsTest, SingleHeadResolvesToNothingAuthored) {
  const Id16 f = mt::file_id(1);
  put(f, "r.txt", "one");
  put(f, "r.txt", "two");
  // Subscribing after the two puts keeps their events out of the check that resolving sends none.
  auto events = node_->subscribe();
  const auto before = summary();
  // With fewer than two heads there is no put to author, and resolving succeeds before it reaches
  // the steps that follow a file change.
  ASSERT_TRUE(node_->resolve_conflict(c_, f).has_value());
  EXPECT_EQ(summary(), before);
  EXPECT_TRUE(testing::drain<Event>(events).empty());
}

// Three live heads: two copies; one put supersedes all three, committed as the container's mode
// says, and the file leaves the list.
TEST_F(ConflictsTest, ThreeLiveHeadsResolveInOnePut) {
  const Id16 f = mt::file_id(1);
  const std::vector<Id32> three = conflicted(f, "r.txt", 2);
  const std::vector<Id32> heads = head_ids(f);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(node_->conflicts(), (std::vector<ConflictRow>{{c_, "r.txt", 2}}));
  // Read before resolving, because afterwards the winner is the settling version itself.
  const Id32 winner = winner_of(f);

  ASSERT_TRUE(node_->resolve_conflict(c_, f).has_value());
  const Id32 settled = winner_of(f);
  EXPECT_EQ(supersedes_of(settled), heads);
  EXPECT_EQ(head_ids(f), std::vector<Id32>{settled});
  EXPECT_TRUE(node_->conflicts().empty());
  const auto [entry, winner_entry, committed] = with_fold([&](const vz_meta::ContainerFold& fold) {
    return std::make_tuple(fold.version(settled)->body.put()->entry, fold.version(winner)->body.put()->entry,
                           fold.version(settled)->body.put()->committed);
  });
  EXPECT_EQ(entry, winner_entry);
  EXPECT_FALSE(committed);  // a new container commits automatically, not on save
}

TEST_F(ConflictsTest, ResolveFailsForAContainerWithoutFoldOrAFileWithoutLiveWinner) {
  const Id16 f = mt::file_id(1);
  put(f, "r.txt", "one");
  ASSERT_TRUE(node_->delete_file(c_, f, false).has_value());
  struct Case {
    Id16 container, file;
    const char* error;
  };
  // The cases are a container with no slot, a file whose winner is a deletion, and a file with no
  // version at all. The second has a single head, yet it fails instead of counting as already
  // settled, because the winner is checked before the number of heads.
  for (const Case& c : {Case{mt::cid(0x77), f, "not found: container"}, Case{c_, f, "not found: file"},
                        Case{c_, mt::file_id(2), "not found: file"}}) {
    auto r = node_->resolve_conflict(c.container, c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(ConflictsTest, DetachingADeletionFailsAndChangesNothing) {
  const Id16 f = mt::file_id(1);
  const Id32 v1 = put(f, "r.txt", "one");
  ASSERT_TRUE(node_->delete_file(c_, f, false).has_value());
  // Must be taken before the next put: once a live head exists, it wins over the deletion.
  const Id32 deletion = winner_of(f);
  put(f, "r.txt", "again", v1);
  const auto before = summary();
  Id32 unknown{};
  unknown.fill(0xEE);
  // The last pair uses a real version id, so only the container can be the reason for its failure.
  for (const auto& [c, v] : std::vector<std::pair<Id16, Id32>>{{c_, deletion}, {c_, unknown}, {mt::cid(0x77), v1}}) {
    auto r = node_->detach_conflict(c, f, v, std::nullopt, "kept.txt");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SyncError::Kind::NotFound);
    EXPECT_EQ(r.error().to_string(), "not found: conflict copy");
  }
  // The version is looked up before anything is authored, so a failed detach leaves the summary as
  // it was.
  EXPECT_EQ(summary(), before);
}

// A detached copy becomes a file of its own (random id, the given name and folder, the copy's
// content, held locally) and the original file is left with a single head.
TEST_F(ConflictsTest, DetachedCopyBecomesItsOwnFileAndTheConflictIsResolved) {
  const Id16 f = mt::file_id(1), dir = mt::file_id(10);
  ASSERT_TRUE(node_->put_entry_with(c_, dir, dir_entry("kept"), std::nullopt, std::nullopt).has_value());
  conflicted(f, "r.txt", 1);
  const Id32 winner = winner_of(f);
  // One edit more than the requested copy gives two live heads, hence exactly one loser to detach.
  const auto copies = with_fold([&](const vz_meta::ContainerFold& fold) { return fold.conflict_losers(f); });
  ASSERT_EQ(copies.size(), 1u);
  const Id32 loser = copies[0]->id;

  auto detached = node_->detach_conflict(c_, f, loser, dir, "mine.txt");
  ASSERT_TRUE(detached.has_value()) << detached.error().to_string();
  EXPECT_NE(*detached, f);
  EXPECT_NE(*detached, Id16{});
  auto item = node_->resolve_path(c_, "kept/mine.txt");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->file, *detached);
  // The former loser and winner are looked up by id after both were superseded; the fold still has
  // them here.
  const auto [kept, lost, settled_entry, winner_entry] = with_fold([&](const vz_meta::ContainerFold& fold) {
    return std::make_tuple(fold.version(item->version)->body.put()->entry, fold.version(loser)->body.put()->entry,
                           fold.winner(f)->body.put()->entry, fold.version(winner)->body.put()->entry);
  });
  EXPECT_EQ(kept.content, lost.content);
  EXPECT_EQ(kept.content_hash, lost.content_hash);
  EXPECT_EQ(kept.parent, std::optional<Id16>(dir));
  EXPECT_EQ(head_ids(f).size(), 1u);
  EXPECT_EQ(settled_entry, winner_entry);
  EXPECT_TRUE(node_->conflicts().empty());
  auto held = node_->primary()->retained(c_);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->contains(item->version));

  // A refused name authors nothing at all.
  const auto before = summary();
  // Building this conflict authors versions itself, so the state to compare with is the one taken
  // after it.
  conflicted(mt::file_id(2), "s.txt", 1);
  const auto after_conflict = summary();
  const Id32 other_loser =
      with_fold([&](const vz_meta::ContainerFold& fold) { return fold.conflict_losers(mt::file_id(2))[0]->id; });
  // Detaching writes the new file first and resolves only if that succeeds, so a refused name also
  // leaves the conflict unsettled.
  auto refused = node_->detach_conflict(c_, mt::file_id(2), other_loser, std::nullopt, "a/b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid file name");
  EXPECT_EQ(summary(), after_conflict);
  // Shows that the summary does change when versions are authored, which gives the equality above
  // its meaning.
  EXPECT_NE(before, after_conflict);
}

}  // namespace
}  // namespace vz_sync
