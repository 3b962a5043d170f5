// A node's sync session against a peer played by hand on the in-memory transport: the hello
// rules, the clock-skew threshold, hostile peers, a writer that stops and the bound on what may
// wait to be sent.
#include <limits>

#include "vz/hex.hpp"

#include "vz_sync/session_test_util.hpp"

namespace vz_sync {
namespace {

using testing::eventually;
using testing::heads_of;
using testing::SyncTest;
using testing::TestDevice;
using vz_meta::Bytes;
using vz_meta::LogId;
using vz_net::SyncMsg;
namespace mt = vz_meta::meta_test;

constexpr std::uint64_t kNow = 1'700'000'000'000;  // the fixture's clock

class SessionPeerTest : public SyncTest {
 protected:
  void SetUp() override {
    // Long enough for a loaded test machine to send its hello, short enough for the case of none.
    config_.hello_timeout = std::chrono::seconds(3);
    // A small bound and a small stream window, so that a peer that does not read fills the queue
    // quickly.
    config_.session_queue_bytes = 1 << 20;
    net_options_.window_bytes = 64 << 10;
    SyncTest::SetUp();
    node_ = found_node(me_);
  }

  // A member added by the node (with an engine of its own when `engine`); the node dials it and
  // the test takes the stream the peer accepted, the node's hello already read from it.
  struct Raw {
    std::shared_ptr<vz_net::MemTransport> transport;
    std::optional<vz_net::Stream> stream;
    std::unique_ptr<vz_meta::Meta> meta;
  };

  Raw raw_member(const TestDevice& d, bool engine = false) {
    Raw r;
    write_ok(*node_, [&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      if (engine) {
        r.meta = add(m, d, vz_meta::Role::Member, name_of(d) + ".db");
        return {};
      }
      return testing::done(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{d.info, vz_meta::Role::Member}}));
    });
    r.transport = net_->add(d.id());
    return r;
  }

  // The node dials `r`; the node's hello is read off the accepted stream.
  void open(Raw& r) {
    net_->link(me_.id(), r.transport->device_id());
    dial(node_, r.transport->device_id());
    auto in = rt_.run(r.transport->accept());
    ASSERT_TRUE(in.has_value());
    r.stream.emplace(std::move(in->stream));
    auto hello = recv(r);
    ASSERT_TRUE(hello.has_value());
    ASSERT_TRUE(std::holds_alternative<vz_net::SyncHello>(hello->value));
  }

  SyncMsg hello(std::uint64_t clock_ms = kNow, std::uint16_t version = 1, std::optional<Id32> zarn = std::nullopt) {
    const Id32 z = zarn ? *zarn : node_->read([](const vz_meta::Meta& m) { return m.zarn_id(); });
    return SyncMsg{vz_net::SyncHello{z, version, "raw", clock_ms}};
  }

  void send(Raw& r, const SyncMsg& msg) { ASSERT_TRUE(rt_.run(r.stream->send(msg)).has_value()); }

  // Raw bytes straight onto the stream.
  void send_bytes(Raw& r, Bytes bytes) {
    rt_.run([](vz_net::Stream& s, Bytes b) -> asio::awaitable<int> {
      co_await s.writer().write_all(std::move(b));
      co_await s.writer().flush();
      co_return 0;
    }(*r.stream, std::move(bytes)));
  }

  vz::Result<SyncMsg, vz_net::NetError> recv(Raw& r) {
    auto got = rt_.run(vz::with_timeout(std::chrono::seconds(10), r.stream->recv<SyncMsg>()));
    if (!got) {
      ADD_FAILURE() << "no message within 10 s";
      return vz::unexpected(vz_net::NetError::closed());
    }
    return std::move(*got);
  }

  // Reads until the node ends the stream; the messages read before.
  std::vector<SyncMsg> until_closed(Raw& r) {
    std::vector<SyncMsg> out;
    for (;;) {
      auto m = recv(r);
      if (!m) {
        EXPECT_EQ(m.error(), vz_net::NetError::closed());
        return out;
      }
      out.push_back(std::move(*m));
    }
  }

  bool has_session(const Id32& peer) { return connected(*node_, peer); }

  std::shared_ptr<Node> node_;
  TestDevice me_{1, "me"};
};

// ---- hello ----

