/*
 * Turns the node's wake signal and a timeout into one sequential loop. wait_for_work reports how
 * the wait ended, and only a wake-up adds the settle delay before the tick is awaited. The
 * shutdown flag is read again after the waits because it can be raised while the loop is
 * suspended.
 */
#include "vz_sync/maintenance.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vz/rt/task.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

enum class Waited { Woken, Interval, Aborted };

// Waits for a wake-up or the interval, whichever comes first. A pending wake-up counts at once.
asio::awaitable<Waited> wait_for_work(Node& node, Duration interval) {
  auto waited = co_await vz::with_timeout(interval, node.wake().notified());
  // A timeout is the normal idle path; another error, or an empty inner result, ends the loop.
  if (!waited) co_return waited.error() == vz::RtError::timed_out() ? Waited::Interval : Waited::Aborted;
  co_return waited->has_value() ? Waited::Woken : Waited::Aborted;
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> maintenance_loop(std::shared_ptr<Node> node, MaintenanceTick tick) {
  for (;;) {
    if (node->shutting_down()) co_return;
    const Waited waited = co_await wait_for_work(*node, node->config().maintenance_interval);
    if (waited == Waited::Aborted) co_return;
    if (waited == Waited::Woken) co_await sleep_for(node->config().settle_delay);
    if (node->shutting_down()) co_return;
    co_await tick(node);
  }
}

}  // namespace vz_sync
