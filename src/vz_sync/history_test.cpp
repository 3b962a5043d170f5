// A container's past through a real node: the history of files edited through it, the trash,
// uncommitted changes and commits, and restores in place, to a new path and to a point in time.
#include <nlohmann/json.hpp>

#include "vz_sync/files_test_util.hpp"

namespace vz_sync {
namespace {

using testing::FilesTest;
using vz_meta::CommitMode;
using vz_meta::ContainerFold;
using vz_meta::Meta;

// Runs the node's history, trash, commit and restore methods against real operations and checks
// both their reports and the resulting fold. The helpers write through put_entry_with and
// delete_file, as a caller would, and read back through history_list or directly from the fold.
// Time is set by hand through clock_, because deletion times, commit intervals and points in time
// are compared to the millisecond. Where versions must stay uncommitted, the commit mode is set
// before the first write. Content that is no longer held is simulated by dropping a chunk from the
// primary store.
class HistoryTest : public FilesTest {
 protected:
  // Files and folders get ids that differ in their first byte, so a test can name them by a small
  // number.
  static Id16 id(std::uint8_t b) { return Id16{b}; }

  // Returns only the ids, in list order. A failed listing is recorded and yields an empty vector,
  // so the comparison in the test fails too.
  std::vector<Id32> listed(std::string_view path) {
    auto list = node_->history_list(c_, path);
    EXPECT_TRUE(list.has_value()) << list.error().to_string();
    std::vector<Id32> out;
    if (list) {
      for (const VersionInfo& v : *list) out.push_back(v.version);
    }
    return out;
  }
  std::string my_store_name() {
    return node_->read([&](const Meta& m) { return m.state().store_name(node_->primary()->store_id()); });
  }
  // Drops the version's first chunk from the primary store.
  void lose_first_chunk(const Id32& version) {
    // The version must be live and have its content in chunk references; the id is copied out
    // because the fold is only lent to the callback.
    const Id32 chunk = with_fold([&](const ContainerFold& f) {
      return std::get<vz_meta::Content::Refs>(f.version(version)->body.put()->entry.content.value).refs.at(0).id;
    });
    // One missing chunk is enough: the primary store then no longer holds the version as a whole.
    ASSERT_TRUE(node_->primary()->mark_absent(c_, chunk).has_value());
  }
  Id32 mkdir(const Id16& file, const std::string& name, vz_meta::Parent parent = std::nullopt) {
    auto v = node_->put_entry_with(c_, file, dir_entry(name, parent), std::nullopt, std::nullopt);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return v ? *v : Id32{};
  }
  Id32 put_in(const Id16& file, const Id16& dir, const std::string& name, const std::string& text) {
    auto v = node_->put_entry_with(c_, file, entry_of(name, content(text), dir), std::nullopt, std::nullopt);
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return v ? *v : Id32{};
  }
  // A failing ASSERT leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  void del(const Id16& file, bool to_trash = true) { ASSERT_TRUE(node_->delete_file(c_, file, to_trash).has_value()); }
  vz_meta::Entry winner_entry(const Id16& file) {
    // The winner must be live, since its entry is read without a check; call this only for files
    // that exist.
    return with_fold([&](const ContainerFold& f) { return f.winner(file)->body.put()->entry; });
  }
};

TEST(HistoryScope, AScopeTakesThePathAndWhatLiesBelowIt) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> scope;
    bool in;
  };
  // The pairs around the separator matter most: "docs2/x" and "a/bc" begin with the scope's text
  // but lie beside it, and "a/b" is shorter than the scope "a/b/c".
  const Case cases[] = {
      {"docs", "docs", true},   {"docs/x", "docs", true},   {"docs2/x", "docs", false}, {"doc", "docs", false},
      {"docs/x", "/docs/", true}, {"a/b", "/", true},       {"a/b", "", true},          {"a/b", std::nullopt, true},
      {"a/b", "a/b/c", false},  {"a/bc", "a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_scope(c.path, c.scope), c.in) << c.path << " in " << c.scope.value_or("(none)");
  }
}

// The records as replies carry them: members by name, ids as lower-case hex text.
TEST(HistoryRecords, AreWrittenWithTheirIdsAsHexText) {
  Id32 version;
  version.fill(0xab);
  Id16 file;
  file.fill(0x0f);
  Id32 hash{};
  // Only the last byte is set, so the text is 62 zeros followed by "c0"; leading zeros must not be
  // dropped.
  hash[31] = 0xc0;
  std::string version_hex;
  for (int i = 0; i < 32; ++i) version_hex += "ab";
  std::string file_text;
  for (int i = 0; i < 16; ++i) file_text += "0f";
  const std::string hash_hex = std::string(62, '0') + "c0";
  // A list of exactly 16 names and a path that looks like hex stay as they are.
  const std::vector<std::string> sixteen(16, "s");
  // Filled by position, so this line depends on the order of the fields in VersionInfo.
  const VersionInfo info{version, file, "0a0b", 5, "laptop", 3, hash, true, false, {"m"}, sixteen, true};
  const TrashItem trash{"t.txt", file, version, 9, 4, {"laptop"}};
  const ChangeInfo change{"c.txt", file, version, 7, 2};
  std::string sixteen_text = "[";
  for (int i = 0; i < 16; ++i) sixteen_text += i == 0 ? "\"s\"" : ",\"s\"";
  sixteen_text += "]";
  // Each record is converted by its to_json when the pair is built. The expected texts list
  // members alphabetically because nlohmann::json keeps object keys sorted, whatever order they
  // were added in.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {info, R"({"author":"laptop","committed":false,"content_hash":")" + hash_hex +
                 R"(","earlier_file":true,"file":")" + file_text + R"(","head":true,"held_by":)" + sixteen_text +
                 R"(,"messages":["m"],"path":"0a0b","size":3,"time_ms":5,"version":")" + version_hex + R"("})"},
      {trash, R"({"deleted_ms":9,"file":")" + file_text + R"(","held_by":["laptop"],"path":"t.txt","size":4,"version":")" +
                  version_hex + R"("})"},
      {change, R"({"dirty_since_ms":7,"file":")" + file_text + R"(","path":"c.txt","size":2,"version":")" + version_hex +
                   R"("})"},
  };
  for (const auto& [j, want] : cases) EXPECT_EQ(j.dump(), want);
}

