// "history.list" of a file with 10,000 versions and a "search.query" page of 1,000 hits, asked of
// a real vellozarnd process over its control socket, beside the same node operations
// (Node::history_list, Node::search) run in this process on the same data directory, opened here
// once the daemon has stopped. Target: in-process time / socket time >= 0.5 for each.
//
// Set-up (not timed): the daemon imports one file 10,000 times with "files.import" into a
// container whose commit mode is "manual" (the first half of the versions then committed), and
// 1,200 files whose names hold "report" spread over 12 folders; that daemon then stops. The timed
// calls go to a daemon started anew on the same directory and unlocked, so that it and the
// in-process side both hold what an open builds (a process that has just made 10,000 versions one
// by one holds its records scattered over its heap). A socket call is timed from the request's
// first byte to the reply's line feed; the client parses the reply afterwards.
// The two sides take turns, kTurns times each (which goes first swaps from turn to turn), so that
// a shared machine's drift weighs on both alike: each turn starts the daemon anew or opens the
// directory anew, makes one untimed call of each operation and then kRounds timed ones. Each
// figure is the median of all timed calls of its side.
// VZ_BENCH_DIR chooses the folder; VZ_BENCH_VERSIONS sets the number of versions.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench_node.hpp"
#include "daemon/daemon_process.hpp"
#include "timing.hpp"
#include "vz_daemon/daemon.hpp"
#include "vz_sync/search.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using vz_bench::median;
using vz_bench::seconds_of;

// 10,000, or VZ_BENCH_VERSIONS (at least 1,000) for a quick look.
int versions_wanted() {
  const char* env = std::getenv("VZ_BENCH_VERSIONS");
  return env != nullptr ? std::max(std::atoi(env), 1'000) : 10'000;
}
const int kVersions = versions_wanted();
constexpr int kReportFiles = 1'200;
constexpr int kRounds = 15;
constexpr int kTurns = 3;
constexpr const char* kHistoryPath = "notes/history.txt";
const Json kSearch = {{"text", "report"}, {"limit", 1000}};

// The control socket of the daemon process, one request at a time. A reply of several MiB
// arrives in many pieces; each piece is searched for the line feed once.
class Client {
 public:
  explicit Client(const std::string& socket) : c_(*vz_daemon::testing::LineClient::connect(socket)) {}

  // The reply line of one request, valid until the next request. Replies land in one buffer kept
  // from call to call, as a client reading many large replies would keep it.
  std::string_view raw(const std::string& method, const Json& params) {
    const Json r = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    const auto t0 = std::chrono::steady_clock::now();
    if (!c_.send_line(r.dump())) std::abort();
    std::size_t used = 0;
    for (;;) {
      if (buf_.size() - used < (1 << 20)) buf_.resize(2 * buf_.size() + (1 << 20));
      const ssize_t n = ::recv(c_.fd(), buf_.data() + used, buf_.size() - used, 0);
      if (n <= 0) std::abort();
      if (used == 0) first_byte_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const std::size_t old = used;
      used += static_cast<std::size_t>(n);
      if (std::memchr(buf_.data() + old, '\n', used - old) != nullptr) break;
    }
    if (buf_[used - 1] != '\n') std::abort();  // one request at a time: nothing follows the reply
    return std::string_view(buf_.data(), used - 1);
  }

  // The method's result; aborts on a failure.
  Json call(const std::string& method, const Json& params) {
    Json reply = Json::parse(raw(method, params));
    if (!reply.contains("result")) {
      std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.dump().c_str());
      std::abort();
    }
    return reply["result"];
  }

 private:
  vz_daemon::testing::LineClient c_;
  std::uint64_t id_ = 0;
  std::vector<char> buf_;

 public:
  // Of the last request: how long until the reply's first bytes came.
  double first_byte_s = 0;
};

void import(Client& c, const fs::path& scratch, const std::string& path, const std::string& bytes) {
  const fs::path source = scratch / "import-source";
  std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  c.call("files.import", {{"container", "Docs"}, {"path", path}, {"source", source.string()}});
}

