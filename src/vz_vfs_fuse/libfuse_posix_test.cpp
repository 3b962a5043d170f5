// System calls through a real kernel mount, each with the result and error number it must give,
// and the rows where the drive answers differently from a local disk on purpose: no hard links or
// special files, the daemon's user owns everything, no permission checks of its own, one link
// per item.
#if defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>

#include "vz_vfs_fuse/drive_test_util.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

namespace fs = std::filesystem;
namespace mt = vz_meta::meta_test;

// A system call's errno, 0 when it succeeded.
int errno_of(int r) { return r >= 0 ? 0 : errno; }

// Opens, then closes again on success; the errno of the open.
int open_errno(const fs::path& p, int flags, mode_t mode = 0644) {
  // The mode is passed whatever the flags are; open ignores it unless O_CREAT asks for a new file.
  const int fd = ::open(p.c_str(), flags, mode);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Fixture for tests that go through the kernel: it mounts the vfs_ of the base fixture on a folder
// of its own, and name-based helpers work below the container folder "docs". A test calls
// mount_drive itself, so it can first add containers and settings.
class PosixDriveTest : public testing::DriveTest {
 protected:
  void mount_drive() {
    point_ = folder_.path() / "mnt";
    // The guard exists before the mount is attempted, so it is also there when mount fails and the
    // assertion below leaves early.
    guard_.emplace(point_);
    auto m = mount(vfs_, rt_.executor(), point_, Backend::Auto);
    ASSERT_TRUE(m) << m.error();
    mounted_.emplace(std::move(*m));
    dir_in_ = point_ / "docs";
  }
  // The mount was made from the base fixture's vfs_ and rt_, so it has to go first and the base
  // last. Left to the member destructors, it would outlive DriveTest::TearDown.
  void TearDown() override {
    mounted_.reset();
    guard_.reset();
    DriveTest::TearDown();
  }
  // Writes `text` to a new or truncated file through the mount.
  void write_file(const std::string& name, const std::string& text) {
    const int fd = ::open((dir_in_ / name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    // A single write must take the whole text: a short count fails here rather than showing up
    // later as wrong content.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  // Uses lstat, so a symbolic link is described itself and not its target; the symlink row relies
  // on that. On failure the test is marked failed and a zeroed struct comes back, because a
  // function that returns a value cannot use ASSERT.
  struct stat stat_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir_in_ / name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
    return st;
  }
  fs::path at(const std::string& name) const { return dir_in_ / name; }

  fs::path point_, dir_in_;
  std::optional<testing::DetachGuard> guard_;
  std::optional<Mounted> mounted_;
};

// One row per system call: what it returns, and what it leaves.
TEST_F(PosixDriveTest, SystemCallTable) {
  // Used by the access rows near the end of the table: "locked" must refuse writing with EACCES
  // and still allow reading.
  const vz_meta::Id16 ro = new_container("ro");
  put(mt::file_id(9), "locked", "abc", std::nullopt, std::nullopt, ro);
  set_settings(ro, std::nullopt, true);
  mount_drive();
  // The rows share these items and run in order, each on what the earlier ones left. "f", for
  // example, goes from "hello" to "hello world", "hell", "hell" plus two zero bytes, and then
  // "he". Moving, adding or removing a row can therefore change what later ones must expect.
  write_file("f", "hello");
  write_file("g", "other");
  write_file("over", "target");
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("full").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("d2").c_str(), 0755), 0);
  write_file("full/inside", "x");

  // 3 GiB + 7 = 3,221,225,479, above the signed 32-bit limit of 2,147,483,647, so an offset
  // squeezed into an int would show. The ll suffix is needed because 3 << 30 does not fit an int
  // either.
  constexpr off_t kPast2GiB = (3ll << 30) + 7;
  // `call` returns an errno value, with 0 for success, and `want` is compared with it directly. A
  // nullptr `check` becomes an empty function, which the loop skips.
  struct Row {
    const char* what;
    std::function<int()> call;
    int want;
    std::function<void()> check;  // what the call leaves, when it matters
  };
  const Row rows[] = {
      // open
      {"open O_CREAT|O_EXCL on an existing name", [&] { return open_errno(at("f"), O_CREAT | O_EXCL | O_WRONLY); },
       EEXIST, [&] { EXPECT_EQ(slurp(at("f")), "hello"); }},
      {"open O_CREAT|O_EXCL on a new name", [&] { return open_errno(at("new"), O_CREAT | O_EXCL | O_WRONLY); }, 0,
       [&] { EXPECT_TRUE(S_ISREG(stat_of("new").st_mode)); }},
      {"open O_TRUNC", [&] { return open_errno(at("g"), O_WRONLY | O_TRUNC); }, 0,
       [&] { EXPECT_EQ(stat_of("g").st_size, 0); }},
      {"open O_APPEND then write",
       [&] {
         const int fd = ::open(at("f").c_str(), O_WRONLY | O_APPEND);
         if (fd < 0) return errno;
         // The errno is taken before close, which could overwrite it. A short write would still
         // count as success here; the check on the content catches that.
         const int r = errno_of(static_cast<int>(::write(fd, " world", 6)));
         ::close(fd);
         return r;
       },
       0, [&] { EXPECT_EQ(slurp(at("f")), "hello world"); }},
      {"open O_DIRECTORY on a file", [&] { return open_errno(at("f"), O_RDONLY | O_DIRECTORY); }, ENOTDIR, nullptr},
      {"open O_DIRECTORY on a folder", [&] { return open_errno(at("d"), O_RDONLY | O_DIRECTORY); }, 0, nullptr},
      {"open of a folder for writing", [&] { return open_errno(at("d"), O_WRONLY); }, EISDIR, nullptr},
      {"open of a missing name", [&] { return open_errno(at("missing"), O_RDONLY); }, ENOENT, nullptr},
      // rename
      {"rename of a file over a file", [&] { return errno_of(::rename(at("g").c_str(), at("over").c_str())); }, 0,
       [&] {
         EXPECT_FALSE(fs::exists(at("g")));
         // "g" was emptied by the O_TRUNC row, so size 0 shows that its content replaced the six
         // bytes of "target".
         EXPECT_EQ(stat_of("over").st_size, 0);
       }},
      {"rename of a file over a folder", [&] { return errno_of(::rename(at("over").c_str(), at("empty").c_str())); },
       EISDIR, [&] { EXPECT_TRUE(fs::is_directory(at("empty"))); }},
      {"rename of a folder over a file", [&] { return errno_of(::rename(at("d2").c_str(), at("over").c_str())); },
       ENOTDIR, nullptr},
      {"rename of a folder over a non-empty folder",
       [&] { return errno_of(::rename(at("d2").c_str(), at("full").c_str())); }, ENOTEMPTY,
       [&] { EXPECT_EQ(slurp(at("full/inside")), "x"); }},
      {"rename of a folder over an empty folder",
       [&] { return errno_of(::rename(at("d2").c_str(), at("empty").c_str())); }, 0,
       [&] {
         // The two refused renames before this one must have left "d2" in place, or this one would
         // fail with ENOENT.
         EXPECT_FALSE(fs::exists(at("d2")));
         EXPECT_TRUE(fs::is_directory(at("empty")));
       }},
      {"rename of a file onto itself", [&] { return errno_of(::rename(at("f").c_str(), at("f").c_str())); }, 0,
       [&] { EXPECT_EQ(slurp(at("f")), "hello world"); }},
      {"rename of a folder into itself", [&] { return errno_of(::rename(at("d").c_str(), at("d/sub").c_str())); },
       EINVAL, nullptr},
      // unlink and rmdir of the wrong kind
      {"unlink of a folder", [&] { return errno_of(::unlink(at("d").c_str())); }, EISDIR, nullptr},
      {"rmdir of a file", [&] { return errno_of(::rmdir(at("f").c_str())); }, ENOTDIR, nullptr},
      {"rmdir of a non-empty folder", [&] { return errno_of(::rmdir(at("full").c_str())); }, ENOTEMPTY, nullptr},
      // truncate and ftruncate
      {"truncate down", [&] { return errno_of(::truncate(at("f").c_str(), 4)); }, 0,
       [&] { EXPECT_EQ(slurp(at("f")), "hell"); }},
      {"truncate up", [&] { return errno_of(::truncate(at("f").c_str(), 6)); }, 0,
       [&] { EXPECT_EQ(slurp(at("f")), std::string("hell\0\0", 6)); }},
      // Past 2 GiB and back down through one handle: the offsets are 64-bit all the way, and
      // only the final length is committed at the close.
      {"ftruncate past 2 GiB and back down",
       [&] {
         const int fd = ::open(at("f").c_str(), O_RDWR);
         if (fd < 0) return errno;
         // The result is kept while the checks below run, so that the row reports this call's
         // errno if growing the file fails.
         int r = errno_of(::ftruncate(fd, kPast2GiB));
         struct stat st {};
         EXPECT_EQ(::fstat(fd, &st), 0);
         EXPECT_EQ(st.st_size, kPast2GiB);
         // Filled with ones, so the zeros expected below must come from the read and not from the
         // buffer.
         char tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
         // Eight bytes are asked for, four before the end: the read must stop at the file's end
         // and return 4, all zeros from the hole.
         EXPECT_EQ(::pread(fd, tail, sizeof tail, kPast2GiB - 4), 4);
         EXPECT_EQ(std::string(tail, 4), std::string(4, '\0'));
         // Overwrites the last three bytes, so the length stays the same. Reading them back
         // through the same descriptor shows that a write is visible before the file is closed.
         EXPECT_EQ(::pwrite(fd, "end", 3, kPast2GiB - 3), 3);
         EXPECT_EQ(::pread(fd, tail, 3, kPast2GiB - 3), 3);
         EXPECT_EQ(std::string(tail, 3), "end");
         char head[4];
         // Growing the file must leave its start alone: "hell" is still there from the truncate
         // rows.
         EXPECT_EQ(::pread(fd, head, sizeof head, 0), 4);
         EXPECT_EQ(std::string(head, 4), "hell");
         // Cutting to 2 bytes drops the hole and "end", leaving "he". It is skipped after a failed
         // growth, whose errno would otherwise be lost.
         if (r == 0) r = errno_of(::ftruncate(fd, 2));
         ::close(fd);
         return r;
       },
       0, [&] { EXPECT_EQ(slurp(at("f")), "he"); }},
      {"truncate of a folder", [&] { return errno_of(::truncate(at("d").c_str(), 0)); }, EISDIR, nullptr},
      // times
      {"utimensat with an explicit time",
       [&] {
         // The first entry is the access time, the second the modification time. UTIME_OMIT in the
         // nanoseconds leaves a time as it is, so this changes the modification time alone.
         const timespec t[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
         return errno_of(::utimensat(AT_FDCWD, at("f").c_str(), t, 0));
       },
       0,
       [&] {
         const struct stat st = stat_of("f");
         EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
         // The 5 ns must survive too: a time rounded to whole seconds or microseconds would give
         // 0.
         EXPECT_EQ(st.st_mtim.tv_nsec, 5);
       }},
      {"utimensat with UTIME_OMIT for both",
       [&] {
         const timespec t[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
         return errno_of(::utimensat(AT_FDCWD, at("f").c_str(), t, 0));
       },
       0, [&] { EXPECT_EQ(stat_of("f").st_mtim.tv_sec, 1'000'000'000); }},
      {"utimensat with UTIME_OMIT for the modification time",
       [&] {
         // The mirror case: "now" is meant for the access time alone, so the modification time
         // must keep the value set two rows earlier.
         const timespec t[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         return errno_of(::utimensat(AT_FDCWD, at("f").c_str(), t, 0));
       },
       0, [&] { EXPECT_EQ(stat_of("f").st_mtim.tv_sec, 1'000'000'000); }},
      {"utimensat with UTIME_NOW",
       [&] {
         const timespec t[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         return errno_of(::utimensat(AT_FDCWD, at("f").c_str(), t, 0));
       },
       0,
       [&] {
         // The drive's clock is the test clock; all that matters is that the time moved.
         EXPECT_NE(stat_of("f").st_mtim.tv_sec, 1'000'000'000);
       }},
      // links
      {"symlink", [&] { return errno_of(::symlink("../x/y", at("ln").c_str())); }, 0,
       [&] {
         EXPECT_TRUE(S_ISLNK(stat_of("ln").st_mode));
         char buf[32] = {};
         // The target is 6 bytes long and need not exist. readlink adds no terminating zero; the
         // zeroed buffer supplies it for the comparison below.
         EXPECT_EQ(::readlink(at("ln").c_str(), buf, sizeof buf), 6);
         EXPECT_EQ(std::string(buf), "../x/y");
       }},
      {"symlink over an existing name", [&] { return errno_of(::symlink("t", at("f").c_str())); }, EEXIST, nullptr},
      {"readlink of a file", [&] {
         char buf[8];
         return errno_of(static_cast<int>(::readlink(at("f").c_str(), buf, sizeof buf)));
       },
       EINVAL, nullptr},
      // modes
      {"chmod", [&] { return errno_of(::chmod(at("f").c_str(), 0600)); }, 0,
       [&] { EXPECT_EQ(stat_of("f").st_mode, S_IFREG | 0600u); }},
      {"chmod back", [&] { return errno_of(::chmod(at("f").c_str(), 0644)); }, 0,
       [&] { EXPECT_EQ(stat_of("f").st_mode, S_IFREG | 0644u); }},
      // Where the drive differs by design.
      {"link: no hard links", [&] { return errno_of(::link(at("f").c_str(), at("hard").c_str())); }, EOPNOTSUPP,
       [&] { EXPECT_FALSE(fs::exists(at("hard"))); }},
      {"mkfifo: no special files", [&] { return errno_of(::mkfifo(at("fifo").c_str(), 0644)); }, EOPNOTSUPP,
       [&] { EXPECT_FALSE(fs::exists(at("fifo"))); }},
      {"mknod of a device: no special files",
       [&] { return errno_of(::mknod(at("dev").c_str(), S_IFCHR | 0644, makedev(1, 3))); }, EOPNOTSUPP,
       [&] { EXPECT_FALSE(fs::exists(at("dev"))); }},
      {"mknod of a socket: no special files", [&] { return errno_of(::mknod(at("sock").c_str(), S_IFSOCK | 0644, 0)); },
       EOPNOTSUPP, nullptr},
      {"mknod of a regular file", [&] { return errno_of(::mknod(at("plain").c_str(), S_IFREG | 0644, 0)); }, 0,
       [&] { EXPECT_TRUE(S_ISREG(stat_of("plain").st_mode)); }},
      {"chown: the daemon's user owns everything",
       [&] { return errno_of(::chown(at("f").c_str(), 12345, 12345)); }, 0,
       [&] {
         const struct stat st = stat_of("f");
         // The chown to 12345 reports success but changes nothing: the item still shows the user
         // and group of this process.
         EXPECT_EQ(st.st_uid, ::getuid());
         EXPECT_EQ(st.st_gid, ::getgid());
       }},
      {"open of a mode-0 file: no permission checks of its own",
       [&] {
         if (::chmod(at("f").c_str(), 0) != 0) return errno;
         // The result is saved before the mode is put back, since that second chmod may change
         // errno. Restoring 0644 keeps the row from affecting the later ones.
         const int r = open_errno(at("f"), O_RDWR);
         ::chmod(at("f").c_str(), 0644);
         return r;
       },
       0, nullptr},
      {"access for writing a mode-0 file: no permission checks of its own",
       [&] {
         if (::chmod(at("f").c_str(), 0) != 0) return errno;
         const int r = errno_of(::access(at("f").c_str(), R_OK | W_OK));
         ::chmod(at("f").c_str(), 0644);
         return r;
       },
       0, nullptr},
      {"access for writing in a container read-only here",
       [&] { return errno_of(::access((point_ / "ro" / "locked").c_str(), W_OK)); }, EACCES, nullptr},
      {"access for reading in a container read-only here",
       [&] { return errno_of(::access((point_ / "ro" / "locked").c_str(), R_OK)); }, 0, nullptr},
      {"access for writing the drive's virtual file",
       [&] { return errno_of(::access((point_ / ".metadata_never_index").c_str(), W_OK)); }, EACCES, nullptr},
      {"chown of the drive's virtual file",
       [&] { return errno_of(::chown((point_ / ".metadata_never_index").c_str(), 0, 0)); }, 0, nullptr},
      {"chown of a missing name", [&] { return errno_of(::chown(at("missing").c_str(), 0, 0)); }, ENOENT, nullptr},
      {"stat: one link per item",
       [&] { return 0; }, 0,
       [&] {
         // The row's call does nothing; the checks are the test. They need "full" from the setup
         // and "ln" from the symlink row.
         EXPECT_EQ(stat_of("f").st_nlink, 1u);
         EXPECT_EQ(stat_of("full").st_nlink, 1u);  // a folder too, whatever it holds
         EXPECT_EQ(stat_of("ln").st_nlink, 1u);
       }},
  };
  // EXPECT lets the table run on after a failure, and the trace names the row in every message,
  // including those from its check. Because rows build on each other, the first failure reported
  // is the one to look at first.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), r.want) << std::strerror(r.want);
    if (r.check) r.check();
  }
}

// cp of a file larger than the cache and many blocks: one committed version, the bytes the
// source holds.
TEST_F(PosixDriveTest, CpOfA50MiBFileGivesOneVersion) {
  mount_drive();
  const fs::path source = folder_.path() / "source";
  {
    // 50 << 20 is 52,428,800 bytes, a multiple of 8, so the loop fills the string completely.
    // Random content makes blocks differ, so a swapped or repeated block shows in cmp; the fixed
    // seed gives the same bytes on each run.
    std::string bytes(50u << 20, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before cp reads it.
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(sh(folder_.path(), "cp source mnt/docs/big"), 0);
  // Looked up through the node and not the mount, so the version count and size come from what was
  // stored rather than from the kernel's view.
  auto item = node_->resolve_path(c_, "big");
  ASSERT_TRUE(item.has_value());
  // The name's first version (made by the create), then exactly one with the content.
  ASSERT_TRUE(versions_reach(item->file, 2));
  // Reaching two versions does not rule out a third; the pause gives a surplus one time to appear
  // before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(versions_of(item->file), 2u);
  EXPECT_EQ(shown(item->file).size, 50u << 20);
  EXPECT_EQ(sh(folder_.path(), "cmp source mnt/docs/big"), 0);
  EXPECT_EQ(journals(), 0u);
}

// A node keeping a free-space reserve, over a volume whose free space the test sets.
class ReserveDriveTest : public vz_sync::testing::NodeTest {
 protected:
  // The skips come first, so no node is built on a machine that cannot mount.
  void SetUp() override {
    if (!testing::libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
    if (!testing::fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be used here";
    NodeTest::SetUp();
    vz_sync::NodeConfig config;
    config.reserve_bytes = 100 << 20;
    ASSERT_TRUE(make_node(std::move(config)));
    c_ = new_container();
    // The callback reads free_ whenever it is asked, so a test can change the free space under a
    // live mount. It captures the fixture, which therefore has to outlive its use by the node.
    node_->primary()->set_volume_query([this](const fs::path&) {
      return vz_sync::StoreCtx::VolumeSpace{free_.load(), 10ull << 30};
    });
    vfs_ = vz_vfs::Vfs::with_cache(node_, true, false, vz_vfs::Vfs::kDefaultCacheBytes);
  }
  void TearDown() override {
    // The view was built on the node, so it is let go before the base fixture takes the node down.
    vfs_.reset();
    NodeTest::TearDown();
  }

  // Starts at 1 GiB, well above the 100 MiB reserve. Atomic because the query may run on another
  // thread than the test.
  std::atomic<std::uint64_t> free_{1ull << 30};
  vz_meta::Id16 c_{};
  std::shared_ptr<vz_vfs::Vfs> vfs_;
  testing::Runtime rt_;
  testing::TestFolder folder_;
};

// Follows one open file through enough space, too little, and enough again. Both the write errors
// and the reported free space must follow the reserve, without a remount.
TEST_F(ReserveDriveTest, WritesBelowTheReserveGiveEnospc) {
  const fs::path point = folder_.path() / "mnt";
  testing::DetachGuard guard(point);
  auto m = mount(vfs_, rt_.executor(), point, Backend::Auto);
  ASSERT_TRUE(m) << m.error();
  const fs::path f = point / "docs" / "f";
  const int fd = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "room", 4), 4);

  struct statvfs sv {};
  ASSERT_EQ(::statvfs(point.c_str(), &sv), 0);
  // The reserve is hidden from users: 1 GiB - 100 MiB = 924 MiB, or 968,884,224 bytes.
  EXPECT_EQ(static_cast<std::uint64_t>(sv.f_bavail) * sv.f_bsize, (1ull << 30) - (100u << 20));

  // 50 MiB free minus the 100 MiB reserve would be negative; the drive must report 0 and not a
  // wrapped, huge unsigned number.
  free_ = 50 << 20;  // below the reserve
  EXPECT_EQ(::pwrite(fd, "more", 4, 4), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(::statvfs(point.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bavail, 0u);
  EXPECT_EQ(sv.f_bfree, 0u);
  // The same figure as df prints it: tail drops the header line and tr the padding, leaving a bare
  // 0 to compare.
  EXPECT_EQ(std::system(("test \"$(df -B1 --output=avail '" + point.string() + "' | tail -1 | tr -d ' ')\" = 0").c_str()),
            0);
  // What was written before stays; writing goes on once there is room again.
  char buf[8] = {};
  // Eight bytes are asked for and 4 must come back: the refused write has not lengthened the file.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "room");
  free_ = 1ull << 30;
  // The same write at the same offset as the refused one, on the same descriptor: the earlier
  // ENOSPC must not stick to the handle.
  EXPECT_EQ(::pwrite(fd, "more", 4, 4), 4);
  EXPECT_EQ(::close(fd), 0);
  {
    // Reads through a fresh open after the close, so the result does not depend on the old
    // descriptor.
    std::ifstream in(f, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "roommore");
  }
  // Storing an error in `m` destroys the mount it held, while the guard, vfs_ and rt_ are still
  // alive.
  m = vz::unexpected(std::string("dropped"));
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse

#endif  // __linux__
