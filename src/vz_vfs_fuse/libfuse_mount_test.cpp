// Real mounts through the installed libfuse, served by a tiny test file system that answers
// through the callback bridge. Skipped where /dev/fuse cannot be used. Every mount is made under
// this process's test folder and unmounted by a guard on every exit path; the cleanup step
// (FuseTestMounts) unmounts what a crashed run left.
#if defined(__linux__)  // Linux's libfuse, mount table and unmount calls
#define FUSE_USE_VERSION 26
#include <errno.h>
#include <fuse.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "vz/platform/mounts.hpp"
#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"
#include "vz_vfs_fuse/libfuse_bridge.hpp"
#include "vz_vfs_fuse/libfuse_ops.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

namespace fs = std::filesystem;
using testing::Runtime;
using testing::DetachGuard;
using testing::libfuse_installed;
using testing::ScopedEnv;
using testing::TestFolder;
using vz_vfs::VfsError;

// The test file system: the root holds the file "hello" (5 bytes) and the folder "docs".
struct Node {
  bool dir = false;
  std::uint64_t size = 0;
};

vz::Result<Node, VfsError> find(const std::string& path) {
  if (path == "/" || path == "/docs") return Node{true, 0};
  if (path == "/hello") return Node{false, 5};
  return vz::unexpected(VfsError(VfsError::Kind::NotFound));
}

int test_getattr(const char* path, struct stat* st) noexcept {
  const auto t0 = trace_start();
  auto s = state();
  if (!s) return reply("getattr", t0, -s.error());
  auto p = text(path);
  if (!p) return reply("getattr", t0, -p.error());
  auto node = run(**s, [p = *p]() -> asio::awaitable<vz::Result<Node, VfsError>> { co_return find(p); });
  if (!node) return reply("getattr", t0, -node.error());
  *st = {};
  st->st_mode = node->dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(node->size);
  st->st_uid = (*s)->uid;
  st->st_gid = (*s)->gid;
  return reply("getattr", t0, 0);
}

int test_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) noexcept {
  const auto t0 = trace_start();
  auto s = state();
  if (!s) return reply("readdir", t0, -s.error());
  auto p = text(path);
  if (!p) return reply("readdir", t0, -p.error());
  using Names = std::vector<std::string>;
  auto names = run(**s, [p = *p]() -> asio::awaitable<vz::Result<Names, VfsError>> {
    if (p == "/") co_return Names{".", "..", "docs", "hello"};
    if (p == "/docs") co_return Names{".", ".."};
    co_return vz::unexpected(VfsError(VfsError::Kind::NotDir));
  });
  if (!names) return reply("readdir", t0, -names.error());
  for (const auto& n : *names)
    if (filler(buf, n.c_str(), nullptr, 0) != 0) return reply("readdir", t0, -ENOMEM);
  return reply("readdir", t0, 0);
}

OpTable test_operations() {
  OpTable t = operations();
  t.set(OpTable::kGetattr, &test_getattr);
  t.set(OpTable::kReaddir, &test_readdir);
  return t;
}

// The entry of the mount table for `path`, if any.
std::optional<vz::MountEntry> table_entry(const fs::path& path) {
  for (auto& e : vz::mount_table())
    if (e.mounted_on == path.native()) return e;
  return std::nullopt;
}

class RealMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
    if (!testing::fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be used here";
  }

  MountRequest request(fs::path point) {
    MountRequest r;
    r.handle = rt_.executor();
    r.mount_point = std::move(point);
    r.operations = test_operations();
    return r;
  }

  Runtime rt_;
  TestFolder folder_;
};

