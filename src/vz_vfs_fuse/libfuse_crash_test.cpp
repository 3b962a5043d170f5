// The process serving the drive killed while cp writes through it, and again while the written
// file is committed: after a restart no version is torn and the journal left behind gives
// exactly one new version.
#if defined(__linux__)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "vz_sync/store_test_util.hpp"
#include "vz_vfs/vfs_restart_test_util.hpp"
#include "vz_vfs_fuse/drive_test_util.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

namespace fs = std::filesystem;
namespace mt = vz_meta::meta_test;

constexpr const char* kChildDirEnv = "VZ_DRIVE_CRASH_CHILD_DIR";
// Large enough that cp and the commit each take a while under the sanitizers, small enough to
// keep the test quick.
constexpr std::size_t kSourceBytes = 16u << 20;

// The child: serves the drive over the parent's data directory at the mount point the parent
// named, says so, and runs until it is killed.
TEST(DriveCrashChild, ServesUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of DriveCrashTest";
  const fs::path root(dir);
  std::string point;
  std::getline(std::ifstream(root / "point"), point);
  mt::TestDevice me(1, "me");
  mt::TestClock clock;
  clock.set(1'700'000'000'000);
  asio::io_context node_ctx;
  testing::Runtime rt;
  auto node = vz_vfs::testing::reopen_node(root, clock.clock(), me, node_ctx.get_executor());
  ASSERT_TRUE(node);
  auto vfs = vz_vfs::Vfs::with_cache(node, true, false, vz_vfs::Vfs::kDefaultCacheBytes);
  auto m = mount(vfs, rt.executor(), point, Backend::Auto);
  ASSERT_TRUE(m) << m.error();
  std::ofstream(root / "serving") << "1";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

class DriveCrashTest : public testing::DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    if (IsSkipped()) return;
    point_ = folder_.path() / "mnt";
    source_ = folder_.path() / "source";
    std::string bytes(kSourceBytes, '\0');
    std::mt19937_64 rng(3);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(source_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    source_bytes_ = std::move(bytes);
    staging_ = vfs_->staging_dir();
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (cp_ > 0) ::waitpid(cp_, nullptr, 0);
    detach();
    DriveTest::TearDown();
  }

  // Hands the node over to a child that serves the drive; whether it came up.
  bool start_server() {
    std::ofstream(dir_ / "point") << point_.string() << "\n";
    vfs_.reset();
    node_.reset();
    child_ = vz_sync::testing::spawn_self("DriveCrashChild.ServesUntilKilled", kChildDirEnv, dir_.string());
    if (child_ <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(dir_ / "serving") && is_mounted(point_))) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Starts cp of the source to `name` in the container's folder, in the background.
  void start_cp(const std::string& name) {
    const std::string from = source_.string(), to = (point_ / "docs" / name).string();
    char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), nullptr};
    ASSERT_EQ(::posix_spawnp(&cp_, "cp", nullptr, nullptr, argv, environ), 0);
  }
  // cp's exit status.
  int wait_cp() {
    int status = 0;
    if (::waitpid(cp_, &status, 0) != cp_) return -1;
    cp_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kills the server once `ready` holds, and detaches the mount it leaves behind.
  template <class Ready>
  void kill_server_when(Ready ready) {
    ASSERT_TRUE(vz_sync::testing::kill_when(child_, ready));
    child_ = -1;
    detach();
  }
  void detach() {
    while (is_mounted(point_))
      if (::umount2(point_.c_str(), MNT_DETACH) != 0) break;
  }
  // The bytes of the journals in the staging folder.
  std::uintmax_t staged_bytes() const {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(staging_, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->file_size(ec);
    }
    return n;
  }
  // A new node and Vfs over the same data directory, as the daemon's restart makes them.
  void restart() {
    node_ = vz_vfs::testing::reopen_node(dir_, clock_.clock(), me_, ioc_.get_executor());
    ASSERT_TRUE(node_);
    vfs_ = vz_vfs::Vfs::with_cache(node_, true, false, vz_vfs::Vfs::kDefaultCacheBytes);
  }
  vz_vfs::VfsResult<std::uint64_t> recover() {
    return vz_vfs::testing::await(vfs_->recover(vz_store::staging_key(node_->local_secret())));
  }

  fs::path point_, source_, staging_;
  std::string source_bytes_;
  pid_t child_ = -1, cp_ = -1;
};

// Killed while cp writes: the journal commits the bytes written so far, as they stand.
TEST_F(DriveCrashTest, KilledWhileCpWrites) {
  ASSERT_TRUE(start_server());
  start_cp("big");
  kill_server_when([&] { return staged_bytes() >= kSourceBytes / 4; });
  EXPECT_NE(wait_cp(), 0);  // the drive went away under it

  restart();
  auto item = node_->resolve_path(c_, "big");
  ASSERT_TRUE(item.has_value());
  const vz_meta::Id16 big = item->file;
  EXPECT_EQ(versions_of(big), 1u);  // made by the create, empty
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(recover().value(), 1u);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(versions_of(big), 2u);
  const std::string got = content_of(big);
  EXPECT_GE(got.size(), kSourceBytes / 8);
  EXPECT_LT(got.size(), kSourceBytes);
  EXPECT_EQ(shown(big).size, got.size());
  EXPECT_TRUE(got == source_bytes_.substr(0, got.size())) << "the committed bytes differ from the source's";
}

// Killed while the file cp wrote and closed is committed: the restart commits it once.
TEST_F(DriveCrashTest, KilledDuringTheCommit) {
  ASSERT_TRUE(start_server());
  const fs::path data = dir_ / "data";
  const std::size_t chunks_before = vz_sync::testing::chunk_files_under(data);
  start_cp("big");
  ASSERT_EQ(wait_cp(), 0);
  // The commit stores the file's chunks before it records the version.
  kill_server_when([&] { return vz_sync::testing::chunk_files_under(data) > chunks_before; });

  restart();
  auto item = node_->resolve_path(c_, "big");
  ASSERT_TRUE(item.has_value());
  const vz_meta::Id16 big = item->file;
  EXPECT_EQ(journals(), 1u) << "the commit ended before the kill";
  const std::size_t before = versions_of(big);
  const std::uint64_t committed = recover().value();
  EXPECT_EQ(versions_of(big), before + committed);
  EXPECT_EQ(versions_of(big), 2u);
  EXPECT_EQ(head_ids(big).size(), 1u);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(shown(big).size, kSourceBytes);
  EXPECT_TRUE(content_of(big) == source_bytes_) << "the committed bytes differ from the source's";
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse

#endif  // __linux__
