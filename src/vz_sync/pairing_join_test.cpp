// The joining side against a scripted inviter: a real endpoint that reads the Join and answers as
// the test says.
#include <gtest/gtest.h>

#include <functional>

#include "vz_sync/pairing_test_util.hpp"

namespace vz_sync::testing {
namespace {

using vz_meta::Meta;
using namespace std::chrono_literals;

// There is no node on the inviting side, only a transport, so the tickets are put together by
// hand.
class JoinSide : public PairingTest {
 protected:
  // A ticket for `inviter`'s zarn `zarn_id` that reaches `t`.
  static vz_net::Ticket ticket_for(const TransportPtr& t, const Id32& zarn_id) {
    vz_net::Ticket ticket;
    ticket.zarn_id = zarn_id;
    ticket.inviter = t->device_id();
    // Three set bytes and the rest zero. The value is arbitrary: the joiner's proof and the
    // script's check just have to use the same one.
    ticket.secret = vz_net::InviteSecret(std::array<std::uint8_t, 16>{1, 2, 3});
    ticket.hints = t->address_hints();
    return ticket;
  }
};

// Accepts one pairing stream on `t`, checks its Join, and answers with `reply` (none: holds the
// stream open without answering until the joiner gives up).
asio::awaitable<int> scripted_inviter(TransportPtr t, const vz_net::Ticket* ticket, const TestDevice* joiner,
                                      std::optional<vz_net::PairMsg> reply) {
  auto in = co_await t->accept();
  // The ASSERT macros contain a plain return, which a coroutine may not use, so each check is an
  // EXPECT followed by co_return.
  EXPECT_TRUE(in.has_value());
  if (!in) co_return 0;
  EXPECT_EQ(in->proto, vz_net::Proto::Pair);
  auto msg = co_await in->stream.recv<vz_net::PairMsg>();
  EXPECT_TRUE(msg.has_value());
  if (!msg) co_return 0;
  const auto* join = std::get_if<vz_net::PairJoin>(&msg->value);
  EXPECT_NE(join, nullptr);
  if (join == nullptr) co_return 0;
  // Rebuilt from the joiner's identity instead of being compared with joiner->info, so it covers
  // the platform and the device kind that the join really sent.
  EXPECT_EQ(join->info, joiner->identity.info(joiner->info.name, "linux",
                                               vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}}));
  // Computed again from the ticket and the joiner's keys. A proof made over another secret, zarn,
  // inviter, device or key would not match.
  EXPECT_EQ(join->proof, vz_net::join_proof(ticket->secret.span(), ticket->zarn_id, ticket->inviter, joiner->id(),
                                            joiner->identity.kx_pk()));
  if (reply) {
    auto sent = co_await in->stream.send(*reply);
    EXPECT_TRUE(sent.has_value());
    // Closes the sending side after the reply. The result is not checked, since the joiner may
    // drop the stream as soon as it has read the message.
    auto done = co_await in->stream.finish();
    vz::ignore_error(std::move(done), "the joiner may have read and gone");
  } else {
    auto nothing = co_await in->stream.recv<vz_net::PairMsg>();  // ends when the joiner drops the stream
    EXPECT_FALSE(nothing.has_value());
  }
  co_return 0;
}

