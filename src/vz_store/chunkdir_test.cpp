#include "vz_store/chunkdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"

namespace vz_store {
namespace {

namespace fs = std::filesystem;

Id16 container_of(std::uint8_t last) {
  Id16 c{};
  c[15] = last;
  return c;
}
Id32 chunk_of(std::uint8_t first, std::uint8_t second = 0x12) {
  Id32 k{};
  k[0] = first;
  k[1] = second;
  k[31] = 0x77;
  return k;
}
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class ChunkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("vz_chunkdir_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::all, ec);
    fs::remove_all(base_, ec);
  }
  static void touch(const fs::path& p, std::string_view content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base_;
};

TEST_F(ChunkDirTest, PathsFollowTheLayoutAndOverrides) {
  ChunkDir dir(base_);
  const Id16 c = container_of(1);
  const Id32 k = chunk_of(0xab);
  const std::string c_hex = "00000000000000000000000000000001";
  const std::string k_hex = vz::to_hex(k);
  ASSERT_EQ(k_hex.substr(0, 4), "ab12");
  EXPECT_EQ(dir.path(c, k), base_ / "chunks" / c_hex / "ab" / k_hex);
  EXPECT_EQ(dir.quarantine_path(c, k), base_ / "quarantine" / c_hex / k_hex);

  dir.set_container_root(c, base_ / "elsewhere");
  EXPECT_EQ(dir.container_root(c), base_ / "elsewhere");
  EXPECT_EQ(dir.path(c, k), base_ / "elsewhere" / "ab" / k_hex);
  EXPECT_EQ(dir.path(container_of(2), k), base_ / "chunks" / "00000000000000000000000000000002" / "ab" / k_hex);
  EXPECT_EQ(dir.quarantine_path(c, k), base_ / "quarantine" / c_hex / k_hex);
  dir.set_container_root(c, std::nullopt);
  EXPECT_EQ(dir.path(c, k), base_ / "chunks" / c_hex / "ab" / k_hex);
  EXPECT_FALSE(fs::exists(base_ / "chunks"));  // computing paths touches nothing
}

TEST_F(ChunkDirTest, WriteReplacesAtomicallyAndLeavesNoTemporaryFile) {
  ChunkDir dir(base_);
  const Id16 c = container_of(1);
  const Id32 k = chunk_of(0xab);
  auto absent = dir.read_raw(c, k);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(dir.exists(c, k));

  ASSERT_FALSE(dir.write(c, k, bytes_of("first")));
  ASSERT_FALSE(dir.write(c, k, bytes_of("second, longer")));
  auto read = dir.read_raw(c, k);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, bytes_of("second, longer"));
  EXPECT_TRUE(dir.exists(c, k));
  EXPECT_EQ(names_in(dir.path(c, k).parent_path()), std::vector<std::string>{vz::to_hex(k)});

  // A write that cannot create its file reports the error and leaves nothing behind.
  const Id32 blocked = chunk_of(0xcd);
  touch(dir.path(c, blocked).parent_path());  // a file where the fan-out folder belongs
  EXPECT_TRUE(dir.write(c, blocked, bytes_of("x")));
  EXPECT_FALSE(dir.exists(c, blocked));
}

// The folders flushed by the chunk writes of one test; the flush of `failing` fails.
std::vector<fs::path> g_flushed;
fs::path g_failing;
std::error_code record_flush(const fs::path& dir) {
  g_flushed.push_back(dir);
  return dir == g_failing ? std::make_error_code(std::errc::io_error) : std::error_code();
}

TEST_F(ChunkDirTest, WriteIsDurableForNewFoldersAndReportsAFailedFolderFlush) {
  g_flushed.clear();
  g_failing.clear();
  vz::testing::set_folder_flush_hook(&record_flush);
  ChunkDir dir(base_);
  const Id16 c = container_of(1);
  const fs::path croot = dir.container_root(c);
  // The first chunk of a container makes three folders: each is flushed into the one above.
  ASSERT_FALSE(dir.write(c, chunk_of(0xab), bytes_of("one")));
  EXPECT_EQ(g_flushed, (std::vector<fs::path>{croot / "ab", croot, base_ / "chunks", base_}));
  // A fan-out folder that exists costs one flush.
  g_flushed.clear();
  ASSERT_FALSE(dir.write(c, chunk_of(0xab, 0x34), bytes_of("two")));
  EXPECT_EQ(g_flushed, (std::vector<fs::path>{croot / "ab"}));
  // A failed folder flush is the write's failure; the complete file is in place all the same.
  g_failing = croot / "cd";
  g_flushed.clear();
  EXPECT_EQ(dir.write(c, chunk_of(0xcd), bytes_of("three")), std::errc::io_error);
  EXPECT_EQ(g_flushed, (std::vector<fs::path>{croot / "cd", croot}));
  auto read = dir.read_raw(c, chunk_of(0xcd));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, bytes_of("three"));
  vz::testing::set_folder_flush_hook(nullptr);
}

