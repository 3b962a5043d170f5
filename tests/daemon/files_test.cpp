// The file methods of a real daemon over its socket: folders listed as the metadata shows them,
// files copied in and out of a container through the drive's view, content verified, an import
// cut short by SIGKILL, and the files in conflict between two devices that edited apart.
// "Versions written" are read from the size of the container's log in "debug.dump_state".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The size of the log of container `id` (all authors' operations).
std::uint64_t container_ops(Device& d, const std::string& id) {
  const Json dump = d.call("debug.dump_state");
  for (const Json& log : dump["logs"])
    if (log["log"] == id) return log["ops"];
  return 0;
}

// The shown names of a "files.list" reply.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.value("name", "?"));
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    docs_ = a_.call("container.create", {{"name", "Docs"}})["container"];
  }

  // Imports `bytes` (written to a local file first) to `path` of Docs; the reply.
  Json import(Device& d, const std::string& path, const std::string& bytes) {
    return import_bytes(d, dir_.path(), "Docs", path, bytes);
  }

  // The content of `path` of Docs, exported from `d`; the export's failure as text otherwise.
  std::string exported(Device& d, const std::string& path) {
    const fs::path dest = dir_.path() / ("dest-" + std::to_string(sources_++));
    const Json r = d.call("files.export", {{"container", "Docs"}, {"path", path}, {"dest", dest}});
    if (!r.contains("bytes")) return "export failed: " + r.dump();
    const std::string bytes = read_file(dest);
    EXPECT_EQ(r["bytes"], bytes.size());
    return bytes;
  }

  ScratchDir dir_{"vz_files_"};
  Device a_{dir_.path() / "a"};
  std::string docs_;
  int sources_ = 0;
};

TEST_F(FilesTest, ParametersAndMissingThingsFailClearly) {
  ASSERT_EQ(import(a_, "Folder/a.txt", "a")["bytes"], 1);
  const fs::path dest = dir_.path() / "out.bin";
  const fs::path source = dir_.path() / "source.bin";
  write_file(source, "new");
  const std::string missing = (dir_.path() / "missing").string();
  struct Row {
    std::string method;
    Json params;
    Json reply;
  };
  const std::vector<Row> rows = {
      {"files.list", Json::object(), fail(-32602, "missing parameter `container`")},
      {"files.list", {{"container", "Nope"}}, fail(2, "no container named Nope")},
      {"files.list", {{"container", "Docs"}, {"path", "/Folder/a.txt/"}}, fail(2, "no folder at Folder/a.txt")},
      {"files.list", {{"container", "Docs"}, {"path", "Other"}}, fail(2, "no folder at Other")},
      {"files.export", {{"container", "Docs"}, {"dest", dest}}, fail(-32602, "missing parameter `path`")},
      {"files.export", {{"container", "Docs"}, {"path", 7}, {"dest", dest}}, fail(-32602, "missing parameter `path`")},
      {"files.export", {{"container", "Docs"}, {"path", "a.txt"}}, fail(-32602, "missing parameter `dest`")},
      {"files.export", {{"container", "Docs"}, {"path", "a.txt"}, {"dest", dest}}, fail(2, "no such file or directory")},
      {"files.export", {{"container", "Docs"}, {"path", "New/a.txt"}, {"dest", dest}},
       fail(2, "no such file or directory")},
      {"files.export", {{"container", "Docs"}, {"path", "Folder"}, {"dest", dest}}, fail(-32603, "is a directory")},
      {"files.import", {{"container", "Docs"}, {"source", source}}, fail(-32602, "missing parameter `path`")},
      {"files.import", {{"container", "Docs"}, {"path", "b.txt"}}, fail(-32602, "missing parameter `source`")},
      {"files.import", {{"container", "Docs"}, {"path", "///"}, {"source", missing}},
       fail(-32602, "the destination path needs a file name")},
      {"files.import", {{"container", "Docs"}, {"path", "Folder"}, {"source", source}}, fail(-32603, "is a directory")},
      {"files.import", {{"container", "Docs"}, {"path", "Folder/a.txt/b.txt"}, {"source", source}},
       fail(-32603, "not a directory")},
      {"files.import", {{"container", "Docs"}, {"path", "Folder/a.txt"}, {"source", missing}},
       fail(-32603, "No such file or directory")},
      {"files.import", {{"container", "Docs"}, {"path", "Folder/a.txt"}, {"source", dir_.path()}},
       fail(-32603, "Is a directory")},
  };
  const std::uint64_t before = container_ops(a_, docs_);
  for (const Row& row : rows) EXPECT_EQ(a_.call(row.method, row.params), row.reply) << row.method << " " << row.params;
  EXPECT_FALSE(fs::exists(dest)) << "a failed export created its destination";
  EXPECT_EQ(container_ops(a_, docs_), before) << "a failed import wrote a version";
  EXPECT_EQ(exported(a_, "Folder/a.txt"), "a") << "a failed import changed the file";
}

