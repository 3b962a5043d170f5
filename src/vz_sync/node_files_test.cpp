// File operations through a real node: content written with write_content, puts and deletions
// authored in the real meta.db, the versions the primary store records, the events and the
// announcements that follow.
#include <future>

#include "vz/hex.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_store/test_triggers.hpp"
#include "vz_sync/files_test_util.hpp"

namespace vz_sync {
namespace {

using testing::FilesTest;
using vz_meta::CommitMode;
using vz_meta::Meta;
namespace mt = vz_meta::meta_test;
using namespace std::chrono_literals;

std::vector<std::string> json_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.serialize().dump());
  return out;
}

std::string hex(const Id16& id) { return vz::to_hex(id); }

class NodeFilesTest : public FilesTest {
 protected:
  std::optional<RetainedRow> retained(const Id32& version) {
    auto rows = node_->primary()->retained(c_);
    EXPECT_TRUE(rows.has_value());
    if (!rows || !rows->contains(version)) return std::nullopt;
    return rows->at(version);
  }
  std::size_t retained_count() {
    auto rows = node_->primary()->retained(c_);
    return rows ? rows->size() : 0;
  }
  // (live, hist) of a chunk row of c_; (-1, -1) without a row.
  std::pair<std::int64_t, std::int64_t> counts(const Id32& chunk) {
    auto row = node_->primary()->db()->chunk_get(c_, chunk);
    if (!row || !*row) return {-1, -1};
    return {(*row)->live_refs, (*row)->hist_refs};
  }
  static const std::vector<ChunkRef>& refs_of(const WrittenContent& w) {
    return std::get<vz_meta::Content::Refs>(w.content.value).refs;
  }
  // The peer holds a grant on c_ and a registered session.
  testing::PeerEnd connected_peer() {
    add_peer();
    write_ok([&](Meta& m) { return m.grant_as(nullptr, c_, peer_.id()); });
    return connect(peer_);
  }
  // My highest seq in c_'s log as the last heads message queued for the peer says; none without one.
  static std::optional<std::uint64_t> announced_seq(testing::PeerEnd& peer, const Id16& c, const Id32& me) {
    std::optional<std::uint64_t> seq;
    for (const auto& msg : testing::drain<vz_net::SyncMsg>(peer.rx)) {
      const auto* heads = std::get_if<vz_net::SyncHeads>(&msg.value);
      if (heads == nullptr) continue;
      seq.reset();
      for (const auto& log : heads->logs) {
        if (log.log != vz_meta::LogId::container(c)) continue;
        for (const auto& [author, s] : log.heads) {
          if (author == me) seq = s;
        }
      }
    }
    return seq;
  }
  std::uint64_t my_seq_in(const Id16& c) {
    auto s = node_->read([&](const Meta& m) { return m.db()->op_max_seq(vz_meta::LogId::container(c).to_bytes(), me_.id()); });
    return s ? *s : 0;
  }
};

