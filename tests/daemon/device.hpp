#pragma once
// A device of a test zarn: one real daemon process with its own folder and a client on its
// socket, and the steps by which a second device joins the first.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "daemon/daemon_process.hpp"

namespace vz_daemon::testing {

using Json = nlohmann::json;

// One daemon with its own folder and a client on its socket.
struct Device {
  explicit Device(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    start();
  }

  Json call(const std::string& method, const Json& params = nullptr) {
    auto r = client_->request(++id_, method, params);
    if (!r) {
      ADD_FAILURE() << method << ": no reply";
      return nullptr;
    }
    return r->contains("result") ? (*r)["result"] : (*r)["error"];
  }

  // The zarn log's size.
  std::uint64_t zarn_ops() {
    const Json dump = call("debug.dump_state");
    for (const Json& log : dump["logs"])
      if (log["log"] == "zarn") return log["ops"];
    ADD_FAILURE() << "no zarn log";
    return 0;
  }

  // The entry of "device.list" named `name`; null when none is.
  Json device(const std::string& name) {
    for (const Json& d : call("device.list"))
      if (d["name"] == name) return d;
    return nullptr;
  }

  // Ends the process with SIGKILL and starts a new one over the same folder (locked).
  void kill_and_restart() {
    client_.reset();
    process_->signal(SIGKILL);
    EXPECT_TRUE(process_->wait_exit());
    process_.reset();
    start();
  }

  DaemonProcess& process() { return *process_; }
  fs::path data() const { return dir_ / "data"; }

  fs::path dir_;
  std::unique_ptr<DaemonProcess> process_;
  std::unique_ptr<LineClient> client_;
  std::uint64_t id_ = 0;

 private:
  void start() {
    process_ = std::make_unique<DaemonProcess>(DaemonProcess::Options{.dir = dir_});
    EXPECT_TRUE(process_->ready()) << process_->stderr_text();
    client_ = std::make_unique<LineClient>(process_->client());
  }
};

// Writes `bytes` to a new file in `scratch` and imports it to `path` of `container` on `d`; the
// reply.
inline Json import_bytes(Device& d, const fs::path& scratch, const std::string& container, const std::string& path,
                         const std::string& bytes) {
  static int sources = 0;
  const fs::path source = scratch / ("import-source-" + std::to_string(sources++));
  std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  return d.call("files.import", {{"container", container}, {"path", path}, {"source", source.string()}});
}

// A "join" sent on a connection of its own, answered later.
struct PendingJoin {
  LineClient client;

  Json reply(std::chrono::milliseconds limit = 60s) {
    for (;;) {
      auto l = client.line(limit);
      if (!l) {
        ADD_FAILURE() << "no reply to join";
        return nullptr;
      }
      const Json v = Json::parse(*l, nullptr, false);
      if (v.is_object() && v.contains("id")) return v.contains("result") ? v["result"] : v["error"];
    }
  }
};

// Sends "join" with `ticket` to `joiner` (passphrase "pw2").
inline PendingJoin start_join(Device& joiner, const std::string& ticket, const std::string& name = "phone") {
  PendingJoin j{joiner.process().client()};
  const Json r = {{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "join"},
                  {"params", {{"ticket", ticket}, {"device_name", name}, {"passphrase", "pw2"}}}};
  EXPECT_TRUE(j.client.send_line(r.dump()));
  return j;
}

// The pending join as `inviter` lists it, once it shows.
inline Json waiting_join(Device& inviter) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json& a : inviter.call("approvals.list"))
      if (a["kind"] == "join") return a;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no join listed on the inviter";
  return nullptr;
}

// `joiner` joins with a fresh ticket of `inviter`, who approves with `answer` (the id is added);
// the join's reply.
inline Json join_with(Device& inviter, Device& joiner, Json answer) {
  PendingJoin j = start_join(joiner, inviter.call("invite.create")["ticket"]);
  answer["id"] = waiting_join(inviter)["id"];
  EXPECT_EQ(inviter.call("approvals.answer", answer), Json({{"answered", true}}));
  return j.reply();
}

// Polls `method` on `d` until `ok` holds for its result; false after a minute.
inline bool until(Device& d, const std::string& method, const std::function<bool(const Json&)>& ok,
                  const Json& params = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok(d.call(method, params))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace vz_daemon::testing
