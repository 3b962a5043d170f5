// vellozarnd: the per-user daemon, in the foreground until it is stopped (SIGINT or the
// "shutdown" control method). It does not fork, detach or write a process-id file: the control
// socket is its only single-instance guard.
//
// Exit status: 0 after a clean stop, or after printing help or the version; 1 when the daemon's
// run fails ("Error: " and the error's text on standard error); 2 for a command-line error.
//
// Environment: SPDLOG_LEVEL (log filter, vz/log.hpp), NO_COLOR (set and not empty: no colour
// codes), VELLOZARN_DATA_DIR (data directory), VELLOZARN_OFFLINE (set: offline),
// VELLOZARN_SOCKET, XDG_RUNTIME_DIR and HOME (data directory and socket path).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vz/fatal.hpp"
#include "vz/log.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/daemon.hpp"
#include "vz_ipc/paths.hpp"

namespace {

using vz_daemon::Daemon;
using vz_daemon::ServeError;

struct Args {
  std::optional<std::string> data_dir;
  bool no_mount = false;
  bool offline = false;
};

constexpr const char* kDataDirEnv = "VELLOZARN_DATA_DIR";

// Reads the command line; the exit status when the process must end here.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  CLI::App app("The Vellozarn daemon: owns the keystore, the sync engine and the mounted drive", "vellozarnd");
  app.set_version_flag("--version", std::string(vz_daemon::kVersion));
  const CLI::Validator not_empty(
      [](std::string& v) { return v.empty() ? std::string("the value must not be empty") : std::string(); }, "", "");
  auto* data_dir = app.add_option("--data-dir", args.data_dir, "Where the keystore, database and chunks live")
                       ->option_text("DATA_DIR")
                       ->envname(kDataDirEnv)
                       ->check(not_empty);
  app.add_flag("--no-mount", args.no_mount, "Do not mount the drive on unlock");
  app.add_flag("--offline", args.offline,
               "Do not use public relays or address lookup (devices must reach each other directly). Setting the "
               "VELLOZARN_OFFLINE environment variable to anything does the same");
  try {
    app.parse(argc, argv);
    // The parser skips an empty environment value; it is refused like an empty option.
    const char* env = std::getenv(kDataDirEnv);
    if (data_dir->count() == 0 && env != nullptr && *env == '\0')
      throw CLI::ValidationError("--data-dir", std::string(kDataDirEnv) + ": the value must not be empty");
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

vz_daemon::DaemonConfig settings(const Args& args) {
  std::filesystem::path dir = args.data_dir ? std::filesystem::path(*args.data_dir) : vz_ipc::platform_data_dir();
  auto config = vz_daemon::DaemonConfig::for_data_dir(std::move(dir));
  config.mount = !args.no_mount;
  if (args.offline) config.online = false;
  return config;
}

// Waits for the first SIGINT and requests the stop; the signal set stays in place, so later
// SIGINTs change nothing.
asio::awaitable<void> watch_sigint(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<Daemon> daemon) {
  auto [ec, sig] = co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec) daemon->stop();
}

asio::awaitable<void> main_body(std::shared_ptr<Daemon> daemon, std::promise<vz::Result<void, ServeError>>* done) {
  auto r = co_await Daemon::run(daemon);
  co_await daemon->settle_requests(std::chrono::seconds(1));
  done->set_value(std::move(r));
}

unsigned worker_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* no_color = std::getenv("NO_COLOR");
  vz::install_logging(no_color == nullptr || *no_color == '\0', std::getenv("SPDLOG_LEVEL"));

  Args args;
  if (auto status = parse_args(argc, argv, args)) return *status;

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto daemon = Daemon::create(settings(args), ioc.get_executor());
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGINT);
  (void)vz::spawn(ioc.get_executor(), "sigint watcher", watch_sigint(signals, daemon));

  std::promise<vz::Result<void, ServeError>> done;
  auto outcome = done.get_future();
  (void)vz::spawn(ioc.get_executor(), "main body", main_body(std::move(daemon), &done));
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < worker_threads(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
  } catch (const std::system_error& e) {
    vz::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  auto result = outcome.get();
  // Tasks still running (control connections, the watcher) end with the runtime.
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  spdlog::shutdown();
  if (!result) {
    std::cerr << "Error: " << result.error().message << std::endl;
    return 1;
  }
  return 0;
}
