#pragma once
// Fetching chunks from peers: which connected devices may serve a container's chunks, one request
// to one of them, and bringing a list of missing chunks into a store.
//
// Chunk protocol, asking side; one request per stream:
//   here -> peer   ChunkGet       container id and the chunk ids, in order
//   peer -> here   ChunkReply     per id, in request order: Found{n} followed by the n stored
//                                 bytes, NotHere, or Refused (which ends the exchange)
// Every wait (the open, each reply, each body) is bounded by NodeConfig::chunk_request_timeout, so
// a silent peer costs at most that much per step. Nothing here stores fetched bytes except
// fetch_missing, and nothing is stored whose digest differs from the id asked for.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "vz_meta/entry.hpp"
#include "vz_sync/error.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {

class Node;

// At most this many ids travel in one request of fetch_missing.
inline constexpr std::size_t kFetchBatch = 16;
// At most this many requests of fetch_missing are open at once per device.
inline constexpr std::size_t kFetchesPerPeer = 4;
// At most this many peers are asked for one chunk in one call of fetch_missing.
inline constexpr std::size_t kFetchRounds = 8;

// At most this many chunks are fetched by one read-ahead.
inline constexpr std::size_t kReadAhead = 8;

// One chunk still to fetch.
struct Missing {
  // The version that needs the chunk; chooses and ranks the peers to ask.
  Id32 version{};
  // Smaller is fetched first.
  std::uint8_t priority = 0;
  // Order within the list that produced the entry.
  std::uint64_t order = 0;
  vz_meta::ChunkRef chunk;
};

// A chunk as a store keeps it, with its id.
using FetchedChunk = std::pair<Id32, Bytes>;

// The connected devices that may serve chunks of `container`: active members with an open grant
// on it, each once. First those hosting a store whose replica state shows `version` as held, then
// the others, each group in the order of the live sessions; without a version, or one the loaded
// fold does not know, all in session order. Takes "peers", then the metadata lock and "replicas";
// never fails.
std::vector<Id32> sources_for(Node& node, const Id16& container, const std::optional<Id32>& version);

// Asks `device` for `ids` of `container` over one new chunk stream and returns the chunks that
// arrived intact, in request order; ids answered NotHere or with bytes whose digest differs are
// left out. Errors: Unavailable when the open, a reply or a body takes longer than the node's
// chunk request timeout; Net for a failed open, send or receive (a Found length above the frame
// limit included); NotAllowed "peer refused the container" when the peer refuses. A failure
// returns nothing of what had arrived.
asio::awaitable<SyncResult<std::vector<FetchedChunk>>> fetch_from_peer(std::shared_ptr<Node> node, Id32 device,
                                                                       Id16 container, std::vector<Id32> ids);

// Brings the listed chunks of `container` into `target`: first copies from the device's other
// local stores, then from peers in up to kFetchRounds rounds, each round asking every chunk still
// missing of one further peer (batches of kFetchBatch ids, at most kFetchesPerPeer requests in
// flight per peer). The chunks of one reply are made durable together on chunk_io_pool (their
// rows written only once their files are), while the peer's next request is already travelling.
// Entries are taken by (priority, order); a chunk listed twice is fetched once.
// Returns how many chunks became present in the target. When that is above 0, emits
// "sync_progress" with what is still missing and reports the quarantined copies made good
// (note_repairs). Never fails; dropping the call aborts its requests.
asio::awaitable<std::uint64_t> fetch_missing(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> target,
                                             Id16 container, std::vector<Missing> list);

// What one read-ahead fetches: the first kReadAhead of `refs`, in order, whose chunk `primary`
// lacks, numbered from 0 in that order, at priority 0 for `version`.
std::vector<Missing> read_ahead_list(StoreCtx& primary, const Id16& container, const Id32& version,
                                     const std::vector<vz_meta::ChunkRef>& refs);

// For each quarantined chunk of `container` that `store` holds again: deletes the quarantined
// copy, logs the repair and emits "integrity_error" with repaired true.
void note_repairs(Node& node, StoreCtx& store, const Id16& container);

}  // namespace vz_sync