TEST_F(ChunkDirTest, RemoveAndQuarantine) {
  ChunkDir dir(base_);
  const Id16 c = container_of(3);
  const Id32 k = chunk_of(0x01);
  EXPECT_FALSE(dir.remove(c, k));      // missing: success
  EXPECT_FALSE(dir.quarantine(c, k));  // missing: success, nothing moved
  EXPECT_TRUE(dir.list_quarantined(c).empty());

  ASSERT_FALSE(dir.write(c, k, bytes_of("old damaged copy")));
  ASSERT_FALSE(dir.quarantine(c, k));
  ASSERT_FALSE(dir.write(c, k, bytes_of("new damaged copy")));
  ASSERT_FALSE(dir.quarantine(c, k));  // replaces the earlier quarantined copy
  EXPECT_FALSE(dir.exists(c, k));
  std::ifstream in(dir.quarantine_path(c, k), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new damaged copy");
  EXPECT_EQ(dir.list_quarantined(c), std::vector<Id32>{k});

  ASSERT_FALSE(dir.write(c, k, bytes_of("x")));
  ASSERT_FALSE(dir.remove(c, k));
  EXPECT_FALSE(dir.exists(c, k));
  EXPECT_TRUE(fs::is_directory(dir.path(c, k).parent_path()));  // empty folders stay
}

TEST_F(ChunkDirTest, ListTakesOnlyChunkNamesInsideFanOutFolders) {
  ChunkDir dir(base_);
  const Id16 c = container_of(4);
  const fs::path root = dir.container_root(c);
  EXPECT_TRUE(dir.list(c)->empty());  // no folder yet

  const Id32 k1 = chunk_of(0xab, 0x01);
  const Id32 k2 = chunk_of(0xab, 0x02);
  ASSERT_FALSE(dir.write(c, k1, bytes_of("12345")));
  std::string upper = vz::to_hex(k2);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  touch(root / "ab" / upper, "123");                               // upper-case name: listed
  touch(root / "ab" / "tmp");                                      // not a chunk name
  touch(root / "ab" / ".tmp-0123456789abcdef");                    // a temporary file
  touch(root / "ab" / vz::to_hex(k1).substr(1));                   // 63 digits
  touch(root / "ab" / ("g" + vz::to_hex(k1).substr(1)));           // not hex
  touch(root / vz::to_hex(chunk_of(0x99)));                        // directly in the root
  touch(root / "cd" / "not-a-folder-but-a-file");                  // ignored name in another folder
  touch(root / "plainfile");                                       // a file at fan-out level

  // A known modification time, and one before the epoch.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path(c, k1).c_str(), times, 0), 0);
  const struct timespec old_times[2] = {{0, UTIME_OMIT}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "ab" / upper).c_str(), old_times, 0), 0);

  auto listed = dir.list(c);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.chunk_id < b.chunk_id; });
  EXPECT_EQ((*listed)[0].chunk_id, k1);
  EXPECT_EQ((*listed)[0].size, 5u);
  EXPECT_EQ((*listed)[0].mtime_ms, 1'700'000'000'123);
  EXPECT_EQ((*listed)[1].chunk_id, k2);
  EXPECT_EQ((*listed)[1].size, 3u);
  EXPECT_EQ((*listed)[1].mtime_ms, 0);

  // The same files under an override root.
  dir.set_container_root(c, base_ / "moved");
  EXPECT_TRUE(dir.list(c)->empty());
  fs::rename(root, base_ / "moved");
  EXPECT_EQ(dir.list(c)->size(), 2u);
}

