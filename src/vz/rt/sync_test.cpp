// Locks, notifications and channels: ordering, cancellation in the middle of a wait, and the
// state each primitive is left in afterwards.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vz/rt/channel.hpp"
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

// ---- AsyncMutex

asio::awaitable<void> take_and_log(std::shared_ptr<vz::AsyncMutex> m, std::shared_ptr<std::vector<int>> log, int id) {
  auto g = co_await m->lock();
  EXPECT_TRUE(g.has_value());
  log->push_back(id);
  co_await settle();  // hold it a little while others queue
}

asio::awaitable<void> mutex_fifo(asio::any_io_executor ex) {
  auto m = std::make_shared<vz::AsyncMutex>();
  auto log = std::make_shared<std::vector<int>>();
  auto held = m->try_lock();
  EXPECT_TRUE(held.has_value());
  std::vector<vz::TaskHandle<void>> tasks;
  for (int id = 1; id <= 3; ++id) {
    tasks.push_back(vz::spawn(ex, "locker", take_and_log(m, log, id)));
    co_await settle();  // queue in this order
  }
  EXPECT_FALSE(m->try_lock().has_value());
  held.reset();
  for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
  EXPECT_EQ(*log, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(m->try_lock().has_value());
}

TEST(AsyncMutex, ServesWaitersInOrder) {
  asio::io_context ioc;
  run(ioc, mutex_fifo(ioc.get_executor()));
}

asio::awaitable<void> lock_forever(std::shared_ptr<vz::AsyncMutex> m, std::shared_ptr<bool> got) {
  auto g = co_await m->lock();
  *got = g.has_value();
  co_await sleep_for(kLong);
}

// A waiter aborted mid-wait, a waiter whose time limit runs out, and a holder aborted while it
// holds: afterwards the lock goes to the next waiter as if they had never been there.
asio::awaitable<void> mutex_cancel(asio::any_io_executor ex) {
  auto m = std::make_shared<vz::AsyncMutex>();
  auto held = m->try_lock();
  auto got_b = std::make_shared<bool>(false);
  auto b = vz::spawn(ex, "waiter b", lock_forever(m, got_b));
  co_await settle();
  b.abort();
  auto rb = co_await b.join();
  EXPECT_EQ(rb.error(), RtError::aborted());
  EXPECT_FALSE(*got_b);

  auto timed = co_await vz::with_timeout(2ms, m->lock());
  EXPECT_EQ(timed.error(), RtError::timed_out());

  auto got_c = std::make_shared<bool>(false);
  auto c = vz::spawn(ex, "waiter c", lock_forever(m, got_c));
  co_await settle();
  EXPECT_FALSE(*got_c);
  held.reset();
  co_await settle();
  EXPECT_TRUE(*got_c);  // c holds it now, inside its long sleep
  EXPECT_FALSE(m->try_lock().has_value());
  c.abort();
  EXPECT_EQ((co_await c.join()).error(), RtError::aborted());
  EXPECT_TRUE(m->try_lock().has_value());  // released while c unwound
}

TEST(AsyncMutex, AbortAndTimeoutLeaveItConsistent) {
  asio::io_context ioc;
  run(ioc, mutex_cancel(ioc.get_executor()));
}

asio::awaitable<void> notified_once(std::shared_ptr<vz::Notify> n, std::shared_ptr<int> woken) {
  auto r = co_await n->notified();
  if (r) ++*woken;
}

// The grant and the abort meet: the waiter is granted after its cancellation was requested but
// before it ran. It must hand the permit back rather than swallow it.
asio::awaitable<void> grant_meets_abort(asio::any_io_executor ex) {
  auto m = std::make_shared<vz::AsyncMutex>();
  auto held = m->try_lock();
  auto got = std::make_shared<bool>(false);
  auto t = vz::spawn(ex, "waiter", lock_forever(m, got));
  co_await settle();
  t.abort();      // the emit is posted to the task's strand ...
  held.reset();   // ... and the grant right behind it
  EXPECT_EQ((co_await t.join()).error(), RtError::aborted());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(m->try_lock().has_value());

  auto n = std::make_shared<vz::Notify>();
  auto woken = std::make_shared<int>(0);
  auto w = vz::spawn(ex, "notified", notified_once(n, woken));
  co_await settle();
  w.abort();
  n->notify_one();
  EXPECT_TRUE((co_await w.join()).has_value());  // it saw RtError::aborted() and returned
  EXPECT_EQ(*woken, 0);
  auto again = co_await vz::with_timeout(kLong, n->notified());  // the permit is still stored
  EXPECT_TRUE(again.has_value() && again->has_value());
}

TEST(AsyncMutex, GrantRacingAnAbortIsHandedBack) {
  asio::io_context ioc;
  run(ioc, grant_meets_abort(ioc.get_executor()));
}

// ---- Semaphore

asio::awaitable<void> hold_permit(std::shared_ptr<vz::Semaphore> s, std::shared_ptr<int> holding) {
  auto p = co_await s->acquire();
  EXPECT_TRUE(p.has_value());
  ++*holding;
  co_await sleep_for(kLong);
}

asio::awaitable<void> semaphore_counts(asio::any_io_executor ex) {
  auto s = std::make_shared<vz::Semaphore>(2);
  auto holding = std::make_shared<int>(0);
  std::vector<vz::TaskHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(vz::spawn(ex, "holder", hold_permit(s, holding)));
  co_await settle();
  EXPECT_EQ(*holding, 2);
  EXPECT_EQ(s->available(), 0u);
  EXPECT_FALSE(s->try_acquire().has_value());
  EXPECT_EQ((co_await vz::with_timeout(2ms, s->acquire())).error(), RtError::timed_out());

  tasks[0].abort();  // its permit goes to the third task, not back to the pool
  co_await settle();
  EXPECT_EQ(*holding, 3);
  EXPECT_EQ(s->available(), 0u);
  tasks[1].abort();
  tasks[2].abort();
  for (auto& t : tasks) vz::ignore_error(co_await t.join(), "two of them were aborted; the permits count");
  EXPECT_EQ(s->available(), 2u);
  {
    auto p = s->try_acquire();
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(s->available(), 1u);
    p->release();
    EXPECT_EQ(s->available(), 2u);
  }
  EXPECT_EQ(s->available(), 2u);  // a released permit is not given back twice
}

TEST(Semaphore, CountsPermitsThroughAbortsAndTimeouts) {
  asio::io_context ioc;
  run(ioc, semaphore_counts(ioc.get_executor()));
}

// ---- Notify

asio::awaitable<void> notify_permit(asio::any_io_executor ex) {
  vz::Notify n;
  n.notify_one();
  n.notify_one();  // several count as one
  EXPECT_TRUE((co_await vz::with_timeout(kLong, n.notified())).has_value());
  EXPECT_EQ((co_await vz::with_timeout(2ms, n.notified())).error(), RtError::timed_out());

  auto shared = std::make_shared<vz::Notify>();
  auto woken = std::make_shared<int>(0);
  std::vector<vz::TaskHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(vz::spawn(ex, "waiter", notified_once(shared, woken)));
  co_await settle();
  shared->notify_one();  // the first waiter only
  co_await settle();
  EXPECT_EQ(*woken, 1);
  shared->notify_waiters();  // the other two, nothing stored
  co_await settle();
  EXPECT_EQ(*woken, 3);
  EXPECT_EQ((co_await vz::with_timeout(2ms, shared->notified())).error(), RtError::timed_out());
  shared->notify_waiters();  // nobody waits: nothing is stored either
  EXPECT_EQ((co_await vz::with_timeout(2ms, shared->notified())).error(), RtError::timed_out());
  shared->notify_one();  // a timed-out waiter left no trace: the permit is stored
  EXPECT_TRUE((co_await vz::with_timeout(kLong, shared->notified())).has_value());
}

TEST(Notify, StoresOnePermitAndWakesAllWaiters) {
  asio::io_context ioc;
  run(ioc, notify_permit(ioc.get_executor()));
}

// ---- Broadcast

asio::awaitable<void> broadcast_lagging() {
  auto [tx, rx] = vz::broadcast<int>(2);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);

  auto r = co_await rx.recv();
  EXPECT_EQ(r.error(), RtError::lagged(3));
  EXPECT_EQ(r.error().to_string(), "receiver lagged behind by 3 values");
  EXPECT_EQ(*co_await rx.recv(), 3);
  EXPECT_EQ(*co_await rx.recv(), 4);
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing new: no wait
  auto subscriber = tx.subscribe();  // sees only what is sent from now on
  EXPECT_EQ(tx.send(5), 3u);
  EXPECT_EQ(**subscriber.try_recv(), 5);

  EXPECT_EQ((co_await late.recv()).error(), RtError::lagged(4));
  EXPECT_EQ(*co_await late.recv(), 4);
  {
    auto moved = std::move(tx);  // senders gone at the end of this block
  }
  EXPECT_EQ(*co_await rx.recv(), 5);  // what was sent before the end still arrives
  EXPECT_EQ((co_await rx.recv()).error(), RtError::closed());
  EXPECT_EQ(*co_await late.recv(), 5);
  EXPECT_EQ((co_await late.recv()).error(), RtError::closed());
}

