// The peer manager: back-off arithmetic, which devices a round dials, and started nodes on
// loopback QUIC that find each other, converge, back off unreachable peers and dial again.
#include <asio/ip/udp.hpp>

#include "vz_sync/running_test_util.hpp"
#include "vz_sync/session_dial.hpp"
#include "vz_sync/session_test_util.hpp"

namespace vz_sync {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RunningTest;
using vz_meta::Meta;
using vz_meta::meta_test::TestDevice;
using Clock = std::chrono::steady_clock;

TEST(PeerBackoff, DoublesFromTheDialIntervalUpToTheCap) {
  const Clock::time_point now{};
  std::optional<Backoff> b;
  std::vector<long> delays;
  for (int i = 0; i < 11; ++i) {
    b = next_backoff(b, now, 1s, 300s);
    EXPECT_EQ(b->next_try, now + b->delay);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(b->delay).count());
  }
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  // A cap near the largest duration must not overflow when doubled.
  const Duration huge = Duration::max() / 3 * 2;
  const Backoff capped = next_backoff(Backoff{now, huge}, now, 1s, huge);
  EXPECT_EQ(capped.delay, huge);
}

TEST(PeerRound, MarksOnlyIdleDevicesAndEachOnce) {
  const Clock::time_point now = Clock::now();
  const TestDevice idle(1), in_session(2), dialing(3), waiting(4), waited(5);
  PeerBook book;
  auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
  book.with([&](PeerBook::Book& b) {
    b.sessions.emplace(in_session.id(), Session{tx, 1, false, nullptr});
    b.dialing.insert(dialing.id());
    b.backoff.emplace(waiting.id(), Backoff{now + 1s, 1s});
    b.backoff.emplace(waited.id(), Backoff{now - 1ms, 1s});
  });
  const std::vector<Id32> all{idle.id(), in_session.id(), dialing.id(), waiting.id(), waited.id()};
  EXPECT_EQ(mark_for_dialing(book, all, now), (std::vector<Id32>{idle.id(), waited.id()}));
  EXPECT_TRUE(book.with([&](PeerBook::Book& b) { return b.dialing.contains(idle.id()) && b.dialing.contains(waited.id()); }));
  // The marks hold until the dial ends: a second round at the same instant dials nobody, and one
  // an hour later only the device whose back-off has passed since.
  EXPECT_EQ(mark_for_dialing(book, all, now), std::vector<Id32>{});
  EXPECT_EQ(mark_for_dialing(book, all, now + 1h), std::vector<Id32>{waiting.id()});
}

class PeerManagerTest : public RunningTest {
 protected:
  // `admin`'s engine adds `d`; `d`'s engine holds the zarn log.
  std::unique_ptr<Meta> member(Meta& admin, const TestDevice& d) {
    return add(admin, d, vz_meta::Role::Member, name_of(d) + ".db");
  }

  static std::optional<Backoff> backoff_of(Node& n, const Id32& device) {
    return n.peer_book().with([&](PeerBook::Book& b) -> std::optional<Backoff> {
      auto it = b.backoff.find(device);
      if (it == b.backoff.end()) return std::nullopt;
      return it->second;
    });
  }

  static std::optional<bool> session_dialed(Node& n, const Id32& device) {
    return n.peer_book().with([&](PeerBook::Book& b) -> std::optional<bool> {
      auto it = b.sessions.find(device);
      if (it == b.sessions.end()) return std::nullopt;
      return it->second.dialed;
    });
  }

