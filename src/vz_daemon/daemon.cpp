/*
 * Holds what an unlocked daemon needs (node, file system, transport, drive, event forwarder) as
 * one session in a slot behind an awaitable lock. `start_session` builds the parts in order of
 * dependence and publishes them in the slot last; `lock` empties the slot first and then has
 * `end_session` take the parts down. Requests reach the session through `node` and `vfs`, which
 * fail with the locked text when the slot is empty. Both changes of state are broadcast to
 * subscribers once the slot's lock is released, and `run` ends with `lock` however serving ended.
 */
#include "vz_daemon/daemon.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vz/hex.hpp"
#include "vz/log.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/server.hpp"
#include "vz_ipc/paths.hpp"
#include "vz_sync/node_transport.hpp"
#include "vz_meta/meta.hpp"
#include "vz_store/staging.hpp"
#include "vz_vfs_fuse/backend.hpp"

namespace vz_daemon {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = vz::logger("vz_daemon");
  return l;
}
}  // namespace

MountState::Description MountState::describe() const {
  if (const auto* m = std::get_if<Mounted>(&value))
    return Description{vz_ipc::lossy_utf8(m->handle.mount_point().native()), true, m->handle.backend_name()};
  if (const auto* d = std::get_if<Disabled>(&value)) return Description{std::nullopt, false, d->note};
  // Taken without a test, as the last alternative left: a further kind of mount state would make
  // `std::get` throw here.
  return Description{std::nullopt, false, std::get<NotMounted>(value).note};
}

Daemon::Daemon(DaemonConfig config, asio::any_io_executor ex)
    : config_(std::move(config)),
      ex_(std::move(ex)),
      // The first receiving end goes at once: a send with no subscriber is dropped.
      events_(vz::broadcast<nlohmann::json>(kEventCapacity).first) {}

// Work on `blocking_` captures `this`, so it has to end before the members it uses are destroyed.
Daemon::~Daemon() { blocking_.join(); }

std::shared_ptr<Daemon> Daemon::create(DaemonConfig config, asio::any_io_executor ex) {
  return std::shared_ptr<Daemon>(new Daemon(std::move(config), std::move(ex)));
}

// The flag is set before the notification: in the other order a woken waiter could still read
// false and go back to waiting.
void Daemon::stop() {
  stop_requested_.store(true);
  stop_notify_.notify_one();
}

asio::awaitable<void> Daemon::wait_stop() {
  // The flag covers a notification lost to a race the waiter lost (see vz/rt/sync.hpp).
  while (!stop_requested_.load()) {
    auto r = co_await stop_notify_.notified();
    // A failed wait ends this too, so returning does not prove that `stop` was called.
    if (!r) co_return;
  }
}

std::optional<std::string> Daemon::join_code() const {
  return join_code_.with([](const std::optional<std::string>& c) { return c; });
}

void Daemon::set_join_code(std::optional<std::string> code) {
  join_code_.with([&](std::optional<std::string>& c) { c = std::move(code); });
}

// Clears the code only while it is still the one given. If "B" was set after "A" was handed out,
// clearing "A" compares unequal and "B" stays.
void Daemon::clear_join_code(const std::string& code) {
  join_code_.with([&](std::optional<std::string>& c) {
    if (c == code) c.reset();
  });
}

// Hands out a shared pointer, so the node object outlives the slot's lock; `lock` may still stop
// that node while the caller uses it.
asio::awaitable<RpcResult<std::shared_ptr<vz_sync::Node>>> Daemon::node() {
  auto slot = co_await session_.lock();
  // Two cases get the same answer: the slot's lock was not obtained, or the slot holds no session.
  if (!slot || !**slot) co_return vz::unexpected(RpcFail::state(kLockedText));
  co_return (**slot)->node;
}

asio::awaitable<RpcResult<std::shared_ptr<vz_vfs::Vfs>>> Daemon::vfs() {
  auto slot = co_await session_.lock();
  if (!slot || !**slot) co_return vz::unexpected(RpcFail::state(kLockedText));
  co_return (**slot)->vfs;
}

asio::awaitable<bool> Daemon::unlocked() {
  auto slot = co_await session_.lock();
  co_return slot && (**slot).has_value();
}

RpcResult<std::shared_ptr<vz_store::Db>> Daemon::open_db(const vz::Secret<32>& storage_secret) const {
  // The database gets a key derived under its own context, not the storage secret itself. Another
  // context would give another key, and an existing database could not be opened with it.
  const vz::Secret<32> key = vz_crypto::derive_key(vz_crypto::kMetaDbKeyContext.view(), storage_secret.span());
  auto db = vz_store::Db::open(config_.data_dir / "meta.db", key.span(), false);
  if (!db) return vz::unexpected(RpcFail(db.error()));
  return std::move(*db);
}

