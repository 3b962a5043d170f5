#pragma once
// A view over a real node mounted through the kernel, for tests that drive it with ordinary
// tools as child processes (Linux only).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "vz_vfs/vfs_test_util.hpp"
#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_vfs_fuse::testing {

class DriveTest : public vz_vfs::testing::VfsTest {
 protected:
  void SetUp() override {
    if (!libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be used here";
    VfsTest::SetUp();
  }

  // Runs `command` with /bin/sh in `dir`; its exit status.
  static int sh(const fs::path& dir, const std::string& command) {
    const std::string full = "cd '" + dir.string() + "' && " + command;
    return std::system(full.c_str());
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The view is only used from the mount's runtime while it is mounted: an open file's lock
  // belongs to the runtime that opened it first.
  // Waits until the file has `n` versions (the release runs after close returned); whether it did.
  bool versions_reach(const vz_meta::Id16& file, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (versions_of(file) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Runtime rt_;
  TestFolder folder_;
};

}  // namespace vz_vfs_fuse::testing