TEST_F(SessionPeerTest, ABadHelloEndsTheSessionSilently) {
  struct Case {
    const char* what;
    std::function<void(Raw&)> act;
    bool removed = false;
  };
  const std::vector<Case> cases = {
      {"protocol version 2", [&](Raw& r) { send(r, hello(kNow, 2)); }},
      {"another zarn", [&](Raw& r) { send(r, hello(kNow, 1, Id32{7})); }},
      {"heads first", [&](Raw& r) { send(r, SyncMsg{vz_net::SyncHeads{}}); }},
      {"a removed device", [&](Raw& r) { send(r, hello()); }, true},
      {"no hello at all", [](Raw&) {}},
  };
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TestDevice d(n++);
    Raw r = raw_member(d);
    if (c.removed) write_ok(*node_, [&](vz_meta::Meta& m) { return m.remove_device(d.id()); });
    auto events = node_->subscribe();
    open(r);
    c.act(r);
    EXPECT_TRUE(until_closed(r).empty());
    EXPECT_FALSE(has_session(d.id()));
    EXPECT_TRUE(testing::drain_events(rt_, events).empty());
    node_->peer_book().with([&](PeerBook::Book& b) {
      EXPECT_FALSE(b.last_seen.contains(d.id()));
      EXPECT_FALSE(b.backoff.contains(d.id()));
    });
  }
}

TEST_F(SessionPeerTest, AHelloInTheMiddleOfASessionIsIgnored) {
  const TestDevice d(10);
  Raw r = raw_member(d);
  open(r);
  send(r, hello());
  ASSERT_TRUE(eventually([&] { return has_session(d.id()); }));
  send(r, hello(0, 9, Id32{1}));
  send(r, SyncMsg{vz_net::SyncWant{LogId::zarn(), me_.id(), 1}});
  // Heads, then the answer to the want: the session went on.
  bool got_ops = false;
  for (int i = 0; i < 4 && !got_ops; ++i) {
    auto m = recv(r);
    ASSERT_TRUE(m.has_value());
    got_ops = std::holds_alternative<vz_net::SyncOps>(m->value);
  }
  EXPECT_TRUE(got_ops);
  EXPECT_TRUE(has_session(d.id()));
}

// ---- clock skew ----

TEST_F(SessionPeerTest, ClockSkewAboveTwoMinutesIsReportedSignedAndClamped) {
  struct Case {
    std::uint64_t peer_clock;
    std::optional<std::int64_t> event;
  };
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {kNow + 120'000, std::nullopt},
      {kNow - 120'000, std::nullopt},
      {kNow + 120'001, 120'001},
      {kNow - 120'001, -120'001},
      {std::numeric_limits<std::uint64_t>::max(), kTop},
      {0, -static_cast<std::int64_t>(kNow)},
  };
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_clock);
    const TestDevice d(n++);
    Raw r = raw_member(d);
    const auto hlc = node_->read([](const vz_meta::Meta& m) { return m.last_hlc(); });
    auto events = node_->subscribe();
    open(r);
    send(r, hello(c.peer_clock));
    // The skew is reported before the connection.
    const auto seen = testing::events_until(
        rt_, events, [&](const std::vector<Event>& got) { return testing::reports_peer(got, d.id(), true); });
    const auto skews = testing::events_of_kind<Event::ClockSkew>(seen);
    if (c.event) {
      ASSERT_EQ(skews.size(), 1u);
      EXPECT_EQ(skews[0].device, d.id());
      EXPECT_EQ(skews[0].skew_ms, *c.event);
    } else {
      EXPECT_TRUE(skews.empty());
    }
    const std::int64_t recorded = node_->peer_book().with([&](PeerBook::Book& b) { return b.skew.at(d.id()); });
    EXPECT_EQ(recorded, c.event.value_or(static_cast<std::int64_t>(c.peer_clock - kNow)));
    // The peer's clock never moves this device's.
    EXPECT_EQ(node_->read([](const vz_meta::Meta& m) { return m.last_hlc(); }), hlc);
  }
}

// ---- hostile peers ----

vz_meta::SignedReplicaState replica_of(const TestDevice& signer, const Id32& host, const Id16& store,
                                       const Id16& container) {
  vz_meta::ReplicaState s;
  s.store = store;
  s.host = host;
  s.container = container;
  s.hlc = vz_meta::Hlc(5);
  return vz_meta::SignedReplicaState::sign(s, signer.identity.seed);
}

