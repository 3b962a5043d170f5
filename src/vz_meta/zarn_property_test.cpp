// The zarn fold does not depend on the order in which operations arrived: a scripted log with every
// kind of administration folds to the same state (compared by its dump) in many random orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "vz_meta/zarn.hpp"
#include "vz_meta/zarn_test_util.hpp"

namespace vz_meta {
namespace {

using namespace zarn_test;

struct Script {
  Device a{1, "alpha"}, b{2, "beta"}, m{3, "mu"}, f{4, "phi"}, x{5, "xi"};
  Id16 docs = id16(0x10), photos = id16(0x20), usb = id16(0x55), home = id16(0x66);
  Log log{a};

  Script() {
    log.op(a, admit(b, Role::Admin));
    log.op(a, admit(m));
    log.op(b, admit(f, Role::Admin));
    log.op(a, admit(x));
    log.op(m, ZarnOp{ZarnOp::RenameDevice{m.id(), "mu's laptop"}});
    log.op(a, ZarnOp{ZarnOp::AddLocation{home, "home"}});
    log.op(a, add_store(usb, "usb disk"));
    log.op(a, ZarnOp{ZarnOp::UpdateStore{usb, std::nullopt, std::optional<Id16>(home), 14, std::nullopt}});
    log.op(a, create_container(docs, "docs"));
    log.op(b, create_container(photos, "photos"));
    log.op(a, grant(docs, m));
    log.op(x, ZarnOp{ZarnOp::RequestGrant{docs}});
    log.op(m, grant(docs, x));  // a member holding access passes it on
    log.op(a, revoke(docs, x));
    log.op(a, grant(docs, x));
    log.op(b, grant(photos, x));
    log.op(f, create_container(id16(0x30), "phi's"));  // f's later ops are dropped by its fork report
    log.op(f, grant(id16(0x30), m));
    log.op(a, store_mode(usb, docs, Mode::Pinned));
    log.op(a, store_mode(usb, photos, Mode::Online));  // skipped: a removable store is no cache
    log.op(m, store_mode(m.store(), docs, Mode::Pinned));
    log.op(a, set_role(m, Role::Admin));
    log.op(m, set_role(a, Role::Member));
    log.tie_with_previous();
    log.rotate_zarn(a, 1);
    log.rotate_zarn(b, 1);  // same epoch: only the earlier stamp counts
    log.tie_with_previous();
    log.op(m, rotate_container(docs, 1));
    log.op(a, rotate_container(docs, 1));
    log.tie_with_previous();
    log.op(b, ZarnOp{ZarnOp::UpdateContainer{docs, "documents", 3, std::nullopt, HistoryPolicy{5, std::nullopt},
                                             std::nullopt, CommitMode{CommitMode::Manual{}}, Mode::Pinned}});
    log.op(b, ZarnOp{ZarnOp::DeleteContainer{photos}});
    // f forked its zarn log at seq 1: none of its zarn operations count.
    log.op(m, ZarnOp{ZarnOp::ReportFork{log.envelope(f, LogId::zarn(), 1, 1), log.envelope(f, LogId::zarn(), 1, 2),
                                        {{LogId::container(docs), 9}}}});
    log.op(x, ZarnOp{ZarnOp::RenameDevice{x.id(), "xi renamed"}});  // beyond x's final seq
    log.op(b, remove_device(x, {{LogId::zarn(), 1}, {LogId::container(docs), 4}}));
    log.rotate_zarn(m, 2);
    log.op(b, ZarnOp{ZarnOp::RestoreContainer{photos}});
    log.unopened(a);
  }
};

TEST(ZarnFoldProperty, AnyArrivalOrderFoldsToTheSameState) {
  Script sc;
  const ZarnState reference = sc.log.fold();

  // The script exercises what it claims to; otherwise the comparison below proves little.
  ASSERT_TRUE(reference.devices.at(sc.f.id()).removed);
  EXPECT_TRUE(reference.devices.at(sc.f.id()).removed->forked);
  EXPECT_EQ(reference.container(id16(0x30)), nullptr);  // created by f in its forked seq
  ASSERT_TRUE(reference.devices.at(sc.x.id()).removed);
  EXPECT_EQ(reference.device_name(sc.x.id()), "xi");
  EXPECT_TRUE(reference.requests.empty());
  EXPECT_EQ(reference.zarn_epoch, 2u);
  EXPECT_EQ(reference.container(sc.docs)->epoch, 1u);
  EXPECT_EQ(reference.container(sc.docs)->options.name, "documents");
  EXPECT_FALSE(reference.container(sc.photos)->deleted);
  // a promotes m and m demotes a at one clock value: the author order decides whether m was admin.
  EXPECT_EQ(reference.is_admin(sc.a.id()), sc.m.id() < sc.a.id());
  EXPECT_TRUE(reference.is_admin(sc.m.id()));
  EXPECT_EQ(reference.grants.at({sc.docs, sc.x.id()}).intervals.size(), 2u);
  EXPECT_EQ(reference.settings(sc.usb, sc.docs).mode, Mode::Pinned);
  EXPECT_FALSE(reference.explicit_settings.contains({sc.usb, sc.photos}));
  EXPECT_LT(reference.applied.size(), sc.log.entries().size());

  const std::string expected = reference.dump();

  // The result is a fixed point: one more pass under the limits it implies changes nothing.
  std::vector<ZarnEntry> sorted = sc.log.entries();
  std::sort(sorted.begin(), sorted.end(), [](const ZarnEntry& x, const ZarnEntry& y) {
    return std::tie(x.hlc, x.author, x.op_id) < std::tie(y.hlc, y.author, y.op_id);
  });
  FinalSeqLimits limits;
  for (const auto& [id, d] : reference.devices) {
    if (d.removed) limits[id] = d.removed->final_seq(LogId::zarn());
  }
  EXPECT_EQ(fold_once(sc.log.zarn_id(), sorted, limits).dump(), expected);

  std::vector<ZarnEntry> entries = sc.log.entries();
  std::mt19937_64 rng(0x5eed'2a4e);
  for (int i = 0; i < 300; ++i) {
    std::shuffle(entries.begin(), entries.end(), rng);
    ZarnState s = fold_zarn(sc.log.zarn_id(), entries);
    ASSERT_EQ(s.dump(), expected) << "arrival order " << i;
  }
}

TEST(ZarnFoldProperty, DumpTellsStatesApart) {
  Script sc;
  const ZarnState s = sc.log.fold();
  ZarnState t = s;
  EXPECT_EQ(t.dump(), s.dump());
  t.devices.at(sc.b.id()).info.name = "beta\"\n";
  EXPECT_NE(t.dump(), s.dump());
  t = s;
  t.explicit_settings.at({sc.usb, sc.docs}).max_behind_days = std::optional<std::uint32_t>();
  EXPECT_NE(t.dump(), s.dump());
  t = s;
  t.latest = Hlc(t.latest.value() + 1);
  EXPECT_NE(t.dump(), s.dump());
}

}  // namespace
}  // namespace vz_meta