TEST_F(HistoryTest, ListsAFilesVersionsNewestFirstAndFindsADeletedFileByItsOldPath) {
  set_commit_mode(CommitMode{CommitMode::Manual{}});
  const Id16 f = id(1);
  // The last argument makes this version committed, as the check on the list's last element below
  // confirms; the later ones are left uncommitted.
  const Id32 v1 = put(f, "a.txt", "one", std::nullopt, true);
  put(f, "a.txt", "");  // empty, uncommitted and superseded: never listed
  const Id32 v3 = put(f, "a.txt", "three");
  const Id32 v4 = put(f, "a.txt", "four");
  // Three different reasons to be listed: v4 is the head, v3 is superseded but still held here,
  // and v1 is committed.
  EXPECT_EQ(listed("a.txt"), (std::vector<Id32>{v4, v3, v1}));
  EXPECT_EQ(listed("/a.txt/"), (std::vector<Id32>{v4, v3, v1}));

  auto first = node_->history_list(c_, "a.txt");
  ASSERT_TRUE(first.has_value());
  const VersionInfo& head = first->front();
  EXPECT_TRUE(head.head);
  EXPECT_FALSE(head.committed);
  EXPECT_EQ(head.size, 4u);
  EXPECT_EQ(head.path, "a.txt");
  EXPECT_EQ(head.author, "founder");
  EXPECT_EQ(head.held_by, std::vector<std::string>{my_store_name()});
  EXPECT_FALSE(head.earlier_file);
  EXPECT_TRUE(first->back().committed);

  // Once a chunk of an uncommitted superseded version is gone here, nobody holds it: not listed.
  lose_first_chunk(v3);
  EXPECT_EQ(listed("a.txt"), (std::vector<Id32>{v4, v1}));

  // The deletion is not listed; the file is found under its old path.
  del(f);
  EXPECT_EQ(listed("a.txt"), (std::vector<Id32>{v4, v1}));

  // A new file at the same place comes first; the committed versions of the old one follow.
  const Id16 g = id(2);
  const Id32 w1 = put(g, "a.txt", "again", std::nullopt, true);
  auto second = node_->history_list(c_, "a.txt");
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[0].version, w1);
  EXPECT_FALSE((*second)[0].earlier_file);
  // v4 was uncommitted when it was checked as head, and only committed versions of earlier files
  // are listed, so it counts as committed once its file has been deleted.
  EXPECT_EQ((*second)[1].version, v4);
  EXPECT_TRUE((*second)[1].earlier_file);
  EXPECT_EQ((*second)[2].version, v1);

  // A file deleted without keeping its history adds nothing to its successor's list.
  del(g, false);
  const Id32 k1 = put(id(3), "a.txt", "third file", std::nullopt, true);
  EXPECT_EQ(listed("a.txt"), (std::vector<Id32>{k1, v4, v1}));

  auto missing = node_->history_list(c_, "/never.txt");
  ASSERT_FALSE(missing.has_value());
  // The error repeats the path as the caller wrote it, leading slash included.
  EXPECT_EQ(missing.error().to_string(), "not found: /never.txt");
  EXPECT_EQ(node_->history_list(Id16{0xEE}, "a.txt").error().to_string(), "not found: container");
}

