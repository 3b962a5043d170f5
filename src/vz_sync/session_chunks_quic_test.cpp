// Chunk serving over QUIC on loopback: a raw client on a bare endpoint asks a real node for
// chunks and reads the replies byte by byte, as a peer's fetch would; and clients that stall the
// exchange lose their stream after the limits.
#include <fstream>
#include <map>

#include "vz_net/messages.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/running_test_util.hpp"
#include "vz_sync/session_accept.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_chunk;
using testing::RunningTest;
using testing::TestChunk;
using testing::TransportPtr;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::meta_test::TestDevice;
using vz_net::ChunkGet;
using vz_net::ChunkReply;

// One reply as the client saw it: Found with the bytes that followed, NotHere or Refused.
struct Reply {
  enum Kind { Found, NotHere, Refused } kind;
  Bytes bytes;
  friend bool operator==(const Reply&, const Reply&) = default;
};
Reply served(const Bytes& b) { return Reply{Reply::Found, b}; }
const Reply kNotHere{Reply::NotHere, {}};
const Reply kRefused{Reply::Refused, {}};

// How the server's side of the stream ended: its end delivered, reset, or not at all in time.
enum class End { Finished, Reset, Open };

struct Transcript {
  std::vector<Reply> replies;
  End end = End::Open;
};

// How a read failure ended the exchange: a time limit passed, the stream ended or was reset.
End end_of(const vz::Result<std::error_code, vz::RtError>& r) {
  if (!r) return End::Open;
  return *r == vz_net::StreamErrc::unexpected_eof ? End::Finished : End::Reset;
}

// Reads replies until the stream ends; every wait is bounded, so a hang shows as End::Open.
asio::awaitable<Transcript> read_replies(vz_net::ByteReader& r) {
  Transcript t;
  for (;;) {
    std::array<std::uint8_t, 4> prefix{};
    auto got = co_await vz::with_timeout(10s, r.read_exact(prefix));
    if (!got || *got) {
      t.end = end_of(got);
      co_return t;
    }
    const std::uint32_t len = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                              (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
    Bytes payload(len);
    got = co_await vz::with_timeout(10s, r.read_exact(payload));
    if (!got || *got) {
      t.end = end_of(got);
      co_return t;
    }
    auto reply = vz_net::FrameCodec<ChunkReply>::decode(payload);
    if (!reply) {
      ADD_FAILURE() << "undecodable reply";
      co_return t;
    }
    if (const auto* f = std::get_if<ChunkReply::Found>(&reply->value)) {
      Bytes raw(f->len);
      got = co_await vz::with_timeout(10s, r.read_exact(raw));
      if (!got || *got) {
        t.end = end_of(got);
        co_return t;
      }
      t.replies.push_back(served(raw));
    } else {
      t.replies.push_back(std::holds_alternative<ChunkReply::NotHere>(reply->value) ? kNotHere : kRefused);
    }
  }
}

class ChunkServing : public RunningTest {
 protected:
  // The limit on the request and on each reply where a client stalls the exchange.
  static constexpr auto kLimit = 300ms;

  static NodeConfig config(std::chrono::milliseconds reply_limit = 10s) {
    NodeConfig c = testing::quick_config();
    c.reserve_bytes = 0;
    c.chunk_request_timeout = reply_limit;
    return c;
  }

  // Alpha's zarn with beta and gamma as members holding a grant on one container.
  void prepare(const std::shared_ptr<Node>& node) {
    node_ = node;
    auto made = node_->write([&](Meta& m) -> vz::Result<void, MetaError> {
      for (const TestDevice* d : {&beta_, &gamma_}) {
        VZ_TRY(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{d->info, vz_meta::Role::Member}}));
      }
      VZ_TRY_ASSIGN(auto created, m.create_container("docs"));
      c_ = created.first;
      for (const TestDevice* d : {&beta_, &gamma_}) VZ_TRY(m.grant_as(nullptr, c_, d->id()));
      return {};
    });
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
  }

  // Alpha's node started: chunk streams go through its accept loop.
  void start_alpha() { prepare(start(alpha_, nullptr, config())); }

  // Alpha's node built but not started, with short limits: the test accepts its streams itself.
  void build_alpha() {
    auto meta = found(alpha_, name_of(alpha_) + ".db");
    TransportPtr t = bind(alpha_, *meta->db());
    transports_.push_back(t);
    auto built = Node::build(Node::Parts{std::move(*meta), data_dir(alpha_), config(kLimit), t,
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), loop_.executor()});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    nodes_.push_back(*built);
    prepare(*built);
  }

  // A chunk of `size` random bytes kept in `store` for the container, stored now: no version
  // refers to it, and garbage collection takes only chunks unreferenced for a while.
  TestChunk keep(StoreCtx& store, std::uint64_t seed, std::size_t size = 100) {
    TestChunk chunk = make_chunk(seed, size);
    EXPECT_TRUE(store.put_chunk(c_, chunk.id, chunk.bytes, static_cast<std::int64_t>(clock_.now->load())).has_value());
    return chunk;
  }

  // A raw chunk stream from `who` to alpha.
  vz_net::Stream open_from(const TestDevice& who) {
    TransportPtr& client = clients_[who.id()];
    if (!client) {
      client = bare(who);
      introduce(*client, *node_);
    }
    auto open = [](TransportPtr client, vz_net::DeviceId to) -> asio::awaitable<std::optional<vz_net::Stream>> {
      auto s = co_await client->open(to, vz_net::Proto::Chunk);
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
      if (!s) co_return std::nullopt;
      co_return std::move(*s);
    };
    auto s = loop_.run(open(client, node_->device_id()));
    if (!s) vz::fatal("test chunk stream");
    return std::move(*s);
  }

  void send(vz_net::Stream& s, const ChunkGet& get) {
    auto body = [](vz_net::Stream* s, const ChunkGet* get) -> asio::awaitable<bool> {
      co_return (co_await s->send(*get)).has_value();
    };
    EXPECT_TRUE(loop_.run(body(&s, &get)));
  }

  Transcript replies(vz_net::Stream& s) {
    auto body = [](vz_net::Stream* s) -> asio::awaitable<Transcript> { co_return co_await read_replies(s->reader()); };
    return loop_.run(body(&s));
  }

  // Sends `get` from `who` and reads every reply.
  Transcript ask(const TestDevice& who, const ChunkGet& get) {
    vz_net::Stream s = open_from(who);
    send(s, get);
    return replies(s);
  }
  Transcript ask(std::vector<Id32> ids) { return ask(beta_, ChunkGet{c_, std::move(ids)}); }

  // Serves the next stream that reaches alpha's transport as the connection task does, with the
  // short request limit.
  vz::TaskHandle<void> serve_next() {
    auto body = [](std::shared_ptr<Node> node) -> asio::awaitable<void> {
      auto in = co_await node->transport()->accept();
      if (!in) co_return;
      co_await serve_chunks(node, in->remote, std::move(in->stream), kLimit);
    };
    return vz::spawn(loop_.executor(), "test chunk server", body(node_));
  }

  // True when `task` ends within a few seconds.
  bool ends(vz::TaskHandle<void>& task) {
    auto body = [](vz::TaskHandle<void>* task) -> asio::awaitable<bool> {
      co_return (co_await vz::with_timeout(5s, task->join())).has_value();
    };
    return loop_.run(body(&task));
  }

  const TestDevice alpha_{1, "alpha"}, beta_{2, "beta"}, gamma_{3, "gamma"};
  std::shared_ptr<Node> node_;
  std::map<Id32, TransportPtr> clients_;
  Id16 c_{};
};

