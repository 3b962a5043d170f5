// The approval list: grant requests of member devices beside pending joins, their ids, their age,
// and answering them.
#include <gtest/gtest.h>

#include "vz/hex.hpp"
#include "vz_crypto/util.hpp"
#include "vz_sync/pairing_test_util.hpp"

namespace vz_sync::testing {
namespace {

using vz_meta::Meta;
using vz_meta::ZarnOp;
using namespace std::chrono_literals;

// Draws 64 random pairs and checks the range, the repeatability and the spread of the id. The
// range matters to Node::approvals, which sorts by id: every grant id is at least 2^52, far above
// the small numbers given to joins.
TEST(GrantRequestId, LiesBetweenTwoToThe52AndTwoToThe53) {
  std::uint64_t seen_high_bits = 0;
  for (int i = 0; i < 64; ++i) {
    const auto container = vz_crypto::random<16>();
    const auto device = vz_crypto::random<32>();
    const std::uint64_t id = grant_request_id(container, device);
    EXPECT_GE(id, std::uint64_t{1} << 52);
    EXPECT_LT(id, std::uint64_t{1} << 53);
    EXPECT_EQ(id, grant_request_id(container, device));
    // A bit that no id ever sets would be missing from the final mask. A given low bit is 0 in all
    // 64 rounds with a chance of about 2^-64, so random input does not make the check flaky.
    seen_high_bits |= id;
  }
  // Every bit below 52 is used.
  EXPECT_EQ(seen_high_bits, (std::uint64_t{1} << 53) - 1);
  // BLAKE3 of 48 zero bytes begins 01 e6 7c 8e 32 3e 7c 19.
  EXPECT_EQ(grant_request_id(Id16{}, Id32{}), 0x101e67c8e323e7u);
}

// The node runs the first admin's engine. The member and the second admin are bare engines without
// a node, so the node knows of their ops only after learn() has imported them.
class Approvals : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    auto founder = found(admin_, "admin.db");
    photos_ = founder->create_container("photos").value().first;
    member_ = add(*founder, member_dev_, vz_meta::Role::Member, "member.db");
    other_admin_ = add(*founder, other_admin_dev_, vz_meta::Role::Admin, "other.db");
    // A container the first admin neither holds nor has the key of.
    hidden_ = other_admin_->create_container("hidden").value().first;
    // Has to run before the founder is moved into the node, because the pointer is null
    // afterwards. It also spreads the devices and containers, so the member can name either
    // container in a request.
    sync_all({founder.get(), member_.get(), other_admin_.get()});
    node_ = make_node(admin_, {}, std::move(founder));
  }

  // The member asks for `container` now; the node learns of it.
  void request(const Id16& container) {
    auto r = member_->author_zarn(ZarnOp{ZarnOp::RequestGrant{container}});
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap
    // request() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(r) << r.error().to_string();
    learn();
  }
  // Imports in one direction only: the node takes ops from the two engines, and they get nothing
  // back.
  void learn() {
    auto r = node_->write([&](Meta& m) { return m.import_ops_from(*member_->db()); });
    ASSERT_TRUE(r) << r.error().to_string();
    auto r2 = node_->write([&](Meta& m) { return m.import_ops_from(*other_admin_->db()); });
    ASSERT_TRUE(r2) << r2.error().to_string();
  }
  // Asks the node's state, since the member's own engine is never told of a grant the node makes.
  bool member_has(const Id16& container) {
    return node_->read([&](const Meta& m) { return m.state().has_grant(container, member_dev_.id()); });
  }

  TestDevice admin_{1, "admin"};
  TestDevice member_dev_{2, "member"};
  TestDevice other_admin_dev_{3, "other"};
  std::unique_ptr<Meta> member_, other_admin_;
  Id16 photos_{}, hidden_{};
  std::shared_ptr<Node> node_;
};

