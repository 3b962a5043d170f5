#include "vz_vfs_fuse/libfuse_bridge.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

using testing::Runtime;
using vz_vfs::VfsError;

// Publishes a state over `rt` for the test's duration.
class Published {
 public:
  explicit Published(asio::any_io_executor ex, Backend b = Backend::Kext) {
    auto r = publish_state(State{std::move(ex), nullptr, 7, 8, b});
    EXPECT_TRUE(r) << r.error();
  }
  ~Published() { clear_state(); }
};

TEST(LibfuseBridge, StateSlot) {
  ASSERT_FALSE(mount_active());
  auto none = state();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EIO);
  {
    Published p({}, Backend::FuseT);
    auto st = state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->uid, 7u);
    EXPECT_EQ((*st)->gid, 8u);
    EXPECT_EQ((*st)->backend, Backend::FuseT);
    auto second = publish_state(State{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "this process already serves a mount");
    // A reference taken before the slot empties stays usable.
    clear_state();
    EXPECT_EQ((*st)->uid, 7u);
    EXPECT_FALSE(state());
    ASSERT_TRUE(publish_state(State{{}, nullptr, 7, 8, Backend::FuseT}));
  }
  EXPECT_FALSE(mount_active());
}

TEST(LibfuseBridge, PathText) {
  auto null = text(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error(), ENOENT);
  auto bad = text("/a/\xc3(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EINVAL);
  auto ok = text("/Fotos/caf\xc3\xa9.jpg");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/Fotos/caf\xc3\xa9.jpg");
}

TEST(LibfuseBridge, RunAnswersWithTheBodysResult) {
  Runtime rt;
  Published p(rt.executor());
  const State& st = **state();
  const auto caller = std::this_thread::get_id();

  std::string owned = "/a/b";
  auto value = run(st, [path = owned, caller]() -> asio::awaitable<vz::Result<std::size_t, VfsError>> {
    EXPECT_NE(std::this_thread::get_id(), caller);  // on the runtime, not the library's thread
    co_return path.size();
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 4u);

  const struct {
    VfsError error;
    int number;
  } errors[] = {{VfsError::Kind::NotFound, ENOENT},
                {VfsError::Kind::ReadOnly, EROFS},
                {VfsError::other("disk on fire"), EIO}};
  for (const auto& e : errors) {
    auto r = run(st, [e = e.error]() -> asio::awaitable<vz::Result<void, VfsError>> { co_return vz::unexpected(e); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), e.number) << e.error.to_string();
  }
  auto done = run(st, []() -> asio::awaitable<vz::Result<void, VfsError>> { co_return vz::Result<void, VfsError>(); });
  EXPECT_TRUE(done);
}

TEST(LibfuseBridge, TaskThatEndsWithoutAnsweringGivesEio) {
  auto rt = std::make_unique<Runtime>();
  auto p = std::make_unique<Published>(rt->executor());
  auto st = *state();
  std::atomic<bool> started = false;
  std::atomic<bool> answered = false;
  std::thread library_thread([&] {
    // The body waits for an hour; its runtime goes away under it.
    auto r = run(*st, [&started]() -> asio::awaitable<vz::Result<int, VfsError>> {
      started = true;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EIO);
    answered = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(answered);
  // The body may start before the library thread has let go of the task's handle. The teardown
  // waits for that; after it, the runtime may go.
  p.reset();
  rt.reset();  // stops the runtime and destroys the waiting task
  library_thread.join();
  EXPECT_TRUE(answered);
}

// A callback that took its state before the teardown (a loop the teardown abandoned) must not
// start work on a runtime that may be gone: it answers EIO, the body never runs.
TEST(LibfuseBridge, RunAfterTheTeardownLeavesTheRuntimeAlone) {
  auto rt = std::make_unique<Runtime>();
  auto p = std::make_unique<Published>(rt->executor());
  auto st = *state();
  p.reset();
  rt.reset();
  Runtime later;
  std::optional<Published> next;
  bool ran = false;
  // With the slot empty, then holding a later mount's state over a live runtime.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) next.emplace(later.executor());
    auto r = run(*st, [&ran]() -> asio::awaitable<vz::Result<int, VfsError>> {
      ran = true;
      co_return 1;
    });
    ASSERT_FALSE(r) << round;
    EXPECT_EQ(r.error(), EIO) << round;
  }
  EXPECT_FALSE(ran);
}

#if defined(__linux__)  // the child is this program, found through /proc
// Runs in a child process with tracing on (see TraceLines).
TEST(LibfuseBridge, DISABLED_TraceChild) {
  ASSERT_TRUE(tracing());
  auto t0 = trace_start();
  ASSERT_TRUE(t0.has_value());
  ASSERT_TRUE(text("/docs"));
  EXPECT_EQ(reply("getattr", t0, 0), 0);
  EXPECT_EQ(reply("readdir", trace_start(), -2), -2);
}

TEST(LibfuseBridge, TraceLines) {
  EXPECT_FALSE(trace_start().has_value());  // off in this process
  EXPECT_EQ(reply("getattr", std::nullopt, -5), -5);

  testing::TestFolder folder;
  const auto err = folder.path() / "stderr";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "VELLOZARN_FUSE_TRACE= '" + self +
                          "' --gtest_also_run_disabled_tests --gtest_filter=LibfuseBridge.DISABLED_TraceChild "
                          ">/dev/null 2>'" + err.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(err);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "fuse   path /docs");
  // "fuse +0 ms getattr -> 0 (N us)": the first traced call sets the time origin.
  EXPECT_TRUE(lines[1].starts_with("fuse +0 ms getattr -> 0 (")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" us)")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("fuse +")) << lines[2];
  EXPECT_NE(lines[2].find(" ms readdir -> -2 ("), std::string::npos) << lines[2];
}
#endif

}  // namespace
}  // namespace vz_vfs_fuse::libfuse