TEST(Broadcast, LaggingReceiverSkipsToOldestKept) {
  asio::io_context ioc;
  run(ioc, broadcast_lagging());
}

struct Received {
  std::vector<std::string> values;
  std::optional<RtError> end;
};

asio::awaitable<void> recv_all(vz::BroadcastReceiver<std::string> rx, std::shared_ptr<Received> got) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      got->end = r.error();
      co_return;
    }
    got->values.push_back(*r);
  }
}

asio::awaitable<void> broadcast_waiters(asio::any_io_executor ex) {
  auto [tx, first] = vz::broadcast<std::string>(8);
  {
    auto dropped = std::move(first);
  }
  EXPECT_EQ(tx.send("nobody"), 0u);  // no receiver: dropped

  auto got_a = std::make_shared<Received>();
  auto got_b = std::make_shared<Received>();
  auto a = vz::spawn(ex, "receiver a", recv_all(tx.subscribe(), got_a));
  auto b = vz::spawn(ex, "receiver b", recv_all(tx.subscribe(), got_b));
  co_await settle();
  b.abort();  // in the middle of its wait
  EXPECT_TRUE((co_await b.join()).has_value());
  EXPECT_EQ(got_b->end, RtError::aborted());
  co_await settle();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send("x"), 1u);
  EXPECT_EQ(tx.send("y"), 1u);
  {
    auto gone = std::move(tx);
  }
  EXPECT_TRUE((co_await a.join()).has_value());
  EXPECT_EQ(got_a->values, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(got_a->end, RtError::closed());
  EXPECT_TRUE(got_b->values.empty());
}