// A new file supersedes nothing and is held as a head with its chunks counted; an overwrite
// supersedes the winner; a deletion supersedes only the winner and is not held.
TEST_F(NodeFilesTest, PutsAndDeletionSupersedeTheWinnerAndNewVersionsAreHeld) {
  const Id16 f = mt::file_id(1);
  const WrittenContent first = content(std::string(300'000, 'a') + "first");
  auto v1 = node_->put_entry_with(c_, f, entry_of("a.txt", first), std::nullopt, std::nullopt);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  EXPECT_TRUE(supersedes_of(*v1).empty());
  ASSERT_TRUE(retained(*v1).has_value());
  EXPECT_TRUE(retained(*v1)->head);
  EXPECT_TRUE(retained(*v1)->expanded);
  ASSERT_FALSE(refs_of(first).empty());
  for (const ChunkRef& r : refs_of(first)) EXPECT_EQ(counts(r.id), std::make_pair(std::int64_t{1}, std::int64_t{0}));

  const Id32 v2 = put(f, "a.txt", "second");
  EXPECT_EQ(supersedes_of(v2), std::vector<Id32>{*v1});
  ASSERT_TRUE(retained(v2).has_value());
  EXPECT_TRUE(retained(v2)->head);

  ASSERT_TRUE(node_->delete_file(c_, f, true).has_value());
  const vz_meta::Version deleted = with_fold([&](const vz_meta::ContainerFold& fold) { return *fold.winner(f); });
  ASSERT_FALSE(deleted.is_live());
  EXPECT_TRUE(deleted.body.del()->to_trash);
  EXPECT_EQ(deleted.supersedes, std::vector<Id32>{v2});
  EXPECT_FALSE(retained(deleted.id).has_value());
  EXPECT_EQ(retained_count(), 2u);
  EXPECT_EQ(node_->list_dir(c_, std::nullopt), std::vector<vz_meta::DirItem>{});

  // A deleted file can be deleted again (its winner is the deletion); a file never written cannot.
  EXPECT_TRUE(node_->delete_file(c_, f, false).has_value());
  auto none = node_->delete_file(c_, mt::file_id(9), false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "not found: file");
}

// Listing, lookup and paths answer as the fold does, conflict copies named after the device.
TEST_F(NodeFilesTest, ReadsAnswerAsTheFoldWithDeviceNames) {
  const Id16 dir = mt::file_id(1), f = mt::file_id(2);
  ASSERT_TRUE(node_->put_entry_with(c_, dir, dir_entry("docs"), std::nullopt, std::nullopt).has_value());
  const Id32 v1 = put(f, "r.txt", "one", std::nullopt, std::nullopt);
  // Moved into the folder, then a second edit of the first version: a conflict.
  auto moved = node_->put_entry_with(c_, f, entry_of("r.txt", content("two"), dir), std::nullopt, std::nullopt);
  ASSERT_TRUE(moved.has_value());
  auto other = node_->put_entry_with(c_, f, entry_of("r.txt", content("three"), dir), v1, std::nullopt);
  ASSERT_TRUE(other.has_value());

  const auto listed = node_->list_dir(c_, dir);
  std::vector<std::string> names;
  for (const auto& item : listed) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"r (conflict founder 2023-11-14 2213).txt", "r.txt"}));
  const auto fold_answers = node_->read([&](const Meta& m) {
    const auto& fold = m.slot(c_)->fold;
    const auto names_of = Node::device_name_fn(m.state());
    return std::make_tuple(fold.list(dir, names_of), fold.resolve("docs/r.txt", names_of),
                           fold.lookup(dir, names[0], names_of));
  });
  EXPECT_EQ(listed, std::get<0>(fold_answers));
  EXPECT_EQ(node_->resolve_path(c_, "/docs//r.txt/"), std::get<1>(fold_answers));
  EXPECT_EQ(node_->lookup(c_, dir, names[0]), std::get<2>(fold_answers));
  ASSERT_TRUE(node_->lookup(c_, dir, names[0]).has_value());
  EXPECT_TRUE(node_->lookup(c_, dir, names[0])->conflict);
  EXPECT_EQ(node_->resolve_path(c_, "docs")->file, dir);
  EXPECT_EQ(node_->resolve_path(c_, ""), std::nullopt);
  EXPECT_EQ(node_->lookup(c_, std::nullopt, "R.TXT"), std::nullopt);
}

// A container unknown here, or known without its keys (no fold): reads are empty, a put fails
// with "not found: container" and a deletion with "not found: file"; nothing is authored.
TEST_F(NodeFilesTest, ContainerWithoutFoldListsEmptyAndRefusesWrites) {
  add_peer();
  auto theirs = peer_meta_->create_container("theirs");
  ASSERT_TRUE(theirs.has_value());
  node_learns();
  ASSERT_TRUE(node_->read([&](const Meta& m) { return m.state().container(theirs->first) != nullptr; }));

  for (const Id16& c : {mt::cid(0x77), theirs->first}) {
    SCOPED_TRACE(hex(c));
    const auto before = summary();
    EXPECT_TRUE(node_->list_dir(c, std::nullopt).empty());
    EXPECT_EQ(node_->resolve_path(c, "a"), std::nullopt);
    EXPECT_EQ(node_->lookup(c, std::nullopt, "a"), std::nullopt);
    auto put = node_->put_entry_with(c, mt::file_id(1), dir_entry("a"), std::nullopt, std::nullopt);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind(), SyncError::Kind::NotFound);
    EXPECT_EQ(put.error().to_string(), "not found: container");
    auto del = node_->delete_file(c, mt::file_id(1), false);
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().to_string(), "not found: file");
    EXPECT_EQ(summary(), before);
  }
}

