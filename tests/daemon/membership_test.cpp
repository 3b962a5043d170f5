// Devices of a zarn over the socket of real daemons: device A founds a zarn and invites, device B
// joins with A's ticket over QUIC on 127.0.0.1 while A's user answers the join, and A manages
// B's role, grants and membership. "Authored" is read from the zarn log's size in
// "debug.dump_state".
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "daemon/device.hpp"
#include "vz_net/ticket.hpp"

namespace vz_daemon::testing {
namespace {

using Json = nlohmann::json;

// Each inner pair starts with a string, so the braces build a JSON object and not an array. Tests
// compare it with the whole error of a call.
Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Only A is set up here, as founder with a container Docs. B stays without a keystore until a test
// lets it join, so the failing joins start from an untouched device.
class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    // Kept so that B can name A by its id when it tries to remove it.
    a_id_ = a_.call("status")["device_id"];
    docs_ = a_.call("container.create", {{"name", "Docs"}})["container"];
  }

  // The member hides the free function of the same name, so the call needs the `testing::`
  // qualifier; without it the compiler would find only this one-argument member.
  PendingJoin start_join(const std::string& ticket) { return testing::start_join(b_, ticket); }
  Json waiting_join() { return testing::waiting_join(a_); }
  // B joins with a fresh ticket; A approves with `answer` (the id is added).
  Json join_b(Json answer) { return join_with(a_, b_, std::move(answer)); }

  // Declared before both devices because their data paths are built from it, and so destroyed
  // after them.
  ScratchDir dir_{"vz_membership_"};
  Device a_{dir_.path() / "a"};
  Device b_{dir_.path() / "b"};
  std::string a_id_;
  std::string docs_;
};

// The entry of `list` whose `field` is `name`; null when none is.
Json named(const Json& list, const std::string& field, const std::string& name) {
  // An error reply is an object and not an array, so it gives null here just as a list without the
  // name does.
  if (list.is_array())
    for (const Json& e : list)
      if (e.value(field, "") == name) return e;
  return nullptr;
}


// The mode of device `name`'s built-in store for Docs in A's "container.list".
std::string docs_mode_of(Device& a, const std::string& docs, const std::string& name) {
  // `docs` is the container's id, not its name. The fallback "not listed" differs from the
  // daemon's own "no access", so a missing entry cannot pass for a refused one.
  for (const Json& c : a.call("container.list")) {
    if (c["container"] != docs) continue;
    for (const Json& s : c["stores"])
      if (s["name"] == name) return s["mode"];
  }
  return "not listed";
}