TEST_F(HistoryTest, TrashListsRestorableFilesLatestDeletionFirstThenByPath) {
  const Id16 dir = id(9);
  mkdir(dir, "d");
  put(id(1), "b.txt", "b", std::nullopt, true);
  put(id(2), "a.txt", "a", std::nullopt, true);
  put(id(3), "late.txt", "late", std::nullopt, true);
  const Id32 gone = put(id(4), "gone.txt", "gone", std::nullopt, true);
  put_in(id(5), dir, "in.txt", "inside");
  // Done before the deletion, so this file reaches the trash with content that no store holds.
  lose_first_chunk(gone);

  // b.txt is deleted before a.txt at the same clock value, so finding a.txt first in the list
  // shows that the path breaks the tie.
  clock_.set(1'700'000'100'000);
  del(id(1));
  del(id(2));
  del(id(4));
  // The folder goes before the file in it, and in.txt must still be listed under "d/in.txt" after
  // that.
  del(dir);
  clock_.set(1'700'000'200'000);
  del(id(3));
  del(id(5));

  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const TrashItem& t : node_->history_trash(c_, std::nullopt)) got.emplace_back(t.path, t.deleted_ms);
  // The directory and the file whose content is held nowhere are not listed.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"d/in.txt", 1'700'000'200'000},
                                                                       {"late.txt", 1'700'000'200'000},
                                                                       {"a.txt", 1'700'000'100'000},
                                                                       {"b.txt", 1'700'000'100'000}}));
  const auto in_d = node_->history_trash(c_, "/d");
  ASSERT_EQ(in_d.size(), 1u);
  // Six bytes is the length of "inside": the size is that of the last live version, since a
  // deletion has none.
  EXPECT_EQ(in_d[0].size, 6u);
  EXPECT_EQ(in_d[0].held_by, std::vector<std::string>{my_store_name()});
  EXPECT_TRUE(node_->history_trash(Id16{0xEE}, std::nullopt).empty());
}