TEST_F(Approvals, AGrantRequestIsListedWithItsAge) {
  // Read before the request is authored, so the request's stamp and t0 agree as long as the clock
  // is not moved.
  const std::uint64_t t0 = clock_.now->load();
  ASSERT_NO_FATAL_FAILURE(request(photos_));
  const std::uint64_t id = grant_request_id(photos_, member_dev_.id());
  // Returns a null JSON value when there is no row, so a missing row fails the comparison instead
  // of indexing an empty vector.
  auto row = [&] {
    const auto rows = node_->approvals();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? nlohmann::ordered_json() : rows[0].serialize();
  };
  // The texts are compared, and ordered_json keeps insertion order, so the order of the keys is
  // checked along with their values.
  const nlohmann::ordered_json expected = {{"id", id},
                                           {"kind", "grant"},
                                           {"device", vz::to_hex(member_dev_.id())},
                                           {"device_name", "member"},
                                           {"container", vz::to_hex(photos_)},
                                           {"container_name", "photos"},
                                           {"expired", false}};
  EXPECT_EQ(row().dump(), expected.dump());
  // 604,800,000 ms is seven days. An age equal to the limit is still good; one millisecond more is
  // expired.
  clock_.set(t0 + 604'800'000);
  EXPECT_EQ(row()["expired"], false);
  clock_.set(t0 + 604'800'001);
  EXPECT_EQ(row()["expired"], true);
  clock_.set(t0 - 5);  // a request that seems to come from the future is not expired
  EXPECT_EQ(row()["expired"], false);
}

// The node holds neither a grant on the container nor its key, so grant_rows leaves the request
// out, while answer_approval searches every request in the state.
TEST_F(Approvals, OnlyRequestsThisDeviceCanGrantAreListed) {
  ASSERT_NO_FATAL_FAILURE(request(hidden_));
  EXPECT_TRUE(node_->approvals().empty());
  // The answer still finds it, and approving reports why it cannot be granted here.
  auto r = node_->answer_approval(grant_request_id(hidden_, member_dev_.id()), approve());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Meta);
  EXPECT_EQ(r.error().to_string(), SyncError(vz_meta::MetaError::no_key("container")).to_string());
  EXPECT_FALSE(member_has(hidden_));
}

TEST_F(Approvals, RefusingChangesNothingAndApprovingGrantsAndAnnounces) {
  ASSERT_NO_FATAL_FAILURE(request(photos_));
  const std::uint64_t id = grant_request_id(photos_, member_dev_.id());

  // Refusing a grant request succeeds but writes nothing, so the same row is still listed and the
  // same id can be approved below.
  ASSERT_TRUE(node_->answer_approval(id, refuse()));
  EXPECT_FALSE(member_has(photos_));
  ASSERT_EQ(node_->approvals().size(), 1u);

  auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
  // Registers the sending end of a channel as the member's session, so whatever the node sends
  // that peer can be read from rx without a real connection.
  node_->peer_book().register_session(member_dev_.id(), std::move(tx), true, clock_.now->load(), 0);
  auto approved = node_->answer_approval(id, approve());
  ASSERT_TRUE(approved) << approved.error().to_string();
  EXPECT_TRUE(member_has(photos_));
  EXPECT_TRUE(node_->approvals().empty());
  // The grant went out to the connected peer at once.
  auto sent = loop_.run(vz::with_timeout(kEventWait, rx.recv()));
  ASSERT_TRUE(sent && sent->has_value());
  EXPECT_NE(std::get_if<vz_net::SyncHeads>(&(**sent).value), nullptr);

  // The one request has been granted and no join is pending, so this id matches nothing in either
  // place.
  auto unknown = node_->answer_approval(id + 1, approve());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::NotFound);
  EXPECT_EQ(unknown.error().to_string(), "not found: approval");
}

// The order follows from the ids: a join takes a small counted number, a grant request one of at
// least 2^52, and the list is sorted by id.
TEST_F(Approvals, PendingJoinsComeBeforeGrantRequests) {
  ASSERT_NO_FATAL_FAILURE(request(photos_));
  auto events = node_->subscribe();
  const TestDevice joiner{7, "phone"};
  auto joining = start_join(joiner, invite(*node_));
  auto got = loop_.run(next_event<Event::ApprovalRequested>(events));
  ASSERT_TRUE(got);
  const auto rows = node_->approvals();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].serialize()["kind"], "join");
  // The id in the event is the one that answers the row, so a listener need not fetch the list
  // first.
  EXPECT_EQ(rows[0].id(), got->id);
  EXPECT_EQ(rows[1].serialize()["kind"], "grant");
  // Answering the join leaves the grant request alone.
  ASSERT_TRUE(node_->answer_approval(got->id, refuse()));
  EXPECT_EQ(denial(loop_.run(joining.join()).value()), "the request was not approved");
  ASSERT_EQ(node_->approvals().size(), 1u);
  EXPECT_EQ(node_->approvals()[0].serialize()["kind"], "grant");
}

}  // namespace
}  // namespace vz_sync::testing