asio::awaitable<RpcResult<std::shared_ptr<vz_net::P2pTransport>>> Daemon::bind_transport(
    const vz_store::Db& db, const vz_crypto::DeviceSecrets& secrets) const {
  auto t = co_await vz_sync::bind_session_transport(ex_, db, secrets.seed, config_.online);
  if (!t) co_return vz::unexpected(RpcFail::internal("cannot start networking: " + t.error().to_string()));
  co_return std::move(*t);
}

// Reports each failure as a state with a note instead of an error, so a session starts even
// without a drive. It blocks, which is why `start_session` runs it on `blocking_`.
MountState Daemon::mount(const std::shared_ptr<vz_vfs::Vfs>& vfs, const LocalConfig& local) const {
  using NotMounted = MountState::NotMounted;
  if (!config_.mount) return MountState{MountState::Disabled{"mounting is turned off for this daemon"}};
  std::optional<std::filesystem::path> point;
  if (local.mount_point) {
    point = *local.mount_point;
  } else {
    point = vz_vfs_fuse::default_mount_point();
  }
  if (!point) return MountState{NotMounted{"no mount point is configured"}};
  vz_vfs_fuse::Backend backend = vz_vfs_fuse::Backend::Auto;
  if (local.fuse_backend) {
    auto named = vz_vfs_fuse::Backend::parse(*local.fuse_backend);
    // An unknown name is refused, not treated as `Auto`; only an absent setting means `Auto`.
    if (!named) return MountState{NotMounted{"fuse_backend must be `auto`, `fuse-t`, `fskit` or `kernel`"}};
    backend = *named;
  }
  auto mounted = vz_vfs_fuse::libfuse::mount(vfs, ex_, std::move(*point), backend);
  if (!mounted) return MountState{NotMounted{std::move(mounted).error()}};
  return MountState{MountState::Mounted{std::move(*mounted)}};
}

// Takes no lifecycle lock and overwrites what the slot holds, so the caller must make sure that no
// session is live.
asio::awaitable<RpcResult<void>> Daemon::start_session(vz_meta::Meta meta,
                                                       std::shared_ptr<vz_net::P2pTransport> transport,
                                                       vz::Secret<32> storage_secret) {
  // Read once, so that the node's settings and the mount follow the same configuration.
  const LocalConfig local = local_config();
  vz_sync::NodeConfig settings = session_node_config(config_.node, local);
  if (auto hints = apply_peer_hints(*meta.db(), *transport); !hints) {
    co_await transport->close();
    co_return vz::unexpected(std::move(hints).error());
  }
  // Named, not a temporary of the co_await expression: GCC 12 may destroy such temporaries twice.
  vz_sync::Node::Parts parts{std::move(meta), config_.data_dir, std::move(settings), transport,
                             std::move(storage_secret), ex_};
  auto node = co_await start_node(std::move(parts));
  if (!node) {
    // `parts` got a copy of the pointer, which leaves `transport` usable here and for the session
    // below.
    co_await transport->close();
    co_return vz::unexpected(RpcFail(node.error()));
  }
  // From here on nothing can fail the start.
  auto vfs = vz_vfs::Vfs::with_cache(*node, true, false, vz_vfs::Vfs::kDefaultCacheBytes);
  // Done before mounting, so earlier staged writes are committed before new ones can arrive
  // through the drive. A failure is only logged.
  auto recovered = co_await vfs->recover(vz_store::staging_key((*node)->local_secret()));
  if (!recovered) {
    log()->warn("could not recover staged writes: {}", recovered.error().to_string());
  } else if (*recovered > 0) {
    log()->info("committed {} files left open by a previous run", *recovered);
  }
  // Mounting blocks until the drive appears (or the attempt fails), and the drive's callbacks
  // need the runtime's threads meanwhile.
  MountState mounted = co_await vz::run_blocking(blocking_, [this, &vfs, &local] { return mount(vfs, local); });
  auto forwarder = vz::spawn(ex_, "event forwarder", forward_events((*node)->subscribe(), events_));
  Session session{std::move(*node), std::move(vfs), std::move(transport), std::move(mounted), std::move(forwarder)};
  {
    auto slot = co_await session_.lock();
    if (!slot) {  // the request was cancelled: the session goes as a lock would end it
      co_await end_session(session);
      co_return vz::unexpected(RpcFail::internal("the request was cancelled"));
    }
    **slot = std::move(session);
    // Changed under the slot's lock, as in `lock`, to keep flag and slot in step.
    has_session_.store(true);
  }
  broadcast(nlohmann::json{{"event", "state_changed"}});
  co_return RpcResult<void>{};
}