// Adds the seconds of each timed call of `f`, after one untimed call, to `out`.
template <class F>
void timed(std::vector<double>& out, F&& f) {
  f();
  for (int i = 0; i < kRounds; ++i) out.push_back(seconds_of(f));
}

// The timed calls of one side over all its turns, and what its replies held.
struct Samples {
  std::vector<double> history_s, search_s;
  // Over the socket: until the reply's first bytes came, the daemon's work before it writes.
  std::vector<double> history_first_s, search_first_s;
  std::size_t versions = 0, hits = 0;
  std::size_t history_bytes = 0, search_bytes = 0;
};

// Ends the daemon through its socket; aborts unless it exits cleanly.
void stop(vz_daemon::testing::DaemonProcess& daemon, Client& c) {
  c.call("shutdown", Json::object());
  if (daemon.wait_exit() != 0) {
    std::fprintf(stderr, "the daemon did not end cleanly: %s\n", daemon.stderr_text().c_str());
    std::abort();
  }
}

std::unique_ptr<vz_daemon::testing::DaemonProcess> start(const fs::path& dir) {
  auto daemon = std::make_unique<vz_daemon::testing::DaemonProcess>(vz_daemon::testing::DaemonProcess::Options{.dir = dir});
  if (!daemon->ready()) {
    std::fprintf(stderr, "the daemon did not start: %s\n", daemon->stderr_text().c_str());
    std::abort();
  }
  return daemon;
}