  static void write_ok(Node& n, const std::function<vz::Result<void, vz_meta::MetaError>(Meta&)>& f) {
    auto r = n.write(f);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Both store the same operations. (Their state hashes differ: only a holds the container.)
  static bool level(Node& a, Node& b) { return testing::heads_of(a) == testing::heads_of(b); }
};

TEST_F(PeerManagerTest, CandidatesAreTheOtherActivePhysicalMembers) {
  const TestDevice a(1, "a"), b(2, "b"), gone(3, "gone");
  auto node = start(a);
  EXPECT_TRUE(dial_candidates(*node).empty()) << "a zarn of one device has nobody to dial";

  vz_meta::DeviceInfo recovery = TestDevice(4, "recovery").info;
  recovery.kind = vz_meta::DeviceKind{vz_meta::DeviceKind::Recovery{vz_meta::Id16{7}}};
  write_ok(*node, [&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
    for (const vz_meta::DeviceInfo& info : {b.info, gone.info, recovery}) {
      VZ_TRY(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{info, vz_meta::Role::Member}}));
    }
    return m.remove_device(gone.id());
  });
  EXPECT_EQ(dial_candidates(*node), std::vector<Id32>{b.id()});
}

// Three started nodes that know only the founder's address find it, and the logs of all three
// become level; one shut down and started again on a new transport, given no address, is found
// again by the founder at the port it kept and catches up with what it missed.
TEST_F(PeerManagerTest, StartedNodesFindEachOtherConvergeAndReconnectAfterARestart) {
  const TestDevice a(1, "a"), b(2, "b"), c(3, "c");
  auto meta_a = found(a, name_of(a) + ".db");
  auto made = meta_a->create_container("docs");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const Id16 docs = made->first;
  auto meta_b = member(*meta_a, b);
  auto meta_c = member(*meta_a, c);
  auto na = start(a, std::move(meta_a));
  auto nb = start(b, std::move(meta_b));
  auto nc = start(c, std::move(meta_c));
  introduce(*nb, *na);
  introduce(*nc, *na);
  const auto request = [&](Meta& m) { return testing::done(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::RequestGrant{docs}})); };
  write_ok(*nb, request);
  write_ok(*nc, request);
  ASSERT_TRUE(eventually([&] { return level(*na, *nb) && level(*na, *nc); }))
      << "a connected to " << na->connected_peers().size() << ", b to " << nb->connected_peers().size()
      << ", c to " << nc->connected_peers().size();
  EXPECT_EQ(na->connected_peers().size(), 2u);

  shut(nb);
  nb.reset();
  write_ok(*na, [](Meta& m) { return testing::done(m.create_container("while b was away")); });
  auto again = start(b, reopen(b));
  ASSERT_TRUE(eventually([&] { return level(*na, *again) && level(*na, *nc); }));
  // b knew nobody, so a had to dial it. a's connection teaches b where a is, and b's own dial back
  // may then win the race for the session: either way the two met only through a's dial.
  EXPECT_TRUE(session_dialed(*na, b.id()).has_value()) << "b knew nobody; a had to dial it";
}

// A member receives the zarn log and the logs of the containers granted to it, and never the log
// of a container it holds no grant on.
TEST_F(PeerManagerTest, AMemberReceivesExactlyTheLogsItWasGranted) {
  const TestDevice a(1, "a"), b(2, "b");
  auto meta_a = found(a, name_of(a) + ".db");
  auto meta_b = member(*meta_a, b);
  auto na = start(a, std::move(meta_a));
  Id16 docs{}, other{};
  write_ok(*na, [&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
    VZ_TRY_ASSIGN(auto d, m.create_container("docs"));
    VZ_TRY_ASSIGN(auto o, m.create_container("other"));
    docs = d.first;
    other = o.first;
    VZ_TRY(testing::done(m.grant_as(nullptr, docs, b.id())));
    for (const Id16& c : {docs, other}) {
      VZ_TRY(testing::done(m.author_file(c, vz_meta::meta_test::put_op(vz_meta::meta_test::file_id(1), std::nullopt, "f"))));
    }
    return {};
  });
  auto nb = start(b, std::move(meta_b));
  introduce(*nb, *na);
  const auto seq_of = [&](Node& n, const Id16& c) {
    return n.read([&](const Meta& m) { return m.db()->op_max_seq(vz_meta::LogId::container(c).to_bytes(), a.id()); });
  };
  ASSERT_TRUE(eventually([&] {
    auto got = seq_of(*nb, docs);
    return got.has_value() && *got == 1;
  }));
  auto withheld = seq_of(*nb, other);
  ASSERT_TRUE(withheld.has_value());
  EXPECT_EQ(*withheld, 0u) << "b received the log of a container it holds no grant on";
}

