#include "vz_sync/session_accept.hpp"

#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>

#include "vz/rt/task.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/pairing.hpp"
#include "vz_sync/session.hpp"
#include "vz_sync/store_batch.hpp"

namespace vz_sync {
namespace {

bool is_active_member(Node& node, const vz_net::DeviceId& device) {
  return node.read([&](const vz_meta::Meta& m) { return m.state().active_device(device) != nullptr; });
}

// A sync stream: a session with an active member; anyone else's stream is dropped unanswered.
asio::awaitable<void> serve_sync(std::shared_ptr<Node> node, vz_net::DeviceId remote, vz_net::Stream stream) {
  if (!is_active_member(*node, remote)) co_return;
  co_await run_session(std::move(node), remote, std::move(stream), false);
}

using Limit = std::chrono::steady_clock::duration;

// One reply and, after a Found, the chunk's bytes, raw.
asio::awaitable<vz::Result<void, vz_net::NetError>> write_reply(vz_net::Stream& stream, vz_net::ChunkReply reply,
                                                                std::optional<Bytes> body) {
  auto sent = co_await stream.send(reply);
  if (!sent || !body) co_return sent;
  if (std::error_code ec = co_await stream.writer().write_all(std::move(*body))) {
    co_return vz::unexpected(vz_net::closed(ec));
  }
  if (std::error_code ec = co_await stream.writer().flush()) co_return vz::unexpected(vz_net::closed(ec));
  co_return vz::Result<void, vz_net::NetError>{};
}

// False when the peer did not take the reply within `limit` or the stream failed. A write given up
// at the limit resets the stream, so nothing of it stays queued.
asio::awaitable<bool> send_within(Limit limit, vz_net::Stream& stream, vz_net::ChunkReply reply,
                                  std::optional<Bytes> body = std::nullopt) {
  auto r = co_await vz::with_timeout(limit, write_reply(stream, std::move(reply), std::move(body)));
  co_return r && r->has_value();
}

// Found with the stored bytes, or NotHere; as send_within.
asio::awaitable<bool> send_stored(Limit limit, vz_net::Stream& stream, std::optional<Bytes> stored) {
  if (!stored) co_return co_await send_within(limit, stream, vz_net::ChunkReply{vz_net::ChunkReply::NotHere{}});
  const auto len = static_cast<std::uint32_t>(stored->size());
  co_return co_await send_within(limit, stream, vz_net::ChunkReply{vz_net::ChunkReply::Found{len}}, std::move(stored));
}

// Asks the system to start reading the files of the requested chunks, each from the first local
// store that holds it.
void advise_reads(Node& node, const Id16& container, std::vector<Id32> ids) {
  for (const auto& store : node.local_stores()) {
    if (ids.empty()) return;
    ids = store->advise_reads(container, ids);
  }
}

}  // namespace

asio::awaitable<void> serve_chunks(std::shared_ptr<Node> node, vz_net::DeviceId remote, vz_net::Stream stream,
                                   Limit request_limit) {
  auto got = co_await vz::with_timeout(request_limit, stream.recv<vz_net::ChunkGet>());
  if (!got || !got->has_value()) co_return;
  const vz_net::ChunkGet request = std::move(**got);
  const Limit reply_limit = node->config().chunk_request_timeout;

  const bool granted =
      node->read([&](const vz_meta::Meta& m) { return m.state().has_grant(request.container, remote); });
  if (!granted || request.ids.size() > vz_net::kMaxChunkGetIds) {
    co_await send_within(reply_limit, stream, vz_net::ChunkReply{vz_net::ChunkReply::Refused{}});
    co_return;
  }
  const auto now = static_cast<std::int64_t>(node->now_ms());
  co_await vz::run_blocking(chunk_io_pool(), [&] { advise_reads(*node, request.container, request.ids); });
  // The chunks are read on the pool, each while the one before it goes out; their access times
  // are recorded together once the replies are out.
  Node::PendingTouches touched;
  const auto read = [&](std::size_t i) {
    return vz::run_blocking(chunk_io_pool(), [&node, &request, &touched, now, i] {
      std::optional<Bytes> stored = node->local_stored(request.container, request.ids[i], now, touched);
      // A copy above the frame limit could not be taken by any peer; it is served as missing.
      if (stored && stored->size() > vz_net::kMaxFrameBytes) stored.reset();
      return stored;
    });
  };
  const std::size_t n = request.ids.size();
  std::optional<Bytes> next;
  if (n > 0) next = co_await read(0);
  bool sent = true;
  for (std::size_t i = 0; i < n && sent; ++i) {
    std::optional<Bytes> stored = std::move(next);
    if (i + 1 < n) {
      using namespace asio::experimental::awaitable_operators;
      std::tie(sent, next) = co_await (send_stored(reply_limit, stream, std::move(stored)) && read(i + 1));
    } else {
      sent = co_await send_stored(reply_limit, stream, std::move(stored));
    }
  }
  co_await vz::run_blocking(chunk_io_pool(), [&] {
    for (const auto& [store, ids] : touched) {
      vz::ignore_error(store->touch_chunks(request.container, ids, now), "only the chunks' access times are lost");
    }
  });
  if (!sent) co_return;
  // The end of this side, delivered within the same limit; a peer that does not take it has the
  // stream reset.
  vz::ignore_error(co_await vz::with_timeout(reply_limit, stream.finish()),
                   "every reply went out; a peer that does not take the end only loses its stream");
}

asio::awaitable<void> serve_incoming(std::shared_ptr<Node> node, vz_net::Incoming incoming) {
  switch (incoming.proto) {
    case vz_net::Proto::Pair:
      co_await serve_join(std::move(node), incoming.remote, std::move(incoming.stream));
      co_return;
    case vz_net::Proto::Sync:
      co_await serve_sync(std::move(node), incoming.remote, std::move(incoming.stream));
      co_return;
    case vz_net::Proto::Chunk:
      co_await serve_chunks(std::move(node), incoming.remote, std::move(incoming.stream));
      co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Node> node) {
  for (;;) {
    std::optional<vz_net::Incoming> incoming = co_await node->transport()->accept();
    if (!incoming) co_return;
    if (node->shutting_down()) co_return;  // the stream ends with `incoming`
    auto task = vz::spawn(node->executor(), "peer connection", serve_incoming(node, std::move(*incoming)));
    (void)task;  // untracked: it ends with its stream
  }
}

}  // namespace vz_sync