TEST(Broadcast, WaitingReceiversWakeAndAbortCleanly) {
  asio::io_context ioc;
  run(ioc, broadcast_waiters(ioc.get_executor()));
}

// ---- Unbounded channel

asio::awaitable<void> unbounded_drains(asio::any_io_executor ex) {
  auto [tx, rx] = vz::unbounded_channel<std::unique_ptr<int>>();
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(std::make_unique<int>(i)));
  tx2.close();  // closes for every sender; the three queued still arrive
  EXPECT_FALSE(tx.send(std::make_unique<int>(99)));
  for (int i = 0; i < 3; ++i) {
    auto r = co_await rx.recv();
    EXPECT_TRUE(r.has_value() && **r == i);
  }
  EXPECT_EQ((co_await rx.recv()).error(), RtError::closed());
  EXPECT_EQ((co_await rx.recv()).error(), RtError::closed());

  // The last sender going away ends the channel the same way.
  auto [tx3, rx3] = vz::unbounded_channel<int>();
  EXPECT_TRUE(tx3.send(7));
  {
    auto last = std::move(tx3);
  }
  EXPECT_EQ(*co_await rx3.recv(), 7);
  EXPECT_EQ((co_await rx3.recv()).error(), RtError::closed());

  // A receiver aborted mid-wait takes nothing; a dropped receiver makes sends fail.
  auto [tx4, rx4] = vz::unbounded_channel<int>();
  auto timed = co_await vz::with_timeout(2ms, rx4.recv());
  EXPECT_EQ(timed.error(), RtError::timed_out());
  EXPECT_TRUE(tx4.send(1));
  EXPECT_EQ(*co_await rx4.recv(), 1);
  {
    auto gone = std::move(rx4);
  }
  EXPECT_FALSE(tx4.send(2));
  EXPECT_TRUE(tx4.is_closed());
  (void)ex;
}

TEST(UnboundedChannel, DeliversEverythingQueuedBeforeTheEnd) {
  asio::io_context ioc;
  run(ioc, unbounded_drains(ioc.get_executor()));
}

TEST(UnboundedChannel, TryRecvTakesWhatIsQueuedWithoutWaiting) {
  auto [tx, rx] = vz::unbounded_channel<int>();
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  tx.close();
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_FALSE(rx.try_recv());
}

// A value sent "here" reaches a waiting receiver after the sender's piece of work, never inside
// it, whether the sender runs on the receiver's context or outside it.
asio::awaitable<void> sent_here(asio::any_io_executor ex) {
  auto [tx, rx] = vz::unbounded_channel<int>();
  auto sender_done = std::make_shared<bool>(false);
  auto receiver = vz::spawn(ex, "receiver", [](vz::UnboundedReceiver<int> rx, std::shared_ptr<bool> done) -> asio::awaitable<void> {
    for (int want = 1; want <= 2; ++want) {
      auto v = co_await rx.recv();
      EXPECT_TRUE(v.has_value() && *v == want);
      EXPECT_TRUE(*done) << "the receiver ran inside the sender's piece of work";
      *done = false;
    }
  }(std::move(rx), sender_done));
  co_await settle();  // the receiver waits
  asio::post(ex, [tx = tx, sender_done] {
    EXPECT_TRUE(tx.send_here(1));
    *sender_done = true;
  });
  co_await settle();
  std::thread outside([&tx, sender_done] {
    *sender_done = true;  // the receiver cannot run before this thread sends
    EXPECT_TRUE(tx.send_here(2));
  });
  outside.join();
  EXPECT_TRUE((co_await receiver.join()).has_value());
  tx.close();
  EXPECT_FALSE(tx.send_here(3));
}

