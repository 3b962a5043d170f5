// The daemon object in process: session access, starting and locking a session over a real node,
// event forwarding, meta.db, peer hints and the mount notes. The database, the metadata engine,
// the node and the transport are real; the transport is offline on 127.0.0.1.
#include "vz_daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>

#include "vz/hex.hpp"
#include "vz_daemon/daemon_test_util.hpp"
#include "vz_ipc/env_test_util.hpp"
#include "vz_meta/meta.hpp"
#include "vz_net/quic_test_util.hpp"
#include "vz_sync/event.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_vfs_fuse/fuse_test_util.hpp"

namespace vz_daemon {
namespace {

namespace fs = std::filesystem;
using vz_net::testing::Loop;
using TransportPtr = std::shared_ptr<vz_net::P2pTransport>;
using NodePtr = std::shared_ptr<vz_sync::Node>;

// The failure is compared as a whole, so both the text and code 1 must match. The constructor
// takes the text first and the code second.
const RpcFail kLocked("Vellozarn is locked: unlock it first", 1);
const Json kStateChanged = Json{{"event", "state_changed"}};

// Runs the bind to its end on the loop before returning. The coroutine takes its inputs as
// parameters, which are copied into its frame, and captures nothing, because captures would live
// in the lambda object instead. Endpoints that must be different devices in one test need
// different `fill` values.
TransportPtr bind_offline(Loop& loop, std::uint8_t fill) {
  auto make = [](asio::any_io_executor ex, std::uint8_t f) -> asio::awaitable<TransportPtr> {
    auto t = co_await vz_net::P2pTransport::bind(ex, vz_net::testing::seed(f), false);
    co_return t ? *t : nullptr;
  };
  TransportPtr t = loop.run(make(loop.executor(), fill));
  // ASSERT_* expands to a plain `return`, which a function with a result cannot use, so the
  // helpers that must yield an object abort instead.
  if (!t) std::abort();
  return t;
}

// A failed ASSERT here ends only this helper and not the calling test. The value is stored as raw
// bytes, without a terminating zero.
void set_local(const vz_store::Db& db, std::string_view key, const std::string& value) {
  ASSERT_TRUE(db.local_set(key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
}

// Fixture with one daemon that has networking and mounting off. Its helpers wrap each coroutine of
// the daemon in a blocking call, so a test reads as plain steps: make metadata, start a session,
// look at it, lock.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    // The data directory is a subfolder of the scratch folder, which leaves room beside it for
    // store volumes and mount points.
    auto config = DaemonConfig::for_data_dir(dir_.path() / "data");
    config.online = false;
    config.mount = false;
    daemon_ = Daemon::create(std::move(config), loop_.executor());
  }
  // Ends a session the test left running while the loop and the scratch folder still exist;
  // members are destroyed only after this body. It is harmless after an explicit lock(), since
  // locking without a session does nothing.
  ~DaemonTest() override { lock(); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return loop_.run(std::move(aw));
  }

  // meta.db of a new zarn of this device, opened.
  vz_meta::Meta new_zarn() {
    // Uses the fixture's storage secret, the same one reopen_zarn uses. With another secret the
    // second opening would fail, as OpenDbWithAnotherSecretFails shows.
    auto db = daemon_->open_db(secrets_.storage_secret);
    if (!db) std::abort();
    auto meta = vz_meta::Meta::create(*db, vz_meta::Clock::system(), vz_meta::Identity::from_device(secrets_),
                                      "laptop", "linux");
    if (!meta) std::abort();
    return std::move(*meta);
  }

  // meta.db of the zarn new_zarn made, opened again.
  vz_meta::Meta reopen_zarn() {
    // Opens the existing database instead of creating a zarn in it, so new_zarn must have run
    // before in the same test.
    auto db = daemon_->open_db(secrets_.storage_secret);
    if (!db) std::abort();
    auto meta = vz_meta::Meta::open(*db, vz_meta::Clock::system(), vz_meta::Identity::from_device(secrets_));
    if (!meta) std::abort();
    return std::move(*meta);
  }

  // A new container made through the control method; its id.
  vz_meta::Id16 new_container(const std::string& name) {
    // Goes through the daemon's request handling, so a session must be running. On failure the
    // test is marked failed and an id of zeros is returned.
    auto made = call("container.create", Json{{"name", name}});
    EXPECT_TRUE(made);
    vz_meta::Id16 id{};
    if (!made) return id;
    const auto bytes = vz::from_hex((*made)["container"].get<std::string>());
    EXPECT_TRUE(bytes && bytes->size() == id.size());
    // The size is checked again because EXPECT does not stop the function, and copying a longer
    // value would write past the end of `id`.
    if (bytes && bytes->size() == id.size()) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  }

  // `text` written through the node as file `n` named `name` in `container`; its content hash.
  vz_meta::Id32 put_file(vz_sync::Node& node, const vz_meta::Id16& container, std::uint8_t n, const std::string& name,
                         const std::string& text) {
    // The content is stored first and the entry put afterwards, because the entry needs the size,
    // hash and content reference that the write returns.
    auto w = node.write_content(container, vz_sync::testing::reader_of_text(text));
    EXPECT_TRUE(w) << w.error().to_string();
    if (!w) return {};
    vz_meta::Entry e;
    e.name = name;
    e.size = w->size;
    e.mtime_ns = 1'000'000'000;
    e.mode = 0644;
    e.content_hash = w->hash;
    e.content = w->content;
    // The id comes from `n` alone, so write_open and shown_hash reach this same file when given
    // the same container and number. Each file of a container needs its own `n`.
    EXPECT_TRUE(node.put_entry_with(container, vz_meta::meta_test::file_id(n), e, std::nullopt, std::nullopt));
    return w->hash;
  }

  // The returned pointer shares ownership, so a test can go on reading through the view after
  // lock(). Null when there is no session.
  std::shared_ptr<vz_vfs::Vfs> session_vfs() {
    auto go = [](std::shared_ptr<Daemon> d) -> asio::awaitable<RpcResult<std::shared_ptr<vz_vfs::Vfs>>> {
      co_return co_await d->vfs();
    };
    auto v = run(go(daemon_));
    return v ? *v : nullptr;
  }

  // Opens file `n` of `container` for writing in `vfs` and writes `text` at its start; the handle
  // stays open.
  void write_open(vz_vfs::Vfs& vfs, const vz_meta::Id16& container, std::uint8_t n, const std::string& text) {
    // `true` opens the file for writing. The handle is neither returned nor released, which is
    // what leaves the write uncommitted for the lock or the next start to deal with.
    auto fh = run(vfs.open(vfs.ino(vz_vfs::Key{vz_vfs::KeyNode{container, vz_meta::meta_test::file_id(n)}}), true));
    ASSERT_TRUE(fh) << fh.error().to_string();
    // Writes over the start without truncating, so `text` replaces the whole content only if it is
    // at least as long as the old one. "new 1" over "old 1" is 5 bytes over 5.
    auto written = run(vfs.write(*fh, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(written) << written.error().to_string();
  }

  // The content hash the file shows in `vfs`.
  vz_meta::Id32 shown_hash(vz_vfs::Vfs& vfs, const vz_meta::Id16& container, std::uint8_t n) {
    // Returns a hash of zeros if the entry is missing, after marking the test failed.
    auto e = vfs.entry_of(container, vz_meta::meta_test::file_id(n), std::nullopt);
    EXPECT_TRUE(e);
    return e ? e->second.content_hash : vz_meta::Id32{};
  }

  // Starts a session over `meta` with a new offline endpoint of this device.
  RpcResult<void> start(vz_meta::Meta meta) {
    auto go = [](std::shared_ptr<Daemon> d, vz_meta::Meta m, TransportPtr t,
                 vz::Secret<32> secret) -> asio::awaitable<RpcResult<void>> {
      // start_session requires its caller to hold the lifecycle lock. The named variable keeps it
      // until the coroutine ends, thus across the whole start.
      auto held = co_await d->lifecycle().lock();
      co_return co_await d->start_session(std::move(m), std::move(t), std::move(secret));
    };
    // Kept in a member so that tests can compare it with the node's transport, or dial from it
    // after a failed start. Fill 9 differs from the 1 and 2 used for the other endpoints.
    transport_ = bind_offline(loop_, 9);
    // The session gets its own clone of the secret, so secrets_ stays usable for a later
    // reopen_zarn.
    return run(go(daemon_, std::move(meta), transport_, secrets_.storage_secret.clone()));
  }

  // A successful result shares ownership of the node, so the pointer stays usable after lock();
  // several tests look at the stopped node that way.
  RpcResult<NodePtr> node() {
    auto go = [](std::shared_ptr<Daemon> d) -> asio::awaitable<RpcResult<NodePtr>> { co_return co_await d->node(); };
    return run(go(daemon_));
  }

  // Returns only when the daemon's lock has run to its end, so the checks that follow see the
  // finished state. Daemon::lock takes the lifecycle lock itself, so it must not be called with
  // that lock held.
  void lock() {
    auto go = [](std::shared_ptr<Daemon> d) -> asio::awaitable<int> {
      co_await d->lock();
      co_return 0;
    };
    run(go(daemon_));
  }

  // Calls the request handler directly, without the control socket. handle() takes the parameters
  // by reference, so the coroutine owns them in `p` for as long as the call runs.
  RpcResult<Json> call(std::string method, Json params = nullptr) {
    auto go = [](std::shared_ptr<Daemon> d, std::string m, Json p) -> asio::awaitable<RpcResult<Json>> {
      co_return co_await d->handle(std::move(m), p);
    };
    return run(go(daemon_, std::move(method), std::move(params)));
  }

  // The next event a receiver holds (waiting for it, going on after falling behind), or nullopt
  // when the channel ends.
  std::optional<Json> next_event(vz::BroadcastReceiver<Json>& rx) {
    // Takes a pointer because receiving must advance the caller's own receiver. The pointer stays
    // valid, as run() blocks until the coroutine has finished.
    auto go = [](vz::BroadcastReceiver<Json>* r) -> asio::awaitable<std::optional<Json>> {
      for (;;) {
        auto v = co_await r->recv();
        if (v) co_return std::move(*v);
        if (v.error().kind() != vz::RtError::Kind::Lagged) co_return std::nullopt;
      }
    };
    return run(go(&rx));
  }

  // Declared first and therefore destroyed last, after the daemon and the loop that may still use
  // files in it.
  testing::ScratchDir dir_{"vz_daemon_obj_"};
  // Must stay above daemon_: members are destroyed in reverse order, and the daemon holds this
  // loop's executor.
  Loop loop_;
  std::shared_ptr<Daemon> daemon_;
  // One set per fixture, shared by new_zarn, reopen_zarn and start, so that a second session opens
  // the same database as the same device.
  const vz_crypto::DeviceSecrets secrets_ = vz_crypto::DeviceSecrets::generate();
  TransportPtr transport_;
};

// Follows node() through its three states: code 1 before a start, the node during the session, and
// code 1 again after the lock.
TEST_F(DaemonTest, NodeOnlyWhileASessionExists) {
  EXPECT_EQ(node().error(), kLocked);
  auto meta = new_zarn();
  // Read now, because `meta` is moved into the session two steps later.
  const vz_meta::Id32 zarn = meta.zarn_id();
  ASSERT_TRUE(start(std::move(meta)));
  auto n = node();
  ASSERT_TRUE(n);
  // Compares pointers: the node must use the very endpoint that was passed in, not another one it
  // bound itself.
  EXPECT_EQ((*n)->transport(), transport_);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "zarns" / vz::to_hex(zarn)));
  EXPECT_FALSE((*n)->shutting_down());
  lock();
  EXPECT_EQ(node().error(), kLocked);
  // A reference taken before the lock still reads metadata; its network calls fail.
  EXPECT_TRUE((*n)->shutting_down());
  EXPECT_EQ((*n)->read([](const vz_meta::Meta& m) { return m.zarn_id(); }), zarn);
  auto dial = [](NodePtr node) -> asio::awaitable<bool> {
    vz_net::DeviceId someone{};
    someone[0] = 1;
    auto s = co_await node->transport()->open(someone, vz_net::Proto::Sync);
    co_return s.has_value();
  };
  EXPECT_FALSE(run(dial(*n)));
}

// The receiver is subscribed before the start, so the events of the whole test reach it in order.
// Each next_event check thus also shows that nothing came in between.
TEST_F(DaemonTest, OneStateChangedPerStartAndPerLockAfterTheNodeStopped) {
  auto rx = daemon_->events().subscribe();
  ASSERT_TRUE(start(new_zarn()));
  NodePtr n = *node();
  EXPECT_EQ(next_event(rx), kStateChanged);
  // The node's events follow, with hex ids.
  vz_sync::Id32 device{};
  // Setting only the last of 32 bytes gives 62 zeros and then "07" in hex, which shows both the
  // padding and the byte order.
  device[31] = 7;
  n->emit(vz_sync::Event::PeerChanged{device, true});
  EXPECT_EQ(next_event(rx), (Json{{"event", "peer_changed"}, {"device", std::string(62, '0') + "07"}, {"connected", true}}));
  // The event of the lock comes after the node has stopped: a listener sees the flag set.
  std::atomic<int> seen{-1};
  // Reads the flag inside a task at the moment the event arrives. Checking after lock() returned
  // would not show which of the two came first.
  auto watch = [](vz::BroadcastReceiver<Json> r, NodePtr node, std::atomic<int>* out) -> asio::awaitable<void> {
    auto v = co_await r.recv();
    if (v && *v == kStateChanged) out->store(node->shutting_down() ? 1 : 0);
  };
  // The subscription is made here, before lock(), so the watcher cannot miss the event even if its
  // task runs late.
  auto watcher = vz::spawn(loop_.executor(), "watcher", watch(daemon_->events().subscribe(), n, &seen));
  lock();
  EXPECT_EQ(next_event(rx), kStateChanged);
  EXPECT_TRUE(run(watcher.join()));
  EXPECT_EQ(seen.load(), 1);
  // Nothing forwarded after the lock; a second lock sends nothing.
  n->emit(vz_sync::Event::PeerChanged{device, false});
  lock();
  // The marker proves that nothing was sent without waiting for a timeout: a forwarded PeerChanged
  // or a second state_changed would be ahead of it in the channel.
  daemon_->broadcast(Json{{"event", "marker"}});
  EXPECT_EQ(next_event(rx), (Json{{"event", "marker"}}));
}

// Locking ejects the attached removable stores: they leave the node as ejected, not yanked.
TEST_F(DaemonTest, LockingEjectsEveryAttachedStore) {
  ASSERT_TRUE(start(new_zarn()));
  NodePtr n = *node();
  std::vector<vz_sync::Id16> ids;
  for (const std::string volume : {"vol-a", "vol-b"}) {
    std::filesystem::create_directories(dir_.path() / volume);
    auto id = n->store_create(dir_.path() / volume, volume, std::nullopt, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    ids.push_back(*id);
  }
  // This lock() is the guard of the attached list, not the fixture's. It is a temporary released
  // at the end of the statement, so it is not held while the session ends.
  ASSERT_EQ(n->attached().lock()->size(), 2u);
  lock();
  EXPECT_TRUE(n->attached().lock()->empty());
  std::vector<std::string> ejected;
  // The activity text is what tells an orderly ejection from a store that merely vanished; an
  // empty list alone would not show it.
  for (const auto& a : n->activity()) {
    if (a.text.ends_with(" ejected")) ejected.push_back(a.text);
  }
  // Sorted because the order in which the stores leave is not part of what is checked.
  std::sort(ejected.begin(), ejected.end());
  EXPECT_EQ(ejected, (std::vector<std::string>{"store vol-a ejected", "store vol-b ejected"}));
}

TEST_F(DaemonTest, StartAppliesTheLocalSettingsAndThePeerHints) {
  LocalConfig local;
  local.reserve_bytes = 0;
  local.scrub_rate = 5;
  local.store_search_paths = {"/media/a", "/media/b"};
  // Saved before the start, because start_session is what applies these settings to the node.
  ASSERT_TRUE(daemon_->save_local_config(local));
  TransportPtr peer = bind_offline(loop_, 2);
  const std::string peer_id = vz::to_hex(peer->device_id());
  auto meta = new_zarn();
  // Two pairs: the first id lacks one digit (63 instead of 64) and must be skipped, the second is
  // the peer's real id and address. Skipping one must not lose the other. Written before `meta` is
  // moved into the session.
  set_local(*meta.db(), "peer_hints",
            R"([[")" + peer_id.substr(1) + R"(", "127.0.0.1:1"], [")" + peer_id + R"(", ")" +
                peer->address_hints().at(0) + "\"]]");
  ASSERT_TRUE(start(std::move(meta)));
  NodePtr n = *node();
  EXPECT_EQ(n->config().reserve_bytes, 0u);
  EXPECT_EQ(n->config().scrub_rate, 5u);
  EXPECT_EQ(n->config().store_search_paths, (std::vector<fs::path>{"/media/a", "/media/b"}));
  // A setting that the local configuration did not supply keeps the node's default.
  EXPECT_EQ(n->config().maintenance_interval, vz_sync::NodeConfig{}.maintenance_interval);
  // The hinted peer is reachable through the node's transport.
  auto dial = [](NodePtr node, vz_net::DeviceId to) -> asio::awaitable<bool> {
    auto s = co_await node->transport()->open(to, vz_net::Proto::Sync);
    co_return s.has_value();
  };
  EXPECT_TRUE(run(dial(n, peer->device_id())));
  lock();
  auto close = [](TransportPtr t) -> asio::awaitable<int> {
    co_await t->close();
    co_return 0;
  };
  run(close(peer));
}

// An unreadable hint value counts as no hints, so damaged hints do not keep the device from
// unlocking.
TEST_F(DaemonTest, HintsThatAreNotJsonStartWithoutHints) {
  auto meta = new_zarn();
  set_local(*meta.db(), "peer_hints", "not json");
  ASSERT_TRUE(start(std::move(meta)));
  EXPECT_TRUE(node());
}

TEST_F(DaemonTest, ANodeThatCannotStartLeavesTheDaemonLocked) {
  auto rx = daemon_->events().subscribe();
  // The data directory must exist before a file can be put in it. new_zarn still succeeds with
  // that file there, so the failure comes from start_session and not from opening the database.
  fs::create_directories(dir_.path() / "data");
  testing::write_file(dir_.path() / "data" / "zarns", "x");  // a file where the zarns' folder goes
  auto r = start(new_zarn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32603);
  // rfind with position 0 finds a match only at the start, so this checks the prefix alone; the
  // rest of the text is left open.
  EXPECT_EQ(r.error().message.rfind("io: ", 0), 0u) << r.error().message;
  EXPECT_EQ(node().error(), kLocked);
  // The endpoint was closed: nothing reaches it.
  auto dial = [](TransportPtr t) -> asio::awaitable<bool> {
    vz_net::DeviceId someone{};
    auto s = co_await t->open(someone, vz_net::Proto::Sync);
    co_return s.has_value();
  };
  EXPECT_FALSE(run(dial(transport_)));
  daemon_->broadcast(Json{{"event", "marker"}});
  EXPECT_EQ(next_event(rx), (Json{{"event", "marker"}}));  // no state_changed
}

TEST_F(DaemonTest, StatusWithASession) {
  auto locked = call("status");
  ASSERT_TRUE(locked);
  // Compares the whole object, so without a session and without a join code no further members may
  // appear.
  EXPECT_EQ(*locked, (Json{{"data_dir", (dir_.path() / "data").string()}, {"state", "uninitialised"}, {"version", "0.1.0"}}));
  // Set while locked: the code belongs to the daemon and not to the session, so it still shows in
  // the status after the start.
  daemon_->set_join_code("123456");
  auto meta = new_zarn();
  const std::string zarn = vz::to_hex(meta.zarn_id());
  ASSERT_TRUE(start(std::move(meta)));
  auto s = call("status");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["state"], "unlocked");
  EXPECT_EQ((*s)["join_code"], "123456");
  EXPECT_EQ((*s)["zarn_id"], zarn);
  EXPECT_EQ((*s)["device_name"], "laptop");
  EXPECT_EQ((*s)["peers_connected"], 0);
  EXPECT_EQ((*s)["missing_chunks"], 0);
  EXPECT_EQ((*s)["mounted"], false);
  EXPECT_EQ((*s)["mount_point"], nullptr);
  EXPECT_EQ((*s)["mount_note"], "mounting is turned off for this daemon");
  // An offline endpoint reports just its loopback address. The port is not fixed, so only the part
  // before it is compared.
  ASSERT_EQ((*s)["addresses"].size(), 1u);
  EXPECT_EQ((*s)["addresses"][0].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(DaemonTest, SessionNamesWithAndWithoutASession) {
  // Real session methods and unknown names get the same answer while locked. "Status" and "status
  // " show that names are matched exactly, including case and blanks.
  for (const char* name : {"peers.list", "files.import", "Status", "status ", "no.such"}) {
    EXPECT_EQ(call(name).error(), kLocked) << name;
  }
  const RpcFail no_store_path = RpcFail::invalid("missing parameter `store_path`");
  // "recover" complains about its missing parameter instead of the lock, and gives the same answer
  // below once a session exists.
  EXPECT_EQ(call("recover").error(), no_store_path);
  ASSERT_TRUE(start(new_zarn()));
  for (const char* name : {"Status", "status ", "no.such", "UNLOCK"}) {
    EXPECT_EQ(call(name).error(), RpcFail(std::string("unknown method ") + name, -32601)) << name;
  }
  EXPECT_EQ(call("recover").error(), no_store_path);
}

TEST_F(DaemonTest, ForwardsNodeEventsWithHexIdsAndGoesOnAfterLagging) {
  auto rx = daemon_->events().subscribe();
  // The channel holds 1024 values, while 1501 are sent before the forwarder can run, which
  // overruns it by 477. The forwarder must take the lag as a gap and not as the end.
  auto [node_tx, node_rx] = vz::broadcast<vz_sync::Event>(1024);
  auto forwarder = vz::spawn(loop_.executor(), "forwarder", forward_events(std::move(node_rx), daemon_->events()));
  vz_sync::Id32 device{};
  device[31] = 7;
  // More than the channel holds before the forwarder runs: it skips what it missed.
  for (int i = 0; i < 1500; ++i) (void)node_tx.send(vz_sync::Event::PeerChanged{device, true});
  (void)node_tx.send(vz_sync::Event::PeerChanged{device, false});
  Json last;
  // Reads up to the only event with `connected` false. How many of the earlier ones survive is not
  // checked, just that the newest one does.
  for (;;) {
    auto v = next_event(rx);
    ASSERT_TRUE(v);
    last = *v;
    if (last["connected"] == false) break;  // the last one sent
  }
  EXPECT_EQ(last, (Json{{"event", "peer_changed"}, {"device", std::string(62, '0') + "07"}, {"connected", false}}));
  // A JSON event's byte arrays become hex text.
  auto [json_tx, json_rx] = vz::broadcast<Json>(8);
  auto json_forwarder = vz::spawn(loop_.executor(), "forwarder", forward_events(std::move(json_rx), daemon_->events()));
  // An array of 16 numbers is taken as an id and becomes 32 hex digits, here "01" sixteen times.
  std::vector<int> id(16, 1);
  (void)json_tx.send(Json{{"event", "x"}, {"file", id}});
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "01";
  EXPECT_EQ(next_event(rx), (Json{{"event", "x"}, {"file", hex}}));
  // Both senders are still open at this point, so the forwarders would go on waiting for values if
  // they were not aborted.
  forwarder.abort();
  json_forwarder.abort();
}

TEST_F(DaemonTest, OpenDbWithAnotherSecretFails) {
  vz::Secret<32> one, two;
  two.data()[0] = 1;
  // The first opening creates the database under the key derived from `one`; the returned handle
  // is dropped at the end of the statement.
  ASSERT_TRUE(daemon_->open_db(one));
  EXPECT_EQ(daemon_->open_db(two).error(),
            RpcFail("corrupt: database key is wrong or the file is damaged", -32603));
  // Opening with the first secret again shows that the failed attempt left the database intact.
  EXPECT_TRUE(daemon_->open_db(one));
}

// Works on the metadata engine alone, with no session. The device that creates a zarn is its only
// device, a member and admin, and there are no containers yet. The whole object is compared, so an
// added fact must be added here too.
TEST_F(DaemonTest, EngineFactsOfANewZarn) {
  const auto secrets = vz_crypto::DeviceSecrets::generate();
  auto db = daemon_->open_db(secrets.storage_secret);
  ASSERT_TRUE(db);
  auto meta = vz_meta::Meta::create(*db, vz_meta::Clock::system(), vz_meta::Identity::from_device(secrets), "laptop",
                                    "linux");
  ASSERT_TRUE(meta) << meta.error().to_string();
  const vz_meta::Identity id = vz_meta::Identity::from_device(secrets);
  EXPECT_EQ(engine_facts(*meta), (Json{{"zarn_id", vz::to_hex(meta->zarn_id())},
                                       {"device_id", vz::to_hex(id.device_id)},
                                       {"device_name", "laptop"},
                                       {"role", "admin"},
                                       {"member", true},
                                       {"devices", 1},
                                       {"containers", 0},
                                       {"halted", false},
                                       {"catching_up", false}}));
}

TEST_F(DaemonTest, PeerHints) {
  vz::Secret<32> secret;
  auto db = daemon_->open_db(secret);
  ASSERT_TRUE(db);
  TransportPtr a = bind_offline(loop_, 1), b = bind_offline(loop_, 2);
  const std::string b_id = vz::to_hex(b->device_id());
  auto set = [&](const std::string& value) {
    ASSERT_TRUE((*db)->local_set("peer_hints", std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
  };
  // A missing key is zero hints and not an error.
  EXPECT_EQ(*apply_peer_hints(**db, *a), 0u);  // none stored
  // Each value goes with the number of hints it must give. In order: not JSON, not an array, a
  // short id beside a pair that is not text, 63 digits, 64 characters that are not hex, and a bad
  // pair followed by a good one, which alone counts.
  const std::pair<std::string, std::size_t> cases[] = {
      {"not json", 0},
      {R"({"a":"b"})", 0},
      {R"([["00", "127.0.0.1:1"], [1, 2]])", 0},
      {R"([[")" + b_id.substr(1) + R"(", "127.0.0.1:1"]])", 0},
      {R"([[")" + std::string(64, 'g') + R"(", "127.0.0.1:1"]])", 0},
      {R"([[")" + b_id.substr(1) + R"(", "127.0.0.1:1"], [")" + b_id + R"(", ")" + b->address_hints().at(0) + "\"]]", 1},
  };
  for (const auto& [value, given] : cases) {
    set(value);
    // Every case uses the same endpoint `a`. Only the last one gives a hint, so the successful
    // dial below rests on that one.
    auto r = apply_peer_hints(**db, *a);
    ASSERT_TRUE(r) << value;
    EXPECT_EQ(*r, given) << value;
  }
  // The hinted peer is reachable.
  auto dial = [](TransportPtr from, vz_net::DeviceId to) -> asio::awaitable<bool> {
    auto s = co_await from->open(to, vz_net::Proto::Sync);
    co_return s.has_value();
  };
  EXPECT_TRUE(run(dial(a, b->device_id())));
  auto close = [](TransportPtr x, TransportPtr y) -> asio::awaitable<int> {
    co_await x->close();
    co_await y->close();
    co_return 0;
  };
  run(close(a, b));
}

// A file open for writing when the session ends is committed by the lock; writes a crashed run
// left staged (here through a view outside the session) are committed when the next session
// starts.
TEST_F(DaemonTest, OpenFilesCommitAtLockAndLeftoversAtTheNextStart) {
  ASSERT_TRUE(start(new_zarn()));
  const vz_meta::Id16 docs = new_container("docs");
  NodePtr n = *node();
  // Both lists are indexed by file number less one: file 1 is at index 0.
  std::vector<vz_meta::Id32> old_hash, new_hash;
  for (std::uint8_t f = 1; f <= 3; ++f) {
    old_hash.push_back(put_file(*n, docs, f, "f" + std::to_string(f), "old " + std::to_string(f)));
    // Files 11 to 13 hold the text that files 1 to 3 are to end up with. Storing it through the
    // node yields the hash to expect, without computing hashes in the test.
    new_hash.push_back(put_file(*n, docs, static_cast<std::uint8_t>(10 + f), "h" + std::to_string(f),
                                "new " + std::to_string(f)));
  }
  auto vfs = session_vfs();
  ASSERT_TRUE(vfs);
  write_open(*vfs, docs, 1, "new 1");
  {
    // A second view over the same node, which the daemon does not know about, so the lock will not
    // commit what is open in it.
    auto crashed = vz_vfs::Vfs::with_cache(n, true, false, vz_vfs::Vfs::kDefaultCacheBytes);
    write_open(*crashed, docs, 2, "new 2");
    write_open(*crashed, docs, 3, "new 3");
  }  // dropped without a release: the journals stay
  lock();
  EXPECT_EQ(shown_hash(*vfs, docs, 1), new_hash[0]);
  // File 2 still shows its old content: the lock commits what is open in the session's view, and
  // this write was staged through the other one.
  EXPECT_EQ(shown_hash(*vfs, docs, 2), old_hash[1]);
  // Lets go of the ended session's view and node before meta.db is opened again for the next
  // session.
  vfs.reset();
  n.reset();

  ASSERT_TRUE(start(reopen_zarn()));
  vfs = session_vfs();
  ASSERT_TRUE(vfs);
  // File 1 must have kept what the lock committed, while files 2 and 3 now show the writes that
  // the start found staged.
  for (std::uint8_t f = 1; f <= 3; ++f) EXPECT_EQ(shown_hash(*vfs, docs, f), new_hash[f - 1]) << int(f);
}

TEST_F(DaemonTest, MountNotes) {
  vz_ipc::testing::EnvVar home("HOME", "/home/someone");
  // `mount` keeps its default here, unlike in the fixture, so this daemon gets past the "turned
  // off" check.
  auto config = DaemonConfig::for_data_dir(dir_.path());
  auto mounting = Daemon::create(config, loop_.executor());
  LocalConfig bad_backend;
  bad_backend.fuse_backend = "fuse3";
  LocalConfig fuse_t;
  // Upper case on purpose: the name is listed as `fuse-t` in the error text, and this spelling
  // must be accepted as well.
  fuse_t.fuse_backend = "FUSE-T";
  fuse_t.mount_point = (dir_.path() / "drive").string();
  // A bad backend name still gives the "turned off" note, so that check comes first. The view may
  // be null since each mount in this test is refused.
  EXPECT_EQ(daemon_->mount(nullptr, bad_backend).describe().note, "mounting is turned off for this daemon");
  EXPECT_EQ(mounting->mount(nullptr, bad_backend).describe().note,
            "fuse_backend must be `auto`, `fuse-t`, `fskit` or `kernel`");
  // Accepted as a name; on this system it is not installed.
  const auto not_installed = mounting->mount(nullptr, fuse_t).describe();
  EXPECT_TRUE(not_installed.note.starts_with("FUSE-T is not installed (") ||
              not_installed.note == vz_vfs_fuse::this_platform().no_driver)
      << not_installed.note;
  EXPECT_FALSE(not_installed.mounted);
  EXPECT_FALSE(not_installed.mount_point);
  // A refused mount must not leave a folder behind at the configured point.
  EXPECT_FALSE(fs::exists(dir_.path() / "drive"));
  {
    vz_ipc::testing::EnvVar no_home("HOME", std::nullopt);
    // The backend name is bad here too, yet the missing mount point is reported, so the mount
    // point is settled before the backend is looked at.
    EXPECT_EQ(mounting->mount(nullptr, bad_backend).describe().note, "no mount point is configured");
  }
}

// A session's drive, served through the kernel from the session's node: the root's order, the
// attributes of files written through the node, the free space less the reserve; a second mount
// in the same process is refused; locking unmounts.
TEST_F(DaemonTest, TheSessionsDriveThroughTheKernel) {
  namespace ft = vz_vfs_fuse::testing;
  if (!ft::libfuse_installed()) GTEST_SKIP() << "libfuse is not installed";
  if (!ft::fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be used here";
  ft::TestFolder folder;
  const fs::path point = folder.path() / "drive";
  // Declared after the folder and so destroyed before it, which lets it act on the mount point
  // while the folder still exists.
  ft::DetachGuard guard(point);
  auto config = DaemonConfig::for_data_dir(dir_.path() / "data");
  config.online = false;
  // Replaces the fixture's daemon, which never had a session, with one that mounts. The helpers
  // and the destructor use daemon_, so they work on the new one from here on.
  daemon_ = Daemon::create(std::move(config), loop_.executor());
  // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB.
  constexpr std::uint64_t kReserve = 512ull << 20;
  LocalConfig local;
  local.mount_point = point.string();
  local.reserve_bytes = kReserve;
  ASSERT_TRUE(daemon_->save_local_config(local));
  ASSERT_TRUE(start(new_zarn()));
  auto status = call("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["mounted"], true) << *status;
  EXPECT_EQ((*status)["mount_point"], point.string());
  EXPECT_EQ((*status)["mount_note"], "libfuse (kernel FUSE)");
  EXPECT_TRUE(vz_vfs_fuse::libfuse::is_our_mount(point));

  const vz_meta::Id16 docs = new_container("docs");
  NodePtr n = *node();
  std::uint8_t next_file = 1;
  // These files are written after the drive was mounted, so they also show that changes made
  // through the node appear in the kernel's view.
  for (const std::size_t size : {0, 1, 512, 513})
    put_file(*n, docs, next_file++, "f" + std::to_string(size), std::string(size, 'x'));
  EXPECT_EQ(ft::listing(point), (std::vector<std::string>{".", "..", ".metadata_never_index", "docs"}));
  struct stat st;
  // st_blocks counts units of 512 bytes, rounded up: 512 bytes fill one block, 513 need two, and
  // an empty file has none.
  for (auto [size, blocks] : {std::pair{0, 0}, {1, 1}, {512, 1}, {513, 2}}) {
    const fs::path p = point / "docs" / ("f" + std::to_string(size));
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(st.st_blocks, blocks) << p;
  }
  struct statvfs drive, volume;
  ASSERT_EQ(::statvfs(point.c_str(), &drive), 0);
  ASSERT_EQ(::statvfs((dir_.path() / "data").c_str(), &volume), 0);
  const double volume_free = static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize);
  // Compared only when more than 1 GiB is free, twice the reserve, so that the subtraction stays
  // far from zero.
  if (volume_free > 2.0 * kReserve) {
    // The volume's free space moves while the test runs: compare to a few MiB.
    EXPECT_NEAR(static_cast<double>(drive.f_bavail) * 4096, volume_free - kReserve, 64.0 * (1 << 20));
  }

  // This process serves its mount already: another daemon's mount is refused and creates nothing.
  auto vfs = session_vfs();
  ASSERT_TRUE(vfs);
  // Has its own data directory and mount point, so the refusal can only come from the mount this
  // process already serves.
  auto other = Daemon::create(DaemonConfig::for_data_dir(dir_.path() / "other"), loop_.executor());
  LocalConfig elsewhere;
  elsewhere.mount_point = (folder.path() / "second").string();
  EXPECT_EQ(other->mount(vfs, elsewhere).describe().note, "this process already serves a mount");
  EXPECT_FALSE(fs::exists(folder.path() / "second"));

  lock();
  // The drive must be gone by the time lock() returns, both from the system's mounts and from the
  // process's own record of an active mount.
  EXPECT_FALSE(vz_vfs_fuse::libfuse::is_mounted(point));
  EXPECT_FALSE(vz_vfs_fuse::libfuse::mount_active());
}

}  // namespace
}  // namespace vz_daemon