TEST_F(ChunkDirTest, ListSkipsChunkNamesOutsideTheirOwnFanOutFolder) {
  // A user's folder may hold files that merely look like chunks; only <2 digits>/<64 digits>
  // whose first digits name the folder are chunk files.
  ChunkDir dir(base_);
  const Id16 c = container_of(6);
  const fs::path root = dir.container_root(c);
  const Id32 k = chunk_of(0xab);
  ASSERT_FALSE(dir.write(c, k, bytes_of("ok")));
  touch(root / "cd" / vz::to_hex(chunk_of(0xab, 0x01)));     // the wrong fan-out folder
  touch(root / "Photos" / vz::to_hex(chunk_of(0xef)));       // not a fan-out name
  touch(root / "e" / vz::to_hex(chunk_of(0xe0)));            // one digit
  touch(root / "zz" / ("zz" + vz::to_hex(chunk_of(0)).substr(2)));  // not hex
  auto listed = dir.list(c);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].chunk_id, k);
}

TEST_F(ChunkDirTest, StagedChunkAppearsOnlyWhenPublished) {
  ChunkDir dir(base_);
  const Id16 c = container_of(7);
  const Id32 k = chunk_of(0x5e);
  {
    auto dropped = dir.stage(c, k, bytes_of("never"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(names_in(dir.path(c, k).parent_path()).size(), 1u);  // the temporary file
  }
  EXPECT_TRUE(names_in(dir.path(c, k).parent_path()).empty());    // removed with the object

  auto staged = dir.stage(c, k, bytes_of("bytes"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->target(), dir.path(c, k));
  EXPECT_FALSE(dir.exists(c, k));
  ASSERT_FALSE(staged->flush());
  EXPECT_FALSE(dir.exists(c, k));
  ASSERT_FALSE(staged->publish());
  EXPECT_EQ(*dir.read_raw(c, k), bytes_of("bytes"));
  StagedChunk moved = std::move(*staged);  // a published chunk stays when its object goes
  EXPECT_EQ(names_in(dir.path(c, k).parent_path()), std::vector<std::string>{vz::to_hex(k)});
}

TEST_F(ChunkDirTest, ListFailsWhenAFanOutFolderCannotBeRead) {
  ChunkDir dir(base_);
  const Id16 c = container_of(5);
  ASSERT_FALSE(dir.write(c, chunk_of(0x01), bytes_of("a")));
  ASSERT_FALSE(dir.write(c, chunk_of(0x02), bytes_of("b")));
  fs::permissions(base_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path locked = dir.path(c, chunk_of(0x02)).parent_path();
  fs::permissions(locked, fs::perms::none);
  // Folder permissions do not bind the superuser: list as an unprivileged user in a child.
  auto list_fails_with_eacces = [&] {
    auto listed = dir.list(c);
    return !listed && listed.error() == std::errc::permission_denied;
  };
  bool failed = false;
  if (::geteuid() != 0) {
    failed = list_fails_with_eacces();
  } else {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && list_fails_with_eacces();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    failed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(dir.list(c));  // readable again
}

TEST_F(ChunkDirTest, DirSizeCountsFilesAndLinksByTheirOwnSize) {
  EXPECT_EQ(dir_size(base_ / "missing"), 0u);
  touch(base_ / "tree" / "a", std::string(1000, 'a'));
  touch(base_ / "tree" / "sub" / "deeper" / "b", std::string(24, 'b'));
  touch(base_ / "big", std::string(100'000, 'c'));
  fs::create_symlink(base_ / "big", base_ / "tree" / "link");
  const auto link_size = fs::symlink_status(base_ / "tree" / "link").type() == fs::file_type::symlink
                             ? static_cast<std::uint64_t>((base_ / "big").string().size())
                             : 0;
  EXPECT_EQ(dir_size(base_ / "tree"), 1000u + 24u + link_size);
}

}  // namespace
}  // namespace vz_store
