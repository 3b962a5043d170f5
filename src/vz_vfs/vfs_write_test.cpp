// Staged writes and their commits on a real node: what a release, an fsync and a truncation make
// of them, what makes no version, several handles on one file, and the free-space reserve.
#include <functional>

#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::error_of;
using testing::VfsTest;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

class VfsWriteTest : public VfsTest {
 protected:
  // A file of `text` as file id 1; its inode.
  std::uint64_t make(const std::string& text) {
    put(mt::file_id(1), "f", text);
    return file_ino(mt::file_id(1));
  }
  // The open file registered for file id 1; null when none.
  SharedOpenFile open_file() {
    return vfs_->tables().with([&](Tables& t) -> SharedOpenFile {
      auto it = t.open.find(Key{KeyNode{c_, mt::file_id(1)}});
      return it == t.open.end() ? nullptr : it->second;
    });
  }
  // Runs f(OpenFile&) with the open file of file id 1 locked.
  template <class F>
  void with_open(F&& f) {
    SharedOpenFile open = open_file();
    ASSERT_TRUE(open);
    auto locked = open->try_lock();
    ASSERT_TRUE(locked.has_value());
    f(**locked);
  }
};

// Each write, released, makes one version that reads back as the bytes the writes left.
TEST_F(VfsWriteTest, WriteAndReleaseMakeOneVersion) {
  const std::string base = pattern(100'000, 'a');
  const struct {
    const char* what;
    std::uint64_t offset;
    std::string bytes;
  } cases[] = {
      {"a whole aligned block", 65'536, pattern(65'536, 'A')},
      {"10 bytes across a block boundary", 65'530, "0123456789"},
      {"past the end", 150'000, "tail"},
      {"at offset 100 of the first block", 100, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Id16 file = mt::file_id(static_cast<std::uint8_t>(10 + (&c - cases)));
    put(file, std::string("f") + c.what, base);
    const std::size_t before = versions_of(file);
    const std::uint64_t fh = open_ok(file_ino(file), true);
    write_bytes(fh, c.offset, c.bytes);
    ASSERT_TRUE(release(fh).has_value());
    std::string want = base;
    if (want.size() < c.offset + c.bytes.size()) want.resize(c.offset + c.bytes.size(), '\0');
    want.replace(c.offset, c.bytes.size(), c.bytes);
    EXPECT_EQ(versions_of(file), before + 1);
    EXPECT_EQ(shown(file).size, want.size());
    EXPECT_EQ(content_of(file), want);
    EXPECT_EQ(journals(), 0u);
  }
}

// A whole block is staged without reading the old one; a partial block needs the old bytes.
TEST_F(VfsWriteTest, WholeBlockNeedsNoBase) {
  const vz_sync::WrittenContent w{
      vz_meta::Content{vz_meta::Content::Refs{{vz_meta::ChunkRef{Id32{7}, 200'000, 0}}}}, Id32{}, 200'000};
  ASSERT_TRUE(node_->put_entry_with(c_, mt::file_id(1), entry_of("gone", w), std::nullopt, std::nullopt));
  const std::uint64_t ino = file_ino(mt::file_id(1));
  const std::uint64_t fh = open_ok(ino, true);
  write_bytes(fh, 65'536, pattern(65'536, 'B'));
  EXPECT_EQ(error_of(write(fh, 65'530, "0123456789")), VfsError(K::Unavailable));
  EXPECT_EQ(read(fh, 65'536, 65'536).value(), pattern(65'536, 'B'));
  EXPECT_EQ(getattr(ino)->size, 200'000u);
  // The commit needs the rest of the base: it fails and the journal stays.
  EXPECT_EQ(error_of(release(fh)), VfsError(K::Unavailable));
  EXPECT_EQ(journals(), 1u);
  EXPECT_FALSE(open_file());
}

TEST_F(VfsWriteTest, WritesThatMakeNoVersion) {
  const std::string text = pattern(1000, 'a');
  const std::uint64_t ino = make(text);
  const std::size_t before = versions_of(mt::file_id(1));

  // Opened for writing and closed.
  ASSERT_TRUE(release(open_ok(ino, true)).has_value());
  // The same bytes written again, with a new modification time set while open.
  std::uint64_t fh = open_ok(ino, true);
  write_bytes(fh, 10, text.substr(10, 100));
  ASSERT_TRUE(setattr(ino, 42, std::nullopt).has_value());
  EXPECT_EQ(getattr(ino)->mtime_ns, 42);
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  EXPECT_EQ(journals(), 0u);
  // fsync of a file without a journal does nothing.
  fh = open_ok(ino, true);
  EXPECT_TRUE(flush(fh).has_value());
  EXPECT_EQ(journals(), 0u);
  // A mode change of an open, unwritten file is one version at its last release.
  ASSERT_TRUE(setattr(ino, std::nullopt, 0600).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  EXPECT_EQ(shown(mt::file_id(1)).mode, 0600u);
  EXPECT_EQ(content_of(mt::file_id(1)), text);
  // On a file nobody has open: a version at once, none when nothing changes.
  ASSERT_TRUE(setattr(ino, 7, 0600).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 2);
  ASSERT_TRUE(setattr(ino, 7, 0600).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 2);
  EXPECT_EQ(shown(mt::file_id(1)).mtime_ns, 7);
}

TEST_F(VfsWriteTest, ATimeSetOnAnOpenUnchangedFileIsKept) {
  const std::string text = pattern(1000, 'a');
  const std::uint64_t ino = make(text);
  const std::size_t before = versions_of(mt::file_id(1));
  // As touch does: open for writing, set the time, close.
  std::uint64_t fh = open_ok(ino, true);
  ASSERT_TRUE(setattr(ino, 42, std::nullopt).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  EXPECT_EQ(shown(mt::file_id(1)).mtime_ns, 42);
  // A write through a handle opened before the time was set supersedes that version.
  fh = open_ok(ino, true);
  ASSERT_TRUE(setattr(ino, 43, std::nullopt).has_value());
  write_bytes(fh, 0, "b");
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 3);
  EXPECT_EQ(content_of(mt::file_id(1)), "b" + text.substr(1));
  EXPECT_EQ(journals(), 0u);
}

TEST_F(VfsWriteTest, FsyncCommitsOnlyAfterRest) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  vfs_->set_steady_clock([now] { return *now; });
  const std::uint64_t ino = make("hello");
  const std::size_t before = versions_of(mt::file_id(1));
  const std::uint64_t fh = open_ok(ino, true);
  write_bytes(fh, 0, "J");
  *now += std::chrono::milliseconds(4999);
  ASSERT_TRUE(flush(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  EXPECT_EQ(journals(), 1u);
  *now += std::chrono::milliseconds(1);
  ASSERT_TRUE(flush(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(content_of(mt::file_id(1)), "Jello");
  // The open file goes on from the new version: the release has nothing left to commit.
  write_bytes(fh, 5, "!");
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 2);
  EXPECT_EQ(content_of(mt::file_id(1)), "Jello!");
  EXPECT_EQ(head_ids(mt::file_id(1)).size(), 1u);
}

TEST_F(VfsWriteTest, TwoHandlesShareOneOpenFile) {
  const std::uint64_t ino = make("0123456789");
  const std::size_t before = versions_of(mt::file_id(1));
  const std::uint64_t w = open_ok(ino, true);
  const std::uint64_t r = open_ok(ino, false);
  with_open([](OpenFile& f) { EXPECT_EQ(f.opens, 2u); });
  write_bytes(w, 8, "ABCD");
  EXPECT_EQ(read(r, 0, 100).value(), "01234567ABCD");
  EXPECT_EQ(getattr(ino)->size, 12u);
  ASSERT_TRUE(release(w).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  EXPECT_EQ(journals(), 1u);
  ASSERT_TRUE(release(r).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  EXPECT_EQ(content_of(mt::file_id(1)), "01234567ABCD");
  EXPECT_FALSE(open_file());
}

TEST_F(VfsWriteTest, Truncations) {
  const std::string text = pattern(100'000, 'a');
  const std::uint64_t ino = make(text);
  std::uint64_t fh = open_ok(ino, true);
  write_bytes(fh, 70'000, "Z");  // block 1 staged
  ASSERT_TRUE(truncate(ino, 70'000).has_value());
  with_open([](OpenFile& f) {
    EXPECT_EQ(f.staging->read_block(1).value()->size(), 4'464u);
    EXPECT_EQ(f.len, 70'000u);
  });
  ASSERT_TRUE(truncate(ino, 65'536).has_value());
  with_open([](OpenFile& f) { EXPECT_FALSE(f.staging->has_block(1)); });
  // Down to 10 bytes and back to 20: the old bytes 10 to 19 do not come back.
  ASSERT_TRUE(truncate(ino, 10).has_value());
  ASSERT_TRUE(truncate(ino, 20).has_value());
  const std::string want = text.substr(0, 10) + std::string(10, '\0');
  EXPECT_EQ(read(fh, 0, 1000).value(), want);
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(content_of(mt::file_id(1)), want);

  // To the current length: no journal, nothing changes.
  const std::size_t before = versions_of(mt::file_id(1));
  ASSERT_TRUE(truncate(ino, 20).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  // A file nobody has open cut to 0: an empty version when the call returns.
  ASSERT_TRUE(truncate(ino, 0).has_value());
  const vz_meta::Entry e = shown(mt::file_id(1));
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.content_hash, blake3_empty());
  EXPECT_TRUE(std::get<vz_meta::Content::Refs>(e.content.value).refs.empty());
  EXPECT_EQ(versions_of(mt::file_id(1)), before + 1);
  EXPECT_EQ(journals(), 0u);
}

TEST_F(VfsWriteTest, LimitsOfAWrite) {
  const std::uint64_t ino = make("x");
  const std::uint64_t fh = open_ok(ino, true);
  EXPECT_EQ(error_of(write(fh, Vfs::kMaxFileBytes - 1, "ab")), VfsError(K::Invalid));
  EXPECT_EQ(error_of(truncate(ino, Vfs::kMaxFileBytes + 1)), VfsError(K::Invalid));
  // A write of nothing changes nothing.
  EXPECT_EQ(write(fh, 5000, "").value(), 0u);
  EXPECT_EQ(getattr(ino)->size, 1u);
  EXPECT_TRUE(release(fh).has_value());
  EXPECT_EQ(error_of(write(fh, 0, "x")), VfsError(K::BadHandle));
}

// The container read-only on this device refuses a write open and a truncation.
TEST_F(VfsWriteTest, ReadOnlyContainerRefusesChanges) {
  const std::uint64_t ino = make("x");
  set_settings(c_, std::nullopt, true);
  EXPECT_EQ(error_of(open(ino, true)), VfsError(K::ReadOnly));
  EXPECT_EQ(error_of(truncate(ino, 0)), VfsError(K::ReadOnly));
  EXPECT_EQ(error_of(setattr(ino, 5, std::nullopt)), VfsError(K::ReadOnly));
  EXPECT_TRUE(open(ino, false).has_value());
}

// Bytes that chunk as real content does (repeating patterns have no natural cuts).
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2'654'435'761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The content of a file written in order from its start is cut and stored while it is written:
// whatever the writes and size changes, the version is the one the commit's own content step
// makes of the same bytes (content, chunk list, hash), and the stream is used only where it holds.
class VfsContentAheadTest : public VfsWriteTest {
 protected:
  static constexpr std::uint64_t kPiece = 128 * 1024;
  void SetUp() override {
    VfsWriteTest::SetUp();
    vfs_->set_ahead_sizes({.start = 512 * 1024, .max_waiting = 256 * 1024});
  }
  // Writes `text` at `offset` in pieces of kPiece, into the handle and the model.
  void write_in_pieces(std::uint64_t fh, std::uint64_t offset, const std::string& text, std::string& model) {
    for (std::uint64_t at = 0; at < text.size(); at += kPiece) {
      write_bytes(fh, offset + at, text.substr(at, kPiece));
    }
    if (model.size() < offset + text.size()) model.resize(offset + text.size(), '\0');
    model.replace(offset, text.size(), text);
  }
  // The version the file shows is the content step's for `want`.
  void expect_version_of(const Id16& file, const std::string& want) {
    const vz_meta::Entry e = shown(file);
    const vz_sync::WrittenContent w = content(want);
    EXPECT_EQ(e.size, want.size());
    EXPECT_EQ(e.content_hash, w.hash);
    EXPECT_EQ(e.content, w.content);
    EXPECT_EQ(content_of(file), want);
  }
};

TEST_F(VfsContentAheadTest, VersionIsTheContentStepsWhateverTheWrites) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string full = noise(2 * kMiB + 300'000, 1);
  struct Case {
    const char* what;
    std::string base;  // the file's content before it is opened
    // The writes and size changes through the handle, recorded in the model.
    std::function<void(std::uint64_t fh, std::uint64_t ino, std::string& model)> change;
    bool ahead;  // the stream makes the version
  };
  const Case cases[] = {
      {"in order from the start", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) { write_in_pieces(fh, 0, full, m); }, true},
      {"in order, ending on a block boundary at the start size", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) { write_in_pieces(fh, 0, full.substr(0, 512 * 1024), m); }, true},
      {"a small file, never started", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) { write_in_pieces(fh, 0, full.substr(0, 100'000), m); }, false},
      {"a rewrite below what the stream has seen", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) {
         write_in_pieces(fh, 0, full, m);
         write_in_pieces(fh, 5'000, "rewritten", m);
       },
       false},
      {"a rewrite of the last bytes written", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) {
         write_in_pieces(fh, 0, full, m);
         write_in_pieces(fh, full.size() - 10, "0123456789", m);
       },
       false},
      {"a truncation below what was seen, then more writes", "",
       [&](std::uint64_t fh, std::uint64_t ino, std::string& m) {
         write_in_pieces(fh, 0, full.substr(0, kMiB + kPiece), m);
         ASSERT_TRUE(truncate(ino, kMiB).has_value());
         m.resize(kMiB);
         write_in_pieces(fh, kMiB, full.substr(0, kMiB), m);
       },
       false},
      {"a truncation extending the file", "",
       [&](std::uint64_t fh, std::uint64_t ino, std::string& m) {
         write_in_pieces(fh, 0, full.substr(0, kMiB), m);
         ASSERT_TRUE(truncate(ino, 2 * kMiB).has_value());
         m.resize(2 * kMiB, '\0');
       },
       true},
      {"a write past a gap, then the gap filled in order", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) {
         write_in_pieces(fh, 0, full.substr(0, kMiB), m);
         write_in_pieces(fh, kMiB + kPiece, full.substr(kMiB + kPiece, kMiB), m);
         write_in_pieces(fh, kMiB, full.substr(kMiB, kPiece), m);
       },
       true},
      {"the first bytes of a longer file", noise(3 * kMiB, 2),
       [&](std::uint64_t fh, std::uint64_t, std::string& m) { write_in_pieces(fh, 0, full.substr(0, kMiB), m); }, true},
      {"the container key rotated before the release", "",
       [&](std::uint64_t fh, std::uint64_t, std::string& m) {
         write_in_pieces(fh, 0, full, m);
         write_ok([&](vz_meta::Meta& meta) { return meta.rotate_container_key(c_); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Id16 file = mt::file_id(static_cast<std::uint8_t>(20 + (&c - cases)));
    put(file, std::string("f") + std::to_string(&c - cases), c.base);
    const std::uint64_t ino = file_ino(file);
    const std::uint64_t before = vfs_->commits_ahead();
    const std::uint64_t fh = open_ok(ino, true);
    std::string model = c.base;
    c.change(fh, ino, model);
    ASSERT_TRUE(release(fh).has_value());
    EXPECT_EQ(vfs_->commits_ahead() - before, c.ahead ? 1u : 0u);
    expect_version_of(file, model);
    EXPECT_EQ(journals(), 0u);
  }
}

// At most two files of one view are cut while written; a third waits for its commit.
TEST_F(VfsContentAheadTest, AtMostTwoStreamsRun) {
  const std::string text = noise(1 << 20, 3);
  std::vector<std::uint64_t> handles;
  std::vector<std::string> models(3);
  for (std::uint8_t i = 0; i < 3; ++i) {
    put(mt::file_id(40 + i), "g" + std::to_string(i), "");
    handles.push_back(open_ok(file_ino(mt::file_id(40 + i)), true));
  }
  for (std::uint64_t at = 0; at < text.size(); at += kPiece) {
    for (std::size_t i = 0; i < 3; ++i) write_in_pieces(handles[i], at, text.substr(at, kPiece), models[i]);
  }
  for (const std::uint64_t fh : handles) ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(vfs_->commits_ahead(), 2u);
  for (std::uint8_t i = 0; i < 3; ++i) expect_version_of(mt::file_id(40 + i), models[i]);
}

// A node keeping a reserve of free space, its volume's free bytes set by the test.
class VfsSpaceTest : public VfsTest {
 protected:
  static constexpr std::uint64_t kReserve = 1'000'000;
  void SetUp() override {
    NodeTest::SetUp();
    vz_sync::NodeConfig config;
    config.reserve_bytes = kReserve;
    ASSERT_TRUE(make_node(std::move(config)));
    c_ = new_container();
    node_->primary()->set_volume_query([this](const std::filesystem::path&) {
      return vz_sync::StoreCtx::VolumeSpace{free_->load(), 1ull << 40};
    });
    vfs_ = Vfs::with_cache(node_, true, false, Vfs::kDefaultCacheBytes);
  }
  std::shared_ptr<std::atomic<std::uint64_t>> free_ = std::make_shared<std::atomic<std::uint64_t>>(1ull << 40);
};

TEST_F(VfsSpaceTest, ReserveGuardsWritesAndCommits) {
  put(mt::file_id(1), "f", "start");
  const std::uint64_t ino = file_ino(mt::file_id(1));
  const std::size_t before = versions_of(mt::file_id(1));
  std::uint64_t fh = open_ok(ino, true);
  free_->store(kReserve - 1);
  EXPECT_EQ(error_of(write(fh, 0, "no")), VfsError(K::NoSpace));
  EXPECT_EQ(journals(), 0u);
  free_->store(kReserve);
  write_bytes(fh, 0, "ok");
  // The commit is refused too: journal and dirty stay, the next start commits it.
  free_->store(kReserve - 1);
  EXPECT_EQ(error_of(release(fh)), VfsError(K::NoSpace));
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  free_->store(1ull << 40);
  vfs_ = Vfs::with_cache(node_, true, false, Vfs::kDefaultCacheBytes);
  const vz::Secret<32> key = vz_store::staging_key(node_->local_secret());
  EXPECT_EQ(testing::await(vfs_->recover(key)).value(), 1u);
  EXPECT_EQ(content_of(mt::file_id(1)), "okart");
  EXPECT_EQ(journals(), 0u);
}

// Below the reserve at the release, a file cut while written is not committed either.
TEST_F(VfsSpaceTest, ReserveGuardsACommitOfContentCutAhead) {
  vfs_->set_ahead_sizes({.start = 256 * 1024, .max_waiting = 256 * 1024});
  put(mt::file_id(1), "f", "");
  const std::uint64_t fh = open_ok(file_ino(mt::file_id(1)), true);
  const std::string text = pattern(1 << 20, 'a');
  for (std::uint64_t at = 0; at < text.size(); at += 65'536) write_bytes(fh, at, text.substr(at, 65'536));
  free_->store(kReserve - 1);
  EXPECT_EQ(error_of(release(fh)), VfsError(K::NoSpace));
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(vfs_->commits_ahead(), 0u);
}

}  // namespace
}  // namespace vz_vfs
