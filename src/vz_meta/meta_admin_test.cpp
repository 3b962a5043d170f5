// Administration on real engines: creating containers, granting, revoking, removing devices, the
// key rotations with their sealed and wrapped keys, and the two rotation predicates.
#include <gtest/gtest.h>

#include "vz_meta/meta_engine_test_util.hpp"

namespace vz_meta {
namespace {

using namespace meta_test;

// 32 bytes of encapsulated key, 32 of encrypted key and a 16-byte tag. Each sealed entry has this
// size, whichever device it is for, because the key inside is always 32 bytes.
constexpr std::size_t kSealedKeyBytes = 80;
// A 24-byte nonce, 32 bytes of encrypted key and a 16-byte tag. There is no encapsulated key,
// since the wrapping key is the new epoch's symmetric key.
constexpr std::size_t kWrappedKeyBytes = 72;

class AdminTest : public EngineFixture {
 protected:
  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failure is
  // recorded and the test goes on with an all-zero id.
  static Id16 create(Meta& m, const std::string& name) {
    auto r = m.create_container(name);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? r->first : Id16{};
  }
  // A failing ASSERT leaves only this helper; the calling test carries on without the grant, so
  // later expectations may fail as well.
  static void grant(Meta& m, const Id16& container, const TestDevice& to) {
    auto r = m.grant_as(nullptr, container, to.id());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // The zarn key rotations stored in `m`, in op-id order.
  static std::vector<PlainOp::RotateZarnKey> zarn_rotations(const Meta& m) {
    std::vector<PlainOp::RotateZarnKey> out;
    // The loop reads the stored operations, not the applied set, so a rotation that the fold
    // refused would be listed too. Op-id order says nothing about which rotation was authored
    // first.
    for (const auto& [id, env] : m.zarn_ops()) {
      // rotate_zarn_key authors through author_plain, so its operation sits in a Plain body and
      // can be read here without any key. Container rotations go through author_zarn_as and are
      // skipped.
      const auto* plain = env.body.get_if<OpBody::Plain>();
      if (plain == nullptr) continue;
      if (const auto* rot = plain->op.get_if<PlainOp::RotateZarnKey>()) out.push_back(*rot);
    }
    return out;
  }
  static void expect_sizes(const SealedKeys& sealed, const Bytes& wrapped) {
    for (const auto& [device, bytes] : sealed) EXPECT_EQ(bytes.size(), kSealedKeyBytes);
    EXPECT_EQ(wrapped.size(), kWrappedKeyBytes);
    // Pairs compare by device id first, so this checks the ascending order that rotations promise.
    // An empty list passes as well, which is why the tests also compare the recipients.
    EXPECT_TRUE(std::is_sorted(sealed.begin(), sealed.end()));
  }
  // Keeps the order of the sealed list, so comparing the result with a sorted vector checks both
  // who got the key and the order of entries.
  static std::vector<Id32> recipients(const SealedKeys& sealed) {
    std::vector<Id32> out;
    for (const auto& [device, bytes] : sealed) out.push_back(device);
    return out;
  }
};

TEST_F(AdminTest, AMembersContainerIsRefusedAndItsKeyForgotten) {
  const TestDevice a(1), b(2);
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");

  const Id16 docs = create(*ma, "docs");
  ASSERT_NE(ma->state().container(docs), nullptr);
  EXPECT_TRUE(ma->state().has_grant(docs, a.id()));
  // Loaded afresh from the database, so this checks what save_keyring wrote and not only the key
  // ring in memory.
  EXPECT_TRUE(KeyRing::load(*ma->db())->container_key(docs, 0) != nullptr);

  const std::uint64_t before = zarn_seq(*mb, b.id());
  // B's engine stores a key for the new id first, then authors, and only learns of the refusal
  // when the fold has left the container out of the state.
  auto refused = mb->create_container("mine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MetaError::not_allowed("only an admin can create a container"));
  // The refused operation stays in the zarn log, unapplied; no key of its id remains anywhere.
  ASSERT_EQ(zarn_seq(*mb, b.id()), before + 1);
  const OpEnvelope& op = last_zarn_op_of(*mb, b.id());
  EXPECT_FALSE(mb->state().applied.contains(op.id()));
  // The error carries no container id, and the id was random, so it is recovered from the body of
  // the refused operation.
  const Id16 id = zarn_op_body<ZarnOp::CreateContainer>(*mb, op).id;
  EXPECT_EQ(mb->state().container(id), nullptr);
  EXPECT_FALSE(mb->keyring().has_container(id));
  // Forgetting the key in memory is not enough: without the second save in create_container, the
  // key would come back at the next load.
  EXPECT_FALSE(KeyRing::load(*mb->db())->has_container(id));
}

TEST_F(AdminTest, RemovalNeedsAnAdminAndNeverTheLastOne) {
  const TestDevice a(1), b(2);
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");

  const std::uint64_t b_before = zarn_seq(*mb, b.id());
  auto by_member = mb->remove_device(a.id());
  ASSERT_FALSE(by_member.has_value());
  EXPECT_EQ(by_member.error(), MetaError::not_allowed("only an admin can remove a device"));
  // The admin check comes before anything is authored, so B's log has not grown.
  EXPECT_EQ(zarn_seq(*mb, b.id()), b_before);

  const std::uint64_t a_before = zarn_seq(*ma, a.id());
  // A passes the admin check, so here the operation is authored and the fold decides.
  // remove_device sees that A is still active and returns before it rotates.
  auto self = ma->remove_device(a.id());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error(), MetaError::not_allowed("the removal was not accepted"));
  // Only the refused removal was authored: no rotation followed it.
  EXPECT_EQ(zarn_seq(*ma, a.id()), a_before + 1);
  EXPECT_NE(ma->state().active_device(a.id()), nullptr);
  EXPECT_EQ(ma->state().zarn_epoch, 0u);
  // A zarn rotation puts the key of epoch 1 into the ring before authoring, so a second entry here
  // would betray one that had started.
  EXPECT_EQ(ma->keyring().zarn_keys.size(), 1u);
  EXPECT_TRUE(zarn_rotations(*ma).empty());
}

TEST_F(AdminTest, RemovingADeviceRotatesWhatThisDeviceCanAndLeavesTheRestToAHolder) {
  const TestDevice a(1), b(2), c(3);
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Admin, "b.db");
  auto mc = add(*ma, c, Role::Member, "c.db");
  const Id16 x = create(*ma, "x");
  grant(*ma, x, c);
  sync(*mb, *ma);
  // B creates y and grants it to C only, so A knows the container but holds no key of it. That
  // splits the later work between A and B.
  const Id16 y = create(*mb, "y");
  grant(*mb, y, c);
  sync_all({ma.get(), mb.get(), mc.get()});
  ASSERT_TRUE(mc->state().has_grant(x, c.id()) && mc->state().has_grant(y, c.id()));
  ASSERT_FALSE(ma->state().has_grant(y, a.id()));

