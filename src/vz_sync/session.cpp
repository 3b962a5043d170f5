// One sync session from the first message to the last: the hello exchange and its checks,
// registration under the duplicate-session rule, the writer task, the reader loop and the end.
#include "vz_sync/session.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/session_queue.hpp"

namespace vz_sync {

std::int64_t clock_skew_ms(std::uint64_t peer_ms, std::uint64_t own_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (peer_ms >= own_ms) {
    const std::uint64_t ahead = peer_ms - own_ms;
    return ahead > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ahead);
  }
  const std::uint64_t behind = own_ms - peer_ms;
  return behind > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(behind);
}

bool replaces_session(const Id32& self, const Id32& peer, bool new_dialed, bool old_dialed) {
  // Whether a session was opened by whichever of the two devices has the smaller id.
  auto by_smaller = [&](bool dialed) { return dialed ? self < peer : peer < self; };
  return by_smaller(new_dialed) && !by_smaller(old_dialed);
}

namespace {

using vz_net::SyncMsg;

SyncMsg hello_of(Node& node) {
  return node.read([&](const vz_meta::Meta& m) {
    return SyncMsg{vz_net::SyncHello{m.zarn_id(), vz_net::kSyncProtocolVersion, m.state().device_name(m.device_id()),
                                     node.now_ms()}};
  });
}

// The peer's hello is of this protocol version and this zarn, and the peer (as the transport
// proved it) is a member that was not removed.
bool hello_accepted(Node& node, const Id32& peer, const SyncMsg& first) {
  const auto* hello = std::get_if<vz_net::SyncHello>(&first.value);
  if (hello == nullptr || hello->version != vz_net::kSyncProtocolVersion) return false;
  return node.read([&](const vz_meta::Meta& m) {
    if (hello->zarn_id != m.zarn_id()) return false;
    auto it = m.state().devices.find(peer);
    return it != m.state().devices.end() && it->second.active();
  });
}

// Registers the session unless the peer's registered session wins the duplicate-session rule;
// its generation, or nullopt.
std::optional<std::uint64_t> register_session(Node& node, const Id32& peer, bool dialed,
                                              vz::UnboundedSender<SyncMsg> tx, std::shared_ptr<OutQueue> queue,
                                              std::uint64_t peer_clock_ms) {
  const std::uint64_t now = node.now_ms();
  return node.peer_book().with([&](PeerBook::Book& b) -> std::optional<std::uint64_t> {
    auto it = b.sessions.find(peer);
    if (it != b.sessions.end() && !replaces_session(node.device_id(), peer, dialed, it->second.dialed)) {
      return std::nullopt;
    }
    const std::uint64_t generation = ++b.next_generation;
    // Replacing the entry drops the old session's sender: its writer sends what is queued and stops.
    b.sessions.insert_or_assign(peer, Session{std::move(tx), generation, dialed, std::move(queue)});
    b.backoff.erase(peer);
    b.last_seen[peer] = now;
    b.skew[peer] = clock_skew_ms(peer_clock_ms, now);
    return generation;
  });
}

// Sends what is queued, in order, until the channel ends or the peer no longer takes bytes; then
// tells the session to end. Dropping the sending half ends this direction gracefully.
asio::awaitable<void> write_loop(vz::UnboundedReceiver<SyncMsg> rx, vz_net::SendHalf half,
                                 std::shared_ptr<OutQueue> queue) {
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) break;
    queue->taken(queued_size(*msg));
    auto sent = co_await half.send(*msg);
    if (!sent) break;
  }
  queue->stop();
}

// The heads the peer may see, then every known replica state.
void queue_opening(Node& node, const Id32& peer) {
  {
    auto meta = node.lock_meta();
    if (auto summary = meta->summary()) node.send_to(peer, heads_message(summary_for(meta->state(), peer, *summary)));
  }
  for (auto& [key, state] : node.replica_states()) node.send_to(peer, SyncMsg{vz_net::SyncReplica{std::move(state)}});
}

