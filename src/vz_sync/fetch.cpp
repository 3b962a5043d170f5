#include "vz_sync/fetch.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vz/hex.hpp"
#include "vz/rt/sync.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/replica.hpp"
#include "vz_sync/store_batch.hpp"

namespace vz_sync {
namespace {

// The rest of the exchange after the request went out: one reply per id, in order.
asio::awaitable<SyncResult<std::vector<FetchedChunk>>> read_replies(vz_net::Stream& stream,
                                                                    const std::vector<Id32>& ids, Duration limit) {
  std::vector<FetchedChunk> out;
  for (const Id32& id : ids) {
    auto reply = co_await vz::with_timeout(limit, stream.recv<vz_net::ChunkReply>());
    if (!reply) co_return vz::unexpected(SyncError::unavailable());
    if (!*reply) co_return vz::unexpected(SyncError(reply->error()));
    if (std::holds_alternative<vz_net::ChunkReply::Refused>((*reply)->value)) {
      co_return vz::unexpected(SyncError::not_allowed("peer refused the container"));
    }
    const auto* found = std::get_if<vz_net::ChunkReply::Found>(&(*reply)->value);
    if (!found) continue;  // NotHere
    auto body = co_await vz::with_timeout(limit, stream.recv_raw(found->len));
    if (!body) co_return vz::unexpected(SyncError::unavailable());
    if (!*body) co_return vz::unexpected(SyncError(body->error()));
    // Bytes that are not the chunk asked for are dropped without a word: the id stays missing.
    if (vz_crypto::blake3(**body) == id) out.emplace_back(id, std::move(**body));
  }
  co_return out;
}

// What bounds one device's requests in a fetch_missing round: the requests open at once, and the
// replies held until their chunks are written.
struct PeerLimits {
  vz::Semaphore requests{kFetchesPerPeer};
  vz::Semaphore writes{kFetchesPerPeer};
};

// Makes fetched chunks durable in `target` together (files flushed, renamed, folders flushed
// once, then the rows in one transaction). The ids present there afterwards; a chunk whose write
// failed stays absent. Blocking work.
std::vector<Id32> store_fetched(const std::shared_ptr<StoreCtx>& target, const Id16& container,
                                const std::vector<FetchedChunk>& chunks, std::int64_t now) {
  ChunkBatch batch(target, now);
  for (const auto& [id, bytes] : chunks) {
    vz::ignore_error(batch.put(container, id, bytes), "a chunk not written stays missing for a later round");
  }
  vz::ignore_error(batch.commit(), "the chunks the commit could not mark stay missing");
  std::vector<Id32> present;
  for (const auto& [id, bytes] : chunks) {
    if (target->has(container, id)) present.push_back(id);
  }
  return present;
}

// One request of a fetch_missing round: the ids of `batch` from `device`, written to `target`.
// The request's permit goes back once the reply is in, so the device's next request travels
// while these chunks are written. The ids whose write succeeded; none when the request failed.
asio::awaitable<std::vector<Id32>> fetch_batch(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> target,
                                               std::shared_ptr<PeerLimits> limits, Id32 device, Id16 container,
                                               std::vector<Id32> batch) {
  auto permit = co_await limits->requests.acquire();
  if (!permit) co_return std::vector<Id32>{};
  auto fetched = co_await fetch_from_peer(node, device, container, std::move(batch));
  if (!fetched || fetched->empty()) co_return std::vector<Id32>{};
  auto writing = co_await limits->writes.acquire();
  if (!writing) co_return std::vector<Id32>{};
  permit->release();
  const auto now = static_cast<std::int64_t>(node->now_ms());
  co_return co_await vz::run_blocking(chunk_io_pool(), [&] { return store_fetched(target, container, *fetched, now); });
}

// Copies of the entries' chunks from the other local stores into `target`; the entries without
// one stay in `list`, in order. The number copied.
std::uint64_t copy_local(Node& node, StoreCtx& target, const Id16& container, std::vector<Missing>& list) {
  const auto now = static_cast<std::int64_t>(node.now_ms());
  std::uint64_t copied = 0;
  std::vector<Missing> left;
  for (Missing& m : list) {
    bool done = false;
    for (const auto& store : node.local_stores()) {
      if (store->store_id() == target.store_id()) continue;
      auto read = store->read_chunk(container, m.chunk.id, now);
      if (!read) continue;
      const auto* data = std::get_if<ChunkRead::Data>(&read->value);
      if (!data) continue;
      done = target.put_chunk(container, m.chunk.id, data->bytes, now).has_value();
      break;
    }
    if (done) {
      ++copied;
    } else {
      left.push_back(std::move(m));
    }
  }
  list = std::move(left);
  return copied;
}

using Asked = std::unordered_map<Id32, std::set<Id32>, vz_meta::IdHash>;

// One round's assignment: for each still-missing entry, the first source of its version not yet
// asked for its chunk. Device -> chunk ids, in list order.
std::map<Id32, std::vector<Id32>> assign(Node& node, const Id16& container, const std::vector<Missing>& list,
                                         Asked& asked) {
  std::unordered_map<Id32, std::vector<Id32>, vz_meta::IdHash> sources;
  std::map<Id32, std::vector<Id32>> out;
  for (const Missing& m : list) {
    auto it = sources.find(m.version);
    if (it == sources.end()) it = sources.emplace(m.version, sources_for(node, container, m.version)).first;
    std::set<Id32>& before = asked[m.chunk.id];
    for (const Id32& device : it->second) {
      if (before.insert(device).second) {
        out[device].push_back(m.chunk.id);
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Id32> sources_for(Node& node, const Id16& container, const std::optional<Id32>& version) {
  const std::vector<Id32> connected = node.connected_peers();
  return node.read([&](const vz_meta::Meta& m) {
    const vz_meta::Slot* slot = version ? m.slot(container) : nullptr;
    const vz_meta::Version* v = slot != nullptr ? slot->fold.version(*version) : nullptr;
    // Only a known version ranks anyone; the states are copied under "replicas" only then.
    const auto states = v != nullptr ? node.replica_states() : std::map<StoreContainer, vz_meta::SignedReplicaState>{};
    const auto holds = [&](const Id32& d) {
      return std::any_of(states.begin(), states.end(), [&](const auto& entry) {
        const vz_meta::ReplicaState& s = entry.second.state;
        return s.host == d && s.container == container && store_has(s, slot->fold, *v);
      });
    };
    std::vector<Id32> first, second;
    for (const Id32& d : connected) {
      if (!m.state().has_grant(container, d)) continue;
      if (std::find(first.begin(), first.end(), d) != first.end()) continue;
      if (std::find(second.begin(), second.end(), d) != second.end()) continue;
      (v != nullptr && holds(d) ? first : second).push_back(d);
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
  });
}

asio::awaitable<SyncResult<std::vector<FetchedChunk>>> fetch_from_peer(std::shared_ptr<Node> node, Id32 device,
                                                                       Id16 container, std::vector<Id32> ids) {
  const Duration limit = node->config().chunk_request_timeout;
  auto opened = co_await vz::with_timeout(limit, node->transport()->open(device, vz_net::Proto::Chunk));
  if (!opened) co_return vz::unexpected(SyncError::unavailable());
  if (!*opened) co_return vz::unexpected(SyncError(opened->error()));
  vz_net::Stream stream = std::move(**opened);
  const vz_net::ChunkGet request{container, ids};
  auto sent = co_await stream.send(request);
  if (!sent) co_return vz::unexpected(SyncError(sent.error()));
  co_return co_await read_replies(stream, ids, limit);
}

asio::awaitable<std::uint64_t> fetch_missing(std::shared_ptr<Node> node, std::shared_ptr<StoreCtx> target,
                                             Id16 container, std::vector<Missing> list) {
  std::stable_sort(list.begin(), list.end(), [](const Missing& a, const Missing& b) {
    return std::pair(a.priority, a.order) < std::pair(b.priority, b.order);
  });
  {
    std::unordered_set<Id32, vz_meta::IdHash> seen;
    std::erase_if(list, [&](const Missing& m) { return !seen.insert(m.chunk.id).second; });
  }
  std::uint64_t count = copy_local(*node, *target, container, list);

  Asked asked;
  for (std::size_t round = 0; round < kFetchRounds && !list.empty(); ++round) {
    const auto assigned = assign(*node, container, list, asked);
    if (assigned.empty()) break;
    vz::TaskSet<std::vector<Id32>> tasks;
    for (const auto& [device, ids] : assigned) {
      auto limits = std::make_shared<PeerLimits>();
      for (std::size_t i = 0; i < ids.size(); i += kFetchBatch) {
        std::vector<Id32> batch(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kFetchBatch)));
        tasks.spawn(node->executor(), "chunk fetch",
                    fetch_batch(node, target, limits, device, container, std::move(batch)));
      }
    }
    std::unordered_set<Id32, vz_meta::IdHash> fetched;
    while (auto done = co_await tasks.join_next()) {
      if (*done) fetched.insert((*done)->begin(), (*done)->end());
    }
    count += fetched.size();
    std::erase_if(list, [&](const Missing& m) { return fetched.contains(m.chunk.id); });
  }

  if (count > 0) {
    node->emit(Event{Event::SyncProgress{target->store_id(), container, list.size()}});
    note_repairs(*node, *target, container);
  }
  co_return count;
}

std::vector<Missing> read_ahead_list(StoreCtx& primary, const Id16& container, const Id32& version,
                                     const std::vector<vz_meta::ChunkRef>& refs) {
  std::vector<Missing> out;
  for (const vz_meta::ChunkRef& ref : refs) {
    if (out.size() == kReadAhead) break;
    if (!primary.has(container, ref.id)) out.push_back(Missing{version, 0, out.size(), ref});
  }
  return out;
}

void note_repairs(Node& node, StoreCtx& store, const Id16& container) {
  for (const ChunkKey& key : store.chunks_repaired(container)) {
    std::error_code ignored;
    std::filesystem::remove(store.chunk_dir()->quarantine_path(key.container, key.chunk), ignored);
    node.log_activity("integrity: chunk " + vz::to_hex(key.chunk).substr(0, 8) + " repaired on store " +
                      vz::to_hex(store.store_id()).substr(0, 8));
    node.emit(Event{Event::IntegrityError{store.store_id(), key.container, key.chunk, true}});
  }
}

}  // namespace vz_sync
