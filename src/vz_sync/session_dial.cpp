/*
 * Dial rounds and the tasks they start meet only in the peer book. A round marks a device in
 * `dialing` before its task is spawned, and the task removes the mark once its open has ended. A
 * failed open leaves a back-off entry that later rounds test, while a successful one carries on
 * into the session within the same task.
 */
#include "vz_sync/session_dial.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "vz/rt/task.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync {

Backoff next_backoff(const std::optional<Backoff>& previous, std::chrono::steady_clock::time_point now,
                     Duration dial_interval, Duration max_backoff) {
  Duration delay = dial_interval;
  // With a 1 s interval and a 300 s cap, 128 s becomes 256 s; 256 s is above half the cap, so the
  // next delay is 300 s.
  if (previous) {
    // Doubling a delay already at the cap could overflow with large settings; compare first.
    delay = previous->delay > max_backoff / 2 ? max_backoff : std::min(previous->delay * 2, max_backoff);
  }
  return Backoff{now + delay, delay};
}

std::vector<Id32> mark_for_dialing(PeerBook& book, const std::vector<Id32>& candidates,
                                   std::chrono::steady_clock::time_point now) {
  std::vector<Id32> marked;
  for (const Id32& device : candidates) {
    const bool mark = book.with([&](PeerBook::Book& b) {
      if (b.sessions.contains(device) || b.dialing.contains(device)) return false;
      // A back-off ending exactly at `now` counts as due. The entry stays in the book, so another
      // failure doubles its delay instead of starting over.
      if (auto it = b.backoff.find(device); it != b.backoff.end() && it->second.next_try > now) return false;
      b.dialing.insert(device);
      return true;
    });
    if (mark) marked.push_back(device);
  }
  return marked;
}

std::vector<Id32> dial_candidates(Node& node) {
  std::vector<Id32> devices = node.read([&](const vz_meta::Meta& m) {
    std::vector<Id32> out;
    for (const vz_meta::DeviceState* d : m.state().active_physical()) {
      if (d->info.id != node.device_id()) out.push_back(d->info.id);
    }
    return out;
  });
  std::sort(devices.begin(), devices.end());
  return devices;
}

asio::awaitable<void> dial_peer(std::shared_ptr<Node> node, Id32 device) {
  auto opened = co_await vz::with_timeout(node->config().dial_timeout,
                                          node->transport()->open(device, vz_net::Proto::Sync));
  // The outer result is empty when the time limit passed, the inner one when the open itself
  // failed.
  const bool ok = opened && *opened;
  // Clearing the mark and setting the back-off in one step keeps a round from finding a failed
  // device idle in between.
  node->peer_book().with([&](PeerBook::Book& b) {
    b.dialing.erase(device);
    if (ok) return;
    std::optional<Backoff> previous;
    if (auto it = b.backoff.find(device); it != b.backoff.end()) previous = it->second;
    b.backoff.insert_or_assign(device, next_backoff(previous, std::chrono::steady_clock::now(),
                                                    node->config().dial_interval, node->config().max_backoff));
  });
  if (!ok) co_return;
  co_await run_session(std::move(node), device, std::move(**opened), true);
}

asio::awaitable<void> peer_manager(std::shared_ptr<Node> node) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!node->shutting_down()) {
    const std::vector<Id32> candidates = dial_candidates(*node);
    // Each marked device must get its task, since the mark is cleared there.
    for (const Id32& device : mark_for_dialing(node->peer_book(), candidates, std::chrono::steady_clock::now())) {
      auto task = vz::spawn(node->executor(), "peer dial", dial_peer(node, device));
      (void)task;  // untracked: it ends with its dial or its session
    }
    // The wait does not depend on the dials, so a slow one can span several rounds.
    timer.expires_after(node->config().dial_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vz_sync
