// The drive of a real daemon process, mounted through the kernel: mounted when a session starts
// and shown by "status", answering ls, stat and df, unmounted at lock and at shutdown, after an
// unmount from outside, and after a crash of the daemon. Skipped where /dev/fuse cannot be used;
// every mount point lies under this process's test folder and is detached at the end of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <fstream>
#include <memory>

#include "daemon/daemon_process.hpp"
#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_daemon::testing {
namespace {

namespace ft = vz_vfs_fuse::testing;
using Json = nlohmann::json;
using vz_vfs_fuse::libfuse::is_mounted;

constexpr const char* kLoopEndedByItself = "fuse   unmounted; loop ended by itself: true";

// The line of /proc/self/mounts for a mount on `point`; empty when there is none.
std::string mount_line(const fs::path& point) {
  std::istringstream table(read_file("/proc/self/mounts"));
  for (std::string line; std::getline(table, line);)
    if (line.find(" " + point.string() + " ") != std::string::npos) return line;
  return "";
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ft::libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
    if (!ft::fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be used here";
  }

  // A daemon over the test's data directory that mounts, with the drive's trace on and the
  // given mount options, if any.
  std::unique_ptr<DaemonProcess> start_daemon(std::optional<std::string> options = std::nullopt) {
    auto d = std::make_unique<DaemonProcess>(DaemonProcess::Options{
        .dir = dir_.path(),
        .args = {"--offline"},
        .env = {{"VELLOZARN_FUSE_TRACE", "1"}, {"VELLOZARN_FUSE_OPTIONS", std::move(options)}}});
    EXPECT_TRUE(d->ready()) << d->stderr_text();
    return d;
  }

  // The result of a request, or its error object.
  Json call(DaemonProcess& d, const std::string& method, const Json& params = nullptr) {
    LineClient c = d.client();
    auto r = c.request(1, method, params);
    if (!r) {
      ADD_FAILURE() << method << ": no reply";
      return nullptr;
    }
    return r->contains("result") ? (*r)["result"] : (*r)["error"];
  }

  // Checks that a status object shows the drive mounted at `point`, as the mount table does.
  void expect_mounted(const Json& status, const fs::path& point) {
    EXPECT_EQ(status["mounted"], true) << status;
    EXPECT_EQ(status["mount_point"], point.string());
    EXPECT_EQ(status["mount_note"], "libfuse (kernel FUSE)");
    EXPECT_NE(mount_line(point).find(" fuse.vellozarn "), std::string::npos) << mount_line(point);
  }

  ScratchDir dir_{"vz_daemon_mount_"};
  ft::TestFolder folder_;
  const fs::path point_ = folder_.path() / "drive";
  ft::DetachGuard guard_{point_};
};

TEST_F(MountTest, SessionsMountAndLockingUnmounts) {
  auto d = start_daemon();
  ASSERT_EQ(call(*d, "mount.set", {{"mount_point", point_.string()}})["mount_point"], point_.string());
  const Json started = call(*d, "init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
  expect_mounted(started, point_);
  expect_mounted(call(*d, "status"), point_);
  ASSERT_TRUE(call(*d, "container.create", {{"name", "Photos"}}).contains("container"));

  EXPECT_EQ(ft::listing(point_), (std::vector<std::string>{".", "..", ".metadata_never_index", "Photos"}));
  struct stat st;
  ASSERT_EQ(::stat((point_ / "Photos").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(ft::listing(point_ / "Photos"), (std::vector<std::string>{".", ".."}));
  struct statvfs sv;
  ASSERT_EQ(::statvfs(point_.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(::link((point_ / ".metadata_never_index").c_str(), (point_ / "Photos" / "again").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::setxattr((point_ / "Photos").c_str(), "user.tag", "v", 1, 0), 0);
  char value[8];
  EXPECT_EQ(::getxattr((point_ / "Photos").c_str(), "user.tag", value, sizeof value), -1);

  const Json locked = call(*d, "lock");
  EXPECT_EQ(locked["state"], "locked");
  EXPECT_FALSE(is_mounted(point_));
  EXPECT_NE(d->stderr_text().find(kLoopEndedByItself), std::string::npos) << d->stderr_text();

  // The next session mounts again; the daemon's stop unmounts.
  expect_mounted(call(*d, "unlock", {{"passphrase", "pw"}}), point_);
  EXPECT_EQ(ft::listing(point_), (std::vector<std::string>{".", "..", ".metadata_never_index", "Photos"}));
  call(*d, "shutdown");
  EXPECT_EQ(d->wait_exit(), 0) << d->stderr_text();
  EXPECT_FALSE(is_mounted(point_));
}

// An unmount from outside ends the library's loop; the lock that follows finds it ended and does
// not ask it to end.
TEST_F(MountTest, UnmountedFromOutsideThenLocked) {
  auto d = start_daemon();
  call(*d, "mount.set", {{"mount_point", point_.string()}});
  expect_mounted(call(*d, "init", {{"device_name", "laptop"}, {"passphrase", "pw"}}), point_);
  ASSERT_TRUE(vz_vfs_fuse::libfuse::system_unmount(point_, false));
  EXPECT_FALSE(is_mounted(point_));
  EXPECT_EQ(call(*d, "lock")["state"], "locked");
  EXPECT_NE(d->stderr_text().find(kLoopEndedByItself), std::string::npos) << d->stderr_text();
  EXPECT_FALSE(is_mounted(point_));
  // Nothing of the old mount is left in the process: the next session mounts.
  expect_mounted(call(*d, "unlock", {{"passphrase", "pw"}}), point_);
}

// A daemon killed while its drive is mounted leaves a mount nobody serves; the next unlock clears
// it and mounts.
TEST_F(MountTest, TheMountOfAKilledDaemonIsClearedAtTheNextUnlock) {
  {
    auto d = start_daemon();
    call(*d, "mount.set", {{"mount_point", point_.string()}});
    expect_mounted(call(*d, "init", {{"device_name", "laptop"}, {"passphrase", "pw"}}), point_);
    ASSERT_TRUE(call(*d, "container.create", {{"name", "Photos"}}).contains("container"));
    d->signal(SIGKILL);
    ASSERT_TRUE(d->wait_exit());
  }
  struct stat st;
  EXPECT_EQ(::stat(point_.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);  // "Transport endpoint is not connected"
  EXPECT_TRUE(is_mounted(point_));

  auto d = start_daemon();
  expect_mounted(call(*d, "unlock", {{"passphrase", "pw"}}), point_);
  EXPECT_EQ(ft::listing(point_), (std::vector<std::string>{".", "..", ".metadata_never_index", "Photos"}));
  EXPECT_EQ(call(*d, "lock")["state"], "locked");
  EXPECT_FALSE(is_mounted(point_));
}

// A mount the library refuses leaves the session running without a drive, the reason in
// "status"; an empty option string mounts.
TEST_F(MountTest, ARefusedMountLeavesTheSessionRunning) {
  {
    auto d = start_daemon("volname=X");
    call(*d, "mount.set", {{"mount_point", point_.string()}});
    const Json started = call(*d, "init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
    EXPECT_EQ(started["state"], "unlocked");
    EXPECT_EQ(started["mounted"], false);
    EXPECT_EQ(started["mount_point"], nullptr);
    EXPECT_EQ(started["mount_note"], "libfuse (kernel FUSE) refused the mount options");
    EXPECT_FALSE(is_mounted(point_));
    EXPECT_TRUE(call(*d, "container.create", {{"name", "Photos"}}).contains("container"));
    EXPECT_EQ(call(*d, "lock")["state"], "locked");
  }
  auto d = start_daemon("");
  const Json unlocked = call(*d, "unlock", {{"passphrase", "pw"}});
  EXPECT_EQ(unlocked["mounted"], true) << unlocked;
  EXPECT_EQ(unlocked["mount_point"], point_.string());
  EXPECT_TRUE(is_mounted(point_));  // without the default options: not named "fuse.vellozarn"
  EXPECT_EQ(ft::listing(point_), (std::vector<std::string>{".", "..", ".metadata_never_index", "Photos"}));
}

// A relative mount point (against the daemon's working directory) and one under a symbolically
// linked folder are mounted, shown and listed in the mount table at their absolute path.
TEST_F(MountTest, MountPointsAppearAtTheirAbsolutePath) {
  const fs::path real = folder_.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, folder_.path() / "link");
  const fs::path relative_at = fs::canonical(folder_.path()) / "rel";
  const fs::path linked_at = fs::canonical(real) / "drive";
  ft::DetachGuard relative_guard(relative_at);
  ft::DetachGuard linked_guard(linked_at);
  auto d = start_daemon();  // works in this process's working directory

  const fs::path relative = fs::relative(folder_.path() / "rel", fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  call(*d, "mount.set", {{"mount_point", relative.string()}});
  expect_mounted(call(*d, "init", {{"device_name", "laptop"}, {"passphrase", "pw"}}), relative_at);
  EXPECT_EQ(call(*d, "lock")["state"], "locked");
  EXPECT_FALSE(is_mounted(relative_at));

  call(*d, "mount.set", {{"mount_point", (folder_.path() / "link" / "drive").string()}});
  expect_mounted(call(*d, "unlock", {{"passphrase", "pw"}}), linked_at);
  EXPECT_EQ(ft::listing(folder_.path() / "link" / "drive"),
            (std::vector<std::string>{".", "..", ".metadata_never_index"}));
  EXPECT_EQ(call(*d, "lock")["state"], "locked");
  EXPECT_FALSE(is_mounted(linked_at));
}

// Files copied in through the socket show on the drive with their modes, and files on the drive
// itself serve as the source of an import and the destination of an export.
TEST_F(MountTest, FilesCopiedThroughTheSocketMeetTheDrive) {
  auto d = start_daemon();
  call(*d, "mount.set", {{"mount_point", point_.string()}});
  expect_mounted(call(*d, "init", {{"device_name", "laptop"}, {"passphrase", "pw"}}), point_);
  ASSERT_TRUE(call(*d, "container.create", {{"name", "Docs"}}).contains("container"));
  const fs::path source = folder_.path() / "source.txt";
  std::ofstream(source) << "hello";
  EXPECT_EQ(call(*d, "files.import", {{"container", "Docs"}, {"path", "New/Sub/a.txt"}, {"source", source}}),
            Json({{"bytes", 5}, {"path", "New/Sub/a.txt"}}));
  struct Row {
    fs::path path;
    bool dir;
    mode_t perm;
  };
  for (const Row& row : {Row{"New", true, 0755}, Row{"New/Sub", true, 0755}, Row{"New/Sub/a.txt", false, 0644}}) {
    struct stat st;
    ASSERT_EQ(::stat((point_ / "Docs" / row.path).c_str(), &st), 0) << row.path;
    EXPECT_EQ(S_ISDIR(st.st_mode), row.dir) << row.path;
    EXPECT_EQ(st.st_mode & 07777, row.perm) << row.path;
  }

  const fs::path on_drive = point_ / "Docs" / "New" / "Sub" / "a.txt";
  EXPECT_EQ(call(*d, "files.import", {{"container", "Docs"}, {"path", "copy.txt"}, {"source", on_drive}})["bytes"], 5);
  std::ofstream(source, std::ios::trunc) << "other bytes";
  EXPECT_EQ(call(*d, "files.import", {{"container", "Docs"}, {"path", "b.txt"}, {"source", source}})["bytes"], 11);
  EXPECT_EQ(call(*d, "files.export", {{"container", "Docs"}, {"path", "b.txt"}, {"dest", on_drive}}), Json({{"bytes", 11}}));
  EXPECT_EQ(read_file(on_drive), "other bytes");
  EXPECT_EQ(read_file(point_ / "Docs" / "copy.txt"), "hello");
}

}  // namespace
}  // namespace vz_daemon::testing