TEST_F(SessionPeerTest, HostilePeers) {
  const Id16 docs = [&] {
    auto made = node_->write([](vz_meta::Meta& m) { return m.create_container("docs"); });
    EXPECT_TRUE(made.has_value());
    return made->first;
  }();
  struct Case {
    const char* what;
    // Acts as the peer `d` (with engine `r.meta`) once its session is registered.
    std::function<void(Raw&, const TestDevice&)> act;
    // The session ends (else it must still answer).
    bool ends;
    // Operations of the peer's the node stores.
    std::uint64_t stored;
  };
  auto puts = [&](Raw& r, int n) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
      auto made = r.meta->author_file(docs, mt::put_op(mt::file_id(static_cast<std::uint8_t>(i)), std::nullopt, "x"));
      EXPECT_TRUE(made.has_value());
      out.push_back(made->envelope.to_bytes());
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"a forged envelope among good ones",
       [&](Raw& r, const TestDevice&) {
         auto envs = puts(r, 2);
         Bytes forged = envs[1];
         forged[forged.size() - 1] ^= 1;  // the signature's last byte
         send(r, SyncMsg{vz_net::SyncOps{LogId::container(docs), {envs[0], forged, envs[1]}}});
       },
       false, 2},
      {"a length prefix of 8 MiB + 1",
       [&](Raw& r, const TestDevice&) {
         puts(r, 1);
         send_bytes(r, {0x00, 0x80, 0x00, 0x01});
       },
       true, 0},
      {"an undecodable message",
       [&](Raw& r, const TestDevice&) { send_bytes(r, {0x00, 0x00, 0x00, 0x01, 0x09}); }, true, 0},
      {"a replica state with a bad signature",
       [&](Raw& r, const TestDevice& d) {
         auto state = replica_of(d, d.id(), vz_meta::builtin_store_id(d.id()), docs);
         state.sig[0] ^= 1;
         send(r, SyncMsg{vz_net::SyncReplica{state}});
       },
       false, 0},
      {"a replica state for another device's built-in store",
       [&](Raw& r, const TestDevice& d) {
         send(r, SyncMsg{vz_net::SyncReplica{replica_of(d, d.id(), vz_meta::builtin_store_id(me_.id()), docs)}});
       },
       false, 0},
  };
  // An honest peer that would receive whatever is passed on.
  const TestDevice honest(9);
  Raw h = raw_member(honest);
  open(h);
  send(h, hello());
  ASSERT_TRUE(eventually([&] { return has_session(honest.id()); }));

  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TestDevice d(n++);
    Raw r = raw_member(d, true);
    write_ok(*node_, [&](vz_meta::Meta& m) { return testing::done(m.grant_as(nullptr, docs, d.id())); });
    node_->read([&](const vz_meta::Meta& m) { sync(*r.meta, m); });
    open(r);
    send(r, hello());
    ASSERT_TRUE(eventually([&] { return has_session(d.id()); }));
    auto events = node_->subscribe();
    c.act(r, d);
    if (c.ends) {
      until_closed(r);
      testing::events_until(rt_, events,
                            [&](const std::vector<Event>& got) { return testing::reports_peer(got, d.id(), false); });
      EXPECT_FALSE(has_session(d.id()));
    } else {
      // A want answered shows the message before it was handled and the session goes on.
      send(r, SyncMsg{vz_net::SyncWant{LogId::zarn(), me_.id(), 1}});
      bool answered = false;
      while (!answered) {
        auto m = recv(r);
        ASSERT_TRUE(m.has_value());
        answered = std::holds_alternative<vz_net::SyncOps>(m->value);
      }
      EXPECT_TRUE(has_session(d.id()));
    }
    EXPECT_EQ((heads_of(*node_)[{LogId::container(docs), d.id()}]), c.stored);
    EXPECT_TRUE(node_->replica_states().empty());
  }
  // Nothing reached the honest peer but heads and the answer to nobody's want.
  send(h, SyncMsg{vz_net::SyncWant{LogId::zarn(), me_.id(), ~0ull}});
  for (int i = 0; i < 3; ++i) {
    auto m = rt_.run(vz::with_timeout(std::chrono::milliseconds(200), h.stream->recv<SyncMsg>()));
    if (!m) break;
    ASSERT_TRUE(m->has_value());
    EXPECT_FALSE(std::holds_alternative<vz_net::SyncReplica>((*m)->value));
  }
}