// The peer's next message, or nullopt when the session was told to stop first.
asio::awaitable<std::optional<vz::Result<SyncMsg, vz_net::NetError>>> next_message(vz_net::RecvHalf& half,
                                                                                   OutQueue& queue) {
  using namespace asio::experimental::awaitable_operators;
  // A stop that lands in the same turn as a message is seen here on the next round.
  if (queue.stopping()) co_return std::nullopt;
  auto recv = half.recv<SyncMsg>();
  auto stop = queue.stopped();
  auto race = std::move(recv) || std::move(stop);
  auto got = co_await std::move(race);
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

asio::awaitable<void> read_loop(Node& node, const Id32& peer, std::uint64_t generation, vz_net::RecvHalf& half,
                                OutQueue& queue) {
  for (;;) {
    auto next = co_await next_message(half, queue);
    if (!next || !next->has_value()) co_return;
    // A replaced or pruned session drops what still arrives on it.
    if (!node.peer_book().is_current(peer, generation)) co_return;
    if (node.shutting_down()) co_return;
    const std::uint64_t now = node.now_ms();
    node.peer_book().with([&](PeerBook::Book& b) { b.last_seen[peer] = now; });
    if (!handle(node, peer, std::move(**next))) co_return;
  }
}

// The end of a registered session, also when its task is aborted: the writer is aborted, the
// entry goes if it is still this session's, and only then is the peer reported disconnected.
class SessionEnd {
 public:
  SessionEnd(std::shared_ptr<Node> node, const Id32& peer, std::uint64_t generation, std::shared_ptr<OutQueue> queue)
      : node_(std::move(node)), peer_(peer), generation_(generation), queue_(std::move(queue)) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    writer_.abort();
    if (node_->peer_book().end_session(peer_, generation_)) node_->emit(Event::PeerChanged{peer_, false});
    if (queue_->overflowed()) {
      node_->log_activity("sync session with device " + vz::to_hex(std::span(peer_).first(4)) + " ended: more than " +
                          std::to_string(node_->config().session_queue_bytes >> 20) +
                          " MiB of messages were waiting to be sent");
    }
  }
  void set_writer(vz::TaskHandle<void> writer) { writer_ = std::move(writer); }

 private:
  std::shared_ptr<Node> node_;
  Id32 peer_;
  std::uint64_t generation_;
  std::shared_ptr<OutQueue> queue_;
  vz::TaskHandle<void> writer_;
};

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<Node> node, Id32 peer, vz_net::Stream stream, bool dialed) {
  auto [send_half, recv_half] = std::move(stream).split();
  const SyncMsg hello = hello_of(*node);
  if (!co_await send_half.send(hello)) co_return;

  auto first = co_await vz::with_timeout(node->config().hello_timeout, recv_half.recv<SyncMsg>());
  if (!first || !first->has_value() || !hello_accepted(*node, peer, **first)) co_return;
  const std::uint64_t peer_clock_ms = std::get<vz_net::SyncHello>((*first)->value).clock_ms;

  auto [tx, rx] = vz::unbounded_channel<SyncMsg>();
  auto queue = std::make_shared<OutQueue>(node->config().session_queue_bytes);
  const std::optional<std::uint64_t> generation =
      register_session(*node, peer, dialed, std::move(tx), queue, peer_clock_ms);
  if (!generation) co_return;
  SessionEnd end(node, peer, *generation, queue);

  const std::int64_t skew = clock_skew_ms(peer_clock_ms, node->now_ms());
  if (skew > kClockSkewThresholdMs || skew < -kClockSkewThresholdMs) node->emit(Event::ClockSkew{peer, skew});
  node->emit(Event::PeerChanged{peer, true});
  end.set_writer(vz::spawn(node->executor(), "sync writer " + vz::to_hex(std::span(peer).first(4)),
                           write_loop(std::move(rx), std::move(send_half), queue)));
  queue_opening(*node, peer);
  node->wake().notify_one();
  co_await read_loop(*node, peer, *generation, recv_half, *queue);
}

}  // namespace vz_sync