TEST_F(HistoryTest, ChangesAreUncommittedHeadsOfLiveFilesByPathWithinTheScope) {
  // Manual mode keeps the heads below uncommitted, which is what this list reports.
  set_commit_mode(CommitMode{CommitMode::Manual{}});
  const Id16 docs = id(9);
  const Id16 docs2 = id(8);
  mkdir(docs, "docs");
  mkdir(docs2, "docs2");
  put_in(id(1), docs, "x", "x");
  put_in(id(2), docs2, "x", "x2");
  clock_.set(1'700'000'050'000);
  const Id32 z1 = put(id(3), "z", "first");
  clock_.set(1'700'000'060'000);
  const Id32 z2 = put(id(3), "z", "second");
  put(id(4), "gone", "gone");
  // Deleted files are not changes, so "gone" must be missing below, as must the two folders.
  del(id(4), false);

  std::vector<std::string> paths;
  for (const ChangeInfo& c : node_->history_changes(c_, std::nullopt)) paths.push_back(c.path);
  // Sorted by bytes: '/' comes before '2', so "docs/x" stands ahead of "docs2/x".
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/x", "docs2/x", "z"}));

  paths.clear();
  for (const ChangeInfo& c : node_->history_changes(c_, "docs")) paths.push_back(c.path);
  EXPECT_EQ(paths, std::vector<std::string>{"docs/x"});

  const auto z = node_->history_changes(c_, "z");
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].version, z2);
  EXPECT_NE(z[0].version, z1);
  // The head is z2 from 60 s, but the file has been dirty since z1 at 50 s, and the older time is
  // reported.
  EXPECT_EQ(z[0].dirty_since_ms, 1'700'000'050'000u);
}

TEST_F(HistoryTest, ACommitOfManyVersionsIsCutIntoRunsWithOneMessage) {
  set_commit_mode(CommitMode{CommitMode::Manual{}});
  // All 2500 files are authored in a single write and without content, so the test needs no
  // chunks. The counter copied into the first bytes makes each id different.
  write_ok([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
    for (std::uint32_t i = 0; i < 2500; ++i) {
      Id16 file{};
      std::memcpy(file.data(), &i, sizeof i);
      file[15] = 1;
      vz_meta::Entry e = entry_of("f" + std::to_string(i), WrittenContent{});
      auto r = m.author_file(c_, vz_meta::FileOp{vz_meta::FileOp::Put{file, {}, e, false}});
      if (!r) return vz::unexpected(std::move(r).error());
    }
    return {};
  });
  // A selector that matches nothing succeeds with 0 and writes no commit; the exact list of runs
  // further down would show an extra one.
  auto none = node_->history_commit(c_, {"nothing/here"}, "msg");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  auto done = node_->history_commit(c_, {}, "a message");
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(*done, 2500u);
  const auto runs = with_fold([](const ContainerFold& f) {
    std::vector<std::pair<std::size_t, std::optional<std::string>>> out;
    for (const auto& [cid, c] : f.commits()) out.emplace_back(c.versions.size(), c.message);
    // The order in which commits are walked is not relied on; sorting by size puts the short run
    // first.
    std::sort(out.begin(), out.end());
    return out;
  });
  using Run = std::pair<std::size_t, std::optional<std::string>>;
  // 2500 is 1024 + 1024 + 452, and the message is repeated on each run.
  EXPECT_EQ(runs, (std::vector<Run>{{452, "a message"}, {1024, "a message"}, {1024, "a message"}}));
  EXPECT_TRUE(node_->history_changes(c_, std::nullopt).empty());
}

