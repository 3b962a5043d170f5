// Joining a zarn between real nodes over QUIC on loopback: the whole exchange, every refusal of
// the inviting side, and peers that do not follow the protocol.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "vz/hex.hpp"
#include "vz_sync/pairing_test_util.hpp"

namespace vz_sync::testing {
namespace {

using vz_meta::Meta;
using vz_meta::ZarnOp;
using namespace std::chrono_literals;

class Pairing : public PairingTest {
 protected:
  std::uint64_t now() const { return clock_.now->load(); }

  // The id of the next approval_requested event.
  std::uint64_t requested(vz::BroadcastReceiver<Event>& events) {
    // Stops the process when no event comes: the function has to return an id, so it cannot use
    // ASSERT, and a made-up id would only fail later and less clearly.
    auto got = loop_.run(next_event<Event::ApprovalRequested>(events));
    if (!got) vz::fatal("no approval requested");
    return got->id;
  }

  // Only an aborted task is fatal. A join that was refused or failed is returned for the test to
  // examine.
  SyncResult<JoinOutcome> result(vz::TaskHandle<SyncResult<JoinOutcome>>& joining) {
    auto r = loop_.run(joining.join());
    if (!r) vz::fatal("join task aborted");
    return std::move(r).value();
  }
};

// The ticket text as a user might type it: upper case, broken over lines.
std::string retyped(const std::string& text) {
  // A break goes before every 20th character except the first: a text of 45 characters is split
  // before index 20 and index 40.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 20 == 0) out += "\n  ";
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))));
  }
  return out;
}

// Follows one join from end to end: the ticket goes through its text form, the request is listed
// and approved, and then both sides are checked, the joiner's with an engine built from nothing
// but the outcome.
TEST_F(Pairing, AdminInvitesAndApprovesANewDevice) {
  TestDevice admin{1, "admin"};
  TestDevice laptop{2, "laptop"};
  auto node = make_node(admin);
  const Id16 location = vz_meta::meta_test::cid(0x10);
  Id16 photos{}, docs{};
  // Returns a result so that VZ_TRY can leave at the first error. The container ids are copied to
  // the outer variables for the approval further down.
  auto setup = node->write([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
    VZ_TRY(m.author_zarn(ZarnOp{ZarnOp::AddLocation{location, "home"}}));
    VZ_TRY_ASSIGN(auto p, m.create_container("photos"));
    VZ_TRY_ASSIGN(auto d, m.create_container("docs"));
    photos = p.first;
    docs = d.first;
    return {};
  });
  ASSERT_TRUE(setup) << setup.error().to_string();

  auto made = node->create_invite();
  ASSERT_TRUE(made) << made.error().to_string();
  // Exact equality holds because the test clock moves only when a test sets it.
  EXPECT_EQ(made->expires_ms, now() + NodeConfig{}.invite_ttl_ms);
  // Decoding has to accept upper case, line breaks and spaces and still yield an equal ticket.
  auto ticket = vz_net::Ticket::decode(retyped(made->ticket.encode()));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, made->ticket);
  EXPECT_EQ(ticket->zarn_id, node->read([](const Meta& m) { return m.zarn_id(); }));
  EXPECT_EQ(ticket->inviter, admin.id());
  EXPECT_EQ(ticket->hints, node->transport()->address_hints());

  // Subscribed before the join starts, otherwise the request could be announced while nobody
  // listens.
  auto events = node->subscribe();
  auto joining = start_join(laptop, std::move(*ticket));
  const std::uint64_t id = requested(events);
  // Joins are numbered from 1 on a fresh node.
  EXPECT_EQ(id, 1u);
  // Computed here from public values alone. The same code has to show up in the inviter's list and
  // in the joiner's outcome.
  const std::string code = vz_net::verification_code(admin.id(), laptop.id(), laptop.identity.kx_pk());
  const auto rows = node->approvals();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serialize().dump(), nlohmann::ordered_json({{"id", 1},
                                                                {"kind", "join"},
                                                                {"device", vz::to_hex(laptop.id())},
                                                                {"name", "laptop"},
                                                                {"platform", "linux"},
                                                                {"code", code}})
                                            .dump());

  // Approves as an admin, with both containers and a location. Each of these is looked up in the
  // state below.
  auto answered = node->answer_approval(id, ApprovalAnswer{true, vz_meta::Role::Admin, {photos, docs}, location});
  ASSERT_TRUE(answered) << answered.error().to_string();
  auto outcome = result(joining);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->code, code);
  EXPECT_EQ(outcome->inviter, admin.id());
  // Waits for the node to announce its change before its state is examined.
  ASSERT_TRUE(loop_.run(next_event<Event::StateChanged>(events)));

  // The inviting side: the device with its role, both grants, its store's location; the invite
  // closed and the join in the activity log.
  EXPECT_TRUE(node->approvals().empty());
  EXPECT_FALSE(invite_open(*node));
  const auto activity = node->activity();
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back().text, "device laptop joined");
  node->read([&](const Meta& m) {
    const vz_meta::DeviceState* d = m.state().active_device(laptop.id());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->role, vz_meta::Role::Admin);
    EXPECT_EQ(d->info, laptop.info);
    EXPECT_TRUE(m.state().has_grant(photos, laptop.id()));
    EXPECT_TRUE(m.state().has_grant(docs, laptop.id()));
    // The id of the store is derived from the device id, so it can be looked up without having
    // been sent.
    const vz_meta::StoreInfo* store = m.state().store(vz_meta::builtin_store_id(laptop.id()));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->location, location);
  });

  // The joining side builds its engine from what it received and then learns the rest by sync.
  auto joined = Meta::join(open_db("laptop-joined.db"), clock_.clock(), laptop.identity.clone(), outcome->zarn_id,
                           outcome->genesis, outcome->epoch, std::move(outcome->zarn_key));
  ASSERT_TRUE(joined) << joined.error().to_string();
  node->read([&](const Meta& m) { ASSERT_NO_FATAL_FAILURE(sync(*joined, m)); });
  EXPECT_TRUE(joined->state().has_grant(photos, laptop.id()));
  // The outcome held the zarn key but no container keys, so these can only have arrived through
  // the sync.
  EXPECT_TRUE(joined->current_container_key(photos).has_value());
  EXPECT_TRUE(joined->current_container_key(docs).has_value());
}

