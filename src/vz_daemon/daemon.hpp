#pragma once
// Daemon: the one object of the process that every task shares. It owns the start-up settings,
// the event channel to control subscribers, the session slot, the stop request, the verification
// code of a join in progress, and the lifecycle lock that keeps session starts and ends apart.
//
// Locks, in the order they may be taken:
//   lifecycle (asynchronous)  held by "init" and "unlock" from their state check to the end of
//                             the session start, and by `lock` for its whole run; status, the
//                             settings methods and "subscribe" never wait for it
//   session slot (asynchronous)  held only to look at or swap the slot; status holds it while it
//                             gathers the session's facts
//   "local config"            one read-modify-write of config.json
//   "join code"               read or replace the text; never held with the session slot
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "vz/guarded.hpp"
#include "vz/rt/channel.hpp"
#include "vz/rt/sync.hpp"
#include "vz/secret.hpp"
#include "vz_crypto/keystore.hpp"
#include "vz_daemon/config.hpp"
#include "vz_daemon/session.hpp"
#include "vz_daemon/util.hpp"
#include "vz_store/db.hpp"

namespace vz_meta {
class Meta;
}

namespace vz_daemon {

inline constexpr std::size_t kEventCapacity = 1024;
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kLockedText = "Vellozarn is locked: unlock it first";

// How the serve loop ended without a stop request: the error's kind and its text.
struct ServeError {
  std::error_code code;
  std::string message;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // The daemon of `config`; its tasks run on `ex`. The event channel has no subscriber yet.
  static std::shared_ptr<Daemon> create(DaemonConfig config, asio::any_io_executor ex);
  ~Daemon();

