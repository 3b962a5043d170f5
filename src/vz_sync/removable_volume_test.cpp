// Removable stores on real file systems: a loop-mounted ext4 image and a loop-mounted FAT image
// (no symbolic links, case-insensitive names, 2-second times, as most removable sticks are). The
// store is created, filled by the tick, declared safe to remove, then the volume is lazily
// unmounted while attached: the next tick detaches it, and once mounted again the next scan
// attaches it. Skipped (with the reason) where images cannot be made or mounted.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vz/rt/rt_test_util.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/retention.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using vz_meta::Meta;
using vz_meta::Mode;
using vz_meta::ZarnOp;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class VolumeTest : public testing::NodeTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting images needs root";
    const std::string mkfs = GetParam() == "ext4" ? "mkfs.ext4 -q -F" : "mkfs.vfat";
    img_ = dir_ / ("volume." + GetParam());
    mnt_ = dir_ / "mnt";
    fs::create_directories(mnt_);
    if (!sh("truncate -s 64M '" + img_.string() + "'") || !sh(mkfs + " '" + img_.string() + "'")) {
      GTEST_SKIP() << "cannot make a " << GetParam() << " image (is dosfstools installed?)";
    }
    if (!mount()) GTEST_SKIP() << "a loop-mounted " << GetParam() << " image cannot be mounted here";
    NodeConfig c;
    c.reserve_bytes = 0;
    c.scan_volumes = false;
    c.store_search_paths = {mnt_};
    ASSERT_TRUE(make_node(std::move(c)));
    events_.emplace(node_->subscribe());
  }
  void TearDown() override {
    node_.reset();
    if (mounted_) sh("umount -l '" + mnt_.string() + "'");
    NodeTest::TearDown();
  }

  bool mount() {
    mounted_ = sh("mount -o loop '" + img_.string() + "' '" + mnt_.string() + "'");
    return mounted_;
  }
  // Lazily unmounts, as a yanked stick goes away while files on it are still open.
  void yank() { ASSERT_TRUE(sh("umount -l '" + mnt_.string() + "'")); }
  // Waits until no loop device holds the image any more (the last file on it was closed).
  bool released() {
    for (int i = 0; i < 500; ++i) {
      if (!sh("losetup -j '" + img_.string() + "' | grep -q ."))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void tick() {
    ioc_.restart();
    vz::testing::run(ioc_, maintain(node_));
  }
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const Event& e : testing::drain<Event>(*events_)) n += e.name() == name ? 1 : 0;
    return n;
  }

  fs::path img_;
  fs::path mnt_;
  bool mounted_ = false;
  std::optional<vz::BroadcastReceiver<Event>> events_;
};

TEST_P(VolumeTest, AStoreOnTheVolumeIsFilledDeclaredSafeDetachedWhenYankedAndAttachedWhenBack) {
  const Id16 c = node_->write([](Meta& m) { return m.create_container("docs"); })->first;
  auto made = node_->store_create(mnt_, "stick", std::nullopt, std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const Id16 id = *made;
  ZarnOp::SetStoreSettings s;
  s.store = id;
  s.container = c;
  s.mode = Mode::Pinned;
  ASSERT_TRUE(node_->write([&](Meta& m) { return m.author_zarn(ZarnOp{s}); }).has_value());
  const Id32 version = testing::put_text(*node_, c, vz_meta::meta_test::file_id(1), "a.txt", std::string(3000, 'v'));
  tick();
  auto store = node_->local_store(id);
  ASSERT_TRUE(store);
  const auto refs = node_->read([&](const Meta& m) {
    return std::get<vz_meta::Content::Refs>(m.slot(c)->fold.version(version)->body.put()->entry.content.value).refs;
  });
  for (const auto& r : refs) EXPECT_TRUE(store->has(c, r.id));
  EXPECT_TRUE(node_->flag(Node::store_key(id)));
  EXPECT_EQ(events_named("store_safe_to_remove"), 1u);
  store.reset();

  yank();
  tick();
  EXPECT_FALSE(node_->attached().lock()->contains(id));
  EXPECT_FALSE(node_->replica_states().at({id, c}).state.attached);
  ASSERT_TRUE(released()) << "the node still holds files on the yanked volume";

  ASSERT_TRUE(mount());
  node_->named_values().set("store:scan", 0);
  tick();
  EXPECT_TRUE(node_->attached().lock()->contains(id));
  auto back = node_->local_store(id);
  ASSERT_TRUE(back);
  for (const auto& r : refs) EXPECT_TRUE(back->has(c, r.id));
  EXPECT_TRUE(node_->flag(Node::store_key(id)));
}

INSTANTIATE_TEST_SUITE_P(Images, VolumeTest, ::testing::Values("ext4", "vfat"));

}  // namespace
}  // namespace vz_sync