// A Join refused before any approval: the joiner's reason and what stays of the invite.
TEST_F(Pairing, RefusalsOfTheInvitingSide) {
  // The blocks below share one node. Each opens an invite of its own, which also sets the count of
  // failures back to zero.
  TestDevice admin{1, "admin"};
  auto node = make_node(admin);
  const TestDevice joiner{3, "phone"};

  // A ticket whose secret is wrong in one bit.
  auto wrong = [&](const vz_net::Ticket& t) {
    // The copy is made by encoding and decoding the ticket, which leaves the original usable for a
    // later attempt.
    auto copy = vz_net::Ticket::decode(t.encode());
    if (!copy) vz::fatal("ticket");
    // Flips the lowest bit of the first byte; everything else in the ticket stays valid.
    copy->secret.data()[0] ^= 1;
    return std::move(copy).value();
  };

  {
    SCOPED_TRACE("the description names another device than the connection proved");
    node->cancel_invite();
    auto ticket = invite(*node);
    node->cancel_invite();  // no invite either: the identity check comes first
    const TestDevice other{4, "other"};
    // Describes one device but connects through the transport of another, so the id in the Join
    // and the id proved by the connection differ.
    auto r = loop_.run(join(other, ticket, bind(joiner)));
    EXPECT_EQ(denial(r), "device id does not match the connection");
  }
  {
    SCOPED_TRACE("no invite");
    auto ticket = invite(*node);
    node->cancel_invite();
    EXPECT_EQ(denial(loop_.run(join(joiner, ticket))), "no invite is open");
  }
  {
    SCOPED_TRACE("expiry equal to now is tested, one millisecond later it is expired");
    const std::uint64_t t0 = now();
    auto ticket = invite(*node);
    // The clock stands exactly at the expiry. A wrong proof is used on purpose: the answer shows
    // that the proof was still tested, and the invite is not consumed by a successful join.
    clock_.set(t0 + NodeConfig{}.invite_ttl_ms);
    EXPECT_EQ(denial(loop_.run(join(joiner, wrong(ticket)))), "the invite proof is wrong");
    EXPECT_TRUE(invite_open(*node));
    clock_.set(t0 + NodeConfig{}.invite_ttl_ms + 1);
    EXPECT_EQ(denial(loop_.run(join(joiner, ticket))), "the invite has expired");
    // The late attempt itself closes the invite.
    EXPECT_FALSE(invite_open(*node));
    // Turning the clock back does not bring the invite to life again: it was removed, not just
    // judged by the time.
    clock_.set(t0);
    EXPECT_EQ(denial(loop_.run(join(joiner, ticket))), "no invite is open");
  }
  {
    SCOPED_TRACE("two wrong proofs keep the invite, the third closes it");
    auto ticket = invite(*node);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(denial(loop_.run(join(joiner, wrong(ticket)))), "the invite proof is wrong");
      EXPECT_TRUE(invite_open(*node));
    }
    // The third failure gives the joiner the same reason as the first two. That the invite has
    // closed shows only on the next attempt, which fails even with the right secret.
    EXPECT_EQ(denial(loop_.run(join(joiner, wrong(ticket)))), "the invite proof is wrong");
    EXPECT_FALSE(invite_open(*node));
    EXPECT_EQ(denial(loop_.run(join(joiner, ticket))), "no invite is open");
  }
  {
    SCOPED_TRACE("a new invite starts its count again");
    auto ticket = invite(*node);
    EXPECT_EQ(denial(loop_.run(join(joiner, wrong(ticket)))), "the invite proof is wrong");
    EXPECT_EQ(denial(loop_.run(join(joiner, wrong(ticket)))), "the invite proof is wrong");
    // The old invite has two failures by now. Had the count been kept, the first wrong proof on
    // the new one would be the third and close it; with a fresh count it stands two failures.
    auto fresh = invite(*node);
    EXPECT_EQ(denial(loop_.run(join(joiner, wrong(fresh)))), "the invite proof is wrong");
    EXPECT_EQ(denial(loop_.run(join(joiner, wrong(fresh)))), "the invite proof is wrong");
    EXPECT_TRUE(invite_open(*node));
    // The old ticket's secret no longer matches, so it counts as a wrong proof. It is the third
    // for the new invite, which is why the check that the invite is open comes before it.
    EXPECT_EQ(denial(loop_.run(join(joiner, ticket))), "the invite proof is wrong");  // replaced
  }
  EXPECT_TRUE(node->approvals().empty());
  // None of the refused attempts left a device behind in the zarn.
  EXPECT_TRUE(node->read([&](const Meta& m) { return m.state().active_device(joiner.id()) == nullptr; }));
}

