#pragma once
// Scripted chunk peers over QUIC on loopback: bare endpoints (devices without a node) that answer
// chunk requests as a test says, and a fixture whose built node (alpha, holding one container)
// has such peers as granted members with sessions.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vz_meta/meta_engine_test_util.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/fetch.hpp"
#include "vz_sync/running_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync::testing {

using namespace std::chrono_literals;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_net::ChunkGet;
using vz_net::ChunkReply;

// One answer of a scripted peer to one requested id.
struct Step {
  enum Kind { Found, NotHere, Refused, Silent, Oversized } kind;
  Bytes bytes;
};
inline Step give(const Bytes& b) { return Step{Step::Found, b}; }

// A device without a node: its endpoint answers chunk requests from a script (the k-th step
// answers the k-th id) or, without one, from the chunks it holds. It counts what it was asked.
struct ScriptedPeer {
  std::mutex mu;
  std::vector<Step> script;
  std::map<Id32, Bytes> held;
  std::vector<std::vector<Id32>> requests;
  int open = 0, most_open = 0;

  std::vector<Step> answers(const std::vector<Id32>& ids) {
    std::lock_guard lock(mu);
    if (!script.empty()) return script;
    std::vector<Step> out;
    for (const Id32& id : ids) {
      auto it = held.find(id);
      out.push_back(it == held.end() ? Step{Step::NotHere, {}} : give(it->second));
    }
    return out;
  }
  std::vector<std::vector<Id32>> asked() {
    std::lock_guard lock(mu);
    return requests;
  }
};

inline asio::awaitable<void> pause(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Answers one stream; a short pause before the replies lets concurrent requests overlap.
inline asio::awaitable<void> answer(std::shared_ptr<ScriptedPeer> peer, vz_net::Stream s) {
  auto get = co_await s.recv<ChunkGet>();
  if (!get) co_return;
  {
    std::lock_guard lock(peer->mu);
    peer->requests.push_back(get->ids);
    peer->most_open = std::max(peer->most_open, ++peer->open);
  }
  co_await pause(20ms);
  for (const Step& step : peer->answers(get->ids)) {
    bool silent = false;
    switch (step.kind) {
      case Step::Found: {
        const ChunkReply reply{ChunkReply::Found{static_cast<std::uint32_t>(step.bytes.size())}};
        (void)co_await s.send(reply);
        (void)co_await s.writer().write_all(step.bytes);
        (void)co_await s.writer().flush();
        break;
      }
      case Step::NotHere: {
        const ChunkReply reply{ChunkReply::NotHere{}};
        (void)co_await s.send(reply);
        break;
      }
      case Step::Refused: {
        const ChunkReply reply{ChunkReply::Refused{}};
        (void)co_await s.send(reply);
        break;
      }
      case Step::Oversized: {
        const ChunkReply reply{ChunkReply::Found{vz_net::kMaxFrameBytes + 1}};
        (void)co_await s.send(reply);
        break;
      }
      case Step::Silent:
        silent = true;
        break;
    }
    if (silent) break;
  }
  {
    std::lock_guard lock(peer->mu);
    --peer->open;
  }
  // Held open until the asker lets go (a silent peer says nothing more).
  (void)co_await vz::with_timeout(10s, s.recv<ChunkGet>());
}

inline asio::awaitable<void> serve(TransportPtr t, std::shared_ptr<ScriptedPeer> peer) {
  for (;;) {
    auto in = co_await t->accept();
    if (!in) co_return;
    auto task = vz::spawn(co_await asio::this_coro::executor, "scripted chunk peer", answer(peer, std::move(in->stream)));
    (void)task;
  }
}

class ScriptedPeersTest : public RunningTest {
 protected:
  static constexpr auto kLimit = 300ms;

  // The node's settings: quick ones, with kLimit as the chunk request time limit.
  virtual NodeConfig settings() {
    NodeConfig c = quick_config();
    c.reserve_bytes = 0;
    c.chunk_request_timeout = kLimit;
    return c;
  }

  void SetUp() override {
    RunningTest::SetUp();
    auto meta = found(alpha_, name_of(alpha_) + ".db");
    TransportPtr t = bind(alpha_, *meta->db());
    transports_.push_back(t);
    auto built = Node::build(Node::Parts{std::move(*meta), data_dir(alpha_), settings(), t,
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), loop_.executor()});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    nodes_.push_back(*built);
    node_ = *built;
    auto made = node_->write([&](Meta& m) -> vz::Result<void, MetaError> {
      VZ_TRY_ASSIGN(auto created, m.create_container("docs"));
      c_ = created.first;
      return {};
    });
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
  }

  // A member with a grant on the container, answering from `peer`, with a session when
  // `connected`.
  std::shared_ptr<ScriptedPeer> add_peer(const TestDevice& d, bool connected = true) {
    auto made = node_->write([&](Meta& m) -> vz::Result<void, MetaError> {
      VZ_TRY(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{d.info, vz_meta::Role::Member}}));
      VZ_TRY(m.grant_as(nullptr, c_, d.id()));
      return {};
    });
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    auto peer = std::make_shared<ScriptedPeer>();
    TransportPtr t = bare(d);
    for (const std::string& hint : t->address_hints()) node_->transport()->add_address_hint(d.id(), hint);
    servers_.push_back(vz::spawn(loop_.executor(), "scripted peer", serve(t, peer)));
    if (connected) {
      auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
      node_->peer_book().register_session(d.id(), std::move(tx), true, 1, 0);
      receivers_.push_back(std::move(rx));
    }
    return peer;
  }

  void TearDown() override {
    for (auto& s : servers_) s.abort();
    RunningTest::TearDown();
  }

  SyncResult<std::vector<FetchedChunk>> fetch(const TestDevice& from, std::vector<Id32> ids) {
    return loop_.run(fetch_from_peer(node_, from.id(), c_, std::move(ids)));
  }

  std::uint64_t fetch_all(std::vector<Missing> list, std::shared_ptr<StoreCtx> target = nullptr) {
    return loop_.run(fetch_missing(node_, target ? target : node_->primary(), c_, std::move(list)));
  }

  static Missing missing(const TestChunk& chunk, std::uint64_t order = 0, Id32 version = Id32{7}) {
    return Missing{version, 0, order, vz_meta::ChunkRef{chunk.id, static_cast<std::uint32_t>(chunk.bytes.size()), 0}};
  }

  bool stored(const TestChunk& chunk) { return node_->primary()->has(c_, chunk.id); }

  const TestDevice alpha_{1, "alpha"}, beta_{2, "beta"}, gamma_{3, "gamma"}, delta_{4, "delta"};
  std::shared_ptr<Node> node_;
  Id16 c_{};
  std::vector<vz::TaskHandle<void>> servers_;
  std::vector<vz::UnboundedReceiver<vz_net::SyncMsg>> receivers_;
};

}  // namespace vz_sync::testing
