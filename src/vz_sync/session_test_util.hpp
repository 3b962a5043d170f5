#pragma once
// Nodes that sync with each other in tests: real metadata engines over real meta.db files, one
// founded and the others joined with nothing but the genesis and the zarn key (as a welcome gives
// them), their transports on one in-memory network, sync streams accepted by a small accept loop
// and dialed by hand, all running on a runtime of two threads.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vz/hex.hpp"
#include "vz/rt/rt_test_util.hpp"
#include "vz_meta/meta_engine_test_util.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_net/quic_test_util.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync::testing {

using vz_meta::meta_test::TestDevice;
using namespace std::chrono_literals;

// An io_context run by two threads until the runtime is dropped; a test's coroutine runs on a
// strand of its own.
class Runtime : public vz_net::testing::Loop {
 public:
  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on_strand(std::move(aw));
  }
};

// The result without its value: for closures of Node::write that author something.
template <class T>
vz::Result<void, vz_meta::MetaError> done(vz::Result<T, vz_meta::MetaError> r) {
  if (!r) return vz::unexpected(std::move(r).error());
  return {};
}

// Waits, polling, until `pred` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Receives, without waiting for more, what is already queued on a broadcast receiver.
inline std::vector<Event> drain_events(Runtime& rt, vz::BroadcastReceiver<Event>& rx) {
  return rt.run([](vz::BroadcastReceiver<Event>& rx) -> asio::awaitable<std::vector<Event>> {
    std::vector<Event> out;
    for (;;) {
      auto got = co_await vz::with_timeout(std::chrono::milliseconds(1), rx.recv());
      if (!got || !got->has_value()) co_return out;
      out.push_back(std::move(**got));
    }
  }(rx));
}

// Receives events until `done` holds for what was received (or 20 s pass); all of them.
inline std::vector<Event> events_until(Runtime& rt, vz::BroadcastReceiver<Event>& rx,
                                       const std::function<bool(const std::vector<Event>&)>& done) {
  std::vector<Event> out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    for (Event& e : drain_events(rt, rx)) out.push_back(std::move(e));
  }
  EXPECT_TRUE(done(out)) << "the awaited event did not come";
  return out;
}

// Whether `events` report `device` connected (or disconnected).
inline bool reports_peer(const std::vector<Event>& events, const Id32& device, bool connected) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    const auto* p = e.get_if<Event::PeerChanged>();
    return p != nullptr && p->device == device && p->connected == connected;
  });
}

template <class K>
std::vector<K> events_of_kind(const std::vector<Event>& events) {
  std::vector<K> out;
  for (const Event& e : events) {
    if (const K* k = e.get_if<K>()) out.push_back(*k);
  }
  return out;
}

// Per (log, author), the highest stored seq.
using Heads = std::map<std::pair<vz_meta::LogId, vz_meta::Id32>, std::uint64_t>;

inline Heads heads_of(Node& node) {
  auto summary = node.read([](const vz_meta::Meta& m) { return m.summary(); });
  Heads out;
  if (!summary) {
    ADD_FAILURE() << summary.error().to_string();
    return out;
  }
  for (const auto& [log, seqs] : *summary) {
    for (const auto& [author, seq] : seqs) out[{log, author}] = seq;
  }
  return out;
}

// A replica state of `host`'s built-in store for `container` at `hlc`, signed by the host.
inline vz_meta::SignedReplicaState replica_of(const TestDevice& host, const Id16& container, std::uint64_t hlc) {
  vz_meta::ReplicaState s;
  s.store = vz_meta::builtin_store_id(host.id());
  s.host = host.id();
  s.container = container;
  s.hlc = vz_meta::Hlc(hlc);
  return vz_meta::SignedReplicaState::sign(s, host.identity.seed);
}

inline std::array<std::uint8_t, 32> state_hash_of(Node& node) {
  return node.read([](const vz_meta::Meta& m) { return m.state_hash(); });
}