TEST_F(Pairing, AnUnansweredOrRefusedJoinIsNotApproved) {
  TestDevice admin{1, "admin"};
  NodeConfig config;
  // The approval wait runs out in real time, while the invite's expiry is measured on the test
  // clock, which stands still here. So the first join times out and the invite remains usable for
  // the second.
  config.invite_ttl_ms = 300;  // also the approval wait
  auto node = make_node(admin, config);
  const TestDevice joiner{3, "phone"};
  auto ticket = invite(*node);
  auto events = node->subscribe();

  // Each join takes a ticket of its own, so the text form is decoded again for every attempt.
  auto joining = start_join(joiner, vz_net::Ticket::decode(ticket.encode()).value());
  const std::uint64_t id = requested(events);
  EXPECT_EQ(node->approvals().size(), 1u);
  // Running out of time and being refused give the joiner the same reason.
  EXPECT_EQ(denial(result(joining)), "the request was not approved");
  EXPECT_TRUE(node->approvals().empty());
  // Too late: the join is no longer pending.
  auto late = node->answer_approval(id, approve());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "not found: approval");

  auto refused = start_join(joiner, vz_net::Ticket::decode(ticket.encode()).value());
  const std::uint64_t second = requested(events);
  // The number of a join that timed out is not used again, so a late answer cannot reach a newer
  // request.
  EXPECT_EQ(second, id + 1);
  ASSERT_TRUE(node->answer_approval(second, refuse()));
  EXPECT_EQ(denial(result(refused)), "the request was not approved");
  // Neither the timeout nor the refusal closes the invite; a successful join does.
  EXPECT_TRUE(invite_open(*node));
  EXPECT_TRUE(node->read([&](const Meta& m) { return m.state().active_device(joiner.id()) == nullptr; }));
}