TEST_F(HistoryTest, AutoCommitCommitsOwnVersionsOnceTheirIntervalHasPassed) {
  set_commit_mode(CommitMode{CommitMode::Auto{5}});
  const std::uint64_t t0 = 1'700'000'000'000;
  clock_.set(t0);
  const Id32 mine = put(id(1), "mine.txt", "mine");
  const auto committed = [&](const Id32& v) { return with_fold([&](const ContainerFold& f) { return f.is_committed(v); }); };

  // Five minutes are 300000 ms, so the version is one millisecond too young here.
  clock_.set(t0 + 299'999);
  node_->auto_commit();
  EXPECT_FALSE(committed(mine));

  // Not while this device is still catching up with its own log.
  clock_.set(t0 + 300'000);
  // The version is now old enough, so only the check for catching up can hold the commit back. The
  // raised floor puts this device behind its own log.
  node_->write([&](Meta& m) { m.set_own_floor(vz_meta::LogId::container(c_), 1'000'000); });
  node_->auto_commit();
  EXPECT_FALSE(committed(mine));
}

TEST_F(HistoryTest, AutoCommitAtTheIntervalCommitsOnlyThisDevicesVersions) {
  set_commit_mode(CommitMode{CommitMode::Auto{5}});
  add_peer();
  // The peer needs a grant on the container, and has to learn of it, before it can author the
  // second file there.
  write_ok([&](Meta& m) { return m.grant_as(nullptr, c_, peer_.id()); });
  peer_learns();
  const std::uint64_t t0 = 1'700'000'000'000;
  clock_.set(t0);
  const Id32 mine = put(id(1), "mine.txt", "mine");
  auto theirs = peer_meta_->author_file(c_, vz_meta::FileOp{vz_meta::FileOp::Put{id(2), {}, entry_of("theirs", WrittenContent{}), false}});
  ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
  // Brings the peer's version into this node's fold, so that it is a candidate head when
  // auto_commit runs.
  node_learns();

  // An age exactly equal to the interval is already due.
  clock_.set(t0 + 300'000);
  node_->auto_commit();
  with_fold([&](const ContainerFold& f) {
    EXPECT_TRUE(f.is_committed(mine));
    EXPECT_FALSE(f.is_committed(theirs->envelope.id()));
    return 0;
  });
}

TEST_F(HistoryTest, RestoreInPlaceKeepsTheCurrentPlaceOrReturnsToTheOldOne) {
  const Id16 dir = id(9);
  mkdir(dir, "d");
  const Id16 f = id(1);
  const Id32 v1 = put(f, "a.txt", "one");
  // Puts the same file id elsewhere, which is a move and a rename and not a second file.
  put_in(f, dir, "b.txt", "two");  // moved and renamed since

  clock_.set(1'700'000'500'000);
  auto back = node_->history_restore(c_, v1, std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The file still exists, so the old version comes back under the current name and folder.
  EXPECT_EQ(winner_entry(f).name, "b.txt");
  EXPECT_EQ(winner_entry(f).parent, std::optional<Id16>(dir));
  EXPECT_EQ(winner_entry(f).size, 3u);
  EXPECT_EQ(winner_entry(f).mtime_ns, 1'700'000'500'000LL * 1'000'000);

  del(f);
  // After the deletion there is no current place, so the same call now uses the name and the root
  // folder recorded in v1.
  ASSERT_TRUE(node_->history_restore(c_, v1, std::nullopt).has_value());
  EXPECT_EQ(winner_entry(f).name, "a.txt");
  EXPECT_EQ(winner_entry(f).parent, std::nullopt);
}

TEST_F(HistoryTest, RestoreToATargetMakesANewFileOrSaysWhyNot) {
  const Id16 dir = id(9);
  mkdir(dir, "d");
  const Id16 f = id(1);
  const Id32 v1 = put(f, "a.txt", "one");
  put_in(id(2), dir, "taken.txt", "t");
  const Id32 lost = put(id(3), "lost.txt", "lost");
  lose_first_chunk(lost);

  struct Case {
    std::string target;
    std::string error;
  };
  // A target that is taken is refused, as is a parent that is a file or does not exist. The
  // message names the trimmed target or the parent path alone.
  const Case cases[] = {
      {"/d/taken.txt/", "invalid: d/taken.txt already exists"},
      {"a.txt/x", "not found: a.txt"},
      {"nowhere/x", "not found: nowhere"},
  };
  for (const Case& c : cases) {
    auto r = node_->history_restore(c_, v1, c.target);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error().to_string(), c.error) << c.target;
  }
  // This version is known and still the head, but its content is gone, which is reported as
  // expired.
  EXPECT_EQ(node_->history_restore(c_, lost, std::nullopt).error(), SyncError::expired());
  // A version the node never had gives the same error, because availability is checked before
  // anything else.
  EXPECT_EQ(node_->history_restore(c_, Id32{0x77}, std::nullopt).error(), SyncError::expired());

  auto made = node_->history_restore(c_, v1, "d/copy.txt");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto item = node_->resolve_path(c_, "d/copy.txt");
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(item->file, f);
  EXPECT_EQ(item->version, *made);
  // The source file is untouched: its only head is still v1, and the copy lives under another id.
  EXPECT_EQ(head_ids(f), std::vector<Id32>{v1});
}

TEST_F(HistoryTest, RestoreAtBringsTheScopeBackToItsStateThen) {
  const std::uint64_t before = 1'700'000'000'000;
  clock_.set(before);
  const Id16 d = id(9);
  mkdir(d, "d");
  const Id16 a = id(1);
  const Id16 same = id(2);
  const Id16 moved = id(3);
  put_in(a, d, "a.txt", "one");
  const Id32 same_v = put_in(same, d, "same.txt", "s");
  put(moved, "moved.txt", "m");

  // Lies between the first writes and those at 20 s, so versions_at this moment are the ones from
  // the first batch.
  const std::uint64_t then = before + 10'000;
  clock_.set(before + 20'000);
  put_in(a, d, "a.txt", "two");
  vz_meta::Entry touched = winner_entry(same);
  touched.mtime_ns += 5;
  touched.mode = 0600;
  // Writes a new version with the same content, name and folder; only the time and mode differ,
  // which must still count as unchanged.
  ASSERT_TRUE(node_->put_entry_with(c_, same, touched, std::nullopt, std::nullopt).has_value());
  // Same content in another folder: the change of parent alone makes this file differ from its
  // earlier state.
  put_in(moved, d, "moved.txt", "m");
  const Id16 sub = id(10);
  const Id16 made = id(11);
  mkdir(sub, "sub", d);
  put_in(made, sub, "new.txt", "new");

  // Within d: the file moved in from outside is removed, not moved back.
  auto in_d = node_->history_restore_at(c_, "d", then);
  ASSERT_TRUE(in_d.has_value()) << in_d.error().to_string();
  EXPECT_EQ(in_d->restored, std::vector<std::string>{"d/a.txt"});
  // The report is sorted by path, although the deletions themselves ran deepest first.
  EXPECT_EQ(in_d->removed, (std::vector<std::string>{"d/moved.txt", "d/sub", "d/sub/new.txt"}));
  EXPECT_EQ(in_d->unchanged, 2u);  // d, and d/same.txt whose time and mode alone changed
  EXPECT_TRUE(in_d->unavailable.empty());
  EXPECT_EQ(winner_entry(a).size, 3u);
  // Counted as unchanged, so the touched version stays the head and is not replaced by the older
  // one.
  EXPECT_NE(head_ids(same), std::vector<Id32>{same_v});
  with_fold([&](const ContainerFold& f) {
    EXPECT_FALSE(f.exists(moved));
    EXPECT_LT(f.winner(made)->hlc, f.winner(sub)->hlc);  // contents before their folder
    return 0;
  });

  // The whole container: the moved file comes back at its old place.
  auto all = node_->history_restore_at(c_, "", then);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->restored, std::vector<std::string>{"moved.txt"});
  EXPECT_TRUE(all->removed.empty());
  // The three are d, d/a.txt and d/same.txt. a.txt counts because the first restore gave it its
  // old content back, although under a new version; sub and new.txt exist neither then nor now and
  // are not counted.
  EXPECT_EQ(all->unchanged, 3u);
  EXPECT_EQ(winner_entry(moved).parent, std::nullopt);

  // Before the first operation: everything in scope goes.
  auto first = node_->history_restore_at(c_, "/", before - 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->removed, (std::vector<std::string>{"d", "d/a.txt", "d/same.txt", "moved.txt"}));
  EXPECT_TRUE(node_->list_dir(c_, std::nullopt).empty());
  EXPECT_EQ(node_->history_restore_at(Id16{0xEE}, "", then).error().to_string(), "not found: container");
}

}  // namespace
}  // namespace vz_sync
