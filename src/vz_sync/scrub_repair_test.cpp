// A scrub finds a corrupt chunk of a version the primary store is pinned to hold; the next
// maintenance tick brings a good copy from an attached store, the quarantined copy goes, and the
// next pass and the container's health show nothing left to repair.
#include "vz_sync/retention.hpp"
#include "vz_sync/scrub_test_util.hpp"

namespace vz_sync {
namespace {

using testing::make_chunk;
using testing::ScrubTest;
using testing::TestChunk;

class ScrubRepair : public ScrubTest {
 protected:
  void pin_primary() {
    write_ok([&](vz_meta::Meta& m) {
      vz_meta::ZarnOp::SetStoreSettings s;
      s.store = node_->primary()->store_id();
      s.container = c_;
      s.mode = vz_meta::Mode::Pinned;
      return m.author_zarn(vz_meta::ZarnOp{s});
    });
  }
  void tick() {
    ioc_.restart();
    vz::testing::run(ioc_, maintain(node_));
  }
  bool integrity_health() {
    auto h = node_->container_health(c_);
    EXPECT_TRUE(h.has_value());
    if (!h) return false;
    return std::find(h->conditions.begin(), h->conditions.end(), Health::Integrity) != h->conditions.end();
  }
};

TEST_F(ScrubRepair, TheNextTickRepairsWhatAPassFoundDamaged) {
  pin_primary();
  auto spare = attach_store(0x44);
  ASSERT_TRUE(spare);
  const TestChunk a = stored(1, 300), b = stored(2, 300);
  stored(2, 300, spare);
  vz_meta::Entry e;
  e.name = "kept.bin";
  e.size = 520;
  e.mode = 0644;
  e.content.value = vz_meta::Content::Refs{{a.ref(), b.ref()}};
  ASSERT_TRUE(node_->put_entry_with(c_, Id16{3}, e, std::nullopt, std::nullopt).has_value());
  tick();  // the store's state published, complete
  EXPECT_FALSE(integrity_health());
  StoreCtx& s = *node_->primary();
  write_bytes(file_of(s, c_, b.id), make_chunk(77, 300).bytes);

  ScrubReport r = pass_ok();
  ASSERT_EQ(r.damaged.size(), 1u);
  node_->publish_states();
  EXPECT_TRUE(integrity_health());
  EXPECT_EQ(scrub_status(*node_)[0].unrepaired.size(), 1u);
  const auto quarantined = s.chunk_dir()->quarantine_path(c_, b.id);
  ASSERT_TRUE(std::filesystem::exists(quarantined));

  auto rx = node_->subscribe();
  tick();
  EXPECT_TRUE(s.has(c_, b.id));
  EXPECT_FALSE(damaged_row(s, c_, b.id));
  EXPECT_FALSE(std::filesystem::exists(quarantined));
  const auto repaired = events_of<Event::IntegrityError>(rx);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_TRUE(repaired[0].repaired);
  EXPECT_EQ(repaired[0].chunk, b.id);
  EXPECT_EQ(testing::read_file(file_of(s, c_, b.id)), b.bytes);

  clock_.set(node_->now_ms() + 10);
  r = pass_ok();
  EXPECT_TRUE(r.damaged.empty());
  EXPECT_TRUE(scrub_status(*node_)[0].unrepaired.empty());
  node_->publish_states();
  EXPECT_FALSE(integrity_health());
}

}  // namespace
}  // namespace vz_sync