// Runs the real join against one scripted reply after another and checks what the joiner makes of
// it. In the failing cases one part of the exchange is wrong, so the error can be traced to that
// part.
TEST_F(JoinSide, AnswersOfTheInviter) {
  TestDevice admin{1, "admin"};
  TestDevice joiner{2, "laptop"};
  auto zarn = found(admin, "zarn.db");
  // A second, valid zarn. Its key is sealed to the same joiner, so a welcome built from it is well
  // formed and wrong only in belonging to another zarn.
  auto other = found(TestDevice{9, "elsewhere"}, "other.db");
  // A pair: the key's epoch first, then the sealed key.
  const auto sealed = zarn->seal_zarn_key_for(joiner.identity.kx_pk()).value();
  const auto other_sealed = other->seal_zarn_key_for(joiner.identity.kx_pk()).value();
  // The genesis op is stored under the zarn id itself.
  const vz_meta::Bytes genesis = zarn->zarn_ops().at(zarn->zarn_id()).to_bytes();
  const vz_meta::Bytes other_genesis = other->zarn_ops().at(other->zarn_id()).to_bytes();
  using vz_net::PairMsg;

  // An empty reply makes the script stay silent. The wait is how long the joiner holds out for an
  // answer.
  struct Case {
    const char* name;
    std::optional<PairMsg> reply;
    std::function<void(const SyncResult<JoinOutcome>&)> check;
    std::chrono::steady_clock::duration wait = 10s;
  };
  // The reason is captured by value, since the returned check runs long after this call has ended.
  auto denied = [](std::string reason) {
    return [reason](const SyncResult<JoinOutcome>& r) { EXPECT_EQ(denial(r), reason); };
  };
  auto meta_error = [](const SyncResult<JoinOutcome>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Meta) << r.error().debug();
  };
  std::vector<Case> cases;
  cases.push_back({"welcome", PairMsg{vz_net::PairWelcome{sealed.first, sealed.second, genesis}},
                   [&](const SyncResult<JoinOutcome>& r) {
                     ASSERT_TRUE(r) << r.error().to_string();
                     EXPECT_EQ(r->zarn_id, zarn->zarn_id());
                     EXPECT_EQ(r->genesis, genesis);
                     EXPECT_EQ(r->epoch, sealed.first);
                     EXPECT_TRUE(r->zarn_key == zarn->current_zarn_key()->second);
                     // The joiner derives the code from the two device ids and its own key, so it
                     // needs no extra field in the welcome.
                     EXPECT_EQ(r->code, vz_net::verification_code(r->inviter, joiner.id(), joiner.identity.kx_pk()));
                   }});
  cases.push_back({"reject", PairMsg{vz_net::PairReject{"not today"}}, denied("not today")});
  cases.push_back({"a join as the reply", PairMsg{vz_net::PairJoin{joiner.info, {}}}, denied("unexpected reply")});
  cases.push_back({"genesis of another zarn",
                   PairMsg{vz_net::PairWelcome{other_sealed.first, other_sealed.second, other_genesis}},
                   denied("the inviter sent a genesis op for another zarn")});
  // The epoch and the sealed key are good here, so only the two-byte genesis can cause the error.
  cases.push_back({"genesis that does not decode", PairMsg{vz_net::PairWelcome{sealed.first, sealed.second, {1, 2}}},
                   meta_error});
  // The genesis is right, but the key was sealed for the admin's key pair, so the joiner cannot
  // open it.
  cases.push_back({"zarn key sealed to another device",
                   PairMsg{vz_net::PairWelcome{0, zarn->seal_zarn_key_for(admin.identity.kx_pk())->second, genesis}},
                   meta_error});
  // The short wait keeps the test quick. When it runs out the joiner drops the stream, which also
  // ends the script's pending read.
  cases.push_back({"no answer within the wait", std::nullopt, denied("timed out waiting for approval"), 300ms});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportPtr inviter = bind(admin);
    const vz_net::Ticket ticket = ticket_for(inviter, zarn->zarn_id());
    // The script holds plain pointers to the ticket and the joiner, so it has to be joined before
    // this round of the loop ends.
    auto script = vz::spawn(loop_.executor(), "scripted inviter", scripted_inviter(inviter, &ticket, &joiner, c.reply));
    c.check(loop_.run(join(joiner, ticket, nullptr, c.wait)));
    EXPECT_TRUE(loop_.run(script.join()).has_value());
  }
}

TEST_F(JoinSide, AnUnreachableInviterIsATransportError) {
  TestDevice admin{1, "admin"};
  TestDevice joiner{2, "laptop"};
  // The transport stays bound for the whole test. What makes it unreachable is that the ticket
  // carries no hints.
  TransportPtr gone = bind(admin);
  // The zarn id is arbitrary, as the attempt fails before there is any reply to compare it with.
  vz_net::Ticket ticket = ticket_for(gone, Id32{});
  ticket.hints.clear();  // nothing tells the joiner where the inviter is
  auto r = loop_.run(join(joiner, ticket));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Net) << r.error().debug();
}

}  // namespace
}  // namespace vz_sync::testing