// ---- a writer that stops ----

TEST_F(SessionPeerTest, AWriterThatStopsEndsTheSessionAndTheStream) {
  const TestDevice d(10);
  Raw r = raw_member(d);
  open(r);
  send(r, hello());
  ASSERT_TRUE(eventually([&] { return has_session(d.id()); }));
  auto events = node_->subscribe();
  // A message that cannot be sent (a text that is not UTF-8) stops the writer.
  node_->send_to(d.id(), SyncMsg{vz_net::SyncHello{Id32{}, 1, "\xff", 0}});
  until_closed(r);
  testing::events_until(rt_, events,
                        [&](const std::vector<Event>& got) { return testing::reports_peer(got, d.id(), false); });
  EXPECT_FALSE(has_session(d.id()));

  // Both can meet again.
  r.stream.reset();
  open(r);
  send(r, hello());
  ASSERT_TRUE(eventually([&] { return has_session(d.id()); }));

  // A peer that stops reading its side: the next send fails and the session ends.
  auto [send_half, recv_half] = std::move(*r.stream).split();
  { auto gone = std::move(recv_half); }
  write_ok(*node_, [](vz_meta::Meta& m) { return testing::done(m.create_container("c")); });
  ASSERT_TRUE(eventually([&] { return !has_session(d.id()); }));
}

// ---- the bound on queued messages ----

TEST_F(SessionPeerTest, APeerThatAsksAndNeverReadsLosesItsSessionAndOthersKeepSyncing) {
  ASSERT_EQ(node_->config().session_queue_bytes, 1u << 20);
  const TestDevice greedy(10), honest_dev(11, "honest");
  auto honest = join_node(*node_, honest_dev);
  const Id16 docs = make_container(*node_, {&honest_dev});
  serve(honest);
  connect(node_, honest);
  ASSERT_TRUE(eventually([&] { return converged(*node_, *honest); }));

  Raw r = raw_member(greedy);
  open(r);
  send(r, hello());
  ASSERT_TRUE(eventually([&] { return has_session(greedy.id()); }));
  const SyncMsg want{vz_net::SyncWant{LogId::zarn(), me_.id(), 1}};
  // Every want asks for the whole zarn log again; nothing is ever read.
  for (int i = 0; i < 3000 && has_session(greedy.id()); ++i) {
    if (!rt_.run(r.stream->send(want))) break;
  }
  ASSERT_TRUE(eventually([&] { return !has_session(greedy.id()); }));
  // The line is written as the session's end finishes, just after the session is gone.
  const std::string ended = "sync session with device " + vz::to_hex(std::span(greedy.id()).first(4)) +
                            " ended: more than 1 MiB of messages were waiting to be sent";
  EXPECT_TRUE(eventually([&] {
    const auto lines = node_->activity();
    return !lines.empty() && lines.back().text == ended;
  }));
  put_files(*node_, docs, 5);
  EXPECT_TRUE(eventually([&] { return converged(*node_, *honest); }));
}

TEST_F(SessionPeerTest, AnHonestPeerCatchingUpMoreThanTheBoundKeepsItsSession) {
  // A log of well over the bound, asked for in one want: it is served in parts.
  config_.session_queue_bytes = 96 << 10;
  const TestDevice a_dev(20, "a"), b_dev(21, "b");
  auto a = found_node(a_dev);
  auto b = join_node(*a, b_dev);
  const Id16 docs = make_container(*a, {&b_dev});
  put_files(*a, docs, 800);
  const std::uint64_t log_bytes = a->read([&](const vz_meta::Meta& m) {
    std::uint64_t n = 0;
    const auto envs = m.db()->ops_range(LogId::container(docs).to_bytes(), a_dev.id(), 1, ~0ull);
    for (const Bytes& env : *envs) n += env.size();
    return n;
  });
  ASSERT_GT(log_bytes, 2 * config_.session_queue_bytes);
  serve(a);
  connect(b, a);
  ASSERT_TRUE(eventually([&] { return converged(*a, *b); }, std::chrono::seconds(60)));
  EXPECT_TRUE(connected(*a, b_dev.id()));
  EXPECT_TRUE(a->activity().empty());
}

}  // namespace
}  // namespace vz_sync
