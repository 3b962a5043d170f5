#pragma once
// PeerBook: the node's in-memory record of the peers it talks to, under the node lock "peers":
// the one live sync session per peer device, when each was last heard from, how far its clock is
// off, which devices are being dialled and when each may be dialled again. Never stored; empty
// when a node starts.
//
// "peers" is held only for map operations and channel pushes, never across a wait. When it is
// needed together with the metadata lock, the metadata lock is taken first.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/checked_mutex.hpp"
#include "vz/rt/channel.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/node_config.hpp"
#include "vz_sync/session_queue.hpp"

namespace vz_sync {

using vz_meta::Id32;

// One live sync session. Dropping it drops the only sender of its channel: the session's writer
// then sends what is still queued, sees the channel end and stops.
struct Session {
  vz::UnboundedSender<vz_net::SyncMsg> tx;
  // Which registration this is; a later session of the same device gets a higher one.
  std::uint64_t generation = 0;
  // This device opened the connection.
  bool dialed = false;
  // The bound on what waits in `tx`, shared with the session's writer and reader; none for a
  // channel without a bound.
  std::shared_ptr<OutQueue> queue;
};

// When the peer manager may dial a device again, and the delay that gave that time.
struct Backoff {
  std::chrono::steady_clock::time_point next_try;
  Duration delay{};
};

// One peer as shown to clients. JSON: {"device": hex, "name", "state", "last_seen_ms": n|null,
// "clock_skew_ms": n|null}, members in that order.
struct PeerInfo {
  Id32 device{};
  std::string name;
  // "offline", "connected direct" or "connected relayed".
  std::string state;
  std::optional<std::uint64_t> last_seen_ms;
  std::optional<std::int64_t> clock_skew_ms;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

nlohmann::ordered_json to_json(const PeerInfo& p);
nlohmann::ordered_json to_json(const std::vector<PeerInfo>& peers);

class PeerBook {
 public:
  struct Book {
    std::map<Id32, Session> sessions;
    // Node clock when the peer's session was registered or a message from it last arrived; kept
    // after the session ends.
    std::map<Id32, std::uint64_t> last_seen;
    // The peer's clock minus this node's, measured when its session was registered; kept.
    std::map<Id32, std::int64_t> skew;
    std::map<Id32, Backoff> backoff;
    std::set<Id32> dialing;
    // Source of session generations: incremented before use, so the first session gets 1.
    std::uint64_t next_generation = 0;
  };

  PeerBook() = default;
  PeerBook(const PeerBook&) = delete;
  PeerBook& operator=(const PeerBook&) = delete;

  // Runs f(Book&) under "peers" and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    return book_.with(std::forward<F>(f));
  }

  // The devices with a session, in no particular order.
  std::vector<Id32> connected();
  // Queues `msg` on the device's session; false when it was discarded (no session, its writer has
  // stopped, or its queue is over its bound, which ends the session). Never waits.
  bool send(const Id32& device, vz_net::SyncMsg msg);
  // Registers a session as the device's current one, replacing any other: a new generation, the
  // back-off forgotten, last seen now_ms, the measured skew. Returns the generation.
  std::uint64_t register_session(const Id32& device, vz::UnboundedSender<vz_net::SyncMsg> tx, bool dialed,
                                 std::uint64_t now_ms, std::int64_t skew_ms);
  // Whether `generation` is the device's current session.
  bool is_current(const Id32& device, std::uint64_t generation);
  // Removes the device's session if it is still `generation`; true when it did.
  bool end_session(const Id32& device, std::uint64_t generation);
  // Removes whatever session the device has.
  void remove(const Id32& device);
  // Removes every session.
  void clear_sessions();

 private:
  vz::CheckedGuarded<Book> book_{"peers", vz::rank::kNodeMap};
};

}  // namespace vz_sync