// Returns how many hints were passed on. A missing or misshapen list gives 0, while a database
// error is returned and fails the session start. With two well-formed pairs whose ids have 64 hex
// digits and 4 characters, the second is skipped and the result is 1.
RpcResult<std::size_t> apply_peer_hints(const vz_store::Db& db, vz_net::Transport& transport) {
  auto stored = db.local_get("peer_hints");
  if (!stored) return vz::unexpected(RpcFail(stored.error()));
  if (!*stored) return std::size_t{0};
  const auto& bytes = **stored;
  const auto v = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // Text that does not parse yields a discarded value, which is no array either.
  if (!v.is_array()) return std::size_t{0};
  // The whole list is checked before the first hint is given, so one misshapen pair means that
  // none is used.
  for (const auto& pair : v)
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::size_t{0};
  std::size_t given = 0;
  for (const auto& pair : v) {
    const auto& id_text = pair[0].get_ref<const std::string&>();
    // The copy below has no bound of its own, so the length is fixed here: 64 digits make 32
    // bytes.
    auto id = id_text.size() == 64 ? vz::from_hex(id_text) : std::nullopt;
    if (!id) continue;
    vz_net::DeviceId device{};
    std::copy(id->begin(), id->end(), device.begin());
    transport.add_address_hint(device, pair[1].get_ref<const std::string&>());
    ++given;
  }
  return given;
}

asio::awaitable<void> Daemon::lock() {
  // Held through the whole teardown: a second `lock` waits for the first to finish, then finds the
  // slot empty and broadcasts nothing. The slot's own lock is held only for the move, so lookups
  // fail at once instead of waiting.
  auto lifecycle = co_await lifecycle_.lock();
  if (!lifecycle) co_return;
  std::optional<Session> s;
  {
    auto slot = co_await session_.lock();
    if (!slot) co_return;
    // Moving from an optional leaves it engaged, hence the reset after it.
    s = std::move(**slot);
    (**slot).reset();
    has_session_.store(false);
  }
  if (!s) co_return;
  co_await end_session(*s);
  broadcast(nlohmann::json{{"event", "state_changed"}});
}

asio::awaitable<void> Daemon::end_session(Session& s) {
  // What is written through the drive is committed while the drive is still there; what fails
  // stays staged for the recovery of the next session.
  if (auto synced = co_await s.vfs->sync_all(); !synced)
    log()->warn("could not commit open files while locking: {}", synced.error().to_string());
  // The teardown blocks until the drive is unmounted and its loop has ended; callbacks still in
  // flight complete on the runtime meanwhile.
  co_await vz::run_blocking(blocking_, [&s] { s.mount = MountState{MountState::NotMounted{}}; });
  // Stopped only after the sync and the unmount, so node events from those steps can still be
  // forwarded.
  s.forwarder.abort();
  for (const std::shared_ptr<vz_sync::StoreCtx>& store : s.node->local_stores()) {
    if (!store->removable()) continue;
    // A store whose eject fails stays as it is; the node goes away all the same.
    vz::ignore_error(s.node->store_eject(store->store_id()), "the store is attached again at the next session");
  }
  co_await stop_node(*s.node);
}

LocalConfig Daemon::local_config() const { return read_local_config(config_.data_dir); }

RpcResult<void> Daemon::save_local_config(const LocalConfig& c) const {
  if (auto ec = write_local_config(config_.data_dir, c)) return vz::unexpected(RpcFail(ec));
  return {};
}

// The mutex covers reading, changing and writing, so of two concurrent updates the second starts
// from what the first saved. If `change` fails, nothing is written.
RpcResult<LocalConfig> Daemon::update_local_config(const std::function<RpcResult<void>(LocalConfig&)>& change) const {
  std::lock_guard g(local_config_mu_);
  LocalConfig c = local_config();
  VZ_TRY(change(c));
  VZ_TRY(save_local_config(c));
  return c;
}

// Polls every 5 ms and returns without saying whether the count reached zero. The limit is checked
// between waits, so 12 ms ends after about 15.
asio::awaitable<void> Daemon::settle_requests(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (requests_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // `as_tuple` turns a cancelled wait into an error code instead of an exception; it ends the
    // settling early.
    if (ec) co_return;
  }
}

// `self` is held by value in the coroutine, which keeps the daemon alive until the session is
// down.
asio::awaitable<vz::Result<void, ServeError>> Daemon::run(std::shared_ptr<Daemon> self) {
  auto served = co_await serve(self);
  co_await self->lock();
  co_return served;
}

}  // namespace vz_daemon