TEST_F(RealMount, ServesThroughTheBridgeAndUnmountsWhenDropped) {
  const fs::path point = folder_.path() / "mnt";
  DetachGuard guard(point);
  {
    auto m = mount_with(request(point));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->mount_point(), point);
    EXPECT_EQ(m->backend_name(), "libfuse (kernel FUSE)");
    auto entry = table_entry(point);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.vellozarn");
    EXPECT_EQ(entry->source, "vellozarn");
    EXPECT_TRUE(is_our_mount(point));

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(point)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"docs", "hello"}));
    struct stat st;
    ASSERT_EQ(::stat((point / "hello").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_TRUE(fs::is_directory(point / "docs"));
    EXPECT_TRUE(fs::is_empty(point / "docs"));
    EXPECT_EQ(::stat((point / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    // The answers without a body, through the kernel.
    EXPECT_EQ(::link((point / "hello").c_str(), (point / "again").c_str()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::setxattr((point / "hello").c_str(), "user.tag", "v", 1, 0), 0);
    char value[8];
    EXPECT_EQ(::getxattr((point / "hello").c_str(), "user.tag", value, sizeof value), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    // One mount per process, wherever the second one goes; the first keeps working.
    for (const fs::path& other : {folder_.path() / "other", point}) {
      auto second = mount_with(request(other));
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), "this process already serves a mount");
    }
    EXPECT_TRUE(fs::exists(point / "hello"));
    EXPECT_TRUE(is_mounted(point));
  }
  EXPECT_FALSE(is_mounted(point));
  EXPECT_FALSE(mount_active());
}

TEST_F(RealMount, OptionsFromTheEnvironment) {
  const fs::path point = folder_.path() / "mnt";
  DetachGuard guard(point);
  {
    ScopedEnv options("VELLOZARN_FUSE_OPTIONS", "volname=X");
    auto m = mount_with(request(point));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "libfuse (kernel FUSE) refused the mount options");
    EXPECT_FALSE(is_mounted(point));
    EXPECT_FALSE(mount_active());
  }
  {
    ScopedEnv options("VELLOZARN_FUSE_OPTIONS", "");
    auto m = mount_with(request(point));
    ASSERT_TRUE(m) << m.error();
    auto entry = table_entry(point);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse");  // no subtype, no file-system name of ours
    EXPECT_TRUE(fs::exists(point / "hello"));
  }
  // Not recognisable as ours in the table, it is still unmounted through the library.
  EXPECT_FALSE(is_mounted(point));
}

// A relative mount point, one under a symbolically linked folder and one with a trailing
// separator all mount where the system mount table shows them.
TEST_F(RealMount, MountPointsAppearAtTheirAbsolutePath) {
  const fs::path real = folder_.path() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, folder_.path() / "link");
  const fs::path cwd = fs::current_path();
  struct Restore {
    fs::path dir;
    ~Restore() { fs::current_path(dir); }
  } restore{cwd};
  fs::current_path(folder_.path());

  const struct {
    fs::path given;
    fs::path expected;
  } cases[] = {
      {"relative", folder_.path() / "relative"},
      {folder_.path() / "link" / "mnt", real / "mnt"},
      {folder_.path().string() + "/slash/", folder_.path() / "slash"},
  };
  for (const auto& c : cases) {
    DetachGuard guard(c.expected);
    auto m = mount_with(request(c.given));
    ASSERT_TRUE(m) << c.given << ": " << m.error();
    EXPECT_EQ(m->mount_point(), c.expected);
    EXPECT_TRUE(is_mounted(c.expected)) << c.given;
    EXPECT_TRUE(fs::exists(c.expected / "hello"));
  }
}

// Serves a mount until killed (see StaleMountOfACrashedProcessIsCleared).
TEST(RealMountChild, DISABLED_MountAndHold) {
  const char* point = std::getenv("VZ_TEST_MOUNT_POINT");
  ASSERT_NE(point, nullptr);
  Runtime rt;
  MountRequest r;
  r.handle = rt.executor();
  r.mount_point = point;
  r.operations = test_operations();
  auto m = mount_with(std::move(r));
  ASSERT_TRUE(m) << m.error();
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(RealMount, StaleMountOfACrashedProcessIsCleared) {
  const fs::path point = folder_.path() / "mnt";
  DetachGuard guard(point);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("VZ_TEST_MOUNT_POINT", point.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=RealMountChild.DISABLED_MountAndHold", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const auto t0 = std::chrono::steady_clock::now();
  while (!is_mounted(point) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(is_mounted(point)) << "the child did not mount";
  struct stat st;
  EXPECT_EQ(::stat(point.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);

  auto m = mount_with(request(point));
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(fs::exists(point / "hello"));
}

TEST_F(RealMount, ForeignMountIsLeftAlone) {
  const fs::path point = folder_.path() / "mnt";
  fs::create_directories(point);
  DetachGuard guard(point);
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto m = mount_with(request(point));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), point.string() + " is already a mount point and could not be unmounted");
  auto entry = table_entry(point);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "tmpfs");
  EXPECT_FALSE(mount_active());
}

TEST_F(RealMount, UnmountedFromOutside) {
  const fs::path point = folder_.path() / "mnt";
  DetachGuard guard(point);
  auto m = mount_with(request(point));
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(system_unmount(point, false));
  const auto t0 = std::chrono::steady_clock::now();
  while (!m->loop_ended() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(m->loop_ended());
  EXPECT_TRUE(mount_active());  // nothing reacts until the mount is dropped
  const auto t1 = std::chrono::steady_clock::now();
  m = vz::unexpected(std::string("dropped"));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(400));  // no waiting on the loop
  EXPECT_FALSE(mount_active());
  EXPECT_FALSE(is_mounted(point));
}

TEST(MountPoint, UnusablePathsCreateNothing) {
  if (!libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
  TestFolder folder;
  const struct {
    fs::path point;
    std::string error;
  } cases[] = {
      {fs::path(folder.path().string() + "/a" + std::string(1, '\0') + "b"), "the mount point contains a NUL byte"},
      {fs::path(), std::make_error_code(std::errc::invalid_argument).message()},
  };
  for (const auto& c : cases) {
    MountRequest r;
    r.mount_point = c.point;
    auto m = mount_with(std::move(r));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_FALSE(mount_active());
}

// The cleanup step of the test run (a CTest fixture): lazily unmounts every drive that a test
// process which is gone left under the test folder, then removes that process's folder. Mounts
// of living processes are theirs to remove.
TEST(FuseTestMounts, DISABLED_UnmountLeftovers) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(testing::mounts_root(), ec)) {
    const pid_t owner = static_cast<pid_t>(std::atol(dir.path().filename().c_str()));
    if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) continue;
    const std::string prefix = dir.path().string() + "/";
    bool left = false;
    for (const auto& e : vz::mount_table()) {
      if (!e.mounted_on.starts_with(prefix)) continue;
      const bool removed = is_our_mount(e.mounted_on) && system_unmount(e.mounted_on, true);
      EXPECT_TRUE(removed) << e.mounted_on;
      left = left || !removed;
    }
    // Never descend into a folder something is still mounted under.
    if (!left) fs::remove_all(dir.path(), ec);
  }
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse

#endif  // __linux__