  const DaemonConfig& config() const { return config_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // Where blocking work (passphrase stretching) runs.
  asio::thread_pool& blocking() { return blocking_; }
  std::filesystem::path keystore_path() const { return config_.data_dir / "keystore.json"; }

  // Requests the end of the serve loop. Several requests count as one; a request made while the
  // loop is not waiting ends it at its next wait.
  void stop();
  bool stop_requested() const { return stop_requested_.load(); }
  // Returns once a stop has been requested; at once if one already was.
  asio::awaitable<void> wait_stop();

  // The event channel: every daemon event, already in its final JSON form.
  const vz::BroadcastSender<nlohmann::json>& events() const { return events_; }
  // Sends an event; a send with no subscriber is dropped.
  void broadcast(nlohmann::json event) const { (void)events_.send(std::move(event)); }

  std::optional<std::string> join_code() const;
  void set_join_code(std::optional<std::string> code);
  // Empties the join-code slot if it holds `code`; another join's code stays.
  void clear_join_code(const std::string& code);

  // The session's node, or code 1 "Vellozarn is locked: unlock it first".
  asio::awaitable<RpcResult<std::shared_ptr<vz_sync::Node>>> node();
  // The session's file-system view, or the same failure as node().
  asio::awaitable<RpcResult<std::shared_ptr<vz_vfs::Vfs>>> vfs();
  // Whether a session exists now.
  asio::awaitable<bool> unlocked();

  // meta.db of the data directory under the key derived from the storage secret; the derived key
  // is wiped whatever the outcome. A storage error converts as usual (-32603 with its text).
  RpcResult<std::shared_ptr<vz_store::Db>> open_db(const vz::Secret<32>& storage_secret) const;
  // This device's peer endpoint: public addresses when online, else 127.0.0.1; on the port the
  // last session recorded in `db` when it is still free (peers find the device where they last
  // saw it), else on one the system picks. -32603 "cannot start networking: {}" on failure.
  asio::awaitable<RpcResult<std::shared_ptr<vz_net::P2pTransport>>> bind_transport(
      const vz_store::Db& db, const vz_crypto::DeviceSecrets& secrets) const;
  // The drive's state for a new session: unless mounting is off, `vfs` mounted at the configured
  // mount point (else the default one) through the configured backend (else the automatic
  // choice). Every failure becomes NotMounted with a note saying why. Blocks while mounting; the
  // drive's callbacks run on the daemon's executor.
  MountState mount(const std::shared_ptr<vz_vfs::Vfs>& vfs, const LocalConfig& local) const;
  // Starts the unlocked session from an opened metadata engine and a bound endpoint: the local
  // settings and peer hints applied, the node started, its view created, the writes a previous
  // run left staged committed, the drive mounted, node events forwarded, the session put into
  // the slot and {"event":"state_changed"} announced. The caller holds the lifecycle lock. On
  // failure nothing is left running and the endpoint is closed.
  asio::awaitable<RpcResult<void>> start_session(vz_meta::Meta meta, std::shared_ptr<vz_net::P2pTransport> transport,
                                                 vz::Secret<32> storage_secret);
  // Ends the session, if any: open files are committed, the drive is unmounted, event forwarding
  // stops, the node shuts down, then {"event":"state_changed"} is sent. Without a session it
  // does nothing and sends nothing.
  asio::awaitable<void> lock();

  // The settings in config.json; the defaults when it is missing or unreadable.
  LocalConfig local_config() const;
  // Replaces config.json. -32603 with the error's text on failure.
  RpcResult<void> save_local_config(const LocalConfig& c) const;
  // Reads the settings, lets `change` alter them and saves the result, with no other change of
  // the settings in between. Nothing is saved when `change` fails.
  RpcResult<LocalConfig> update_local_config(const std::function<RpcResult<void>(LocalConfig&)>& change) const;

  // The lifecycle lock (see above).
  vz::AsyncMutex& lifecycle() { return lifecycle_; }

  // Serves the control socket until a stop request, then locks; the serve loop's error, if any.
  static asio::awaitable<vz::Result<void, ServeError>> run(std::shared_ptr<Daemon> self);

  // Counts one control request from its start until its reply has been written or dropped.
  class RequestToken {
   public:
    explicit RequestToken(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
    RequestToken(RequestToken&&) noexcept = default;
    RequestToken& operator=(RequestToken&&) noexcept = default;
    ~RequestToken() {
      if (count_) --*count_;
    }

   private:
    std::shared_ptr<std::atomic<int>> count_;
  };
  RequestToken track_request() const { return RequestToken(requests_); }
  // Waits until every request counted by a token has been answered, or `limit` has passed: the
  // process does not end before the reply to "shutdown" (or to a request finishing while the
  // daemon locks) has reached its client.
  asio::awaitable<void> settle_requests(std::chrono::milliseconds limit) const;

  // One control request other than "subscribe": the method's result or its failure.
  asio::awaitable<RpcResult<nlohmann::json>> handle(std::string method, const nlohmann::json& params);
  // A method that needs the session: code 1 without one (whatever the name), else -32601
  // "unknown method {}" for a name no method has.
  asio::awaitable<RpcResult<nlohmann::json>> handle_unlocked(std::string method, const nlohmann::json& params);
  // The status object ("status", and the reply of "init", "unlock" and "lock").
  asio::awaitable<nlohmann::json> status();
  // The same object while no session exists, read without waiting for any lock; nullopt while a
  // session exists (its facts need the session: ask status()).
  std::optional<nlohmann::json> status_without_session() const;

 private:
  Daemon(DaemonConfig config, asio::any_io_executor ex);
  // Commits the files open for writing, unmounts the session's drive, stops its event forwarding
  // and shuts its node down.
  asio::awaitable<void> end_session(Session& s);

  // The members of the status object that need no session.
  nlohmann::json base_status(bool has_session) const;

  const DaemonConfig config_;
  const asio::any_io_executor ex_;
  vz::AsyncMutex lifecycle_;
  vz::AsyncGuarded<std::optional<Session>> session_;
  // Whether the session slot holds a session; changed only with the slot locked.
  std::atomic<bool> has_session_{false};
  vz::BroadcastSender<nlohmann::json> events_;
  std::atomic<bool> stop_requested_{false};
  vz::Notify stop_notify_;
  mutable vz::Guarded<std::optional<std::string>> join_code_{"join code"};
  mutable std::mutex local_config_mu_;  // "local config"
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
  asio::thread_pool blocking_{2};
};

// Gives `transport` the saved peer address hints: "peer_hints" in the `local` table of meta.db, a
// JSON array of pairs [device id in 64 hex digits, address]. A value that is not such an array of
// pairs of texts gives no hints; a pair whose id is not 64 hex digits is skipped. The number of
// hints given, or the storage error (-32603) when the table cannot be read.
RpcResult<std::size_t> apply_peer_hints(const vz_store::Db& db, vz_net::Transport& transport);

// Forwards every value of a node's event channel to the daemon's, in its JSON form with hex ids,
// until the channel closes or the task is aborted; after falling behind it goes on with the oldest
// value still held. `E` is a JSON value or a type with `serialize()` giving its JSON object.
template <class E>
asio::awaitable<void> forward_events(vz::BroadcastReceiver<E> from, vz::BroadcastSender<nlohmann::json> to) {
  for (;;) {
    auto r = co_await from.recv();
    if (!r) {
      if (r.error().kind() == vz::RtError::Kind::Lagged) continue;
      co_return;  // the channel closed, or the task was aborted
    }
    nlohmann::json v;
    if constexpr (std::is_same_v<E, nlohmann::json>) {
      v = std::move(*r);
    } else {
      v = sorted_json(r->serialize());
    }
    hexify_in_place(v);
    (void)to.send(std::move(v));
  }
}

}  // namespace vz_daemon