TEST(UnboundedChannel, SendHereWakesTheReceiverAfterTheSender) {
  asio::io_context ioc;
  run(ioc, sent_here(ioc.get_executor()));
}

// Assigning over a sender lets go of the channel it held; the last sender of a channel going
// this way ends it as dropping would.
asio::awaitable<void> senders_reassigned() {
  auto [tx_a, rx_a] = vz::unbounded_channel<int>();
  auto [tx_b, rx_b] = vz::unbounded_channel<int>();
  auto extra = tx_a;
  extra = tx_b;  // a keeps tx_a; b has tx_b and extra
  EXPECT_FALSE(tx_a.is_closed());
  tx_a = std::move(extra);  // a's last sender is gone; tx_a now feeds b
  EXPECT_EQ((co_await rx_a.recv()).error(), RtError::closed());
  EXPECT_TRUE(tx_a.send(5));
  {
    auto gone = std::move(tx_a);
  }
  EXPECT_FALSE(tx_b.is_closed());
  EXPECT_TRUE(tx_b.send(6));
  {
    auto gone = std::move(tx_b);
  }
  EXPECT_EQ(*co_await rx_b.recv(), 5);
  EXPECT_EQ(*co_await rx_b.recv(), 6);
  EXPECT_EQ((co_await rx_b.recv()).error(), RtError::closed());

  auto [btx, brx] = vz::broadcast<int>(4);
  auto [ctx, crx] = vz::broadcast<int>(4);
  ctx = btx;  // c's only sender now feeds b
  EXPECT_EQ((co_await crx.recv()).error(), RtError::closed());
  EXPECT_EQ(ctx.send(1), 1u);
  EXPECT_EQ(*co_await brx.recv(), 1);
}

TEST(Channels, AssignedSendersKeepTheCount) {
  asio::io_context ioc;
  run(ioc, senders_reassigned());
}

// ---- Several threads

asio::awaitable<void> count_under_lock(std::shared_ptr<vz::AsyncGuarded<long>> counter,
                                       std::shared_ptr<vz::Semaphore> sem, std::shared_ptr<std::atomic<int>> inside,
                                       std::shared_ptr<std::atomic<int>> most, vz::UnboundedSender<int> done) {
  for (int i = 0; i < 50; ++i) {
    auto permit = co_await sem->acquire();
    const int now = ++*inside;
    int seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    {
      auto locked = co_await counter->lock();
      const long v = **locked;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // held across a wait
      **locked = v + 1;
    }
    --*inside;
  }
  done.send(1);
}

asio::awaitable<void> many_threads(asio::any_io_executor ex) {
  auto counter = std::make_shared<vz::AsyncGuarded<long>>(0);
  auto sem = std::make_shared<vz::Semaphore>(3);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = vz::unbounded_channel<int>();
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) vz::spawn(ex, "counter", count_under_lock(counter, sem, inside, most, tx));
  {
    auto own = std::move(tx);  // the channel ends when every task has finished
  }
  int finished = 0;
  while ((co_await rx.recv()).has_value()) ++finished;
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(**counter->try_lock(), kTasks * 50L);
  EXPECT_LE(most->load(), 3);
  EXPECT_EQ(sem->available(), 3u);
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::io_context ioc(4);
  auto h = vz::spawn(ioc.get_executor(), "test body", many_threads(ioc.get_executor()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(h.is_finished());
}

// ---- Context shutdown

asio::awaitable<void> wait_on(std::shared_ptr<vz::Notify> n) {
  vz::ignore_error(co_await n->notified(), "the wait never ends: its context goes first");
}

TEST(Notify, SuspendedWaitersGoAwayWithTheirContext) {
  std::weak_ptr<vz::Notify> watch;
  {
    asio::io_context ioc;
    auto n = std::make_shared<vz::Notify>();
    watch = n;
    vz::spawn(ioc.get_executor(), "waiter", wait_on(std::move(n)));
    ioc.poll();  // the waiter is now suspended; a spawned task keeps run() from returning
    EXPECT_FALSE(watch.expired());  // its frame still holds the notification
  }
  EXPECT_TRUE(watch.expired());  // the frame went with the context
}

}  // namespace
