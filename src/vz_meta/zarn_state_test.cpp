// The queries of the zarn state: names, settings, grants and the file-operation authorisation.
#include "vz_meta/zarn_state.hpp"

#include <gtest/gtest.h>

#include "vz/hex.hpp"
#include "vz_meta/zarn_test_util.hpp"

namespace vz_meta {
namespace {

using namespace zarn_test;

// Builds a stamp from a bare clock value, for tests that choose their stamps by hand.
Stamp at(std::uint64_t hlc, const Id32& author) { return Stamp{Hlc(hlc), author}; }

TEST(ZarnStateBlobs, MatchTheirStoredForms) {
  // Pins the defaults as well as the layout: after the name come 2 copies and 1 location, then 00
  // for no version limit, 01 1e for 30 days, 01 for one history copy, 01 0a for Auto with 10
  // minutes and 01 for Online.
  EXPECT_EQ(vz::to_hex(ContainerOptions::created("a").serialize()), "0161020100011e01010a01");
  ZarnState s = ZarnState::empty(Id32{});
  s.stores.emplace(id16(5), StoreInfo{id16(5), StoreKind{StoreKind::Removable{}}, "usb", std::nullopt, 30, 180, false});
  s.containers.emplace(id16(1), ContainerInfo{id16(1), ContainerOptions::created("a"), Id32{}, Stamp{}, {}, 0});
  // The mode is None (02) because a removable store has no default mode. The cache limit is a
  // variable-length integer: 80 80 80 80 28 is 40 shifted left by 28 bits, which is 10 GiB. 01 1e
  // is the 30-day limit that only a known removable store gets.
  EXPECT_EQ(vz::to_hex(s.settings(id16(5), id16(1)).serialize()), "02808080802800000001" "1e0000");
}

// A zarn with founder a (admin), member m holding container 1, a removable store and member x
// without grants.
struct Fixture {
  Device a{1, "alpha"}, m{2, "mu"}, x{3, "xi"};
  Id16 c = id16(1), usb = id16(0x55);
  Log log{a};
  Fixture() {
    log.op(a, admit(m));
    log.op(a, admit(x));
    log.op(a, add_store(usb, "Disk"));
    log.op(a, create_container(c, "docs"));
    // Must stay the last operation here: RemovedDeviceCountsUpToItsFinalSeq takes the log's last
    // entry to be m's grant.
    log.op(a, grant(c, m));
  }
};

TEST(ZarnStateNames, FallBackToShortHex) {
  Fixture f;
  ZarnState s = f.log.fold();
  const Id32 stranger{0xAB, 0xCD, 0xEF, 0x01, 0x23};
  EXPECT_EQ(s.device_name(stranger), "abcdef01");
  EXPECT_EQ(s.store_name(id16(0x77)), "77777777");
  EXPECT_EQ(s.store_name(f.m.store()), "mu");
  EXPECT_EQ(s.store_name(f.usb), "Disk");

  // A built-in store whose device is unknown, and a removable store without a name.
  s.stores.emplace(builtin_store_id(stranger), StoreInfo{builtin_store_id(stranger),
                                                         StoreKind{StoreKind::Builtin{stranger}}, {}, {}, 30, 30, false});
  // Editing the folded value directly reaches the fallbacks without needing operations that lead
  // there.
  s.stores.at(f.usb).name.reset();
  // The digits come from the device id, not from the store id derived from it.
  EXPECT_EQ(s.store_name(builtin_store_id(stranger)), "abcdef01");
  EXPECT_EQ(s.store_name(f.usb), vz::to_hex(std::span<const std::uint8_t>(f.usb.data(), 4)));
}

TEST(ZarnStateNames, RemovedDeviceKeepsItsNameAndStoreByNameIsExact) {
  Fixture f;
  f.log.op(f.a, remove_device(f.m));
  ZarnState s = f.log.fold();
  EXPECT_EQ(s.device_name(f.m.id()), "mu");
  EXPECT_EQ(s.store_name(f.m.store()), "mu");
  EXPECT_EQ(s.store_by_name("mu"), nullptr);  // its store is removed
  // Differs from "Disk" only in case, so it must not match.
  EXPECT_EQ(s.store_by_name("disk"), nullptr);
  ASSERT_NE(s.store_by_name("Disk"), nullptr);
  EXPECT_EQ(s.store_by_name("Disk")->id, f.usb);
  // A built-in store has no name of its own here; it is found through its device's.
  EXPECT_EQ(s.store_by_name("alpha")->id, f.a.store());
}

TEST(ZarnStateDevices, CountsAndFinds) {
  Fixture f;
  Device b(4), r(5);
  r.info.kind = DeviceKind{DeviceKind::Recovery{f.usb}};
  f.log.op(f.a, admit(b, Role::Admin));
  f.log.op(f.a, admit(r));
  ZarnState s = f.log.fold();
  EXPECT_EQ(s.admin_count(), 2u);
  EXPECT_EQ(s.recovery_device(f.usb)->info.id, r.id());
  EXPECT_EQ(s.recovery_device(id16(9)), nullptr);
  EXPECT_EQ(s.active_physical().size(), 4u);  // a, m, x, b: not the recovery identity
  // A recovery identity refers to a store through its kind but gets no built-in store itself.
  EXPECT_FALSE(s.stores.contains(builtin_store_id(r.id())));

  f.log.op(f.a, remove_device(b));
  f.log.op(f.a, remove_device(r));
  // A fold is a snapshot, so the two removals show only after folding again.
  s = f.log.fold();
  EXPECT_EQ(s.admin_count(), 1u);
  EXPECT_FALSE(s.is_admin(b.id()));
  EXPECT_EQ(s.recovery_device(f.usb), nullptr);
}

TEST(ZarnStateSettings, DefaultsAndOverrides) {
  Fixture f;
  // The explicit mode must lose against the missing grant, which the second case below checks.
  f.log.op(f.a, store_mode(f.x.store(), f.c, Mode::Pinned));  // x holds no grant
  ZarnOp cache = store_settings(f.x.store(), f.c);
  std::get<ZarnOp::SetStoreSettings>(cache.value).cache_limit_bytes = 77;
  f.log.op(f.a, cache);
  ZarnState s = f.log.fold();

  struct Case {
    const char* what;
    Id16 store;
    Mode mode;
    std::uint64_t cache;
    std::optional<std::uint32_t> max_behind;
  };
  // The first row gets Online from the container's default through m's grant. The second loses its
  // Pinned but keeps the limit of 77, because only the mode depends on the grant. The 30 days
  // appear only for the removable store; a built-in or unknown store has no limit.
  const Case cases[] = {
      {"built-in store with a grant", f.m.store(), Mode::Online, kDefaultCacheLimitBytes, std::nullopt},
      {"built-in store without a grant, explicit Pinned", f.x.store(), Mode::None, 77, std::nullopt},
      {"removable store", f.usb, Mode::None, kDefaultCacheLimitBytes, 30},
      {"unknown store", id16(0x99), Mode::None, kDefaultCacheLimitBytes, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StoreContainerSettings got = s.settings(k.store, f.c);
    EXPECT_EQ(got.mode, k.mode);
    EXPECT_EQ(got.cache_limit_bytes, k.cache);
    EXPECT_EQ(got.max_behind_days, k.max_behind);
    EXPECT_FALSE(got.read_only);
  }
  // The assignment time is passed through even though the effective mode is None.
  EXPECT_EQ(s.settings(f.x.store(), f.c).assigned, s.explicit_settings.at({f.x.store(), f.c}).assigned);

  // Deleting the container takes it from every store; an explicit "no limit" stays absent.
  ZarnOp unlimited = store_mode(f.usb, f.c, Mode::Pinned);
  // Sets the outer optional and leaves the inner one empty, which means "no limit" and not
  // "unchanged".
  std::get<ZarnOp::SetStoreSettings>(unlimited.value).max_behind_days = std::optional<std::uint32_t>();
  f.log.op(f.a, unlimited);
  s = f.log.fold();
  EXPECT_EQ(s.settings(f.usb, f.c).mode, Mode::Pinned);
  EXPECT_EQ(s.settings(f.usb, f.c).max_behind_days, std::nullopt);
  f.log.op(f.a, ZarnOp{ZarnOp::DeleteContainer{f.c}});
  s = f.log.fold();
  EXPECT_NE(s.container(f.c), nullptr);
  // The three stores would otherwise differ: usb has an explicit Pinned, while the built-in stores
  // take the container's default through their devices' grants.
  for (const Id16& store : {f.usb, f.m.store(), f.a.store()}) EXPECT_EQ(s.settings(store, f.c).mode, Mode::None);
}

TEST(ZarnStateSettings, EffectiveHistory) {
  Fixture f;
  ZarnOp custom = store_settings(f.usb, f.c);
  std::get<ZarnOp::SetStoreSettings>(custom.value).history = StoreHistory{StoreHistory::Custom{{4, 2}}};
  f.log.op(f.a, custom);
  f.log.op(f.a, ZarnOp{ZarnOp::UpdateContainer{f.c, {}, {}, {}, HistoryPolicy{9, std::nullopt}, {}, {}, {}}});
  ZarnState s = f.log.fold();
  // One line per fallback level: usb has its own policy, m's store inherits the container's 9
  // versions without an age limit, and an unknown container falls back to 30 days without a
  // version limit.
  EXPECT_EQ(s.effective_history(f.usb, f.c), (HistoryPolicy{4, 2}));
  EXPECT_EQ(s.effective_history(f.m.store(), f.c), (HistoryPolicy{9, std::nullopt}));
  EXPECT_EQ(s.effective_history(f.usb, id16(0x42)), (HistoryPolicy{std::nullopt, 30}));
}

TEST(ZarnStateAuth, GrantIntervalsIncludeTheirStartAndExcludeTheirEnd) {
  const Id32 d{7};
  const Id16 c = id16(1);
  // Built by hand instead of folded, so that the stamps can sit exactly on the interval borders.
  ZarnState s = ZarnState::empty(Id32{});
  s.devices.emplace(d, DeviceState{DeviceInfo{d, {}, "d", "p", {}}, Role::Member, at(1, d), std::nullopt});
  s.containers.emplace(c, ContainerInfo{c, ContainerOptions::created("c"), d, at(1, d), {}, 0});
  // Granted at 10, revoked at 20, granted again at 30.
  s.grants.emplace(GrantKey{c, d}, GrantState{{{at(10, d), at(20, d)}, {at(30, d), std::nullopt}}, 0});
  // 19 lies in [10, 20), while 20 is already outside it and 29 falls in the gap before 30. The
  // last interval has no end, so 1000 counts.
  const struct {
    std::uint64_t hlc;
    bool counts;
  } cases[] = {{9, false}, {10, true}, {19, true}, {20, false}, {29, false}, {30, true}, {1000, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hlc);
    EXPECT_EQ(s.authorises_file_op(c, d, 1, at(k.hlc, d)), k.counts);
  }
  // Deleted at 35: the deletion stamp itself still counts, later stamps do not.
  s.containers.at(c).deleted = at(35, d);
  // The grant is open from 30 on, so only the deletion can make 35 and 36 differ.
  EXPECT_TRUE(s.authorises_file_op(c, d, 1, at(35, d)));
  EXPECT_FALSE(s.authorises_file_op(c, d, 1, at(36, d)));
  // An unknown container and an unknown author are both refused.
  EXPECT_FALSE(s.authorises_file_op(id16(2), d, 1, at(30, d)));
  EXPECT_FALSE(s.authorises_file_op(c, Id32{8}, 1, at(30, Id32{8})));
}

TEST(ZarnStateAuth, RemovedDeviceCountsUpToItsFinalSeq) {
  Fixture f;
  ZarnEntry granted = f.log.entries().back();
  f.log.op(f.a, remove_device(f.m, {{LogId::container(f.c), 7}}));
  f.log.op(f.a, grant(f.c, f.x));
  // Lists only another container's log, so x has no final seq for container c.
  f.log.op(f.a, remove_device(f.x, {{LogId::container(id16(9)), 7}}));
  ZarnState s = f.log.fold();
  // One clock step after m's grant. Both checks below use this stamp, so only the seq can tell
  // them apart.
  const Stamp t{Hlc(granted.hlc.value() + 1), f.m.id()};
  EXPECT_TRUE(s.authorises_file_op(f.c, f.m.id(), 7, t));
  EXPECT_FALSE(s.authorises_file_op(f.c, f.m.id(), 8, t));
  EXPECT_FALSE(s.has_grant(f.c, f.m.id()));
  // No entry for this container's log: none of its operations there count.
  const auto& xg = s.grants.at({f.c, f.x.id()}).intervals.at(0);
  EXPECT_FALSE(s.authorises_file_op(f.c, f.x.id(), 1, Stamp{xg.start.hlc, f.x.id()}));
}

TEST(ZarnStateAuth, FingerprintFollowsExactlyTheAuthorisationInputs) {
  Fixture f;
  const Bytes start = f.log.fold().auth_fingerprint(f.c);
  Device n(9);
  // None of these three operations touches container c, its grants or a holder's removal, so the
  // fingerprint must stay the same.
  f.log.op(f.a, admit(n));
  f.log.op(f.a, add_store(id16(0x56)));
  f.log.op(f.a, create_container(id16(2)));
  EXPECT_EQ(f.log.fold().auth_fingerprint(f.c), start);

  // The steps build on each other in one log, so their order matters: the revocation needs the
  // grant before it and the restoration needs the deletion. Each fingerprint is compared only with
  // the one before.
  const struct {
    const char* what;
    ZarnOp op;
  } steps[] = {
      {"a grant is opened", grant(f.c, n)},
      {"a grant is closed", revoke(f.c, n)},
      {"a holder is removed", remove_device(f.m, {{LogId::container(f.c), 3}})},
      {"the container is deleted", ZarnOp{ZarnOp::DeleteContainer{f.c}}},
      {"the container is restored", ZarnOp{ZarnOp::RestoreContainer{f.c}}},
  };
  Bytes previous = start;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.log.op(f.a, step.op);
    ZarnState s = f.log.fold();
    Bytes now = s.auth_fingerprint(f.c);
    EXPECT_NE(now, previous);
    previous = now;
  }
  // An unknown container without grants has nothing to encode.
  EXPECT_TRUE(ZarnState::empty(Id32{}).auth_fingerprint(f.c).empty());
}

TEST(ZarnStateGrants, HoldersAreActiveWithAnOpenGrant) {
  Fixture f;
  f.log.op(f.a, grant(f.c, f.x));
  // x keeps its entry in the grants map with a closed interval, so grant_holders has to look at
  // the interval and not just at the key.
  f.log.op(f.a, revoke(f.c, f.x));
  ZarnState s = f.log.fold();
  // The fixture grants only m explicitly; a is expected as a holder because it created the
  // container.
  std::vector<Id32> expected{f.a.id(), f.m.id()};
  // grant_holders returns ids in ascending order, which need not be the order the devices were
  // written in.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(s.grant_holders(f.c), expected);
  // Checks that has_grant and grant_holders agree on each device, x included.
  for (const Id32& d : {f.a.id(), f.m.id(), f.x.id()}) {
    EXPECT_EQ(s.has_grant(f.c, d), std::find(expected.begin(), expected.end(), d) != expected.end());
  }
  EXPECT_EQ(s.live_containers().size(), 1u);
  EXPECT_EQ(s.live_stores().size(), 4u);  // three built-in stores and the removable one
}

}  // namespace
}  // namespace vz_meta
