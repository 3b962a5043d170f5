#pragma once
// The control socket: `serve` puts it on the file system and accepts clients until the daemon is
// told to stop; `connection` serves one client.
//
// A connection reads newline-delimited requests (a carriage return before the line feed is
// dropped; text after the last line feed counts as a line at the end of the stream) and runs each
// as a task of its own, so replies leave in the order requests finish. Requests that finish at
// once ("status", "subscribe", unreadable lines) are answered by the reader itself, in the order
// of their lines. Whole lines go out through the connection's outbox (outbox.hpp). A blank line (Unicode white space only) gets nothing;
// an unreadable line, or one longer than 16 MiB (discarded up to its line feed), gets
//   {"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"not a JSON-RPC request"}}
// A line that is not UTF-8, the end of the stream or a read error ends reading; requests already
// started still reply, then the writing direction is shut down.
//
// "subscribe" is answered by the connection itself, in every state: {"subscribed":true}, and from
// then on every daemon event as a notification. At most 1,024 notifications wait unwritten per
// connection; beyond that the subscription skips events as a lagging one does. Replies are never
// dropped.
//
// Local security: the socket is bound under umask 077 and then given mode 0600; a client whose
// user id differs from the daemon's is disconnected at once without a reply. At start-up, what
// is at the socket path is removed only when it is a socket (or a link to one) that refuses
// connections; anything else, or a live daemon, ends start-up with an error and is left as it is.
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "vz/result.hpp"
#include "vz_daemon/daemon.hpp"

namespace vz_daemon {

using Socket = asio::local::stream_protocol::socket;

inline constexpr std::size_t kMaxLineBytes = 16 << 20;
inline constexpr std::size_t kMaxQueuedEvents = 1024;
inline constexpr int kListenBacklog = 128;

// Runs until a stop request: success then (the socket file removed), or the error that ended it.
asio::awaitable<vz::Result<void, ServeError>> serve(std::shared_ptr<Daemon> daemon);

// Serves one client over the two halves of its stream (two descriptors of one socket) until the
// client has gone and every reply has been written.
asio::awaitable<void> connection(std::shared_ptr<Daemon> daemon, Socket read_half, Socket write_half);

}  // namespace vz_daemon
