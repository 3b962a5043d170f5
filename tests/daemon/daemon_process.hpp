/*
 * Starts a daemon as a child process and follows it until it ends. The constructor builds the
 * argument list and environment and spawns at once, so a caller waits in ready() before asking for
 * a client(). Standard error goes to a file because ready() searches it for the listening message
 * and tests read it back. The exit status is collected in poll_exit() alone, which ready() and
 * wait_exit() call in a loop and the destructor reaches through wait_exit().
 */
#pragma once
// A real vellozarnd process for a test: its own data directory and socket in the test's folder,
// offline and without mounting unless told otherwise, standard error kept in a file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vz_daemon/daemon_test_util.hpp"

extern char** environ;

namespace vz_daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonProcess {
 public:
  struct Options {
    fs::path dir{};                                            // the test's folder
    std::optional<fs::path> data_dir{};                        // default: dir / "data"
    std::optional<std::string> socket{};                       // default: dir / "s.sock"
    std::vector<std::string> args = {"--offline", "--no-mount"};
    // A value sets the variable, nullopt removes it from the child's environment; entries here win
    // over the constructor's defaults.
    std::map<std::string, std::optional<std::string>> env{};   // changes to the environment
    bool data_dir_arg = true;                                  // pass --data-dir
  };

  explicit DaemonProcess(Options o) : o_(std::move(o)) {
    // Shared by all instances in the test program, so a daemon restarted over the same folder
    // writes stderr-1.log after stderr-0.log instead of truncating the earlier one.
    static int counter = 0;
    stderr_path_ = o_.dir / ("stderr-" + std::to_string(counter++) + ".log");
    socket_ = o_.socket ? *o_.socket : (o_.dir / "s.sock").string();
    std::vector<std::string> argv_s = {VELLOZARND_PATH};
    if (o_.data_dir_arg) {
      argv_s.push_back("--data-dir");
      argv_s.push_back((o_.data_dir ? *o_.data_dir : o_.dir / "data").string());
    }
    argv_s.insert(argv_s.end(), o_.args.begin(), o_.args.end());

    std::map<std::string, std::optional<std::string>> env = {
        {"VELLOZARN_SOCKET", socket_}, {"NO_COLOR", "1"}, {"VELLOZARN_DATA_DIR", std::nullopt},
        {"VELLOZARN_OFFLINE", std::nullopt}, {"SPDLOG_LEVEL", std::nullopt}};
    for (const auto& [k, v] : o_.env) env[k] = v;
    std::vector<std::string> env_s;
    // Inherited entries named in `env` are dropped first, so a name never appears twice and
    // nullopt ends up as unset.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_s.push_back(entry);
    }
    for (const auto& [k, v] : env)
      if (v) env_s.push_back(k + "=" + *v);

    // These point into argv_s and env_s, which must not change until the spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  ~DaemonProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(30s);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  // Tells what the last poll saw: a daemon that ended by itself still counts as running until
  // poll_exit() collects it.
  bool running() const { return pid_ > 0 && !status_; }

  // Waits until the daemon accepts connections on its socket; false if it ended first or the
  // time ran out.
  bool ready(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return false;
      // The log text is checked first, then a trial connection, dropped at once, proves the socket
      // answers.
      if (stderr_text().find("listening on") != std::string::npos && LineClient::connect(socket_)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  LineClient client() {
    auto c = LineClient::connect(socket_);
    if (!c) std::abort();
    return std::move(*c);
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status (or 128 + the signal that ended it), or nullopt when it still runs after
  // `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls before looking at the deadline, so even a zero limit checks once. After a failed spawn
    // the loop ends at once and the result is nullopt.
    while (!poll_exit()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  bool poll_exit() {
    // A child can be reaped only once, so the stored status answers later calls.
    if (status_) return true;
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    // An exit code of 3 stays 3; SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  Options o_;
  fs::path stderr_path_;
  std::string socket_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vz_daemon::testing
