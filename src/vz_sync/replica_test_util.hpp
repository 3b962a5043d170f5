#pragma once
// A node for the copy-counting and report tests: a founded zarn over a real meta.db, one container
// shared with a second admin device, real content in the primary store, and replica states made
// and signed by the devices whose states they are, taken in through Node::accept_replica.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vz_sync/files_test_util.hpp"
#include "vz_sync/store_test_util.hpp"

namespace vz_sync::testing {

using vz_meta::Mode;

class ReplicaTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    add_peer();
    write_ok([&](vz_meta::Meta& m) { return m.grant_as(nullptr, c_, peer_.id()); });
  }

  Id16 mine() const { return node_->primary()->store_id(); }
  Id16 theirs() const { return vz_meta::builtin_store_id(peer_.id()); }
  std::uint64_t now() const { return clock_.clock()(); }

  template <class Op>
  void zarn_op(Op op) {
    write_ok([&](vz_meta::Meta& m) { return m.author_zarn(vz_meta::ZarnOp{std::move(op)}); });
  }

  void set_settings(const Id16& store, std::optional<Mode> mode,
                    std::optional<vz_meta::HistoryPolicy> history = std::nullopt, const Id16* container = nullptr,
                    std::optional<std::optional<std::uint32_t>> max_behind_days = std::nullopt) {
    vz_meta::ZarnOp::SetStoreSettings s;
    s.store = store;
    s.container = container ? *container : c_;
    s.mode = mode;
    if (history) s.history = vz_meta::StoreHistory{vz_meta::StoreHistory::Custom{*history}};
    s.max_behind_days = max_behind_days;
    zarn_op(s);
  }

  void update_container(const std::function<void(vz_meta::ZarnOp::UpdateContainer&)>& change) {
    vz_meta::ZarnOp::UpdateContainer u;
    u.id = c_;
    change(u);
    zarn_op(u);
  }

  // A removable store named `name`, known to the zarn.
  Id16 add_removable(std::uint8_t n, const std::string& name) {
    Id16 id{};
    id.fill(n);
    zarn_op(vz_meta::ZarnOp::AddStore{id, name});
    return id;
  }

  // The node's current (author, seq) pairs of the container's log.
  vz_meta::AuthorSeqs log_seqs(std::optional<Id16> container = std::nullopt) {
    auto seqs = node_->read([&](const vz_meta::Meta& m) {
      return m.log_seqs(vz_meta::LogId::container(container.value_or(c_)));
    });
    EXPECT_TRUE(seqs.has_value());
    return seqs ? *seqs : vz_meta::AuthorSeqs{};
  }

  // A state of `store` for the container, as `host` would publish it at `ms`, having received
  // everything the node has: complete and history-complete, pinned, keeping the default history.
  vz_meta::ReplicaState state_of(const Id16& store, const TestDevice& host, std::uint64_t ms) {
    vz_meta::ReplicaState s;
    s.store = store;
    s.host = host.id();
    s.container = c_;
    s.hlc = vz_meta::Hlc::from_ms(ms);
    s.mode = Mode::Pinned;
    s.attached = true;
    s.log_seqs = log_seqs();
    s.complete = true;
    s.history = vz_meta::HistoryPolicy{std::nullopt, 30};
    s.history_complete = true;
    return s;
  }

  // Signs the state as `host` and hands it to the node; the test fails when it is not kept.
  void accept(const vz_meta::ReplicaState& s, const TestDevice& host) {
    EXPECT_TRUE(node_->accept_replica(vz_meta::SignedReplicaState::sign(s, host.identity.seed)));
  }

  // Runs f on a copy-counting view made under the metadata lock.
  template <class F>
  auto with_holders(F&& f) {
    auto meta = node_->lock_meta();
    const Holders h = Holders::make(*node_, *meta);
    return f(h);
  }

  // The data chunks of a put of the container.
  std::vector<vz_meta::ChunkRef> refs_of(const Id32& version) {
    return with_fold([&](const vz_meta::ContainerFold& fold) {
      return std::get<vz_meta::Content::Refs>(fold.version(version)->body.put()->entry.content.value).refs;
    });
  }
};

}  // namespace vz_sync::testing