// Follows one join from both sides. The same six-digit code must appear in B's event, B's status,
// A's list of approvals and the final reply, since that is what lets the two users compare.
TEST_F(MembershipTest, AJoinWaitsForApprovalThenUnlocksTheNewMember) {
  // A connection of its own for events, subscribed before the join starts so that "join_waiting"
  // cannot be missed.
  auto events = b_.process().client();
  ASSERT_TRUE(events.request(1, "subscribe"));
  std::string ticket = a_.call("invite.create")["ticket"];
  // Pasted with blanks, a line break and in upper case.
  std::string pasted = "  " + ticket.substr(0, 20) + "\n " + ticket.substr(20) + " ";
  // The cast matters because `toupper` is undefined for negative values, which a plain char may
  // hold.
  for (char& c : pasted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PendingJoin j = start_join(pasted);

  // The first event on this connection must already be "join_waiting"; anything earlier would fail
  // the check on its name.
  auto line = events.line();
  ASSERT_TRUE(line);
  const Json event = Json::parse(*line)["params"];
  ASSERT_EQ(event["event"], "join_waiting") << event;
  const std::string code = event["code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

  // Both sides are read before A answers, as the answer ends the waiting state on each of them.
  const Json listed = waiting_join();
  const Json during = b_.call("status");
  EXPECT_EQ(during["state"], "uninitialised");
  EXPECT_EQ(during["join_code"], code);
  EXPECT_EQ(listed["code"], code);
  EXPECT_EQ(listed["name"], "phone");
  EXPECT_EQ(listed["platform"], "linux");
  EXPECT_EQ(a_.call("status")["join_code"], nullptr);

  // `containers` is an array of names. It is what gives the phone the mode "online" for Docs,
  // checked further down.
  EXPECT_EQ(a_.call("approvals.answer",
                    {{"id", listed["id"]}, {"approve", true}, {"containers", {"Docs"}}, {"role", "member"}}),
            Json({{"answered", true}}));
  // Collected only now, because the join stays open until A has answered.
  const Json joined = j.reply();
  EXPECT_EQ(joined["code"], code) << joined;
  // The default "" turns a reply without `zarn_id` into a failed match with the reply printed,
  // where a plain conversion would throw.
  EXPECT_TRUE(std::regex_match(joined.value("zarn_id", ""), std::regex("[0-9a-f]{64}"))) << joined;

  const Json after = b_.call("status");
  EXPECT_EQ(after["state"], "unlocked") << after;
  EXPECT_FALSE(after.contains("join_code")) << after;
  // The keystore exists once the join is approved; the test of a refused join checks that it is
  // absent.
  EXPECT_TRUE(fs::exists(b_.data() / "keystore.json"));
  EXPECT_EQ(a_.call("approvals.list"), Json::array());

  const Json phone = a_.device("phone");
  // Asserted because the lines below read members of a const value, which needs them to be there.
  ASSERT_TRUE(phone.is_object());
  EXPECT_EQ(phone["device"], listed["device"]);
  EXPECT_EQ(phone["role"], "member");
  EXPECT_EQ(phone["kind"], "device");
  EXPECT_EQ(phone["this_device"], false);
  // B dials A as soon as its session runs, so it may already be connected.
  EXPECT_TRUE(phone["state"] == "offline" || phone["state"] == "connected direct") << phone;
  const Json laptop = a_.device("laptop");
  EXPECT_EQ(laptop["state"], "this device");
  EXPECT_EQ(laptop["this_device"], true);
  EXPECT_EQ(laptop["role"], "admin");
  EXPECT_EQ(docs_mode_of(a_, docs_, "phone"), "online");
  const Json peers = a_.call("peers.list");
  // A is not in its own list of peers, so the phone is the only entry.
  ASSERT_EQ(peers.size(), 1u) << peers;
  EXPECT_EQ(peers[0]["name"], "phone");

  // B's session opens again from what the join wrote.
  EXPECT_EQ(b_.call("lock")["state"], "locked");
  EXPECT_EQ(b_.call("unlock", {{"passphrase", "pw2"}})["state"], "unlocked");
}

// A new member finds its inviter by itself, also after a restart of its session; its request for
// a container reaches A, whose approval reaches B; a removed device loses its connection.
TEST_F(MembershipTest, AMemberReachesTheInviterAgainAndAsksForAGrant) {
  // No containers are named in the approval, so B joins without a grant for Docs and has something
  // to request later.
  ASSERT_TRUE(join_b({{"approve", true}, {"role", "member"}}).contains("zarn_id"));
  const auto connected = [](const std::string& name) {
    // The inner lambda copies `name`: the parameter of the outer one is gone by the time the
    // polling runs it.
    return [name](const Json& peers) { return named(peers, "name", name).value("state", "") == "connected direct"; };
  };
  ASSERT_TRUE(until(b_, "peers.list", connected("laptop"))) << b_.call("peers.list");
  // B lists Docs although it holds no grant. Waiting for it here makes sure that B knows the
  // container before it locks and later requests it.
  EXPECT_TRUE(until(b_, "container.list", [&](const Json& l) { return !named(l, "container", docs_).is_null(); }))
      << "the zarn log did not reach B";

  EXPECT_EQ(b_.call("lock")["state"], "locked");
  EXPECT_EQ(b_.call("unlock", {{"passphrase", "pw2"}})["state"], "unlocked");
  // Locking ended the session, so this connection is a new one, made without a ticket or any
  // action on A.
  ASSERT_TRUE(until(b_, "peers.list", connected("laptop"))) << "B did not find A again from its saved hints";

  EXPECT_EQ(b_.call("container.request", {{"id", docs_}}), Json({{"requested", true}}));
  // Declared outside the predicate, which stores each entry it finds here, so the checks below can
  // use the one that ended the wait.
  Json request;
  ASSERT_TRUE(until(a_, "approvals.list", [&](const Json& l) {
    request = named(l, "kind", "grant");
    return !request.is_null();
  })) << "B's request did not reach A";
  EXPECT_EQ(request["device_name"], "phone");
  EXPECT_EQ(request["container"], docs_);
  EXPECT_EQ(a_.call("approvals.answer", {{"id", request["id"]}, {"approve", true}}), Json({{"answered", true}}));
  // A wrote the grant itself and is checked at once; B hears of it over the network and has to be
  // polled.
  EXPECT_EQ(docs_mode_of(a_, docs_, "phone"), "online");
  EXPECT_TRUE(until(b_, "container.list", [&](const Json& l) {
    for (const Json& s : named(l, "container", docs_).value("stores", Json::array()))
      if (s.value("name", "") == "phone") return s.value("mode", "") == "online";
    return false;
  })) << "the grant did not reach B";

  EXPECT_EQ(a_.call("device.remove", {{"device", "phone"}}), Json({{"removed", true}}));
  // Polled because B notices the removal some time after A has answered. Any state other than
  // "connected direct" will do.
  EXPECT_TRUE(until(b_, "peers.list", [](const Json& peers) {
    return named(peers, "name", "laptop").value("state", "") != "connected direct";
  })) << "the removed device is still connected";
}

TEST_F(MembershipTest, ARefusedJoinWritesNothingAndANewJoinWorksAtOnce) {
  // A string of containers grants nothing; no "approve" refuses.
  PendingJoin j = start_join(a_.call("invite.create")["ticket"]);
  // The request has to be waiting at A before it can be answered, and its id is needed for the
  // answer.
  const Json listed = waiting_join();
  // "answered" only says that the answer was taken. With `approve` left out it was a refusal,
  // which B sees as code 3.
  EXPECT_EQ(a_.call("approvals.answer", {{"id", listed["id"]}, {"containers", "Docs"}}), Json({{"answered", true}}));
  EXPECT_EQ(j.reply(), fail(3, "join denied: the request was not approved"));
  // Neither file may be left behind: a keystore would make the next join fail, as a device that
  // has one cannot join.
  EXPECT_FALSE(fs::exists(b_.data() / "keystore.json"));
  EXPECT_FALSE(fs::exists(b_.data() / "meta.db"));
  const Json status = b_.call("status");
  EXPECT_EQ(status["state"], "uninitialised");
  EXPECT_FALSE(status.contains("join_code"));
  EXPECT_EQ(a_.device("phone"), nullptr);

  // `containers` is a string here and not an array. The join itself succeeds, but the string
  // grants nothing, hence "no access" below.
  const Json joined = join_b({{"approve", true}, {"containers", "Docs"}});
  EXPECT_TRUE(joined.contains("code")) << joined;
  EXPECT_EQ(b_.call("status")["state"], "unlocked");
  EXPECT_EQ(docs_mode_of(a_, docs_, "phone"), "no access");
}

TEST_F(MembershipTest, JoinsThatFailBeforeAnythingIsWritten) {
  // Two invites in a row, with only the later one open. The first ticket is still well formed, so
  // its join gets as far as A and is denied there.
  const std::string first = a_.call("invite.create")["ticket"];
  const std::string second = a_.call("invite.create")["ticket"];
  EXPECT_NE(first, second);
  // The second invite replaced the first: its proof no longer matches.
  EXPECT_EQ(start_join(first).reply(), fail(3, "join denied: the invite proof is wrong"));

  auto ticket = vz_net::Ticket::decode(second);
  ASSERT_TRUE(ticket);
  // The second ticket with its addresses taken out: still decodable, but B has nowhere to dial.
  // Only the code is checked, not the wording.
  ticket->hints.clear();
  const Json unreachable = start_join(ticket->encode()).reply();
  EXPECT_EQ(unreachable["code"], -32603) << unreachable;

  EXPECT_EQ(start_join("not a ticket").reply(), fail(-32602, "that is not a valid ticket"));
  // Calls "join" directly to leave the passphrase out.
  EXPECT_EQ(b_.call("join", {{"ticket", second}, {"device_name", "phone"}}), fail(-32602, "missing parameter `passphrase`"));
  // Checked once, after all the failures above, so it covers each of them.
  EXPECT_FALSE(fs::exists(b_.data() / "keystore.json"));
  EXPECT_FALSE(fs::exists(b_.data() / "meta.db"));
  EXPECT_FALSE(b_.call("status").contains("join_code"));

  // A device with a keystore cannot join.
  EXPECT_EQ(a_.call("join", {{"ticket", second}, {"device_name", "again"}, {"passphrase", "pw"}}),
            fail(1, "this device already has a keystore"));
  // The second ticket still works.
  EXPECT_TRUE(join_b({{"approve", true}}).contains("zarn_id"));
}

TEST_F(MembershipTest, InvitesAndTheirAnswers) {
  // Cancelling with no invite open gives the same answer as cancelling a real one.
  EXPECT_EQ(a_.call("invite.cancel"), Json({{"cancelled", true}}));
  const std::string ticket = a_.call("invite.create")["ticket"];
  EXPECT_EQ(a_.call("invite.cancel"), Json({{"cancelled", true}}));
  EXPECT_EQ(start_join(ticket).reply(), fail(3, "join denied: no invite is open"));

  // No join is waiting, so id 5 matches nothing, yet a bad container, role or location is reported
  // first: the parameters are checked before the approval is looked up. An id that is negative, a
  // fraction or a string counts as missing.
  const std::vector<std::pair<Json, Json>> cases = {
      {{{"id", -1}}, fail(-32602, "missing parameter `id`")},
      {{{"id", 1.5}}, fail(-32602, "missing parameter `id`")},
      {{{"id", "5"}}, fail(-32602, "missing parameter `id`")},
      {Json::object(), fail(-32602, "missing parameter `id`")},
      {{{"id", 5}, {"containers", {7}}}, fail(-32602, "missing parameter `c`")},
      {{{"id", 5}, {"containers", {"Photos"}}}, fail(2, "no container named Photos")},
      {{{"id", 5}, {"role", "owner"}}, fail(-32602, "unknown role owner: use admin or member")},
      {{{"id", 5}, {"location", "Home"}}, fail(2, "no location named Home")},
      {{{"id", 5}}, fail(2, "not found: approval")},
      {{{"id", 5}, {"approve", true}, {"containers", {"Docs"}}}, fail(2, "not found: approval")},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(a_.call("approvals.answer", params), want) << params;

  // A member may not invite or remove.
  ASSERT_TRUE(join_b({{"approve", true}, {"role", "member"}}).contains("zarn_id"));
  EXPECT_EQ(b_.call("invite.create"), fail(3, "not allowed: only an admin device can invite"));
  // A member may still call cancel, with the same reply as an admin, although it can neither
  // invite nor remove.
  EXPECT_EQ(b_.call("invite.cancel"), Json({{"cancelled", true}}));
  EXPECT_EQ(b_.call("device.remove", {{"device", a_id_}}), fail(3, "not allowed: only an admin can remove a device"));
}

TEST_F(MembershipTest, RolesNamesAndRemoval) {
  ASSERT_TRUE(join_b({{"approve", true}, {"containers", {"Docs"}}}).contains("zarn_id"));
  // The id is taken while the phone is a member, for use after its removal, when the name no
  // longer resolves.
  const std::string phone = a_.device("phone")["device"];
  const std::string not_changed =
      "the role was not changed: only an admin can change roles, and the last admin cannot be demoted";

  // `authored` is how far the zarn log must grow, whatever the reply says.
  struct Case {
    Json params;
    Json want;
    std::uint64_t authored;
  };
  // The order matters: the laptop's demotion must come while the phone is a member, before a later
  // row makes it a second admin. That refusal has code 3 and still adds one operation, whereas
  // rows with a bad role, device or parameter add none. Setting the role a device already has adds
  // one as well. Role names are case-sensitive.
  const std::vector<Case> cases = {
      {{{"device", "phone"}, {"role", "member"}}, {{"role", "member"}}, 1},
      {{{"device", "laptop"}, {"role", "member"}}, fail(3, not_changed), 1},  // the last admin
      {{{"device", "phone"}, {"role", "Admin"}}, fail(-32602, "unknown role Admin: use admin or member"), 0},
      {{{"device", "tablet"}, {"role", "admin"}}, fail(2, "no device named tablet"), 0},
      {{{"role", "admin"}}, fail(-32602, "missing parameter `device`"), 0},
      {{{"device", phone}, {"role", "admin"}}, {{"role", "admin"}}, 1},
      {{{"device", "laptop"}, {"role", "admin"}}, {{"role", "admin"}}, 1},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = a_.zarn_ops();
    EXPECT_EQ(a_.call("device.set_role", c.params), c.want) << c.params;
    EXPECT_EQ(a_.zarn_ops(), before + c.authored) << c.params;
  }
  EXPECT_EQ(a_.device("phone")["role"], "admin");

  // Without `device` the call renames the device it is made on. A `device` that is present but
  // null is refused below and does not count as left out.
  EXPECT_EQ(a_.call("device.rename", {{"name", "desk"}}), Json({{"renamed", true}}));
  EXPECT_EQ(a_.device("desk")["this_device"], true);
  EXPECT_EQ(a_.call("device.rename", {{"device", nullptr}, {"name", "x"}}),
            fail(-32602, "missing parameter `device`"));
  EXPECT_EQ(a_.call("device.rename", {{"device", "phone"}}), fail(-32602, "missing parameter `name`"));

  // Revoking B's grant rotates the container key.
  const auto epoch = [&] {
    // Both returns must have the same type for the lambda's result to be deduced, hence the
    // explicit conversion here and `0u` below.
    for (const Json& c : a_.call("container.list"))
      if (c["container"] == docs_) return c["key_epoch"].get<std::uint32_t>();
    return 0u;
  };
  const std::uint32_t before = epoch();
  EXPECT_EQ(docs_mode_of(a_, docs_, "phone"), "online");
  EXPECT_EQ(a_.call("container.revoke", {{"container", "Docs"}, {"device", "phone"}}), Json({{"revoked", true}}));
  // Only requires a later epoch, without fixing the step.
  EXPECT_GT(epoch(), before);
  EXPECT_EQ(docs_mode_of(a_, docs_, "phone"), "no access");

  EXPECT_EQ(a_.call("device.remove", {{"device", "phone"}}), Json({{"removed", true}}));
  EXPECT_EQ(a_.device("phone"), nullptr);
  EXPECT_EQ(a_.call("peers.list"), Json::array());
  // Once removed, the phone can no longer be found by its name.
  EXPECT_EQ(a_.call("device.remove", {{"device", "phone"}}), fail(2, "no device named phone"));
  // The id of a removed device still names it.
  EXPECT_NE(a_.call("device.set_role", {{"device", phone}, {"role", "member"}})["code"], 2);
  const Json activity = a_.call("activity.list");
  ASSERT_TRUE(activity.is_array());
  // The texts are free to change; only the type of each member is checked.
  for (const Json& line : activity) EXPECT_TRUE(line["time_ms"].is_number_unsigned() && line["text"].is_string());
}

}  // namespace
}  // namespace vz_daemon::testing