// A peer whose address answers nothing: each dial runs into the time limit and the delays grow
// from the dial interval to the cap; the dial mark never lingers while the device waits.
TEST_F(PeerManagerTest, AnUnansweredDialBacksOffDoublingToTheCap) {
  const TestDevice a(1, "a"), b(2, "b");
  auto meta_a = found(a, name_of(a) + ".db");
  auto meta_b = member(*meta_a, b);
  NodeConfig config = testing::quick_config();
  config.dial_interval = 20ms;
  config.dial_timeout = 60ms;
  config.max_backoff = 160ms;
  auto na = start(a, std::move(meta_a), config);
  asio::io_context silent_ctx;
  asio::ip::udp::socket silent(silent_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  na->transport()->add_address_hint(b.id(), "127.0.0.1:" + std::to_string(silent.local_endpoint().port()));

  // The delay of every back-off entry set, in order.
  std::vector<Duration> seen;
  Clock::time_point last_next_try{};
  ASSERT_TRUE(eventually([&] {
    auto bo = backoff_of(*na, b.id());
    if (bo && bo->next_try != last_next_try) {
      last_next_try = bo->next_try;
      seen.push_back(bo->delay);
    }
    const bool both = na->peer_book().with([&](PeerBook::Book& book) {
      auto it = book.backoff.find(b.id());
      return book.dialing.contains(b.id()) && it != book.backoff.end() && it->second.next_try > Clock::now();
    });
    EXPECT_FALSE(both) << "dialled while backing off";
    return seen.size() >= 6;
  }));
  const std::vector<Duration> expected{20ms, 40ms, 80ms, 160ms};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen.begin())) << "delays did not double from the interval";
  EXPECT_TRUE(std::all_of(seen.begin() + 4, seen.end(), [](Duration d) { return d == 160ms; }));
}

// A device backed off for an hour dials in: its registered session clears the back-off, and when
// that session ends the device is dialled again in the next round, not an hour later.
TEST_F(PeerManagerTest, ARegisteredSessionClearsTheBackoffAndItsEndDialsAgainAtOnce) {
  const TestDevice a(1, "a"), b(2, "b");
  auto meta_a = found(a, name_of(a) + ".db");
  auto meta_b = member(*meta_a, b);
  auto na = start(a, std::move(meta_a));
  na->peer_book().with([&](PeerBook::Book& book) { book.backoff.insert_or_assign(b.id(), Backoff{Clock::now() + 1h, 1h}); });

  // b dials once at its start and then not for an hour.
  NodeConfig slow = testing::quick_config();
  slow.dial_interval = 1h;
  auto nb_meta = std::move(meta_b);
  testing::TransportPtr tb = bind(b, *nb_meta->db());
  introduce(*tb, *na);
  auto started = Node::start(Node::Parts{std::move(*nb_meta), data_dir(b), slow, tb,
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), loop_.executor()});
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto nb = *started;
  nodes_.push_back(nb);

  ASSERT_TRUE(eventually([&] { return session_dialed(*na, b.id()) == std::optional<bool>(false); }));
  EXPECT_FALSE(backoff_of(*na, b.id()).has_value());

  na->peer_book().remove(b.id());
  ASSERT_TRUE(eventually([&] { return session_dialed(*na, b.id()) == std::optional<bool>(true); }, 5s))
      << "a did not dial b again after the session ended";
}

}  // namespace
}  // namespace vz_sync
