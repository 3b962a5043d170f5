// Tasks, task sets, time limits and blocking work.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vz/rt/rt_test_util.hpp"
#include "vz/rt/sync.hpp"
#include "vz/rt/task.hpp"

namespace {

using namespace std::chrono_literals;
using vz::RtError;
using vz::testing::kLong;
using vz::testing::run;
using vz::testing::settle;
using vz::testing::sleep_for;

// Sets its flag when destroyed: shows that an aborted coroutine's frame was unwound.
struct Marker {
  explicit Marker(std::shared_ptr<bool> f) : flag(std::move(f)) {}
  ~Marker() { *flag = true; }
  std::shared_ptr<bool> flag;
};

asio::awaitable<int> answer_after(std::chrono::steady_clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

asio::awaitable<int> answer_when(std::shared_ptr<vz::Notify> gate, int v) {
  vz::ignore_error(co_await gate->notified(), "the test opens the gate");
  co_return v;
}

asio::awaitable<std::string> sleeper(std::shared_ptr<bool> unwound, std::shared_ptr<bool> woke) {
  Marker m(std::move(unwound));
  co_await sleep_for(kLong);
  *woke = true;
  co_return "late";
}

// ---- TaskHandle

asio::awaitable<void> handles(asio::any_io_executor ex) {
  auto quick = vz::spawn(ex, "quick", answer_after(0ms, 42));
  EXPECT_EQ(*co_await quick.join(), 42);
  EXPECT_TRUE(quick.is_finished());
  quick.abort();  // after the end: nothing happens

  // Aborted in the middle of a wait: ends at once, its frame unwound, no value.
  auto unwound = std::make_shared<bool>(false);
  auto woke = std::make_shared<bool>(false);
  auto slow = vz::spawn(ex, "slow", sleeper(unwound, woke));
  co_await settle();
  EXPECT_FALSE(slow.is_finished());
  slow.abort();
  slow.abort();
  auto r = co_await slow.join();
  EXPECT_EQ(r.error(), RtError::aborted());
  EXPECT_TRUE(*unwound);
  EXPECT_FALSE(*woke);

  // Aborted before it first ran: it never gets past its first wait.
  auto unwound2 = std::make_shared<bool>(false);
  auto woke2 = std::make_shared<bool>(false);
  auto never = vz::spawn(ex, "never", sleeper(unwound2, woke2));
  never.abort();
  EXPECT_EQ((co_await never.join()).error(), RtError::aborted());
  EXPECT_FALSE(*woke2);

  // A join cut short by its own time limit leaves the task running; a later join gets the value.
  // The task waits for a gate opened only after the time limit, so a slow machine cannot let it
  // answer first.
  auto gate = std::make_shared<vz::Notify>();
  auto later = vz::spawn(ex, "later", answer_when(gate, 7));
  auto cut = co_await vz::with_timeout(1ms, later.join());
  EXPECT_FALSE(cut.has_value());
  if (!cut.has_value()) {
    EXPECT_EQ(cut.error(), RtError::timed_out());
  }
  EXPECT_FALSE(later.is_finished());
  gate->notify_one();
  EXPECT_EQ(*co_await later.join(), 7);
}

TEST(TaskHandle, JoinAndAbortMidWait) {
  asio::io_context ioc;
  run(ioc, handles(ioc.get_executor()));
}

asio::awaitable<void> thrower() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(TaskHandleDeathTest, EscapedExceptionStopsTheProcessNamingTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context ioc;
        vz::spawn(ioc.get_executor(), "exploder", thrower());
        ioc.run();
      },
      "task \"exploder\" ended with an exception: boom");
}

// ---- TaskSet

asio::awaitable<int> marked_answer(std::shared_ptr<bool> unwound, std::chrono::steady_clock::duration d, int v) {
  Marker m(std::move(unwound));
  co_await sleep_for(d);
  co_return v;
}