TEST_F(FilesTest, ListingsOfTheTopLevelAndOfAFolder) {
  for (const Json& params : {Json{{"container", "Docs"}}, Json{{"container", docs_}, {"path", ""}},
                             Json{{"container", "Docs"}, {"path", "/"}}, Json{{"container", "Docs"}, {"path", "//"}},
                             Json{{"container", "Docs"}, {"path", nullptr}}})
    EXPECT_EQ(a_.call("files.list", params), Json::array()) << params;
  EXPECT_EQ(a_.call("files.conflicts"), Json::array());

  ASSERT_EQ(import(a_, "/Docs/b.txt/", "bb"), Json({{"bytes", 2}, {"path", "Docs/b.txt"}}));
  ASSERT_EQ(import(a_, "Docs/a.txt", "a")["bytes"], 1);
  ASSERT_EQ(import(a_, "top.txt", "")["bytes"], 0);
  EXPECT_EQ(names(a_.call("files.list", {{"container", "Docs"}})), (std::vector<std::string>{"Docs", "top.txt"}));
  const Json docs = a_.call("files.list", {{"container", "Docs"}, {"path", "/Docs/"}});
  EXPECT_EQ(docs, a_.call("files.list", {{"container", "Docs"}, {"path", "Docs"}}));
  ASSERT_EQ(names(docs), (std::vector<std::string>{"a.txt", "b.txt"}));
  const Json& b = docs[1];
  EXPECT_EQ(b["kind"], 0);
  EXPECT_EQ(b["size"], 2);
  EXPECT_EQ(b["conflict"], false);
  EXPECT_EQ(b["file"].get<std::string>().size(), 32u) << b;
  EXPECT_EQ(b["version"].get<std::string>().size(), 64u) << b;
  EXPECT_GT(b["mtime_ns"], 0);
}

TEST_F(FilesTest, ARandomFileRoundTripsAndImportsWriteTheExpectedVersions) {
  const std::string big = random_bytes(64u << 20, 1);
  std::uint64_t ops = container_ops(a_, docs_);
  ASSERT_EQ(import(a_, "New/Sub/big.bin", big), Json({{"bytes", big.size()}, {"path", "New/Sub/big.bin"}}));
  EXPECT_EQ(container_ops(a_, docs_), ops + 4) << "two folders, the empty first version, the content";
  EXPECT_TRUE(exported(a_, "/New/Sub/big.bin") == big) << "the exported bytes differ";

  // Over an existing file: one version; its content replaced, also when shorter.
  ops = container_ops(a_, docs_);
  ASSERT_EQ(import(a_, "New/Sub/big.bin", "short")["bytes"], 5);
  EXPECT_EQ(container_ops(a_, docs_), ops + 1);
  EXPECT_EQ(exported(a_, "New/Sub/big.bin"), "short");

  // A new empty file keeps its one first version; an export of it is empty.
  ops = container_ops(a_, docs_);
  ASSERT_EQ(import(a_, "empty", "")["bytes"], 0);
  EXPECT_EQ(container_ops(a_, docs_), ops + 1);
  const fs::path dest = dir_.path() / "existing";
  write_file(dest, "old local content");
  EXPECT_EQ(a_.call("files.export", {{"container", "Docs"}, {"path", "empty"}, {"dest", dest}}), Json({{"bytes", 0}}));
  EXPECT_EQ(read_file(dest), "");
}

