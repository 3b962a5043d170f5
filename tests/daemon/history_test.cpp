// The history methods of a real daemon over its socket: versions made by "files.import" into a
// container that commits only on request, listed, committed, restored and brought back to a point
// in time. "Nothing written" is read from the size of the container's log in "debug.dump_state".
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

// The error object that a call hands back in place of a result. Comparing it whole pins both the
// code and the exact message.
Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Wall-clock time as unsigned milliseconds since 1970, the unit "history.restore_at" asks for. A
// steady clock would not do, as its zero point is arbitrary.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Each test gets its own fixture, so its own scratch directory, daemon and empty container Docs,
// and no versions carry over between tests.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    docs_ = d_.call("container.create", {{"name", "Docs"}})["container"];
    // With manual commits, imports stay uncommitted until a test calls "history.commit"; the
    // change lists and the `committed` flags below depend on that.
    ASSERT_EQ(d_.call("container.set_options", {{"id", docs_}, {"patch", {{"commit_mode", "manual"}}}}),
              (Json{{"updated", true}}));
  }

  // Imports `text` (written to a local file first) to `path` of Docs; the test fails on an error.
  void import(const std::string& path, const std::string& text) {
    const Json r = import_bytes(d_, dir_.path(), "Docs", path, text);
    // ASSERT returns from this helper only: the calling test is marked failed but carries on with
    // its next line.
    ASSERT_TRUE(r.contains("bytes")) << path << ": " << r;
  }

  // Number of operations in the log of Docs, found by container id, or 0 when the dump lists no
  // such log. Tests take it before and after a call and compare.
  std::uint64_t container_ops() {
    const Json dump = d_.call("debug.dump_state");
    for (const Json& log : dump["logs"])
      if (log["log"] == docs_) return log["ops"];
    return 0;
  }

  std::vector<std::string> change_paths() {
    std::vector<std::string> out;
    // The paths keep the order of the reply, so comparing the vector checks the order as well as
    // the contents.
    for (const Json& c : d_.call("history.changes", {{"container", "Docs"}})) out.push_back(c["path"]);
    return out;
  }

  // Must stay above `d_`, whose initialiser uses the directory's path. Members are destroyed in
  // reverse, so the daemon goes before its directory.
  ScratchDir dir_{"vz_history_"};
  Device d_{dir_.path() / "a"};
  std::string docs_;
};

