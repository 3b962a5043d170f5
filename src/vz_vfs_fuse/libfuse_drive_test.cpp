// The drive served from a real node's view through the kernel: what ls -la, stat and df see.
#if defined(__linux__)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "vz_vfs/vfs_test_util.hpp"
#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"
#include "vz_vfs_fuse/libfuse_state.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

namespace fs = std::filesystem;
namespace mt = vz_meta::meta_test;

// Mounts a drive over a test node's Vfs through the kernel and checks what plain system calls
// report about it. The fixture skips where libfuse or /dev/fuse cannot be used, and otherwise adds
// a runtime and a scratch folder to the Vfs fixture. The test fills the node directly and mounts
// afterwards, so what it lists and stats has to come back through the mount. It ends by dropping
// the mount object and checking that nothing stays mounted.
class DriveTest : public vz_vfs::testing::VfsTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so on a skip the base fixture is not set up; a derived SetUp
    // has to check IsSkipped() before it touches the node or the Vfs.
    if (!testing::libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
    if (!testing::fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be used here";
    VfsTest::SetUp();
  }

  vz_meta::Id16 put_sized(std::uint8_t n, const std::string& name, std::size_t size) {
    put(mt::file_id(n), name, std::string(size, 'x'));
    return mt::file_id(n);
  }

  // Locals of a test body die before these members, so a mount held there is gone before the
  // runtime whose executor it was given.
  testing::Runtime rt_;
  testing::TestFolder folder_;
};

TEST_F(DriveTest, ReadsTheViewThroughTheKernel) {
  // The sizes sit on both sides of the 512-byte unit of st_blocks: 0, 1 and 512 bytes, then 513,
  // the first size that needs a second block.
  for (auto [n, size] : {std::pair{1, 0}, {2, 1}, {3, 512}, {4, 513}})
    put_sized(static_cast<std::uint8_t>(n), "f" + std::to_string(size), static_cast<std::size_t>(size));
  vz_meta::Entry old = entry_of("old", content("o"));
  old.mtime_ns = -5'000'000'000;  // before 1970
  ASSERT_TRUE(node_->put_entry_with(c_, mt::file_id(5), old, std::nullopt, std::nullopt).has_value());
  vz_meta::Entry link;
  link.name = "ln";
  link.kind.value = vz_meta::EntryKind::Symlink{"../docs/f1"};
  link.mode = 0777;
  link.content_hash = vz_vfs::blake3_empty();
  ASSERT_TRUE(node_->put_entry_with(c_, mt::file_id(6), link, std::nullopt, std::nullopt).has_value());
  const vz_meta::Id16 ro = new_container("ro");
  put(mt::file_id(7), "locked.txt", "abc", std::nullopt, std::nullopt, ro);
  set_settings(ro, std::nullopt, true);

  const fs::path point = folder_.path() / "mnt";
  // Declared before the mount, so it is destroyed after it, also when an ASSERT leaves the test
  // early.
  testing::DetachGuard guard(point);
  auto m = mount(vfs_, rt_.executor(), point, Backend::Auto);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->backend_name(), "libfuse (kernel FUSE)");

  EXPECT_EQ(testing::listing(point), (std::vector<std::string>{".", "..", ".metadata_never_index", "docs", "ro"}));
  EXPECT_EQ(testing::listing(point / "docs"), (std::vector<std::string>{".", "..", "f0", "f1", "f512", "f513", "ln", "old"}));

  struct stat st;
  for (auto [size, blocks] : {std::pair{0, 0}, {1, 1}, {512, 1}, {513, 2}}) {
    const fs::path p = point / "docs" / ("f" + std::to_string(size));
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(st.st_blocks, blocks) << p;
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_nlink, 1u);
  }
  ASSERT_EQ(::stat((point / "docs" / "old").c_str(), &st), 0);
  // The entry's time is five seconds before the epoch, yet stat shows 0: negative times are
  // clamped, for the change time too.
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(st.st_ctim.tv_sec, 0);
  ASSERT_EQ(::stat((point / "ro" / "locked.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  ASSERT_EQ(::stat((point / ".metadata_never_index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::lstat((point / "docs" / "ln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(point / "docs" / "ln"), "../docs/f1");
  char small[5];
  EXPECT_EQ(::readlink((point / "docs" / "ln").c_str(), small, sizeof small), 5);  // cut to the caller's buffer
  EXPECT_EQ(fs::file_size(point / "docs" / "ln"), 1u);  // followed to f1

  struct statvfs sv;
  ASSERT_EQ(::statvfs(point.c_str(), &sv), 0);
  auto figures = vz_vfs::testing::await(vfs_->statfs());
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_namemax, 255u);
  // The volume's free space moves while the test runs: compare to a few MiB.
  const double free_view = static_cast<double>(figures->free), free_seen = static_cast<double>(sv.f_bavail) * 4096;
  EXPECT_NEAR(free_seen, free_view, 64.0 * (1 << 20));

  EXPECT_EQ(::stat((point / "docs" / "missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // f1 is a regular file, so a name below it fails with ENOTDIR, unlike the missing name above.
  EXPECT_EQ(::stat((point / "docs" / "f1" / "x").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(::link((point / "docs" / "f1").c_str(), (point / "docs" / "again").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Setting an attribute reports success although reading it back fails just below.
  EXPECT_EQ(::setxattr((point / "docs" / "f1").c_str(), "user.tag", "v", 1, 0), 0);
  char value[8];
  EXPECT_EQ(::getxattr((point / "docs" / "f1").c_str(), "user.tag", value, sizeof value), -1);
  // Assigning an error destroys the mount object held in m; the two checks below rely on the
  // unmount being finished by then.
  m = vz::unexpected(std::string("dropped"));
  EXPECT_FALSE(is_mounted(point));
  EXPECT_FALSE(mount_active());
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse

#endif  // __linux__
