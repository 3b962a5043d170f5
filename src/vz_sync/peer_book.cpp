/*
 * Keeps one current sync session per device and turns peer records into JSON. Each PeerBook method
 * does its work in a single locked call on the shared book. register_session hands out a
 * generation, which the session's owner passes back to is_current and end_session, so an owner
 * that has been replaced cannot act on its successor.
 */
#include "vz_sync/peer_book.hpp"

#include "vz/hex.hpp"

namespace vz_sync {

nlohmann::ordered_json to_json(const PeerInfo& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device"] = vz::to_hex(p.device);
  j["name"] = p.name;
  j["state"] = p.state;
  // The member is present even without a value, as null; both branches are spelled as JSON so the
  // conditional has one type.
  j["last_seen_ms"] = p.last_seen_ms ? nlohmann::ordered_json(*p.last_seen_ms) : nlohmann::ordered_json(nullptr);
  j["clock_skew_ms"] = p.clock_skew_ms ? nlohmann::ordered_json(*p.clock_skew_ms) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<PeerInfo>& peers) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const PeerInfo& p : peers) j.push_back(to_json(p));
  return j;
}

std::vector<Id32> PeerBook::connected() {
  return book_.with([](Book& b) {
    std::vector<Id32> out;
    out.reserve(b.sessions.size());
    // A snapshot: a session may end once the lock is released, and send then returns false.
    for (const auto& [device, session] : b.sessions) out.push_back(device);
    return out;
  });
}

bool PeerBook::send(const Id32& device, vz_net::SyncMsg msg) {
  return book_.with([&](Book& b) {
    auto it = b.sessions.find(device);
    if (it == b.sessions.end()) return false;
    Session& s = it->second;
    if (!s.queue) return s.tx.send(std::move(msg));
    const std::uint64_t size = queued_size(msg);
    // The size is counted before the push, so a refused message never enters the channel; if the
    // push fails, taken gives the size back.
    if (!s.queue->admit(size)) return false;
    if (s.tx.send(std::move(msg))) return true;
    s.queue->taken(size);
    return false;
  });
}

std::uint64_t PeerBook::register_session(const Id32& device, vz::UnboundedSender<vz_net::SyncMsg> tx, bool dialed,
                                         std::uint64_t now_ms, std::int64_t skew_ms) {
  return book_.with([&](Book& b) {
    const std::uint64_t generation = ++b.next_generation;
    // Overwriting destroys the old Session and its sender. The null queue means send applies no
    // bound unless one is set later.
    b.sessions.insert_or_assign(device, Session{std::move(tx), generation, dialed, nullptr});
    b.backoff.erase(device);
    b.last_seen[device] = now_ms;
    b.skew[device] = skew_ms;
    return generation;
  });
}

bool PeerBook::is_current(const Id32& device, std::uint64_t generation) {
  return book_.with([&](Book& b) {
    auto it = b.sessions.find(device);
    return it != b.sessions.end() && it->second.generation == generation;
  });
}

bool PeerBook::end_session(const Id32& device, std::uint64_t generation) {
  return book_.with([&](Book& b) {
    auto it = b.sessions.find(device);
    // If generation 1 was replaced by 2, a late end_session(device, 1) returns false and leaves 2
    // in place.
    if (it == b.sessions.end() || it->second.generation != generation) return false;
    b.sessions.erase(it);
    return true;
  });
}

void PeerBook::remove(const Id32& device) {
  // Unlike end_session, this checks no generation, so it also drops a session registered a moment
  // ago; last_seen and skew stay.
  book_.with([&](Book& b) { b.sessions.erase(device); });
}

void PeerBook::clear_sessions() {
  book_.with([](Book& b) { b.sessions.clear(); });
}

}  // namespace vz_sync