  // C's final seqs name every log it wrote in, with its highest seq there.
  ASSERT_TRUE(mc->author_file(x, put_op(file_id(1), std::nullopt, "from-c")).has_value());
  ASSERT_TRUE(mc->author_file(x, put_op(file_id(2), std::nullopt, "more")).has_value());
  ASSERT_TRUE(mc->author_zarn(ZarnOp{ZarnOp::RenameDevice{c.id(), "c2"}}).has_value());
  sync(*ma, *mc);
  // C's only zarn operation is the rename, giving 1, and its two files in x give 2. It wrote
  // nothing in y, so that log has no entry.
  EXPECT_EQ(*ma->final_seqs_of(c.id()), (FinalSeqs{{LogId::zarn(), 1}, {LogId::container(x), 2}}));

  // C had open grants in x and y, collected before the removal closes them. A holds only x, so it
  // rotates the zarn key and x, both from epoch 0 to 1, and passes over y.
  ASSERT_TRUE(ma->remove_device(c.id()).has_value());
  EXPECT_EQ(ma->state().active_device(c.id()), nullptr);
  EXPECT_EQ(ma->state().zarn_epoch, 1u);
  EXPECT_EQ(ma->state().container(x)->epoch, 1u);
  EXPECT_EQ(ma->state().container(y)->epoch, 0u);
  EXPECT_FALSE(ma->zarn_needs_rotation());
  // Empty although y still has its old key: the predicate reports only containers that the asking
  // device has a grant for.
  EXPECT_TRUE(ma->containers_needing_rotation().empty());

