#pragma once
// Streams that other devices open to this device. The accept loop gives every accepted stream a
// task of its own that serves it by its protocol: a pairing stream goes to serve_join, a sync
// stream from an active member becomes a sync session, a chunk stream is answered by
// serve_chunks. A failing stream is dropped: nothing is sent back, logged or shown to the user.
//
// Chunk protocol, serving side; one request per stream:
//   peer -> here   ChunkGet       container id and at most 64 chunk ids
//   here -> peer   ChunkReply     per id, in request order: Found{n} followed by the n stored
//                                 bytes of the chunk, raw, or NotHere; then this side's end.
//                  or Refused     alone, when the peer holds no open grant on the container or
//                                 asks for more than 64 ids.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "vz_net/transport.hpp"

namespace vz_sync {

class Node;

// How long a chunk stream may take to deliver its request. An honest peer sends it at once.
inline constexpr std::chrono::steady_clock::duration kChunkRequestLimit = std::chrono::seconds(60);

// Serves the node's transport until it has no more streams or a stream arrives after the node
// began to shut down (that stream is dropped). Connection tasks are not tracked: each ends with
// its stream.
asio::awaitable<void> accept_loop(std::shared_ptr<Node> node);

// Answers the one request of a chunk stream from `remote`. A request that does not arrive within
// `request_limit` or cannot be read ends the exchange without a reply. Each reply (a Found frame
// with its bytes, NotHere or Refused) and this side's end must be taken by the peer within the
// node's chunk request timeout; a peer that stops reading has its stream reset instead of holding
// this task and the unsent bytes. Chunks come from the first local store holding an intact copy;
// damaged copies met on the way are reported.
asio::awaitable<void> serve_chunks(std::shared_ptr<Node> node, vz_net::DeviceId remote, vz_net::Stream stream,
                                   std::chrono::steady_clock::duration request_limit = kChunkRequestLimit);

// Serves one stream as the connection task does, by its protocol; returns when the exchange on it
// is over.
asio::awaitable<void> serve_incoming(std::shared_ptr<Node> node, vz_net::Incoming incoming);

}  // namespace vz_sync
