// The teardown order of a mount, over fake entry points that record their calls.
#include <errno.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

// How the fake loop behaves.
enum class Loop {
  EndsWhenUnmounted,  // a live mount: ends once asked to and unmounted
  AlreadyEnded,       // unmounted from outside before the teardown: returns at once
  Never,              // a callback holds it for good
};

struct Fake {
  std::mutex mu;
  std::condition_variable cv;
  Loop mode = Loop::EndsWhenUnmounted;
  std::vector<std::string> calls;
  bool exit_called = false;
  bool unmounted = false;
  bool released = false;  // lets a Never loop go at the end of its test
  int loops = 0;          // loop threads started and not yet ended

  void record(const char* what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};
Fake fake;

int fake_loop(void*) {
  std::unique_lock lock(fake.mu);
  fake.cv.wait(lock, [] {
    return fake.released || fake.mode == Loop::AlreadyEnded ||
           (fake.mode == Loop::EndsWhenUnmounted && fake.exit_called && fake.unmounted);
  });
  fake.calls.push_back("loop ended");
  --fake.loops;
  fake.cv.notify_all();
  return 0;
}
void fake_exit(void*) {
  std::lock_guard lock(fake.mu);
  fake.exit_called = true;
  fake.calls.push_back("exit");
  fake.cv.notify_all();
}
void fake_unmount(const char*, void*) {
  std::lock_guard lock(fake.mu);
  fake.unmounted = true;
  fake.calls.push_back("unmount");
  fake.cv.notify_all();
}
void fake_destroy(void*) { fake.record("destroy"); }

class Teardown : public ::testing::Test {
 protected:
  void start(Loop mode) {
    {
      std::lock_guard lock(fake.mu);
      fake.mode = mode;
      fake.calls.clear();
      fake.exit_called = fake.unmounted = fake.released = false;
      fake.loops = 1;  // serve starts its thread
    }
    ASSERT_TRUE(publish_state(State{}));
    Api api;
    api.loop_mt = fake_loop;
    api.exit = fake_exit;
    api.unmount = fake_unmount;
    api.destroy = fake_destroy;
    static int handle;
    Mounted::Parts parts{api, &handle, &handle, (folder_.path() / "mnt").string(), std::make_unique<OpTable>()};
    auto m = Mounted::serve(std::move(parts), folder_.path() / "mnt", "fake", kTiming);
    if (!m) {
      std::lock_guard lock(fake.mu);
      fake.loops = 0;
    }
    ASSERT_TRUE(m) << m.error();
    mounted_.emplace(std::move(*m));
  }
  // Lets an abandoned loop go and waits for its end, so that no loop thread of this test
  // touches `fake` in the next test or after the process's static destructors ran.
  void TearDown() override {
    std::unique_lock lock(fake.mu);
    fake.released = true;
    fake.cv.notify_all();
    fake.cv.wait(lock, [] { return fake.loops == 0; });
  }

  // The wait after asking the loop to end is long enough for a loaded machine to wake a loop
  // that does end; only the abandoned loop's test waits it out.
  static constexpr MountTiming kTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(100), std::chrono::milliseconds(2000)};
  testing::TestFolder folder_;
  std::optional<Mounted> mounted_;
};

using V = std::vector<std::string>;

TEST_F(Teardown, LiveLoopIsAskedToEndThenDestroyed) {
  start(Loop::EndsWhenUnmounted);
  EXPECT_FALSE(mounted_->loop_ended());
  mounted_.reset();
  EXPECT_EQ(fake.snapshot(), (V{"exit", "unmount", "loop ended", "destroy"}));
  EXPECT_FALSE(mount_active());
}

TEST_F(Teardown, LoopEndedFromOutsideIsNotAskedToEnd) {
  start(Loop::AlreadyEnded);
  while (!mounted_->loop_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mounted_.reset();
  EXPECT_EQ(fake.snapshot(), (V{"loop ended", "unmount", "destroy"}));
  EXPECT_FALSE(mount_active());
}

TEST_F(Teardown, LoopThatNeverEndsIsAbandoned) {
  start(Loop::Never);
  const auto t0 = std::chrono::steady_clock::now();
  mounted_.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(fake.snapshot(), (V{"exit", "unmount"}));  // never destroyed under its loop
  EXPECT_GE(took, kTiming.loop_end_wait + kTiming.destroy_wait);
  // The slot is empty all the same: later callbacks answer EIO.
  auto st = state();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), EIO);
}

TEST(MountTimingDefaults, AreTheSystemsWaits) {
  const MountTiming t;
  EXPECT_EQ(t.appear_limit, std::chrono::seconds(20));
  EXPECT_EQ(t.appear_poll, std::chrono::milliseconds(50));
  EXPECT_EQ(t.loop_end_wait, std::chrono::milliseconds(500));
  EXPECT_EQ(t.destroy_wait, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse
