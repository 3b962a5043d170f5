#include "vz/platform/mounts.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <mntent.h>
#include <stdio.h>
#endif

extern char** environ;

namespace vz {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kCommandLimit = std::chrono::seconds(10);
constexpr auto kReapLimit = std::chrono::seconds(1);

// Waits for the child without blocking in waitpid: true when it exited with status 0; false when
// it failed, could not be waited for, or outlived `limit` (it is then killed).
bool wait_child(pid_t pid, Clock::duration limit) {
  const auto start = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || Clock::now() - start > limit) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  // A child stuck in the kernel (on a hung file system) may not die at once: reap it if it does
  // soon, never block on it.
  const auto killed = Clock::now();
  while (::waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() - killed < kReapLimit)
    std::this_thread::sleep_for(kPollInterval);
  return false;
}

// Runs `argv[0]` (an absolute path) with standard output and error on the null device.
bool run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  return wait_child(pid, kCommandLimit);
}

}  // namespace

#if defined(__APPLE__)

std::vector<MountEntry> mount_table() {
  std::vector<MountEntry> out;
  struct statfs* entries = nullptr;
  const int n = ::getmntinfo(&entries, MNT_NOWAIT);
  for (int i = 0; i < n; ++i)
    out.push_back({entries[i].f_mntonname, entries[i].f_fstypename, entries[i].f_mntfromname});
  return out;
}

bool unmount_fuse(const std::string& path, bool force) {
  if (force) return run_quietly({"/sbin/umount", "-f", path});
  return run_quietly({"/sbin/umount", path});
}

#else

std::vector<MountEntry> mount_table() {
  std::vector<MountEntry> out;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (f == nullptr) return out;
  struct mntent entry;
  char buf[16384];
  // getmntent_r undoes the table's escapes ("\040" for a blank) and skips malformed lines.
  while (::getmntent_r(f, &entry, buf, sizeof buf) != nullptr)
    out.push_back({entry.mnt_dir, entry.mnt_type, entry.mnt_fsname});
  ::endmntent(f);
  return out;
}

// fusermount only ever unmounts FUSE file systems; "-z" detaches lazily.
bool unmount_fuse(const std::string& path, bool force) {
  if (force) return run_quietly({"/bin/fusermount", "-u", "-z", "--", path});
  return run_quietly({"/bin/fusermount", "-u", "--", path});
}

#endif

}  // namespace vz