  const auto rotations = zarn_rotations(*ma);
  ASSERT_EQ(rotations.size(), 1u);
  expect_sizes(rotations[0].sealed, rotations[0].wrapped_prev);
  std::vector<Id32> active{a.id(), b.id()};
  // The ids need not sort in the order of the TestDevice numbers, while the sealed list is
  // ascending by id.
  std::sort(active.begin(), active.end());
  EXPECT_EQ(recipients(rotations[0].sealed), active);

  // B holds y and finishes the job; C gets no key of it.
  sync(*mb, *ma);
  EXPECT_FALSE(mb->zarn_needs_rotation());
  // The removal ended C's interval in y and no rotation of y has been applied since. For x, A's
  // rotation is later than the removal, so it is not listed.
  EXPECT_EQ(mb->containers_needing_rotation(), std::vector<Id16>{y});
  auto rotated = mb->rotate_container_key(y);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().to_string();
  const auto& body = zarn_op_body<ZarnOp::RotateContainerKey>(*mb, *rotated);
  EXPECT_EQ(body.epoch, 1u);
  EXPECT_EQ(recipients(body.sealed), std::vector<Id32>{b.id()});
  expect_sizes(body.sealed, body.wrapped_prev);
  EXPECT_TRUE(mb->containers_needing_rotation().empty());

  // The removed device learns none of the new keys.
  sync(*mc, *ma);
  // B rotated y after its last sync with A, so C has to hear from both engines to have seen all
  // the rotations.
  sync(*mc, *mb);
  EXPECT_EQ(mc->keyring().zarn_key(1), nullptr);
  EXPECT_EQ(mc->keyring().container_key(x, 1), nullptr);
  EXPECT_EQ(mc->keyring().container_key(y, 1), nullptr);
}

TEST_F(AdminTest, AHolderOfALaterEpochLearnsEveryEarlierOne) {
  const TestDevice a(1), b(2);
  auto ma = found(a, "a.db");
  const Id16 x = create(*ma, "x");
  ASSERT_TRUE(ma->author_file(x, put_op(file_id(1), std::nullopt, "epoch0.txt")).has_value());
  // Each pass moves both keys on by one epoch, so two passes end at epoch 2 and leave two links of
  // wrapped keys behind.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ma->rotate_container_key(x).has_value());
    ASSERT_TRUE(ma->rotate_zarn_key().has_value());
  }
  ASSERT_TRUE(ma->author_file(x, put_op(file_id(2), std::nullopt, "epoch2.txt")).has_value());

