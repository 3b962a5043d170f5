// The rules of the zarn fold: who may do what, removals and their refold, fork reports, rotations.
#include "vz_meta/zarn.hpp"

#include <gtest/gtest.h>

#include "vz_meta/zarn_test_util.hpp"

namespace vz_meta {
namespace {

using namespace zarn_test;

// An entry the fold refuses raises no error, it is just absent from `applied`, so this lookup by
// op id is how the tests tell an accepted operation from a skipped one.
bool applied(const ZarnState& s, const ZarnEntry& e) { return s.applied.contains(e.op_id); }

TEST(ZarnFold, GenesisFoundsTheZarn) {
  Device a(1, "alpha");
  Log log(a);
  ZarnState s = log.fold();
  ASSERT_TRUE(s.is_admin(a.id()));
  EXPECT_EQ(s.admin_count(), 1u);
  const StoreInfo* own = s.store(a.store());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own->builtin_device(), a.id());
  EXPECT_EQ(own->scrub_interval_days, 30u);
  EXPECT_EQ(own->presumed_lost_after_days, 30u);
  // The single op id is that of the genesis, which Log also uses as the zarn id.
  EXPECT_EQ(s.applied, std::set<Id32>{log.zarn_id()});
  EXPECT_EQ(s.zarn_epoch, 0u);
  EXPECT_EQ(s.latest, log.entries()[0].hlc);
}

// Each case spoils one property of an otherwise valid genesis, so a fold that lost just that check
// would fail under its own trace.
TEST(ZarnFold, GenesisIsAppliedOnlyWhenItFoundsThisZarn) {
  Device a(1), b(2);
  struct Case {
    const char* what;
    void (*spoil)(ZarnEntry&, const Device& other);
  };
  const Case cases[] = {
      {"op id is not the zarn id", [](ZarnEntry& e, const Device&) { e.op_id[0] ^= 1; }},
      {"seq is not 1", [](ZarnEntry& e, const Device&) { e.seq = 2; }},
      {"author differs from the founding device", [](ZarnEntry& e, const Device& o) { e.author = o.id(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log log(a);
    c.spoil(log.entries()[0], b);
    ZarnState s = log.fold();
    EXPECT_TRUE(s.devices.empty());
    EXPECT_TRUE(s.applied.empty());
  }
  // A second genesis (even a copy of the first, by another op) is skipped once a device exists.
  Log log(a);
  ZarnEntry again = log.entries()[0];
  // The first genesis is at 1001 ms, so at 9999 ms the copy sorts after it and meets a zarn that
  // already has its founding device.
  again.hlc = Hlc::from_ms(9999);
  again.op_id[0] ^= 1;
  log.entries().push_back(again);
  EXPECT_EQ(log.fold().applied.size(), 1u);
}

// The zarn must keep at least one admin. m joins as a Member, so a is the only admin throughout
// and each attempt to take that role away has to be skipped.
TEST(ZarnFold, TheLastAdminCannotBeRemovedDemotedOrForkedOut) {
  Device a(1), m(2);
  Log log(a);
  log.op(a, admit(m));
  const ZarnEntry self_remove = log.op(a, remove_device(a));
  const ZarnEntry self_demote = log.op(a, set_role(a, Role::Member));
  // Two envelopes at seq 3 with different salts are real proof of a fork, so the report is refused
  // because of whom it would remove and not for want of evidence.
  ZarnOp::ReportFork report{log.envelope(a, LogId::zarn(), 3, 1), log.envelope(a, LogId::zarn(), 3, 2), {}};
  const ZarnEntry fork = log.op(m, ZarnOp{report});
  ZarnState s = log.fold();
  EXPECT_FALSE(applied(s, self_remove));
  EXPECT_FALSE(applied(s, self_demote));
  EXPECT_FALSE(applied(s, fork));
  EXPECT_TRUE(s.is_admin(a.id()));
  EXPECT_EQ(s.admin_count(), 1u);
}

TEST(ZarnFold, WithTwoAdminsOneMayRemoveOrDemoteTheOther) {
  Device a(1), b(2);
  {
    Log log(a);
    log.op(a, admit(b, Role::Admin));
    const ZarnEntry demote_self = log.op(a, set_role(a, Role::Member));
    ZarnState s = log.fold();
    EXPECT_TRUE(applied(s, demote_self));
    EXPECT_FALSE(s.is_admin(a.id()));
    EXPECT_TRUE(s.is_admin(b.id()));
  }
  {
    Log log(a);
    log.op(a, admit(b, Role::Admin));
    // The removal lists no final seqs although a founded the zarn and admitted b. It is still
    // expected to apply and to leave one admin.
    const ZarnEntry removal = log.op(b, remove_device(a));
    ZarnState s = log.fold();
    EXPECT_TRUE(applied(s, removal));
    EXPECT_EQ(s.admin_count(), 1u);
    EXPECT_TRUE(s.store(a.store()) == nullptr);  // its built-in store goes with it
  }
}

// m's operations get seqs 1 to 7, one per container, so the loop index is both container id and
// seq. With the final seq at 5, containers 1 to 5 stand while 6 and 7 vanish, though they sort
// before the removal. A single forward pass would have applied them by the time it met the
// removal, hence the refold.
TEST(ZarnFold, RemovalWithFinalSeqFiveDropsLaterOpsAfterRefold) {
  Device a(1), m(2);
  Log log(a);
  log.op(a, admit(m, Role::Admin));
  std::vector<Id32> ops;
  for (std::uint8_t i = 1; i <= 7; ++i) ops.push_back(log.op(m, create_container(id16(i))).op_id);
  // The removal comes after all seven operations, but only the first five stay.
  log.op(a, remove_device(m, {{LogId::zarn(), 5}}));
  ZarnState s = log.fold();
  for (std::uint8_t i = 1; i <= 7; ++i) {
    SCOPED_TRACE(int(i));
    EXPECT_EQ(s.container(id16(i)) != nullptr, i <= 5);
    EXPECT_EQ(s.applied.contains(ops[i - 1]), i <= 5);
  }
  // A removed device keeps its record in `devices`, marked as removed, so its final seqs can still
  // be looked up.
  ASSERT_TRUE(s.devices.at(m.id()).removed);
  EXPECT_EQ(s.devices.at(m.id()).removed->final_seq(LogId::zarn()), 5u);
}

// The final seqs name just a container log, and a log absent from them keeps nothing, so all of
// m's zarn operations are undone. That takes x out of `devices` altogether, while m, admitted by
// a, stays there marked as removed.
TEST(ZarnFold, RemovalWithoutZarnEntryUndoesEverythingTheDeviceDid) {
  Device a(1), m(2), x(3);
  Log log(a);
  log.op(a, admit(m, Role::Admin));
  log.op(m, create_container(id16(7)));
  log.op(m, admit(x));
  log.op(a, remove_device(m, {{LogId::container(id16(7)), 40}}));
  ZarnState s = log.fold();
  EXPECT_EQ(s.container(id16(7)), nullptr);
  EXPECT_FALSE(s.devices.contains(x.id()));
  EXPECT_TRUE(s.devices.at(m.id()).removed);
}

TEST(ZarnFold, RemovalClosesOpenGrants) {
  Device a(1), m(2);
  Log log(a);
  log.op(a, admit(m));
  log.op(a, create_container(id16(1)));
  log.op(a, grant(id16(1), m));
  const ZarnEntry removal = log.op(a, remove_device(m));
  ZarnState s = log.fold();
  const GrantState& g = s.grants.at({id16(1), m.id()});
  ASSERT_EQ(g.intervals.size(), 1u);
  // The interval closes at the removal's own stamp, just as a revoke at that moment would close
  // it.
  EXPECT_EQ(g.intervals[0].end, removal.stamp());
  // Creating the container made a a holder without any grant operation, so a is the one left.
  EXPECT_TRUE(s.grant_holders(id16(1)) == std::vector<Id32>{a.id()});
}

TEST(ZarnFold, ForkReportRemovesTheForkedDeviceBeforeTheForkedSeq) {
  Device a(1), m(2), r(3);
  Log log(a);
  log.op(a, admit(m));
  log.op(a, admit(r));
  const LogId forked_log = LogId::container(id16(9));
  // The claimed 20 for the forked log lies past the fork at seq 12, so it is cut to 12 - 1 = 11,
  // the last seq before the two histories part. The zarn log shows no fork and keeps its reported
  // 3.
  ZarnOp::ReportFork report{log.envelope(m, forked_log, 12, 1), log.envelope(m, forked_log, 12, 2),
                            {{LogId::zarn(), 3}, {forked_log, 20}}};
  // A member may report; the reporter needs no role.
  const ZarnEntry e = log.op(r, ZarnOp{report});
  ZarnState s = log.fold();
  ASSERT_TRUE(applied(s, e));
  const Removal& rm = *s.devices.at(m.id()).removed;
  EXPECT_TRUE(rm.forked);
  EXPECT_EQ(rm.at, e.stamp());
  EXPECT_EQ(rm.final_seq(forked_log), 11u);
  EXPECT_EQ(rm.final_seq(LogId::zarn()), 3u);
}

// The seq before the fork would be 0 - 1, which in an unsigned 64-bit integer wraps to the largest
// value and would keep the entire log. The expected final seq is 0 instead, and as the report
// lists no other logs, that is the whole map.
TEST(ZarnFold, ForkReportAtSeqZeroKeepsNothingOfThatLog) {
  Device a(1), m(2);
  Log log(a);
  log.op(a, admit(m));
  const LogId forked_log = LogId::container(id16(9));
  ZarnOp::ReportFork report{log.envelope(m, forked_log, 0, 1), log.envelope(m, forked_log, 0, 2), {}};
  const ZarnEntry e = log.op(a, ZarnOp{report});
  ZarnState s = log.fold();
  ASSERT_TRUE(applied(s, e));
  EXPECT_EQ(s.devices.at(m.id()).removed->final_seqs, (std::map<LogId, std::uint64_t>{{forked_log, 0}}));
}

// Proof takes two different envelopes with valid signatures by one author, in one log, at one seq.
// Each case spoils one of these conditions, except the last, whose bytes are no envelope at all.
// The reporter and the target are both in good standing, so the proof alone decides.
TEST(ZarnFold, ForkReportWithoutProofIsSkipped) {
  Device a(1), m(2), r(3);
  // The envelopes come from a separate log, but Log derives the zarn id from the founder, so they
  // carry the same zarn id as the logs built in the loop.
  Log base(a);
  const Bytes one = base.envelope(m, LogId::zarn(), 4, 1);
  Bytes tampered = base.envelope(m, LogId::zarn(), 4, 2);
  tampered[tampered.size() - 1] ^= 1;  // the signature no longer verifies
  const struct {
    const char* what;
    Bytes second;
  } cases[] = {
      {"the same envelope twice", one},
      {"another seq", base.envelope(m, LogId::zarn(), 5, 2)},
      {"another author", base.envelope(r, LogId::zarn(), 4, 2)},
      {"another log", base.envelope(m, LogId::container(id16(1)), 4, 2)},
      {"a bad signature", tampered},
      {"no envelope", Bytes{1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log log(a);
    log.op(a, admit(m));
    log.op(a, admit(r));
    const ZarnEntry e = log.op(r, ZarnOp{ZarnOp::ReportFork{one, c.second, {}}});
    ZarnState s = log.fold();
    EXPECT_FALSE(applied(s, e));
    EXPECT_TRUE(s.devices.at(m.id()).active());
  }
}

// Both container rotations were made from epoch 0 and ask for epoch 1. The earlier one takes the
// container there, after which just 2 would follow: the second 1 is stale and 3 leaves a gap. The
// zarn key counts its own epochs by the same rule.
TEST(ZarnFold, SameEpochDoubleRotationKeepsTheEarlierStamp) {
  Device a(1), b(2);
  Log log(a);
  log.op(a, admit(b, Role::Admin));
  log.op(a, create_container(id16(1)));
  log.op(a, grant(id16(1), b));
  const ZarnEntry first = log.op(b, rotate_container(id16(1), 1));
  const ZarnEntry second = log.op(a, rotate_container(id16(1), 1));
  const ZarnEntry skipping = log.op(a, rotate_container(id16(1), 3));
  const ZarnEntry zfirst = log.rotate_zarn(b, 1);
  const ZarnEntry zsecond = log.rotate_zarn(a, 1);
  ZarnState s = log.fold();
  EXPECT_TRUE(applied(s, first));
  EXPECT_FALSE(applied(s, second));
  EXPECT_FALSE(applied(s, skipping));
  EXPECT_EQ(s.container(id16(1))->epoch, 1u);
  EXPECT_TRUE(applied(s, zfirst));
  EXPECT_FALSE(applied(s, zsecond));
  EXPECT_EQ(s.zarn_epoch, 1u);
}

TEST(ZarnFold, SameClockValueIsOrderedByAuthorThenOpId) {
  Device a(1), b(2);
  Log log(a);
  log.op(a, admit(b, Role::Admin));
  log.op(a, create_container(id16(1)));
  log.op(a, grant(id16(1), b));
  log.op(a, rotate_container(id16(1), 1));
  log.op(b, rotate_container(id16(1), 1));
  auto& entries = log.entries();
  ZarnEntry& x = entries[entries.size() - 2];
  ZarnEntry& y = entries[entries.size() - 1];
  // With equal clock values the author decides, so the rotation by the lower device id is folded
  // first and takes epoch 1, whichever was appended first.
  y.hlc = x.hlc;
  // Device ids are public keys, so their order does not follow from the seeds 1 and 2 and is
  // worked out here. x and y refer into the log's own vector, so no operation may be appended
  // while they are in use.
  const ZarnEntry& lower = a.id() < b.id() ? x : y;
  const ZarnEntry& upper = a.id() < b.id() ? y : x;
  ZarnState s = log.fold();
  EXPECT_TRUE(applied(s, lower));
  EXPECT_FALSE(applied(s, upper));
}

// Epoch 1 is the proper next one, so m's role is all that stands against this rotation.
TEST(ZarnFold, ZarnRotationNeedsAnAdmin) {
  Device a(1), m(2);
  Log log(a);
  log.op(a, admit(m));
  const ZarnEntry e = log.rotate_zarn(m, 1);
  ZarnState s = log.fold();
  EXPECT_FALSE(applied(s, e));
  EXPECT_EQ(s.zarn_epoch, 0u);
}

// The right to pass on access comes from holding a grant, and a role gives none: b is an admin
// without access and is refused, m is a plain member with a grant and succeeds.
TEST(ZarnFold, GrantsArePassedOnByHoldersNotByAdmins) {
  Device a(1), b(2), m(3), x(4);
  Log log(a);
  log.op(a, admit(b, Role::Admin));
  log.op(a, admit(m));
  log.op(a, admit(x));
  log.op(a, create_container(id16(1)));
  const ZarnEntry by_admin_without_access = log.op(b, grant(id16(1), x));
  log.op(a, grant(id16(1), m));
  const ZarnEntry request = log.op(x, ZarnOp{ZarnOp::RequestGrant{id16(1)}});
  // The same request is still open, so the repeat would change nothing and is skipped.
  const ZarnEntry repeat = log.op(x, ZarnOp{ZarnOp::RequestGrant{id16(1)}});
  // Folding midway does not disturb the log: fold() is const and computes the state from the
  // entries each time.
  EXPECT_EQ(log.fold().requests.size(), 1u);
  // This grant answers x's open request, which is why no requests are left at the end.
  const ZarnEntry by_member = log.op(m, grant(id16(1), x, 2));
  const ZarnEntry again_open = log.op(a, grant(id16(1), x, 5));
  ZarnState s = log.fold();
  EXPECT_FALSE(applied(s, by_admin_without_access));
  EXPECT_TRUE(applied(s, request));
  EXPECT_FALSE(applied(s, repeat));
  EXPECT_TRUE(applied(s, by_member));
  EXPECT_TRUE(s.requests.empty());
  // Granting while the interval is open adds none but raises the epoch.
  EXPECT_TRUE(applied(s, again_open));
  const GrantState& g = s.grants.at({id16(1), x.id()});
  EXPECT_EQ(g.intervals.size(), 1u);
  // The grant by m set epoch 2 and the one by a raised it to 5.
  EXPECT_EQ(g.epoch, 5u);
}

// An interval includes its start and excludes its end, and a regrant opens a new one instead of
// reopening the old, so the time between revoke and regrant stays without access.
TEST(ZarnFold, RevokeAndRegrantRecordTwoIntervals) {
  Device a(1), b(2);
  Log log(a);
  log.op(a, admit(b));
  log.op(a, create_container(id16(1)));
  const ZarnEntry g1 = log.op(a, grant(id16(1), b));
  const ZarnEntry r = log.op(b, revoke(id16(1), b));  // a device may give up its own access
  const ZarnEntry g2 = log.op(a, grant(id16(1), b));
  ZarnState s = log.fold();
  const auto& iv = s.grants.at({id16(1), b.id()}).intervals;
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_EQ(iv[0].start, g1.stamp());
  EXPECT_EQ(iv[0].end, r.stamp());
  EXPECT_EQ(iv[1].start, g2.stamp());
  EXPECT_FALSE(iv[1].end);
  // The revoke stamp itself is outside; the regrant's clock value is inside again.
  EXPECT_TRUE(s.authorises_file_op(id16(1), b.id(), 1, Stamp{Hlc(r.hlc.value() - 1), b.id()}));
  EXPECT_FALSE(s.authorises_file_op(id16(1), b.id(), 1, r.stamp()));
  EXPECT_TRUE(s.authorises_file_op(id16(1), b.id(), 1, Stamp{Hlc(g2.hlc.value() + 1), b.id()}));
}

TEST(ZarnFold, StoreSettingsOnARemovableStoreNeverMakeItACacheOrMoveIt) {
  Device a(1), m(2);
  const Id16 usb = id16(0x55);
  const Id16 c = id16(1);
  struct Case {
    const char* what;
    bool by_member;
    bool on_builtin;
    std::optional<Mode> mode;
    // An empty outer optional leaves the path alone, while an outer one holding an empty inner
    // asks for the path to be cleared. A removable store refuses both setting and clearing.
    std::optional<std::optional<std::string>> storage_path;
    bool expect_applied;
  };
  const Case cases[] = {
      {"mode Online", false, false, Mode::Online, std::nullopt, false},
      {"a storage path", false, false, std::nullopt, std::optional<std::string>("/x"), false},
      {"a cleared storage path", false, false, std::nullopt, std::optional<std::string>(), false},
      {"mode Pinned", false, false, Mode::Pinned, std::nullopt, true},
      {"member on a removable store", true, false, Mode::Pinned, std::nullopt, false},
      {"member on its own built-in store", true, true, Mode::Online, std::optional<std::string>("/p"), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Log log(a);
    log.op(a, admit(m));
    log.op(a, add_store(usb));
    log.op(a, create_container(c));
    // on_builtin picks m's own store, so the table sets it just where by_member is set too.
    ZarnOp op = store_settings(k.on_builtin ? m.store() : usb, c);
    auto& set = std::get<ZarnOp::SetStoreSettings>(op.value);
    set.mode = k.mode;
    set.storage_path = k.storage_path;
    // op is copied into the log, so `set` still refers to a live operation when its store is read
    // in the last check.
    const ZarnEntry e = log.op(k.by_member ? m : a, op);
    ZarnState s = log.fold();
    EXPECT_EQ(applied(s, e), k.expect_applied);
    // A refused operation must leave no settings behind, not even an entry with defaults.
    EXPECT_EQ(s.explicit_settings.contains({set.store, c}), k.expect_applied);
  }
}

// `assigned` records when the mode left None. The None before that does not count as an
// assignment, and the None after it does not erase the time.
TEST(ZarnFold, StoreSettingsKeepTheirFirstAssignment) {
  Device a(1);
  const Id16 usb = id16(0x55);
  Log log(a);
  log.op(a, add_store(usb));
  log.op(a, create_container(id16(1)));
  log.op(a, store_mode(usb, id16(1), Mode::None));
  const ZarnEntry pinned = log.op(a, store_mode(usb, id16(1), Mode::Pinned));
  log.op(a, store_mode(usb, id16(1), Mode::None));
  // The mode is left unset here, so the operation sets the limit and moves neither time, although
  // it comes two milliseconds after `pinned`.
  ZarnOp limit = store_settings(usb, id16(1));
  std::get<ZarnOp::SetStoreSettings>(limit.value).cache_limit_bytes = 5;
  log.op(a, limit);
  ZarnState s = log.fold();
  const ExplicitSettings& e = s.explicit_settings.at({usb, id16(1)});
  EXPECT_EQ(e.assigned, pinned.hlc);
  EXPECT_EQ(e.obligations_changed, Hlc(pinned.hlc.value() + (1 << 16)));  // the last mode change
  EXPECT_EQ(e.mode, Mode::None);
  EXPECT_EQ(e.cache_limit_bytes, 5u);
}

TEST(ZarnFold, StoresAndLocations) {
  Device a(1);
  const Id16 usb = id16(0x55), loc = id16(0x66);
  Log log(a);
  log.op(a, ZarnOp{ZarnOp::AddLocation{loc, "home"}});
  log.op(a, ZarnOp{ZarnOp::AddLocation{loc, "office"}});  // a known id is renamed
  log.op(a, add_store(usb));
  // The empty last field leaves that period unchanged, so the 180 days checked below are what an
  // added store starts with, against 30 for a built-in one.
  log.op(a, ZarnOp{ZarnOp::UpdateStore{usb, "disk", std::optional<Id16>(loc), 7, std::nullopt}});
  const ZarnEntry builtin_update =
      log.op(a, ZarnOp{ZarnOp::UpdateStore{a.store(), "ignored", std::optional<Id16>(loc), std::nullopt, 9}});
  const ZarnEntry remove_builtin = log.op(a, ZarnOp{ZarnOp::RemoveStore{a.store()}});
  ZarnState before = log.fold();
  EXPECT_EQ(before.locations.at(loc), "office");
  EXPECT_EQ(before.store_name(usb), "disk");
  EXPECT_EQ(before.store(usb)->scrub_interval_days, 7u);
  EXPECT_EQ(before.store(usb)->presumed_lost_after_days, 180u);
  // The update counts as applied although part of it has no effect: the built-in store takes the
  // new period and ignores the name.
  EXPECT_TRUE(applied(before, builtin_update));
  EXPECT_FALSE(before.store(a.store())->name);
  EXPECT_EQ(before.store(a.store())->presumed_lost_after_days, 9u);
  EXPECT_FALSE(applied(before, remove_builtin));

  // Removing a location must also clear it from the stores placed there, or they would keep an id
  // that no longer names anything.
  log.op(a, ZarnOp{ZarnOp::RemoveLocation{loc}});
  ZarnState after = log.fold();
  EXPECT_FALSE(after.locations.contains(loc));
  EXPECT_FALSE(after.store(usb)->location);
  EXPECT_FALSE(after.store(a.store())->location);
}

// m is a plain member, so it may rename itself but not x.
TEST(ZarnFold, RenamesAndRemovedIds) {
  Device a(1), m(2), x(3);
  Log log(a);
  log.op(a, admit(m));
  log.op(a, admit(x));
  const ZarnEntry own = log.op(m, ZarnOp{ZarnOp::RenameDevice{m.id(), "mine"}});
  const ZarnEntry other = log.op(m, ZarnOp{ZarnOp::RenameDevice{x.id(), "yours"}});
  log.op(a, remove_device(x));
  // The record of x stays behind after its removal and keeps the id taken, so even an admin cannot
  // admit it again.
  const ZarnEntry readd = log.op(a, admit(x));
  ZarnState s = log.fold();
  EXPECT_TRUE(applied(s, own));
  EXPECT_FALSE(applied(s, other));
  EXPECT_EQ(s.device_name(m.id()), "mine");
  EXPECT_FALSE(applied(s, readd));
  EXPECT_FALSE(s.devices.at(x.id()).active());
}

// An entry that cannot be read yet still moves `latest`, though it changes nothing else the test
// looks at and stays out of `applied`.
TEST(ZarnFold, UnopenedOperationCountsOnlyForLatestUntilOpened) {
  Device a(1);
  Log log(a);
  log.unopened(a);
  ZarnState s = log.fold();
  EXPECT_EQ(s.applied.size(), 1u);
  EXPECT_EQ(s.latest, log.entries().back().hlc);
  // Once its key is known the same entry is applied in its place.
  ZarnEntry& e = log.entries().back();
  // Just the item is replaced. Op id, seq and clock value stay as they were, so the operation
  // takes effect at its original place in the order.
  e.item = std::make_shared<ZarnItem>(ZarnItem{ZarnItem::Op{create_container(id16(1))}});
  EXPECT_TRUE(applied(log.fold(), e));
}

}  // namespace
}  // namespace vz_meta