class SyncTest : public vz_meta::meta_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    net_ = vz_net::MemNetwork::create(net_options_);
  }

  void TearDown() override {
    for (auto& [id, t] : transports_) rt_.run(t->close());
    EXPECT_TRUE(eventually([&] { return tasks_finished(); })) << "session tasks still running";
    {
      std::lock_guard g(tasks_mu_);
      tasks_.clear();
    }
    nodes_.clear();
    transports_.clear();
    EngineFixture::TearDown();
  }

  // The founder's node over a fresh meta.db.
  std::shared_ptr<Node> found_node(const TestDevice& d, std::shared_ptr<vz_net::Transport> transport = nullptr) {
    auto meta = found(d, name_of(d) + ".db");
    return build(d, std::move(*meta), std::move(transport));
  }

  // `d` added by `admin` (through its node) and joined with the genesis and the zarn key only.
  std::shared_ptr<Node> join_node(Node& admin, const TestDevice& d, vz_meta::Role role = vz_meta::Role::Member,
                                  std::shared_ptr<vz_net::Transport> transport = nullptr) {
    write_ok(admin, [&](vz_meta::Meta& m) { return m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{d.info, role}}); });
    auto welcome = admin.read([&](const vz_meta::Meta& m) {
      auto sealed = m.seal_zarn_key_for(d.identity.kx_pk());
      EXPECT_TRUE(sealed.has_value());
      return std::make_tuple(m.zarn_id(), m.zarn_ops().at(m.zarn_id()).to_bytes(), sealed->first, sealed->second);
    });
    auto& [zarn_id, genesis, epoch, sealed] = welcome;
    auto key = vz_meta::Meta::open_sealed_zarn_key(zarn_id, d.identity.kx_secret, epoch, sealed);
    EXPECT_TRUE(key.has_value());
    auto meta = vz_meta::meta_test::take(vz_meta::Meta::join(open_db(name_of(d) + ".db"), clock_.clock(),
                                                             d.identity.clone(), zarn_id, genesis, epoch,
                                                             std::move(key).value()));
    return build(d, std::move(meta), std::move(transport));
  }

  // The node of `d` over `meta`, on `transport` (its in-memory one when none is given).
  std::shared_ptr<Node> build(const TestDevice& d, vz_meta::Meta meta,
                              std::shared_ptr<vz_net::Transport> transport = nullptr) {
    if (!transport) transport = net_->add(d.id());
    transports_[d.id()] = transport;
    auto built = Node::build(Node::Parts{std::move(meta), dir_ / ("data-" + name_of(d)), config_, transport,
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), rt_.executor()});
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      std::abort();
    }
    nodes_.push_back(*built);
    return *built;
  }

  // Authors through the node; the test fails on an error.
  template <class F>
  static void write_ok(Node& node, F&& f) {
    auto r = node.write(std::forward<F>(f));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }

  // A container created by `admin` and granted to each of `to` (the admin holds it too).
  Id16 make_container(Node& admin, const std::vector<const TestDevice*>& to, const std::string& name = "docs") {
    auto made = admin.write([&](vz_meta::Meta& m) { return m.create_container(name); });
    EXPECT_TRUE(made.has_value());
    const Id16 c = made->first;
    for (const TestDevice* d : to) write_ok(admin, [&](vz_meta::Meta& m) { return m.grant_as(nullptr, c, d->id()); });
    return c;
  }

  // `n` file puts in container `c` authored by `node` in one write, files named with `prefix`.
  static void put_files(Node& node, const Id16& c, int n, const std::string& prefix = "f") {
    write_ok(node, [&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      for (int i = 0; i < n; ++i) {
        Id16 file{};
        file[0] = 0xF0;
        file[1] = static_cast<std::uint8_t>(prefix.empty() ? 0 : prefix[0]);
        file[14] = static_cast<std::uint8_t>(i >> 8);
        file[15] = static_cast<std::uint8_t>(i);
        VZ_TRY(done(m.author_file(c, vz_meta::meta_test::put_op(file, std::nullopt, prefix + std::to_string(i)))));
      }
      return {};
    });
  }

  // Accepts sync streams on the node's transport and runs a session for each from a member.
  void serve(std::shared_ptr<Node> node) {
    track(vz::spawn(rt_.executor(), "test accept loop", accept_loop(node, this)));
  }

  // Opens a sync stream from `from` to `to` and runs the session on it.
  void dial(std::shared_ptr<Node> from, const Id32& to) {
    track(vz::spawn(rt_.executor(), "test dial", dial_once(std::move(from), to)));
  }

  // Both directions reachable, `b` serving and `a` dialing it.
  void connect(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) {
    net_->link(a->device_id(), b->device_id());
    dial(a, b->device_id());
  }

  static bool connected(Node& a, const Id32& b) {
    auto peers = a.connected_peers();
    return std::find(peers.begin(), peers.end(), b) != peers.end();
  }

  static bool converged(Node& a, Node& b) { return heads_of(a) == heads_of(b); }

  void track(vz::TaskHandle<void> h) {
    std::lock_guard g(tasks_mu_);
    tasks_.push_back(std::move(h));
  }

  bool tasks_finished() { return unfinished_tasks() == 0; }

  std::size_t unfinished_tasks() {
    std::lock_guard g(tasks_mu_);
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.is_finished(); }));
  }

  static std::string name_of(const TestDevice& d) { return vz::to_hex(std::span(d.id()).first(4)); }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Node> node, SyncTest* test) {
    for (;;) {
      auto in = co_await node->transport()->accept();
      if (!in) co_return;
      if (in->proto != vz_net::Proto::Sync) continue;
      const Id32 remote = in->remote;
      const bool member = node->read([&](const vz_meta::Meta& m) {
        const auto* d = m.state().active_device(remote);
        return d != nullptr;
      });
      if (!member) continue;
      test->track(vz::spawn(node->executor(), "test session", run_session(node, remote, std::move(in->stream), false)));
    }
  }

  static asio::awaitable<void> dial_once(std::shared_ptr<Node> from, Id32 to) {
    auto stream = co_await from->transport()->open(to, vz_net::Proto::Sync);
    if (!stream) co_return;
    co_await run_session(from, to, std::move(*stream), true);
  }

  // First: its threads stop after everything below is gone.
  Runtime rt_;
  vz_net::MemNetworkOptions net_options_;
  NodeConfig config_;
  std::shared_ptr<vz_net::MemNetwork> net_;
  std::map<Id32, std::shared_ptr<vz_net::Transport>> transports_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::mutex tasks_mu_;
  std::vector<vz::TaskHandle<void>> tasks_;
};

}  // namespace vz_sync::testing