// The data directory's history and hits, made by one daemon process that then stops.
void set_up(const fs::path& dir) {
  auto daemon = start(dir);
  Client c(daemon->socket());
  c.call("init", {{"device_name", "bench"}, {"passphrase", "pw"}});
  const std::string docs = c.call("container.create", {{"name", "Docs"}})["container"];
  c.call("container.set_options", {{"id", docs}, {"patch", {{"commit_mode", "manual"}}}});

  std::fprintf(stderr, "importing %d versions and %d files...\n", kVersions, kReportFiles);
  const auto t0 = std::chrono::steady_clock::now();
  for (int v = 0; v < kVersions; ++v) {
    import(c, dir, kHistoryPath, "version " + std::to_string(v) + "\n");
    if (v == kVersions / 2) c.call("history.commit", {{"container", "Docs"}});
  }
  for (int f = 0; f < kReportFiles; ++f) {
    import(c, dir, "folder-" + std::to_string(f % 12) + "/report-" + std::to_string(f) + ".txt", std::to_string(f));
  }
  std::fprintf(stderr, "set up in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  stop(*daemon, c);
}

// A turn of the socket side: a daemon process started anew on the data directory and unlocked,
// as the in-process side opens it: both then hold their state as an open builds it, and the
// figures differ by the socket alone.
void over_the_socket(const fs::path& dir, Samples& out) {
  auto daemon = start(dir);
  Client c(daemon->socket());
  c.call("unlock", {{"passphrase", "pw"}});

  const Json history_params = {{"container", "Docs"}, {"path", kHistoryPath}};
  std::string_view reply;
  // The untimed call's first byte is left out with it.
  const auto first_of = [](std::vector<double>& to, std::vector<double>& first) {
    to.insert(to.end(), first.begin() + 1, first.end());
    first.clear();
  };
  std::vector<double> first;
  timed(out.history_s, [&] {
    reply = c.raw("history.list", history_params);
    first.push_back(c.first_byte_s);
  });
  first_of(out.history_first_s, first);
  const std::string history_reply(reply);
  timed(out.search_s, [&] {
    reply = c.raw("search.query", kSearch);
    first.push_back(c.first_byte_s);
  });
  first_of(out.search_first_s, first);
  const std::string search_reply(reply);
  out.history_bytes = history_reply.size();
  out.search_bytes = search_reply.size();
  out.versions = Json::parse(history_reply)["result"].size();
  out.hits = Json::parse(search_reply)["result"]["hits"].size();

  stop(*daemon, c);
}

// The daemon's data directory opened in this process: a daemon object that is never served,
// unlocked, whose node the operations are called on.
class InProcess {
 public:
  explicit InProcess(const fs::path& data) {
    auto config = vz_daemon::DaemonConfig::for_data_dir(data);
    config.socket_path = (data.parent_path() / "unused.sock").string();
    config.online = false;
    config.mount = false;
    daemon_ = vz_daemon::Daemon::create(config, ioc_.get_executor());
    threads_.emplace_back([this] { ioc_.run(); });
    auto unlocked = asio::co_spawn(ioc_, daemon_->handle("unlock", {{"passphrase", "pw"}}), asio::use_future).get();
    if (!unlocked) {
      std::fprintf(stderr, "unlock failed: %s\n", unlocked.error().message.c_str());
      std::abort();
    }
    node_ = asio::co_spawn(ioc_, daemon_->node(), asio::use_future).get().value();
  }
  ~InProcess() {
    node_.reset();
    asio::co_spawn(ioc_, daemon_->lock(), asio::use_future).get();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  vz_sync::Node& node() { return *node_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::shared_ptr<vz_daemon::Daemon> daemon_;
  std::vector<std::thread> threads_;
  std::shared_ptr<vz_sync::Node> node_;
};

// A turn of the in-process side: the same operations on the node of the directory opened here.
void in_process(const fs::path& dir, Samples& out) {
  InProcess in(dir / "data");
  vz_sync::Node& node = in.node();
  const vz_meta::Id16 docs = node.read([](const vz_meta::Meta& m) {
    for (const auto& [id, c] : m.state().containers)
      if (c.options.name == "Docs") return id;
    std::abort();
  });
  // As the daemon reads the request's line.
  const vz_sync::SearchQuery query = vz_sync::read_search_query(Json::parse(kSearch.dump())).value();
  timed(out.history_s, [&] { out.versions = vz_bench::must(node.history_list(docs, kHistoryPath), "history").size(); });
  timed(out.search_s, [&] { out.hits = vz_bench::must(node.search(query), "search").hits.size(); });
}

}  // namespace

int main() {
  const fs::path dir = vz_bench::bench_dir("vz_control_history_search_");
  fs::remove_all(dir);
  fs::create_directories(dir);

  set_up(dir);
  Samples socket, in;
  // The turns' own lengths (start-up included) are not figures: each side keeps its calls' times.
  for (int turn = 0; turn < kTurns; ++turn) {
    (void)vz_bench::seconds_alternating(turn, [&] { over_the_socket(dir, socket); }, [&] { in_process(dir, in); });
  }
  if (in.versions != socket.versions || in.hits != socket.hits || in.versions != static_cast<std::size_t>(kVersions) ||
      in.hits != 1000) {
    std::fprintf(stderr, "the two sides disagree: %zu/%zu versions, %zu/%zu hits\n", socket.versions, in.versions,
                 socket.hits, in.hits);
    return 1;
  }

  const double history_s = median(in.history_s), search_s = median(in.search_s);
  const double socket_history_s = median(socket.history_s), socket_search_s = median(socket.search_s);
  std::printf("history.list, %zu versions: socket %.2f ms (first byte %.2f ms, %zu bytes), in-process %.2f ms: %.2fx (target >= 0.5x)\n",
              in.versions, socket_history_s * 1e3, median(socket.history_first_s) * 1e3, socket.history_bytes,
              history_s * 1e3, history_s / socket_history_s);
  std::printf("search.query, %zu hits:     socket %.2f ms (first byte %.2f ms, %zu bytes), in-process %.2f ms: %.2fx (target >= 0.5x)\n",
              in.hits, socket_search_s * 1e3, median(socket.search_first_s) * 1e3, socket.search_bytes, search_s * 1e3,
              search_s / socket_search_s);
  fs::remove_all(dir);
  return 0;
}
