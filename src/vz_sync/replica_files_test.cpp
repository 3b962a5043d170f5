// The file replicas report on a real node: rows per store, reachability of built-in and
// removable stores, and the newest version each store's host had received.
#include "vz_sync/replica_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ReplicaTest;
using vz_meta::Mode;

class FileReplicasTest : public ReplicaTest {
 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    set_settings(mine(), Mode::Pinned);
    set_settings(theirs(), Mode::Pinned);
    usb_ = add_removable(0x01, "usb");
    set_settings(usb_, Mode::Pinned);
    add_removable(0x02, "spare");  // no mode, no state: no row
  }

  FileReplicas report(const Id16& file) {
    auto r = node_->file_replicas(c_, file);
    EXPECT_TRUE(r.has_value());
    return r ? *r : FileReplicas{};
  }
  static const StoreCopy* row(const FileReplicas& r, const Id16& store) {
    for (const StoreCopy& s : r.stores) {
      if (s.store == store) return &s;
    }
    return nullptr;
  }

  const Id16 file_ = vz_meta::meta_test::file_id(1);
  Id16 usb_{};
};

TEST_F(FileReplicasTest, RowsShowCopiesAndReachability) {
  const Id32 v = put(file_, "a.txt", "some text");
  // The removable store is attached to the peer, which reports it.
  accept(state_of(usb_, peer_, now()), peer_);

  FileReplicas r = report(file_);
  EXPECT_EQ(r.path, "a.txt");
  EXPECT_EQ(r.winner, v);
  EXPECT_EQ(r.durable_copies, 2u);  // this device's own store and the usb store
  EXPECT_EQ(r.locations, 1u);
  ASSERT_EQ(r.stores.size(), 3u);  // mine, usb, the peer's; not the spare store
  const StoreCopy* me = row(r, mine());
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(me->connected);  // no peer is connected, yet this device's store is here
  EXPECT_EQ(me->copy, std::optional<CopyKind>(CopyKind::Durable));
  EXPECT_EQ(me->version, std::nullopt);  // no state of its own yet
  EXPECT_EQ(me->store_name, "founder");
  const StoreCopy* usb = row(r, usb_);
  ASSERT_NE(usb, nullptr);
  EXPECT_FALSE(usb->connected);  // its host has no session
  EXPECT_EQ(usb->version, std::optional<Id32>(v));
  EXPECT_EQ(usb->version_mtime_ns, std::optional<std::int64_t>(1'000'000'000));
  EXPECT_EQ(usb->version_author, std::optional<std::string>("founder"));
  const StoreCopy* peer = row(r, theirs());
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->copy, std::nullopt);
  EXPECT_EQ(peer->version, std::nullopt);
  EXPECT_FALSE(peer->connected);

  auto session = connect(peer_);
  r = report(file_);
  EXPECT_TRUE(row(r, usb_)->connected);
  EXPECT_TRUE(row(r, theirs())->connected);

  clock_.set(now() + 5);
  auto detached = state_of(usb_, peer_, now());
  detached.attached = false;
  accept(detached, peer_);
  EXPECT_FALSE(row(report(file_), usb_)->connected);
  EXPECT_EQ(row(report(file_), usb_)->state_age_ms, 0u);
}

TEST_F(FileReplicasTest, ANewestKnownDeletionHasNoMtime) {
  put(file_, "a.txt", "first");
  ASSERT_TRUE(node_->delete_file(c_, file_, false));
  const vz_meta::AuthorSeqs after_delete = log_seqs();
  put(file_, "a.txt", "again");
  auto s = state_of(theirs(), peer_, now());
  s.log_seqs = after_delete;
  accept(s, peer_);
  const FileReplicas r = report(file_);
  const StoreCopy* peer = row(r, theirs());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->version.has_value());
  const bool is_deletion = with_fold([&](const vz_meta::ContainerFold& f) { return !f.version(*peer->version)->is_live(); });
  EXPECT_TRUE(is_deletion);
  EXPECT_EQ(peer->version_mtime_ns, std::nullopt);
  EXPECT_EQ(peer->version_author, std::optional<std::string>("founder"));
}

TEST_F(FileReplicasTest, NoReportForADeletedUnknownOrUnloadedFile) {
  put(file_, "a.txt", "first");
  ASSERT_TRUE(node_->delete_file(c_, file_, true));
  EXPECT_EQ(node_->file_replicas(c_, file_), std::nullopt);
  EXPECT_EQ(node_->file_replicas(c_, vz_meta::meta_test::file_id(9)), std::nullopt);
  EXPECT_EQ(node_->file_replicas(testing::container_id(0x55), file_), std::nullopt);
}

}  // namespace
}  // namespace vz_sync
