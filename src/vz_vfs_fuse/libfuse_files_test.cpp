// File content through a real kernel mount: ordinary tools as child processes, and what each
// leaves behind as versions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "vz_vfs_fuse/libfuse_files.hpp"

#if defined(__linux__)
#include "vz_vfs_fuse/drive_test_util.hpp"
#endif

namespace vz_vfs_fuse::libfuse {
namespace {

// Checks the flag and time helpers as plain functions, then, on Linux, drives a mounted file with
// shell tools and direct system calls. The mount test keeps a running count of the file's
// versions: each changing command must raise it by a known number, and the content is read back
// through the mount. Reads must leave the count alone, which is checked last, once the mount is
// gone.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FileCallbacks, OpenFlagsAreThePlatformsOwn) {
  EXPECT_FALSE(open_writes(O_RDONLY));
  EXPECT_TRUE(open_writes(O_WRONLY));
  EXPECT_TRUE(open_writes(O_RDWR | O_CREAT));
  EXPECT_TRUE(open_truncates(O_WRONLY | O_TRUNC));
  EXPECT_FALSE(open_truncates(O_WRONLY | O_APPEND));  // ">>" must keep the bytes
  EXPECT_FALSE(open_truncates(O_RDWR | O_CREAT | O_EXCL));
}

TEST(FileCallbacks, UtimensModificationTime) {
  const std::int64_t now = 1'700'000'000'123'456'789;
  struct Row {
    timespec mtime;
    std::optional<std::int64_t> want;
  };
  // The last three rows saturate: the first two overflow when seconds are multiplied, the third
  // only when its nanoseconds are added. The row with -1 s and 500000000 ns gives -500000000,
  // because the nanoseconds count forward from the second.
  const Row rows[] = {
      {{5, UTIME_OMIT}, std::nullopt},
      {{5, UTIME_NOW}, now},
      {{1, 2}, 1'000'000'002},
      {{-1, 500'000'000}, -500'000'000},
      {{std::numeric_limits<time_t>::max(), 0}, kMax},
      {{std::numeric_limits<time_t>::min(), 0}, kMin},
      {{kMax / 1'000'000'000, 999'999'999}, kMax},
  };
  for (const Row& r : rows) {
    // The access time is UTIME_OMIT in each pair, so reading the wrong element would give no time
    // at all and fail the other rows.
    const timespec pair[2] = {{0, UTIME_OMIT}, r.mtime};
    EXPECT_EQ(utimens_mtime(pair, now), r.want) << r.mtime.tv_sec << "." << r.mtime.tv_nsec;
  }
  EXPECT_EQ(utimens_mtime(nullptr, now), now);
}

#if defined(__linux__)

namespace fs = std::filesystem;
namespace mt = vz_meta::meta_test;

using FilesDriveTest = testing::DriveTest;

TEST_F(FilesDriveTest, OrdinaryToolsGiveOneVersionEach) {
  const vz_meta::Id16 f = mt::file_id(1);
  put(f, "f.txt", "hello world\n");
  const fs::path point = folder_.path() / "mnt";
  testing::DetachGuard guard(point);
  auto m = mount(vfs_, rt_.executor(), point, Backend::Auto);
  ASSERT_TRUE(m) << m.error();
  const fs::path dir = point / "docs";

  EXPECT_EQ(slurp(dir / "f.txt"), "hello world\n");
  {
    const int fd = ::open((dir / "f.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[5];
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    // Offset 100 is past the 12 bytes of the file: a read there gives 0, not an error.
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 100), 0);
    ::close(fd);
  }
  EXPECT_EQ(sh(dir, "cat f.txt > /dev/null"), 0);
  std::size_t n = versions_of(f);

  struct Step {
    const char* command;
    std::string after;
  };
  // Each step starts from the content the one before it left, so the order matters. dd with bs=1
  // and seek=2 replaces bytes 2 and 3, turning abcdefg into abXYefg, and conv=notrunc keeps the
  // tail. Growing from 4 to 6 bytes fills with zeros, hence the explicit length of the last
  // string.
  const Step steps[] = {
      {"printf 'abc' > f.txt", "abc"},
      {"printf 'defg' >> f.txt", "abcdefg"},
      {"printf 'XY' | dd of=f.txt bs=1 seek=2 conv=notrunc status=none", "abXYefg"},
      {"truncate -s 4 f.txt", "abXY"},
      {"truncate -s 6 f.txt", std::string("abXY\0\0", 6)},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(sh(dir, s.command), 0) << s.command;
    ASSERT_TRUE(versions_reach(f, n + 1)) << s.command;
    EXPECT_EQ(shown(f).size, s.after.size()) << s.command;
    EXPECT_EQ(slurp(dir / "f.txt"), s.after) << s.command;
    // The baseline is taken afresh after each step, so the next one has to add a version of its
    // own.
    n = versions_of(f);
  }

  ASSERT_EQ(sh(dir, "chmod 600 f.txt && chmod 644 f.txt"), 0);
  // Two chmod calls make two versions, although the second restores the earlier mode.
  ASSERT_TRUE(versions_reach(f, n + 2));
  EXPECT_EQ(shown(f).mode & 07777, 0644u);
  n = versions_of(f);
  ASSERT_EQ(sh(dir, "touch -m -d '2001-02-03 04:05:06 UTC' f.txt"), 0);
  ASSERT_TRUE(versions_reach(f, n + 1));
  EXPECT_EQ(shown(f).mtime_ns, 981'173'106'000'000'000);
  struct stat st;
  ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 981'173'106);
  EXPECT_EQ(st.st_size, 6);
  // Setting the time must leave size and content as they were.
  EXPECT_EQ(slurp(dir / "f.txt"), std::string("abXY\0\0", 6));
  n = versions_of(f);

  // Reading and the virtual file leave no version; writing it is refused.
  EXPECT_EQ(sh(dir, "cat f.txt > /dev/null"), 0);
  EXPECT_EQ(slurp(point / ".metadata_never_index"), "");
  EXPECT_EQ(::open((point / ".metadata_never_index").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EACCES);
  // The mount is dropped before the final count, so a version added by the reads above or by the
  // unmount itself would show.
  m = vz::unexpected(std::string("dropped"));
  EXPECT_EQ(versions_of(f), n);
}

#endif  // __linux__

}  // namespace
}  // namespace vz_vfs_fuse::libfuse
