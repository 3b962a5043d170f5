// The last copies of a file are never dropped: a store set to None keeps its copy of a file the
// container wants twice until a third durable copy is known from a fresh state made after the
// change, and the grace period after the change has passed. States that are stale, Online or
// older than the change do not count.
#include "vz_sync/replica_test_util.hpp"
#include "vz_sync/retention.hpp"

namespace vz_sync {
namespace {

using testing::ReplicaTest;
using vz_meta::Mode;
namespace mt = vz_meta::meta_test;

constexpr std::uint64_t kDayMs = 86'400'000;

class LastCopies : public ReplicaTest {
 protected:
  bool kept(const Id32& version) {
    auto missing = retention_pass(*node_, node_->primary(), c_);
    EXPECT_TRUE(missing.has_value()) << missing.error().to_string();
    auto rows = node_->primary()->retained(c_);
    EXPECT_TRUE(rows.has_value());
    return rows && rows->contains(version);
  }

  // A state of `store` hosted by the peer, made at `ms`, published as `mode`.
  void report(const Id16& store, std::uint64_t ms, Mode mode) {
    vz_meta::ReplicaState s = state_of(store, peer_, ms);
    s.mode = mode;
    accept(s, peer_);
  }

  // A committed file the container wants twice, held by this device's store and the peer's (both
  // pinned, the peer's reported); a removable store `usb_` pinned too, holding nothing yet.
  Id32 wanted_twice() {
    update_container([](vz_meta::ZarnOp::UpdateContainer& u) { u.target_copies = 2; });
    usb_ = add_removable(3, "usb");
    for (const Id16& s : {mine(), theirs(), usb_}) set_settings(s, Mode::Pinned);
    const Id32 v = put(mt::file_id(1), "a.txt", "wanted twice", std::nullopt, true);
    report(theirs(), now(), Mode::Pinned);
    return v;
  }

  Id16 usb_{};
};

TEST_F(LastCopies, ANoneStoreKeepsItsCopyUntilAThirdFreshDurableCopyAndTheGrace) {
  const Id32 v = wanted_twice();

  const std::uint64_t changed = now() + 1000;
  clock_.set(changed);
  set_settings(mine(), Mode::None);
  const std::uint64_t grace = node_->config().holding_grace_ms;
  const std::uint64_t window =  // the usb store's presumed-lost window
      node_->read([&](const vz_meta::Meta& m) { return m.state().store(usb_)->presumed_lost_after_days * kDayMs; });

  // Within the grace period nothing goes, however many copies there are.
  clock_.set(changed + 10);
  report(theirs(), changed + 5, Mode::Pinned);
  report(usb_, changed + 5, Mode::Pinned);
  EXPECT_TRUE(kept(v));

  const struct {
    const char* name;
    std::uint64_t clock;       // the node's time for the pass
    std::uint64_t usb_made;    // when the usb state was made
    Mode usb_mode;
    bool kept;
  } steps[] = {
      {"the third copy's host published it as Online", changed + grace + 10, changed + grace + 1, Mode::Online, true},
      {"the third copy's state is stale", changed + grace + window + 100, changed + grace + 2, Mode::Pinned, true},
      {"a fresh durable third copy made after the change", changed + grace + window + 200,
       changed + grace + window + 50, Mode::Pinned, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.set(s.clock);
    report(theirs(), s.clock - 1, Mode::Pinned);  // the second copy stays fresh throughout
    report(usb_, s.usb_made, s.usb_mode);
    EXPECT_EQ(kept(v), s.kept);
  }
}

TEST_F(LastCopies, StatesMadeBeforeTheChangeDoNotCount) {
  const Id32 v = wanted_twice();
  report(usb_, now(), Mode::Pinned);

  const std::uint64_t changed = now() + 1000;
  clock_.set(changed);
  set_settings(mine(), Mode::None);
  clock_.set(changed + node_->config().holding_grace_ms + 10);
  EXPECT_TRUE(kept(v));  // both other copies are known only from before the change
  report(usb_, now() - 1, Mode::Pinned);
  EXPECT_TRUE(kept(v));  // one of them is confirmed since: still one short
  report(theirs(), now() - 1, Mode::Pinned);
  EXPECT_FALSE(kept(v));
}

}  // namespace
}  // namespace vz_sync