// An approval can be accepted and the join still fail while it is being carried out. The joiner is
// then told the inviter's error, and the open invite allows another try.
TEST_F(Pairing, AFailedApprovedJoinSendsItsErrorAndKeepsTheInvite) {
  TestDevice admin{1, "admin"};
  auto node = make_node(admin);
  const TestDevice joiner{3, "phone"};
  auto ticket = invite(*node);
  auto events = node->subscribe();
  auto joining = start_join(joiner, std::move(ticket));
  // No container in this zarn has this id, so the grant that follows the admission must fail.
  const Id16 unknown = vz_meta::meta_test::cid(0x77);
  ApprovalAnswer answer = approve();
  answer.containers = {unknown};
  // Succeeds even though the join will fail: the call only hands the answer to the waiting join.
  ASSERT_TRUE(node->answer_approval(requested(events), std::move(answer)));
  auto r = result(joining);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::JoinDenied);
  // The inviter's error text travels in the refusal and reaches the joiner unchanged.
  EXPECT_EQ(r.error().text(), SyncError(vz_meta::MetaError::no_key("container")).to_string());
  EXPECT_TRUE(invite_open(*node));
  // What was authored before the failure stays: the device is in, as a member, without grants.
  node->read([&](const Meta& m) {
    const vz_meta::DeviceState* d = m.state().active_device(joiner.id());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->role, vz_meta::Role::Member);
  });
}

TEST_F(Pairing, TwoJoinsPendingOnOneInviteAreBothAdmitted) {
  TestDevice admin{1, "admin"};
  auto node = make_node(admin);
  const TestDevice a{3, "phone"};
  const TestDevice b{4, "tablet"};
  auto ticket = invite(*node);
  auto events = node->subscribe();
  auto join_a = start_join(a, vz_net::Ticket::decode(ticket.encode()).value());
  auto join_b = start_join(b, vz_net::Ticket::decode(ticket.encode()).value());
  // Either join may arrive first, so the ids are compared by their smaller and larger value and
  // not by device.
  const std::uint64_t first = requested(events);
  const std::uint64_t second = requested(events);
  const auto rows = node->approvals();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id(), std::min(first, second));
  EXPECT_EQ(rows[1].id(), std::max(first, second));

  ASSERT_TRUE(node->answer_approval(first, approve()));
  ASSERT_TRUE(loop_.run(next_event<Event::StateChanged>(events)));
  // The first admission closes the invite. The second join had already passed the proof check and
  // is waiting for its answer, so it can still be approved.
  EXPECT_FALSE(invite_open(*node));
  ASSERT_TRUE(node->answer_approval(second, approve()));
  auto ra = result(join_a);
  auto rb = result(join_b);
  EXPECT_TRUE(ra) << ra.error().to_string();
  EXPECT_TRUE(rb) << rb.error().to_string();
  node->read([&](const Meta& m) {
    EXPECT_NE(m.state().active_device(a.id()), nullptr);
    EXPECT_NE(m.state().active_device(b.id()), nullptr);
  });
}

// The node runs on an engine that was added as a member. The call is refused before any secret is
// made, so no invite is left open.
TEST_F(Pairing, AMemberCannotInvite) {
  TestDevice admin{1, "admin"};
  TestDevice member{2, "member"};
  auto founder = found(admin, "admin.db");
  auto engine = add(*founder, member, vz_meta::Role::Member, "member.db");
  auto node = make_node(member, {}, std::move(engine));
  auto r = node->create_invite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::NotAllowed);
  EXPECT_EQ(r.error().to_string(), "not allowed: only an admin device can invite");
  EXPECT_FALSE(invite_open(*node));
}