  // B joins with the zarn key of epoch 2 and is granted the container's key of epoch 2 only.
  auto mb = add(*ma, b, Role::Member, "b.db");
  grant(*ma, x, b);
  sync(*mb, *ma);
  // Only epoch 2 was sealed to B. Its key opens the wrapped key of epoch 1, and that one opens
  // epoch 0, so a break in either link fails here.
  for (std::uint32_t e = 0; e <= 2; ++e) {
    ASSERT_NE(mb->keyring().zarn_key(e), nullptr) << e;
    EXPECT_TRUE(*mb->keyring().zarn_key(e) == *ma->keyring().zarn_key(e)) << e;
    ASSERT_NE(mb->keyring().container_key(x, e), nullptr) << e;
    EXPECT_TRUE(*mb->keyring().container_key(x, e) == *ma->keyring().container_key(x, e)) << e;
  }
  // Content sealed under the oldest epoch is readable too.
  ASSERT_NE(mb->slot(x), nullptr);
  EXPECT_EQ(mb->slot(x)->fold.state_hash(), ma->slot(x)->fold.state_hash());
  EXPECT_EQ(mb->state_hash(), ma->state_hash());
}

TEST_F(AdminTest, RevokingRotatesForTheRemainingHoldersOnly) {
  const TestDevice a(1), b(2), c(3);
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");
  auto mc = add(*ma, c, Role::Member, "c.db");
  const Id16 x = create(*ma, "x");
  grant(*ma, x, b);
  grant(*ma, x, c);
  sync_all({ma.get(), mb.get(), mc.get()});

  // An admin holding the container revokes: the key moves on at once, without the revoked device.
  ASSERT_TRUE(ma->revoke_grant(x, b.id()).has_value());
  EXPECT_EQ(ma->state().container(x)->epoch, 1u);
  // revoke_grant authors the revocation and then the rotation, so A's latest zarn operation is the
  // rotation. Any operation added after it would break this lookup.
  const auto& body = zarn_op_body<ZarnOp::RotateContainerKey>(*ma, last_zarn_op_of(*ma, a.id()));
  std::vector<Id32> holders{a.id(), c.id()};
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(recipients(body.sealed), holders);
  EXPECT_TRUE(ma->containers_needing_rotation().empty());
  sync(*mb, *ma);
  EXPECT_EQ(mb->keyring().container_key(x, 1), nullptr);

  // A grantee dropping its own grant cannot rotate; a holder's predicate then asks for it.
  sync(*mc, *ma);
  // The revocation is applied before revoke_grant asks whether this device still has a grant, so C
  // skips the rotation and the call still succeeds.
  ASSERT_TRUE(mc->revoke_grant(x, c.id()).has_value());
  EXPECT_FALSE(mc->state().has_grant(x, c.id()));
  EXPECT_EQ(mc->state().container(x)->epoch, 1u);
  sync(*ma, *mc);
  // The rotation to epoch 1 covered only B's revocation. C's interval ended later than that
  // rotation's stamp, so x is due again.
  EXPECT_EQ(ma->containers_needing_rotation(), std::vector<Id16>{x});
  ASSERT_TRUE(ma->rotate_container_key(x).has_value());
  EXPECT_TRUE(ma->containers_needing_rotation().empty());
}

TEST_F(AdminTest, ZarnRotationIsDueAfterARemovalForAdminsOnlyAndOnce) {
  const TestDevice a(1), b(2), c(3);
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");
  auto mc = add(*ma, c, Role::Member, "c.db");
  sync_all({ma.get(), mb.get(), mc.get()});
  EXPECT_FALSE(ma->zarn_needs_rotation());

  // A removal authored without the rotation that remove_device adds.
  ASSERT_TRUE(ma->author_zarn(ZarnOp{ZarnOp::RemoveDevice{c.id(), *ma->final_seqs_of(c.id())}}).has_value());
  ASSERT_EQ(ma->state().active_device(c.id()), nullptr);
  // No zarn rotation has been applied yet, so there is no latest stamp to compare with and one
  // removed device is enough.
  EXPECT_TRUE(ma->zarn_needs_rotation());
  sync(*mb, *ma);
  // B has the same removal in its state, but the predicate returns false for a device that is no
  // admin.
  EXPECT_FALSE(mb->zarn_needs_rotation());

  auto rotated = ma->rotate_zarn_key();
  ASSERT_TRUE(rotated.has_value()) << rotated.error().to_string();
  // The removed device stays in the state; the rotation's later stamp is what settles the
  // predicate, so a removal asks for one rotation and not for one at each check.
  EXPECT_FALSE(ma->zarn_needs_rotation());
  EXPECT_EQ(ma->current_zarn_key()->first, 1u);
  // The new key was stored before the rotation was authored, and reaches the member.
  EXPECT_TRUE(*KeyRing::load(*ma->db())->zarn_key(1) == ma->current_zarn_key()->second);
  sync(*mb, *ma);
  ASSERT_TRUE(mb->current_zarn_key().has_value());
  EXPECT_TRUE(mb->current_zarn_key()->second == ma->current_zarn_key()->second);
}

TEST_F(AdminTest, GrantAndKeyRefusals) {
  const TestDevice a(1), b(2), stranger(9);
  auto ma = found(a, "a.db");
  auto mb = add(*ma, b, Role::Member, "b.db");
  const Id16 x = create(*ma, "x");
  sync(*mb, *ma);
  const Id16 unknown = cid(0x77);

  // The calls capture the engines by reference and run inside this test, while both are alive.
  struct Case {
    const char* name;
    Meta* m;
    std::function<vz::Result<OpEnvelope, MetaError>()> call;
    MetaError expected;
  };
  const std::vector<Case> cases{
      {"unknown container", ma.get(), [&] { return ma->grant_as(nullptr, unknown, b.id()); },
       MetaError::no_key("container")},
      {"unknown grantee", ma.get(), [&] { return ma->grant_as(nullptr, x, stranger.id()); },
       MetaError::not_found("device")},
      {"current key not held", mb.get(), [&] { return mb->grant_as(nullptr, x, b.id()); },
       MetaError::no_key("container")},
      {"rotate unknown container", ma.get(), [&] { return ma->rotate_container_key(unknown); },
       MetaError::no_key("container")},
      {"rotate without the key", mb.get(), [&] { return mb->rotate_container_key(x); },
       MetaError::no_key("container")},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = zarn_seq(*c.m, c.m->device_id());
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().to_string();
    // Each of these refusals comes before authoring, so nothing may be added to the log of the
    // device that tried.
    EXPECT_EQ(zarn_seq(*c.m, c.m->device_id()), before) << c.name;
  }
  EXPECT_FALSE(ma->current_container_key(unknown).has_value());
  // B knows x from the sync but has no key for its epoch, a different branch from the unknown
  // container above; both give an empty result.
  EXPECT_FALSE(mb->current_container_key(x).has_value());
  EXPECT_EQ(ma->current_container_key(x)->first, 0u);
}

TEST_F(AdminTest, ASealedZarnKeyOpensOnlyForItsZarnEpochAndSecret) {
  const TestDevice a(1), joiner(5), other(6);
  auto ma = found(a, "a.db");
  // Sealing needs only the public key, so the joiner does not have to be a device of the zarn yet.
  auto sealed = ma->seal_zarn_key_for(joiner.identity.kx_pk());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->first, 0u);
  EXPECT_EQ(sealed->second.size(), kSealedKeyBytes);