// An export that cannot create its destination releases its handle: the file's next import
// commits as usual.
TEST_F(FilesTest, AFailedExportLeavesTheFileFreeForTheNextImport) {
  ASSERT_EQ(import(a_, "a.txt", "one")["bytes"], 3);
  const std::string nowhere = (dir_.path() / "no" / "such" / "folder" / "a.txt").string();
  EXPECT_EQ(a_.call("files.export", {{"container", "Docs"}, {"path", "a.txt"}, {"dest", nowhere}}),
            fail(-32603, "No such file or directory"));
  const std::uint64_t ops = container_ops(a_, docs_);
  ASSERT_EQ(import(a_, "a.txt", "two")["bytes"], 3);
  EXPECT_EQ(container_ops(a_, docs_), ops + 1);
  EXPECT_EQ(exported(a_, "a.txt"), "two");
}

// Of two live containers with one name, the name reaches the one with the greater id, also on the
// drive's side, where it shows as "Docs (2)".
TEST_F(FilesTest, ANameSharedByTwoContainersReachesTheGreaterId) {
  const std::string other = a_.call("container.create", {{"name", "Other"}})["container"];
  ASSERT_EQ(a_.call("container.set_options", {{"id", other}, {"patch", {{"name", "Docs"}}}}), Json({{"updated", true}}));
  const std::string greater = std::max(other, docs_);
  const std::string lesser = std::min(other, docs_);
  ASSERT_EQ(import(a_, "a.txt", "x")["bytes"], 1);
  EXPECT_EQ(names(a_.call("files.list", {{"container", greater}})), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(a_.call("files.list", {{"container", lesser}}), Json::array());
  EXPECT_EQ(exported(a_, "a.txt"), "x");
}

// The daemon killed while an import streams from a pipe leaves its journal; the next session
// commits it, and the file holds a prefix of what the pipe carried.
TEST_F(FilesTest, AnImportCutShortBySigkillIsCommittedAtTheNextUnlock) {
  const fs::path pipe = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int w = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, so the daemon's open finds a writer
  ASSERT_GE(w, 0);
  LineClient importer = a_.process().client();
  const Json request = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "files.import"},
                        {"params", {{"container", "Docs"}, {"path", "stream.bin"}, {"source", pipe}}}};
  ASSERT_TRUE(importer.send_line(request.dump()));

  const std::string sent = random_bytes(6u << 20, 2);
  ASSERT_EQ(::write(w, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  const auto journal_bytes = [&] {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a_.data() / "staging", ec)) total += e.file_size(ec);
    return total;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (journal_bytes() < sent.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(journal_bytes(), sent.size());

  a_.kill_and_restart();
  ::close(w);
  ASSERT_EQ(a_.call("unlock", {{"passphrase", "pw"}})["state"], "unlocked");
  EXPECT_NE(a_.process().stderr_text().find("committed 1 files left open by a previous run"), std::string::npos)
      << a_.process().stderr_text();
  const std::string got = exported(a_, "stream.bin");
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(got.size() <= sent.size() && sent.compare(0, got.size(), got) == 0) << "not a prefix of the source";
}

// Two devices holding Docs edit a file apart: it shows as one conflict, whose copy cannot be
// written but verifies with the other device's bytes.
TEST_F(FilesTest, EditsMadeApartShowAsOneConflict) {
  Device b{dir_.path() / "b"};
  ASSERT_TRUE(join_with(a_, b, {{"approve", true}, {"containers", {"Docs"}}}).contains("zarn_id"));
  ASSERT_EQ(import(a_, "a.txt", "first")["bytes"], 5);
  const Json docs = {{"container", "Docs"}};
  ASSERT_TRUE(until(b, "files.list", [](const Json& l) { return l.size() == 1; }, docs)) << b.call("files.list", docs);

  // A is away while B edits, B while A edits.
  ASSERT_EQ(a_.call("lock")["state"], "locked");
  ASSERT_EQ(import(b, "a.txt", "B's edit")["bytes"], 8);
  ASSERT_EQ(b.call("lock")["state"], "locked");
  ASSERT_EQ(a_.call("unlock", {{"passphrase", "pw"}})["state"], "unlocked");
  ASSERT_EQ(import(a_, "a.txt", "A's edit")["bytes"], 8);
  ASSERT_EQ(b.call("unlock", {{"passphrase", "pw2"}})["state"], "unlocked");

  const Json conflict = Json::array({{{"container", "Docs"}, {"copies", 1}, {"path", "a.txt"}}});
  EXPECT_TRUE(until(a_, "files.conflicts", [&](const Json& l) { return l == conflict; })) << a_.call("files.conflicts");
  std::string copy;
  for (const Json& item : a_.call("files.list", docs))
    if (item["conflict"] == true) copy = item["name"];
  ASSERT_FALSE(copy.empty()) << a_.call("files.list", docs);
  EXPECT_EQ(import(a_, copy, "onto the copy"), fail(3, "permission denied"));
  EXPECT_EQ(a_.call("files.verify", {{"container", "Docs"}, {"path", copy}}), Json({{"ok", true}, {"path", copy}}));
}

// B has the logs but none of the content: an export reads the chunks from A, and with A away
// nobody holds the other file's content for B to verify.
TEST_F(FilesTest, BExportsWhatOnlyAHoldsAndCannotVerifyItWithAAway) {
  Device b{dir_.path() / "b"};
  ASSERT_TRUE(join_with(a_, b, {{"approve", true}, {"containers", {"Docs"}}}).contains("zarn_id"));
  const std::string bytes = random_bytes(3 << 20, 11);  // several chunks
  ASSERT_EQ(import(a_, "only-a.bin", bytes)["bytes"], bytes.size());
  ASSERT_EQ(import(a_, "far.txt", "held by A alone")["bytes"], 15);
  const Json docs = {{"container", "Docs"}};
  ASSERT_TRUE(until(b, "files.list", [](const Json& l) { return l.size() == 2; }, docs)) << b.call("files.list", docs);

  EXPECT_TRUE(exported(b, "only-a.bin") == bytes);
  ASSERT_EQ(a_.call("lock")["state"], "locked");
  const Json verify = b.call("files.verify", {{"container", "Docs"}, {"path", "far.txt"}});
  EXPECT_EQ(verify["code"], 4) << verify;
}

TEST_F(FilesTest, VerifyFindsThePathAsGivenAndChecksEmptyVersions) {
  ASSERT_EQ(import(a_, "Docs/a.txt", "content")["bytes"], 7);
  ASSERT_EQ(import(a_, "Docs/empty", "")["bytes"], 0);
  struct Row {
    std::string path;
    Json reply;
  };
  const std::vector<Row> rows = {
      {"/Docs//a.txt/", {{"ok", true}, {"path", "/Docs//a.txt/"}}},
      {"Docs/empty", {{"ok", true}, {"path", "Docs/empty"}}},
      {"Docs", {{"ok", true}, {"path", "Docs"}}},
      {"Docs/none", fail(2, "no file at Docs/none")},
  };
  for (const Row& row : rows)
    EXPECT_EQ(a_.call("files.verify", {{"container", "Docs"}, {"path", row.path}}), row.reply) << row.path;
  EXPECT_EQ(a_.call("files.verify", {{"container", "Docs"}}), fail(-32602, "missing parameter `path`"));
}

}  // namespace
}  // namespace vz_daemon::testing