TEST_F(Pairing, TheInvitersTransportClosingEndsAWaitingJoin) {
  TestDevice admin{1, "admin"};
  auto node = make_node(admin);
  const TestDevice joiner{3, "phone"};
  auto events = node->subscribe();
  auto joining = start_join(joiner, invite(*node));
  // Waits until the join is pending, so that the transport closes during the approval wait and not
  // during the handshake. The id itself is not needed.
  requested(events);
  // The transport is passed as a parameter because parameters are copied into the coroutine's
  // frame, while captures would stay in the temporary lambda.
  loop_.run([](std::shared_ptr<vz_net::Transport> t) -> asio::awaitable<int> {
    co_await t->close();
    co_return 0;
  }(node->transport()));
  auto r = result(joining);
  ASSERT_FALSE(r);
  // No refusal was received, so the joiner reports a network error and not a denied join.
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Net) << r.error().debug();
}

// Peers that open a pairing stream and do not send a Join get no answer, and their streams do not
// keep a task.
TEST_F(Pairing, StreamsWithoutAJoinAreDroppedUnanswered) {
  TestDevice admin{1, "admin"};
  auto node = make_node(admin, {}, nullptr, 300ms);
  // Opened so that a missing invite cannot be the reason for the silence, and so that the end of
  // the test can check that it survived.
  invite(*node);
  const TestDevice stranger{5, "stranger"};
  TransportPtr t = bind(stranger);
  // The stranger has no ticket to take the addresses from, so they are added by hand.
  for (const auto& hint : node->transport()->address_hints()) t->add_address_hint(admin.id(), hint);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // sent raw on the stream
    bool finish = false;              // then the sending side is closed
  };
  const vz_net::PairMsg reject{vz_net::PairReject{"hello"}};
  std::vector<std::uint8_t> not_a_join = {0, 0, 0, 0};
  const auto payload = reject.serialize().value();
  // Fills in only the last of the four length bytes, which is right as long as the payload is
  // shorter than 256 bytes.
  not_a_join[3] = static_cast<std::uint8_t>(payload.size());
  not_a_join.insert(not_a_join.end(), payload.begin(), payload.end());
  // Each frame starts with its length in four bytes, highest first. 0, 0, 0, 40 announces 40 bytes
  // of which only two follow, so the frame stays incomplete; 0, 0, 0, 2 is followed by both of its
  // bytes, so it is complete and fails in decoding.
  const Case cases[] = {
      {"a frame that never completes", {0, 0, 0, 40, 1, 2}},
      {"a message other than a join", not_a_join},
      {"a frame that does not decode", {0, 0, 0, 2, 0xFF, 0xFF}},
      {"a stream closed without a frame", {}, true},
      {"a stream closed in the middle of a frame", {0, 0, 0, 40, 1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = loop_.run([](TransportPtr t, Id32 to, std::vector<std::uint8_t> bytes,
                            bool finish) -> asio::awaitable<vz::Result<vz_net::PairMsg, vz_net::NetError>> {
      auto s = co_await t->open(to, vz_net::Proto::Pair);
      if (!s) co_return vz::unexpected(s.error());
      std::error_code ec = co_await s->writer().write_all(std::move(bytes));
      EXPECT_FALSE(ec);
      // The bytes have to be pushed out before the read below, or the server might be left waiting
      // for data still held in the buffer.
      ec = co_await s->writer().flush();
      EXPECT_FALSE(ec);
      if (finish) {
        auto done = co_await s->finish();
        EXPECT_TRUE(done.has_value());
      }
      // Any reply from the node would be returned here as a message and fail the test.
      co_return co_await s->recv<vz_net::PairMsg>();
    }(t, admin.id(), c.bytes, c.finish));
    ASSERT_FALSE(got);
    // The stream is expected to be closed without a message: the peer is not given a reason.
    EXPECT_EQ(got.error().kind(), vz_net::NetError::Kind::Closed) << got.error().to_string();
    // Checked after every case, so a server task left over is reported under the case that caused
    // it.
    EXPECT_TRUE(servers_done());
  }
  EXPECT_TRUE(node->approvals().empty());
  // Five bad streams went by, more than the three wrong proofs that close an invite, so they are
  // not counted as failed attempts.
  EXPECT_TRUE(invite_open(*node));
}

}  // namespace
}  // namespace vz_sync::testing
