#pragma once
// A Syncthing instance for the benchmarks that compare with it: a fresh home made by `syncthing
// generate --no-default-folder`, run as `syncthing serve --no-browser --no-restart --no-upgrade`,
// and configured only through its command line and its REST interface on 127.0.0.1 with its API
// key. Run it inside a private network namespace: until configure() applies, its defaults listen
// on every address and announce themselves.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "vz/hex.hpp"
#include "vz_crypto/util.hpp"

namespace vz_bench {

using Json = nlohmann::json;

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// One HTTP/1.0 request to 127.0.0.1:`port` (so the reply is neither chunked nor kept alive).
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& api_key, const std::string& body = {}) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  std::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-API-Key: " + api_key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {};
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // to the end of the stream
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return {};
  const auto space = reply.find(' ');
  return {std::atoi(reply.c_str() + space + 1), reply.substr(head_end + 4)};
}

// Polls `done` every `every` until it holds; false after `limit`.
template <class F>
bool poll_until(F&& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

class Syncthing {
 public:
  // `home` is made afresh; the REST interface listens on 127.0.0.1:`gui_port`, the device on
  // 127.0.0.1:`listen_port` once configured.
  Syncthing(std::filesystem::path home, std::uint16_t gui_port, std::uint16_t listen_port)
      : home_(std::move(home)), gui_port_(gui_port), listen_port_(listen_port),
        api_key_(vz::to_hex(vz_crypto::random<16>())) {}
  Syncthing(const Syncthing&) = delete;
  Syncthing& operator=(const Syncthing&) = delete;
  ~Syncthing() { stop(); }

  // Generates the home, starts the instance and waits until it answers; false with a note on
  // standard error when a step fails.
  bool start() {
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    const SpawnOptions logged{{}, home_.parent_path() / (home_.filename().string() + ".log"), -1};
    if (run_program({"syncthing", "generate", "--home=" + home_.string(), "--no-default-folder"}, logged) != 0) {
      return failed("syncthing generate");
    }
    pid_ = spawn_program({"syncthing", "serve", "--home=" + home_.string(), "--no-browser", "--no-restart",
                          "--no-upgrade", "--gui-address=http://127.0.0.1:" + std::to_string(gui_port_),
                          "--gui-apikey=" + api_key_},
                         logged);
    if (pid_ < 0) return failed("syncthing serve");
    if (!poll_until([&] { return request("GET", "/rest/system/ping").status == 200; }, std::chrono::seconds(60))) {
      return failed("the REST interface did not answer");
    }
    const auto status = get("/rest/system/status");
    if (!status || !status->contains("myID")) return failed("no device id");
    device_id_ = (*status)["myID"].get<std::string>();
    return true;
  }

  // Listens on 127.0.0.1 only; discovery, relays, NAT traversal, usage and crash reporting and
  // upgrades off.
  bool configure() {
    return send("PATCH", "/rest/config/options",
                Json{{"listenAddresses", {"tcp://127.0.0.1:" + std::to_string(listen_port_)}},
                     {"globalAnnounceEnabled", false},
                     {"localAnnounceEnabled", false},
                     {"relaysEnabled", false},
                     {"natEnabled", false},
                     {"urAccepted", -1},
                     {"crashReportingEnabled", false},
                     {"autoUpgradeIntervalH", 0},
                     {"startBrowser", false}});
  }

  // Knows `other` at its loopback address.
  bool add_device(const Syncthing& other, const std::string& name) {
    return send("POST", "/rest/config/devices",
                Json{{"deviceID", other.device_id()},
                     {"name", name},
                     {"addresses", {"tcp://127.0.0.1:" + std::to_string(other.listen_port_)}}});
  }

  // One folder shared by both devices, without a file-system watcher. `type` is Syncthing's
  // ("sendonly", "receiveonly").
  bool add_folder(const std::string& id, const std::filesystem::path& path, const std::string& type,
                  const Syncthing& other, bool paused) {
    return send("POST", "/rest/config/folders",
                Json{{"id", id},
                     {"label", id},
                     {"path", path.string()},
                     {"type", type},
                     {"fsWatcherEnabled", false},
                     {"paused", paused},
                     {"devices", Json::array({Json{{"deviceID", device_id_}}, Json{{"deviceID", other.device_id()}}})}});
  }

  bool unpause_folder(const std::string& id) { return send("PATCH", "/rest/config/folders/" + id, {{"paused", false}}); }

  // GET /rest/db/status of the folder; nullopt when it does not answer.
  std::optional<Json> folder_status(const std::string& id) { return get("/rest/db/status?folder=" + id); }

  bool connected_to(const Syncthing& other) {
    const auto c = get("/rest/system/connections");
    if (!c) return false;
    const Json& conn = (*c)["connections"];
    return conn.contains(other.device_id()) && conn[other.device_id()].value("connected", false);
  }

  const std::string& device_id() const { return device_id_; }

  // Asks the instance to shut down and waits for it (killing it after 30 s).
  void stop() {
    if (pid_ < 0) return;
    (void)request("POST", "/rest/system/shutdown");
    end_program(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }

 private:
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(gui_port_, method, target, api_key_, body);
  }
  std::optional<Json> get(const std::string& target) {
    const HttpReply r = request("GET", target);
    if (r.status != 200) return std::nullopt;
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  bool send(const std::string& method, const std::string& target, const Json& body) {
    const HttpReply r = request(method, target, body.dump());
    if (r.status / 100 == 2) return true;
    return failed(method + " " + target + ": " + std::to_string(r.status) + " " + r.body);
  }
  bool failed(const std::string& what) const {
    std::fprintf(stderr, "syncthing (%s): %s\n", home_.c_str(), what.c_str());
    return false;
  }

  std::filesystem::path home_;
  std::uint16_t gui_port_;
  std::uint16_t listen_port_;
  std::string api_key_;
  std::string device_id_;
  pid_t pid_ = -1;
};

}  // namespace vz_bench