// Each operation reports conflict_detected for each file now in conflict, then one files_changed;
// the connected peer is told the new heads.
TEST_F(NodeFilesTest, OperationsEmitTheirEventsInOrderAndAnnounce) {
  testing::PeerEnd peer = connected_peer();
  testing::drain<vz_net::SyncMsg>(peer.rx);
  auto events = node_->subscribe();
  const Id16 f = mt::file_id(1);
  const std::string files_changed =
      R"({"event":"files_changed","container":")" + hex(c_) + R"(","files":[")" + hex(f) + R"("]})";
  const std::string conflict =
      R"({"event":"conflict_detected","container":")" + hex(c_) + R"(","file":")" + hex(f) + R"("})";

  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> events;
  };
  Id32 v1{};
  const std::vector<Step> steps = {
      {"new file", [&] { v1 = put(f, "a.txt", "one"); }, {files_changed}},
      {"overwrite", [&] { put(f, "a.txt", "two"); }, {files_changed}},
      {"edit of an older version", [&] { put(f, "a.txt", "three", v1); }, {conflict, files_changed}},
      {"resolve", [&] { ASSERT_TRUE(node_->resolve_conflict(c_, f).has_value()); }, {files_changed}},
      {"delete", [&] { ASSERT_TRUE(node_->delete_file(c_, f, false).has_value()); }, {files_changed}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(json_of(testing::drain<Event>(events)), step.events);
    EXPECT_EQ(announced_seq(peer, c_, me_.id()), my_seq_in(c_));
  }
}

// With `committed` given the mode is ignored; without it only commit-on-save commits.
TEST_F(NodeFilesTest, CommittedFlagFollowsTheCallerThenTheCommitMode) {
  struct Case {
    const char* what;
    CommitMode mode;
    std::optional<bool> committed;
    bool expected;
  };
  const CommitMode on_save{CommitMode::OnSave{}}, automatic{CommitMode::Auto{10}}, manual{CommitMode::Manual{}};
  const std::vector<Case> cases = {
      {"on save, unset", on_save, std::nullopt, true},   {"on save, true", on_save, true, true},
      {"on save, false", on_save, false, false},         {"auto, unset", automatic, std::nullopt, false},
      {"auto, true", automatic, true, true},             {"auto, false", automatic, false, false},
      {"manual, unset", manual, std::nullopt, false},    {"manual, true", manual, true, true},
      {"manual, false", manual, false, false},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_commit_mode(c.mode);
    ++n;
    const Id32 v = put(mt::file_id(n), "f" + std::to_string(n), "text", std::nullopt, c.committed);
    EXPECT_EQ(with_fold([&](const vz_meta::ContainerFold& fold) { return fold.version(v)->body.put()->committed; }),
              c.expected);
  }
}