TEST_F(HistoryTest, ListShowsAFilesVersionsNewestFirst) {
  import("notes/a.txt", "one");
  import("notes/a.txt", "two!");
  import("notes/a.txt", "three");
  // Asked with a leading slash, while the import used none; the entry's `path` further down comes
  // back without it.
  const Json list = d_.call("history.list", {{"container", "Docs"}, {"path", "/notes/a.txt"}});
  ASSERT_TRUE(list.is_array()) << list;
  // The texts "one", "two!" and "three" have 3, 4 and 5 bytes, so the sizes alone tell which
  // version stands where.
  std::vector<std::uint64_t> sizes;
  for (const Json& v : list) sizes.push_back(v["size"]);
  // The first import's empty version is superseded and uncommitted: not listed.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_TRUE(list[0]["head"]);
  EXPECT_FALSE(list[0]["committed"]);
  EXPECT_FALSE(list[1]["head"]);
  // The version id is 64 lower-case hex digits (32 bytes), the file id 32 digits (16 bytes).
  EXPECT_TRUE(std::regex_match(list[0]["version"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(list[0]["file"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(list[0]["path"], "notes/a.txt");
  EXPECT_EQ(list[0]["author"], "laptop");
  EXPECT_EQ(list[0]["held_by"], Json::array({"laptop"}));
  EXPECT_EQ(list[0]["content_hash"].get<std::string>().size(), 64u);
  // The reply line is the compact text of that value, members by name, nothing else in it.
  ASSERT_TRUE(d_.client_->send_line(
      Json{{"jsonrpc", "2.0"}, {"id", 900}, {"method", "history.list"}, {"params", {{"container", "Docs"}, {"path", "notes/a.txt"}}}}
          .dump()));
  // Compares the raw line, so the order of members and the spacing count too. The request left out
  // the leading slash, so this also shows that both spellings give the same list.
  EXPECT_EQ(d_.client_->line(), R"({"jsonrpc":"2.0","id":900,"result":)" + list.dump() + "}");

  EXPECT_EQ(d_.call("history.list", {{"container", "Docs"}, {"path", "never.txt"}}),
            fail(2, "not found: never.txt"));
  EXPECT_EQ(d_.call("history.list", {{"container", "Docs"}}), fail(-32602, "missing parameter `path`"));
  EXPECT_EQ(d_.call("history.list", {{"container", "Nope"}, {"path", "a"}}), fail(2, "no container named Nope"));
}

TEST_F(HistoryTest, CommitSelectsChangesByPathAndWritesNothingWhenNothingIsSelected) {
  import("Docs/a.txt", "a");
  import("Docs/sub/b.txt", "b");
  import("Docs2/c.txt", "c");
  EXPECT_EQ(change_paths(), (std::vector<std::string>{"Docs/a.txt", "Docs/sub/b.txt", "Docs2/c.txt"}));

  // `committed` is the count the reply must give, `left` the paths still uncommitted afterwards.
  struct Case {
    Json params;
    std::uint64_t committed;
    std::vector<std::string> left;
  };
  // The rows run in order on one container, each starting from what the last one left. "Docs"
  // takes Docs/a.txt and Docs/sub/b.txt but not Docs2/c.txt: it matches whole path parts, not a
  // string prefix. A number in `paths` does not narrow the choice, so the one remaining file is
  // committed. The last row finds nothing to commit.
  const Case cases[] = {
      {{{"paths", {"Docs"}}, {"message", "first"}}, 2, {"Docs2/c.txt"}},
      {{{"paths", {5}}}, 1, {}},
      {Json::object(), 0, {}},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    params["container"] = "Docs";
    const std::uint64_t before = container_ops();
    EXPECT_EQ(d_.call("history.commit", params), (Json{{"committed", c.committed}})) << params;
    EXPECT_EQ(change_paths(), c.left) << params;
    // One commit is one operation however many files it takes: the first row commits 2 files and
    // the log grows by 1. With nothing selected it does not grow.
    EXPECT_EQ(container_ops(), before + (c.committed > 0 ? 1 : 0)) << params;
  }
  const Json list = d_.call("history.list", {{"container", "Docs"}, {"path", "Docs/a.txt"}});
  EXPECT_EQ(list[0]["messages"], Json::array({"first"}));
  EXPECT_TRUE(list[0]["committed"]);
}

TEST_F(HistoryTest, RestoreWritesAnOldVersionAgainOrSaysWhyNot) {
  import("a.txt", "old words");
  import("a.txt", "new words!");
  const Json list = d_.call("history.list", {{"container", "Docs"}, {"path", "a.txt"}});
  // Newest first, so index 1 is "old words". The size is asserted because the next lines index
  // into the list.
  ASSERT_EQ(list.size(), 2u) << list;
  const std::string old = list[1]["version"];
  const std::string old_hash = list[1]["content_hash"];

  struct Case {
    Json params;
    Json reply;
  };
  // The first id is one digit short and fails the format check; the second has the right form and
  // gets code 4 instead. An `as_path` must name a free place in a folder that exists.
  const Case cases[] = {
      {{{"version", old.substr(1)}}, fail(-32602, "expected 64 hex characters")},
      {{{"version", std::string(64, '0')}}, fail(4, "the content of this version has expired everywhere")},
      {{{"version", old}, {"as_path", "/a.txt"}}, fail(-32602, "invalid: a.txt already exists")},
      {{{"version", old}, {"as_path", "nope/a.txt"}}, fail(2, "not found: nope")},
      {Json::object(), fail(-32602, "missing parameter `version`")},
  };
  // Taken once for the whole table: the refusals together must add nothing to the log.
  const std::uint64_t before = container_ops();
  for (const Case& c : cases) {
    Json params = c.params;
    params["container"] = "Docs";
    EXPECT_EQ(d_.call("history.restore", params), c.reply) << params;
  }
  EXPECT_EQ(container_ops(), before);

  // Restoring adds a new version on top: the returned id heads the list and carries the old
  // content hash.
  const Json restored = d_.call("history.restore", {{"container", "Docs"}, {"version", old}});
  ASSERT_TRUE(restored.contains("version")) << restored;
  const Json after = d_.call("history.list", {{"container", "Docs"}, {"path", "a.txt"}});
  EXPECT_EQ(after[0]["version"], restored["version"]);
  EXPECT_EQ(after[0]["content_hash"], old_hash);
  const Json copy = d_.call("history.restore", {{"container", "Docs"}, {"version", old}, {"as_path", "b.txt"}});
  ASSERT_TRUE(copy.contains("version")) << copy;
  EXPECT_EQ(d_.call("history.list", {{"container", "Docs"}, {"path", "b.txt"}})[0]["content_hash"], old_hash);
}

TEST_F(HistoryTest, RestoreAtBringsAFolderBackAndTheRemovedFileToTheTrash) {
  import("Docs/a.txt", "one");
  // The pauses put `then` in a millisecond of its own, after the first import and before the
  // second, so it is clear which versions existed at that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::uint64_t then = now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  import("Docs/a.txt", "two");
  import("Docs/new.txt", "new");

  // The time is refused as a string even when its digits are right, and as a number when it is too
  // large, here 2^48.
  EXPECT_EQ(d_.call("history.restore_at", {{"container", "Docs"}, {"time", std::to_string(then)}, {"path", "Docs"}}),
            fail(-32602, "`time` is a Unix time in milliseconds"));
  EXPECT_EQ(d_.call("history.restore_at", {{"container", "Docs"}, {"time", std::uint64_t{1} << 48}, {"path", ""}}),
            fail(-32602, "`time` is a Unix time in milliseconds"));
  // At `then` a.txt held "one" and new.txt did not exist, so the first is restored and the second
  // removed.
  const Json report = d_.call("history.restore_at", {{"container", "Docs"}, {"time", then}, {"path", "Docs"}});
  EXPECT_EQ(report, (Json{{"restored", {"Docs/a.txt"}}, {"removed", {"Docs/new.txt"}}, {"unchanged", 1},
                          {"unavailable", Json::array()}}));
  // The same time over the whole container: the first call already did the work, so nothing is
  // left to restore.
  const Json whole = d_.call("history.restore_at", {{"container", "Docs"}, {"time", then}, {"path", ""}});
  EXPECT_EQ(whole["unchanged"], 2) << whole;
  EXPECT_TRUE(whole["restored"].empty()) << whole;

  const Json trash = d_.call("history.trash", {{"container", "Docs"}});
  ASSERT_EQ(trash.size(), 1u) << trash;
  EXPECT_EQ(trash[0]["path"], "Docs/new.txt");
  EXPECT_EQ(trash[0]["size"], 3);

  // A new file at the removed one's path lists the old file's versions after its own.
  import("Docs/new.txt", "newer");
  const Json list = d_.call("history.list", {{"container", "Docs"}, {"path", "Docs/new.txt"}});
  // Only a lower bound on the count; the checks look at the two ends of the list, "newer" with 5
  // bytes first and the old "new" with 3 bytes last.
  ASSERT_GE(list.size(), 2u) << list;
  EXPECT_FALSE(list[0]["earlier_file"]);
  EXPECT_EQ(list[0]["size"], 5);
  EXPECT_TRUE(list.back()["earlier_file"]);
  EXPECT_EQ(list.back()["size"], 3);
}

}  // namespace
}  // namespace vz_daemon::testing
