#pragma once
// Shared pieces of the FUSE adapter's tests: a runtime for the callbacks, environment changes
// undone at the end of a test, and the per-run folder real mounts are made under.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vz_vfs_fuse/backend.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_vfs_fuse::testing {

namespace fs = std::filesystem;

// An io_context run by two threads while the object lives.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The folder all test mounts of all runs go under; each process uses its own subfolder named
// by its process id, so a cleanup can tell leftovers of dead processes from live mounts.
inline fs::path mounts_root() { return fs::temp_directory_path() / "vz_fuse_tests"; }
inline fs::path process_folder() { return mounts_root() / std::to_string(::getpid()); }

// A fresh folder for the current test under the process folder, removed at the end.
class TestFolder {
 public:
  TestFolder() {
    path_ = process_folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::remove(process_folder(), ec);  // only when empty
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether this process can mount: /dev/fuse opens for reading and writing.
inline bool fuse_usable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The names a listing of `dir` gives, in the order the kernel hands them over.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"opendir failed: " + std::string(std::strerror(errno))};
  while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

inline bool libfuse_installed() {
  return library_present(std::string(this_platform().facts(Backend::Kext).library));
}

#if defined(__linux__)
// Lazily detaches whatever is mounted on `path` at the end of the scope.
class DetachGuard {
 public:
  explicit DetachGuard(fs::path p) : path_(std::move(p)) {}
  DetachGuard(const DetachGuard&) = delete;
  DetachGuard& operator=(const DetachGuard&) = delete;
  ~DetachGuard() {
    while (libfuse::is_mounted(path_))
      if (::umount2(path_.c_str(), MNT_DETACH) != 0) break;
  }

 private:
  fs::path path_;
};
#endif

}  // namespace vz_vfs_fuse::testing
