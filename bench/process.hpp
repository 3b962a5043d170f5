#pragma once
// Other programs run by the benchmarks (the tools they are compared with, or this program again
// as a second node): spawned without a shell, with variables added to this process's
// environment, output kept in a file or handed over through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vz_bench {

struct SpawnOptions {
  std::vector<std::string> env{};             // "NAME=value" entries added to this environment
  std::optional<std::filesystem::path> log{};  // standard output and error go there (appended)
  int stdout_fd = -1;                          // else standard output goes to this descriptor
};

// Starts `argv` (argv[0] looked up in PATH); the child's pid, or -1 when it cannot be started.
inline pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& o = {}) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env_text = o.env;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& t : env_text) env.push_back(t.data());
  env.push_back(nullptr);
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.log) {
    posix_spawn_file_actions_addopen(&fa, 1, o.log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (o.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, arg_ptrs[0], &fa, nullptr, arg_ptrs.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for `pid`; its exit status, or -1 when it did not exit normally.
inline int wait_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `limit` for `pid` to exit, then kills it with SIGKILL and reaps it.
inline void end_program(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Runs `argv` to its end; its exit status, or -1 when it cannot be started or does not exit.
inline int run_program(const std::vector<std::string>& argv, const SpawnOptions& o = {}) {
  const pid_t pid = spawn_program(argv, o);
  return pid < 0 ? -1 : wait_program(pid);
}

}  // namespace vz_bench