asio::awaitable<void> task_set(asio::any_io_executor ex) {
  vz::TaskSet<int> set;
  auto u = std::make_shared<bool>(false);
  set.spawn(ex, "b", marked_answer(u, 4ms, 2));
  set.spawn(ex, "a", marked_answer(u, 1ms, 1));
  set.spawn(ex, "c", marked_answer(u, kLong, 3));
  EXPECT_EQ(set.size(), 3u);
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    auto r = co_await set.join_next();
    EXPECT_TRUE(r && r->has_value());
    if (r && *r) got.push_back(**r);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));  // the two that end, whatever their order
  set.abort_all();
  auto last = co_await set.join_next();
  EXPECT_TRUE(last && last->error() == RtError::aborted());
  EXPECT_FALSE((co_await set.join_next()).has_value());  // empty
  EXPECT_TRUE(set.empty());

  // Dropping a set aborts what is still running in it.
  auto unwound = std::make_shared<bool>(false);
  auto woke = std::make_shared<bool>(false);
  {
    vz::TaskSet<std::string> doomed;
    doomed.spawn(ex, "doomed", sleeper(unwound, woke));
    co_await settle();
  }
  co_await settle();
  EXPECT_TRUE(*unwound);
  EXPECT_FALSE(*woke);
}

TEST(TaskSet, JoinsInEndOrderAndAbortsOnDrop) {
  asio::io_context ioc;
  run(ioc, task_set(ioc.get_executor()));
}

// ---- with_timeout

asio::awaitable<void> time_limits() {
  EXPECT_EQ(*co_await vz::with_timeout(kLong, answer_after(0ms, 5)), 5);

  auto unwound = std::make_shared<bool>(false);
  auto woke = std::make_shared<bool>(false);
  auto r = co_await vz::with_timeout(2ms, sleeper(unwound, woke));
  EXPECT_EQ(r.error(), RtError::timed_out());
  EXPECT_EQ(r.error().to_string(), "timed out");
  EXPECT_TRUE(*unwound);  // the loser was cancelled and awaited before the result came back
  EXPECT_FALSE(*woke);

  auto v = co_await vz::with_timeout(kLong, settle());
  EXPECT_TRUE(v.has_value());
}

TEST(WithTimeout, ValueOrTimedOut) {
  asio::io_context ioc;
  run(ioc, time_limits());
}

asio::awaitable<void> limited_sleeper(std::shared_ptr<bool> unwound, std::shared_ptr<bool> woke,
                                      std::shared_ptr<bool> returned) {
  auto r = co_await vz::with_timeout(kLong, sleeper(unwound, woke));
  EXPECT_EQ(r.error(), RtError::aborted());
  *returned = true;
}

asio::awaitable<void> abort_under_limit(asio::any_io_executor ex) {
  auto unwound = std::make_shared<bool>(false);
  auto woke = std::make_shared<bool>(false);
  auto returned = std::make_shared<bool>(false);
  auto t = vz::spawn(ex, "limited", limited_sleeper(unwound, woke, returned));
  co_await settle();
  t.abort();
  vz::ignore_error(co_await t.join(), "the task was aborted: the checks below are about its unwinding");
  EXPECT_TRUE(*unwound);
  EXPECT_FALSE(*woke);
  EXPECT_TRUE(*returned);  // the caller learns of its abort as a value, not as a time-out
}

TEST(WithTimeout, AbortOfTheCallerIsNotATimeout) {
  asio::io_context ioc;
  run(ioc, abort_under_limit(ioc.get_executor()));
}

// ---- run_blocking

asio::awaitable<void> blocking(asio::thread_pool& pool) {
  const auto caller = std::this_thread::get_id();
  auto where = [] { return std::this_thread::get_id(); };
  auto ran_on = co_await vz::run_blocking(pool, where);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the caller's executor

  auto owned = std::make_unique<int>(6);
  auto times7 = [p = std::move(owned)] { return *p * 7; };  // move-only work
  EXPECT_EQ(co_await vz::run_blocking(pool, std::move(times7)), 42);

  int side = 0;
  auto effect = [&side] { side = 9; };
  co_await vz::run_blocking(pool, effect);
  EXPECT_EQ(side, 9);

  auto fails = [] { throw std::runtime_error("blocking failed"); };
  bool caught = false;
  try {
    co_await vz::run_blocking(pool, fails);
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "blocking failed";
  }
  EXPECT_TRUE(caught);  // reaches the caller, where its task's handler would name it
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::thread_pool pool(2);
  asio::io_context ioc;
  run(ioc, blocking(pool));
  pool.join();
}

}  // namespace