TEST_F(ChunkServing, SixtyFourIdsAreServedAndSixtyFiveRefused) {
  start_alpha();
  std::vector<Id32> ids;
  std::vector<Reply> expected;
  for (std::uint64_t i = 0; i < vz_net::kMaxChunkGetIds; ++i) {
    const TestChunk chunk = keep(*node_->primary(), i, 100 + 37 * i);
    ids.push_back(chunk.id);
    expected.push_back(served(chunk.bytes));
  }
  Transcript served = ask(ids);
  EXPECT_EQ(served.replies, expected);
  EXPECT_EQ(served.end, End::Finished);

  ids.push_back(make_chunk(99).id);
  Transcript refused = ask(ids);
  EXPECT_EQ(refused.replies, std::vector<Reply>{kRefused});
  EXPECT_EQ(refused.end, End::Finished);
}

TEST_F(ChunkServing, EveryIdIsAnsweredInRequestOrder) {
  start_alpha();
  const TestChunk a = keep(*node_->primary(), 1), b = keep(*node_->primary(), 2);
  const Id32 nowhere = make_chunk(3).id;
  const struct {
    const char* name;
    std::vector<Id32> ids;
    std::vector<Reply> replies;
  } cases[] = {
      {"empty list", {}, {}},
      {"a chunk held by no store", {a.id, nowhere, b.id}, {served(a.bytes), kNotHere, served(b.bytes)}},
      {"the same id twice", {b.id, b.id}, {served(b.bytes), served(b.bytes)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t = ask(c.ids);
    EXPECT_EQ(t.replies, c.replies);
    EXPECT_EQ(t.end, End::Finished);
  }
}

TEST_F(ChunkServing, ServedChunksHaveTheirAccessTimeRecordedOnceTheRepliesAreOut) {
  start_alpha();
  const auto kept_at = static_cast<std::int64_t>(clock_.now->load());
  const TestChunk a = keep(*node_->primary(), 1), b = keep(*node_->primary(), 2), idle = keep(*node_->primary(), 3);
  const auto asked_at = kept_at + 5000;
  clock_.now->store(static_cast<std::uint64_t>(asked_at));
  Transcript t = ask({a.id, make_chunk(4).id, b.id, a.id});
  ASSERT_EQ(t.end, End::Finished);
  const auto last_access = [&](const Id32& id) {
    auto row = node_->primary()->db()->chunk_get(c_, id);
    return row && *row ? (*row)->last_access : -1;
  };
  EXPECT_EQ(last_access(a.id), asked_at);
  EXPECT_EQ(last_access(b.id), asked_at);
  EXPECT_EQ(last_access(idle.id), kept_at);
}

TEST_F(ChunkServing, ARevokedGrantARemovedDeviceAndAStrangerAreRefused) {
  start_alpha();
  const TestChunk a = keep(*node_->primary(), 1);
  const ChunkGet get{c_, {a.id}};
  EXPECT_EQ(ask(beta_, get).replies, std::vector<Reply>{served(a.bytes)});
  EXPECT_EQ(ask(gamma_, get).replies, std::vector<Reply>{served(a.bytes)});

  auto changed = node_->write([&](Meta& m) -> vz::Result<void, MetaError> {
    VZ_TRY(m.revoke_grant(c_, beta_.id()));
    VZ_TRY(m.remove_device(gamma_.id()));
    return {};
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
  const TestDevice stranger(4, "stranger");
  for (const TestDevice* who : {&beta_, &gamma_, &stranger}) {
    SCOPED_TRACE(who->info.name);
    Transcript t = ask(*who, get);
    EXPECT_EQ(t.replies, std::vector<Reply>{kRefused});
    EXPECT_EQ(t.end, End::Finished);
  }
}

TEST_F(ChunkServing, ADamagedPrimaryCopyIsReportedAndServedFromTheAttachedStore) {
  start_alpha();
  const fs::path root = dir_ / "usb";
  fs::create_directories(root);
  std::ofstream(root / "store.json") << "{}";
  auto db = vz_store::Db::open(root / "store.db", testing::db_key(), true);
  ASSERT_TRUE(db.has_value());
  auto usb = StoreCtx::create(testing::container_id(0xA1), true, *db, root);
  ASSERT_TRUE(usb.has_value());
  node_->attached().lock()->emplace((*usb)->store_id(), *usb);

  const TestChunk chunk = keep(*node_->primary(), 7, 5000);
  keep(**usb, 7, 5000);
  Bytes damaged = chunk.bytes;
  damaged[30] ^= 1;
  std::ofstream(node_->primary()->chunk_dir()->path(c_, chunk.id), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  auto events = node_->subscribe();

  Transcript t = ask({chunk.id});
  EXPECT_EQ(t.replies, std::vector<Reply>{served(chunk.bytes)});
  EXPECT_EQ(t.end, End::Finished);
  std::vector<Event::IntegrityError> reported;
  for (const Event& e : testing::drain<Event>(events)) {
    if (const auto* bad = e.get_if<Event::IntegrityError>()) reported.push_back(*bad);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].store, node_->primary()->store_id());
  EXPECT_EQ(reported[0].container, c_);
  EXPECT_EQ(reported[0].chunk, chunk.id);
}

// A stream carrying no byte never reaches the serving side; this one carries the first bytes of
// a frame and then nothing more.
TEST_F(ChunkServing, AClientThatNeverCompletesItsRequestLosesTheStream) {
  build_alpha();
  vz::TaskHandle<void> server = serve_next();
  vz_net::Stream s = open_from(beta_);
  auto partial = [](vz_net::Stream* s) -> asio::awaitable<bool> {
    std::vector<std::uint8_t> prefix(2, 0);
    if (co_await s->writer().write_all(std::move(prefix))) co_return false;
    co_return !(co_await s->writer().flush());
  };
  ASSERT_TRUE(loop_.run(partial(&s)));
  EXPECT_TRUE(ends(server)) << "the server still waits for the request";
  Transcript t = replies(s);
  EXPECT_TRUE(t.replies.empty());
  EXPECT_NE(t.end, End::Open);
}

// A client that asks and reads nothing: a reply held back by flow control, or the end queued
// behind the bytes the client's window does not take, gives the stream up at the limit.
TEST_F(ChunkServing, AClientThatNeverReadsLosesTheStream) {
  build_alpha();
  std::vector<Id32> ids;
  for (std::uint64_t i = 0; i < 4; ++i) ids.push_back(keep(*node_->primary(), i, 4 << 20).id);
  for (std::size_t count : {std::size_t{1}, ids.size()}) {
    SCOPED_TRACE(count);
    vz::TaskHandle<void> server = serve_next();
    vz_net::Stream s = open_from(beta_);
    send(s, ChunkGet{c_, std::vector<Id32>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count))});
    EXPECT_TRUE(ends(server)) << "the server still waits for the client";
    // What had reached the client is there; the rest was dropped with the reset.
    Transcript t = replies(s);
    EXPECT_LT(t.replies.size(), count);
    EXPECT_EQ(t.end, End::Reset);
  }
}

}  // namespace
}  // namespace vz_sync