  auto opened = Meta::open_sealed_zarn_key(ma->zarn_id(), joiner.identity.kx_secret, 0, sealed->second);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == ma->current_zarn_key()->second);

  Id32 other_zarn = ma->zarn_id();
  // One flipped bit is enough: the zarn id is part of the info bytes, and opening needs the same
  // info as sealing.
  other_zarn[0] ^= 1;
  // 40 bytes hold the encapsulated key and 8 more, fewer than the 16-byte tag alone needs.
  const Bytes short_bytes(sealed->second.begin(), sealed->second.begin() + 40);
  struct Case {
    const char* name;
    Id32 zarn;
    const vz_crypto::KxSecret* secret;
    std::uint32_t epoch;
    Bytes sealed;
  };
  // Each case changes one argument of the call that succeeded above, so a failure points to that
  // argument.
  const std::vector<Case> cases{
      {"other epoch", ma->zarn_id(), &joiner.identity.kx_secret, 1, sealed->second},
      {"other zarn", other_zarn, &joiner.identity.kx_secret, 0, sealed->second},
      {"other secret", ma->zarn_id(), &other.identity.kx_secret, 0, sealed->second},
      {"too short", ma->zarn_id(), &joiner.identity.kx_secret, 0, short_bytes},
  };
  for (const Case& c : cases) {
    auto r = Meta::open_sealed_zarn_key(c.zarn, *c.secret, c.epoch, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), MetaError::Kind::Crypto) << c.name;
  }

  // A sealed value that opens but is no 32-byte key.
  const Bytes info = vz_crypto::zarn_key_info(ma->zarn_id(), 0);
  const Bytes odd(31, 0xAB);
  // Sealed with the right public key and info, so HPKE opens it and yields 31 bytes. Only the
  // length check in open_sealed_zarn_key can refuse it, hence malformed and not a crypto error.
  const Bytes sealed_odd = *vz_crypto::hpke_seal(joiner.identity.kx_pk(), info, odd);
  auto malformed = Meta::open_sealed_zarn_key(ma->zarn_id(), joiner.identity.kx_secret, 0, sealed_odd);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error(), MetaError::malformed("zarn key"));
}

}  // namespace
}  // namespace vz_meta