// Auto-commit of 10 minutes: a superseded head dirty for exactly 600,000 ms is committed before
// the put; one dirty for 599,999 ms is not. The new version itself stays uncommitted.
TEST_F(NodeFilesTest, AutoCommitCommitsHeadsDirtyForTheWholeInterval) {
  set_commit_mode(CommitMode{CommitMode::Auto{10}});
  const std::uint64_t t0 = 1'700'000'000'000;
  const Id16 a = mt::file_id(1), b = mt::file_id(2);
  clock_.set(t0);
  const Id32 a1 = put(a, "a", "a1");
  clock_.set(t0 + 1);
  const Id32 b1 = put(b, "b", "b1");
  clock_.set(t0 + 600'000);
  const Id32 a2 = put(a, "a", "a2");
  const Id32 b2 = put(b, "b", "b2");

  auto meta = node_->lock_meta();
  const vz_meta::ContainerFold& fold = meta->slot(c_)->fold;
  ASSERT_EQ(fold.commits().size(), 1u);
  const vz_meta::CommitInfo& commit = fold.commits().begin()->second;
  EXPECT_EQ(commit.versions, std::vector<Id32>{a1});
  EXPECT_EQ(commit.message, std::nullopt);
  EXPECT_LT(commit.hlc, fold.version(a2)->hlc);  // authored before the put
  EXPECT_TRUE(fold.is_committed(a1));
  EXPECT_FALSE(fold.is_committed(b1));
  EXPECT_FALSE(fold.is_committed(a2));
  EXPECT_FALSE(fold.is_committed(b2));
}

// Refused names fail with "invalid file name" without waiting for the metadata lock (held here by
// the test) and author nothing.
TEST_F(NodeFilesTest, RefusedNamesFailBeforeAnyLock) {
  const auto before = summary();
  const std::vector<std::string> names = {"a/b", "", ".", "..", std::string("a\0b", 3), std::string(256, 'x')};
  std::future<std::vector<std::string>> refused;
  {
    auto held = node_->lock_meta();
    refused = std::async(std::launch::async, [&] {
      std::vector<std::string> texts;
      for (const std::string& name : names) {
        vz_meta::Entry e = dir_entry("x");
        e.name = name;
        auto r = node_->put_entry_with(c_, mt::file_id(1), std::move(e), std::nullopt, std::nullopt);
        texts.push_back(r ? "authored" : r.error().to_string());
      }
      return texts;
    });
    ASSERT_EQ(refused.wait_for(20s), std::future_status::ready) << "the put waited for the metadata lock";
  }
  EXPECT_EQ(refused.get(), std::vector<std::string>(names.size(), "invalid file name"));
  EXPECT_EQ(summary(), before);
}

// A container whose grant this device lost keeps its fold; the engine refuses the put, nothing is
// stored, held or reported.
TEST_F(NodeFilesTest, PutWithoutGrantFailsWithTheEnginesTextAndStoresNothing) {
  add_peer();
  write_ok([&](Meta& m) { return m.grant_as(nullptr, c_, peer_.id()); });
  peer_learns();
  ASSERT_TRUE(peer_meta_->revoke_grant(c_, me_.id()).has_value());
  node_learns();
  ASSERT_TRUE(node_->read([&](const Meta& m) { return m.slot(c_) != nullptr && !m.state().has_grant(c_, me_.id()); }));

  auto events = node_->subscribe();
  const auto before = summary();
  auto r = node_->put_entry_with(c_, mt::file_id(1), dir_entry("d"), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Meta);
  EXPECT_EQ(r.error().to_string(), "not allowed: no grant for this container");
  EXPECT_EQ(summary(), before);
  EXPECT_EQ(retained_count(), 0u);
  EXPECT_TRUE(testing::drain<Event>(events).empty());
}

// When the primary store cannot record the new version, the put's error is that failure: the
// operation stays authored, nothing is reported or announced, and the next announcement carries it.
TEST_F(NodeFilesTest, FailingLocalRecordLeavesThePutAuthoredAndUnannounced) {
  testing::PeerEnd peer = connected_peer();
  const Id16 f = mt::file_id(1);
  const WrittenContent w = content("content held nowhere yet");
  ASSERT_TRUE(node_->primary()->db()->with([&](vz_store::Conn& c) {
    return vz_store::testing::refuse_chunk_writes(c, refs_of(w).at(0).id);
  }).has_value());
  testing::drain<vz_net::SyncMsg>(peer.rx);
  auto events = node_->subscribe();
  const std::uint64_t seq_before = my_seq_in(c_);

  auto r = node_->put_entry_with(c_, f, entry_of("a.txt", w), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Store);
  EXPECT_NE(r.error().to_string().find("chunk write refused by the test"), std::string::npos);

  EXPECT_EQ(my_seq_in(c_), seq_before + 1);
  EXPECT_EQ(node_->resolve_path(c_, "a.txt")->file, f);
  EXPECT_EQ(retained_count(), 0u);
  EXPECT_TRUE(testing::drain<Event>(events).empty());
  EXPECT_TRUE(testing::drain<vz_net::SyncMsg>(peer.rx).empty());

  node_->announce();
  EXPECT_EQ(announced_seq(peer, c_, me_.id()), seq_before + 1);
}

// Noting a version: a head's chunks count once however often it is noted (later notes only move
// its last access); a deletion, an unknown version and a container without a fold write nothing.
TEST_F(NodeFilesTest, NoteLocalVersionCountsAVersionOnce) {
  const Id16 f = mt::file_id(1);
  const WrittenContent w = content("held");
  auto put = node_->put_entry_with(c_, f, entry_of("a", w), std::nullopt, std::nullopt);
  ASSERT_TRUE(put.has_value());
  const Id32 v = *put;
  const Id32 chunk = refs_of(w).at(0).id;
  ASSERT_EQ(counts(chunk).first, 1);
  clock_.set(1'700'000'005'000);
  ASSERT_TRUE(node_->note_local_version(c_, v).has_value());
  EXPECT_EQ(counts(chunk).first, 1);
  EXPECT_EQ(retained(v)->last_access, 1'700'000'005'000);

  ASSERT_TRUE(node_->delete_file(c_, f, false).has_value());
  const Id32 deletion = with_fold([&](const vz_meta::ContainerFold& fold) { return fold.winner(f)->id; });
  Id32 unknown{};
  unknown.fill(0xEE);
  for (const auto& [c, version] : std::vector<std::pair<Id16, Id32>>{{c_, deletion}, {c_, unknown}, {mt::cid(0x77), v}}) {
    EXPECT_TRUE(node_->note_local_version(c, version).has_value());
  }
  EXPECT_EQ(retained_count(), 1u);
}

}  // namespace
}  // namespace vz_sync
