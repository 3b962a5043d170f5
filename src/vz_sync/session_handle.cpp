// What a sync session does with each message its peer sends: heads are compared with what is
// stored and answered with wants, wants are served page by page, received operations go to the
// metadata engine and their outcome is reported and passed on, replica states are kept and
// gossiped. The handler keeps no state of its own between messages.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vz/hex.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync {
namespace {

using vz_meta::LogId;
using vz_meta::Meta;
using vz_net::SyncMsg;

SyncMsg want_message(const LogId& log, const Id32& author, std::uint64_t from_seq) {
  return SyncMsg{vz_net::SyncWant{log, author, from_seq}};
}

// ---- heads ----

// Asks for every (log, author) the peer holds more of than this device: zarn log first, so that
// memberships and grants arrive before the container operations they authorise.
SyncResult<void> on_heads(Node& node, const Id32& peer, vz_net::SyncHeads heads) {
  std::sort(heads.logs.begin(), heads.logs.end(), [](const vz_net::LogHeads& a, const vz_net::LogHeads& b) {
    return std::tie(a.log, a.heads) < std::tie(b.log, b.heads);
  });
  auto meta = node.lock_meta();
  for (const vz_net::LogHeads& entry : heads.logs) {
    const vz_meta::Bytes key = entry.log.to_bytes();
    for (const auto& [author, seq] : entry.heads) {
      VZ_TRY_ASSIGN(std::uint64_t ours, meta->db()->op_max_seq(key, author));
      if (seq <= ours) continue;
      // A peer holding more of this device's own log than this device does: it is catching up
      // after a restore, and must not author over what the peer holds.
      if (author == node.device_id()) meta->set_own_floor(entry.log, seq);
      node.send_to(peer, want_message(entry.log, author, ours + 1));
    }
  }
  return {};
}

// ---- wants ----

// Cuts one page into ops messages of at most kOpsMessageBytes of envelopes each (a larger
// envelope travels alone) and queues them. False when the session stopped taking messages.
bool queue_page(Node& node, const Id32& peer, const LogId& log, std::vector<vz_meta::Bytes> page) {
  std::vector<vz_meta::Bytes> batch;
  std::uint64_t total = 0;
  auto flush = [&] {
    const bool queued = node.peer_book().send(peer, SyncMsg{vz_net::SyncOps{log, std::move(batch)}});
    batch.clear();
    total = 0;
    return queued;
  };
  for (vz_meta::Bytes& env : page) {
    if (!batch.empty() && total + env.size() > kOpsMessageBytes && !flush()) return false;
    total += env.size();
    batch.push_back(std::move(env));
  }
  return batch.empty() || flush();
}

// Whether more than half the bound waits to be sent to the peer.
bool queue_half_full(Node& node, const Id32& peer) {
  const std::uint64_t half = node.config().session_queue_bytes / 2;
  return node.peer_book().with([&](PeerBook::Book& b) {
    auto it = b.sessions.find(peer);
    return it != b.sessions.end() && it->second.queue && it->second.queue->queued() > half;
  });
}

SyncResult<void> on_want(Node& node, const Id32& peer, const vz_net::SyncWant& want) {
  auto meta = node.lock_meta();
  const Id16* container = want.log.container_id();
  // A container log is served only to an active device holding an open grant on it.
  if (container != nullptr && !meta->state().has_grant(*container, peer)) return {};
  const vz_meta::Bytes key = want.log.to_bytes();
  for (std::uint64_t from = want.from_seq;;) {
    VZ_TRY_ASSIGN(std::vector<vz_meta::Bytes> page, meta->db()->ops_range(key, want.author, from, kWantPageOps));
    const bool full = page.size() == kWantPageOps;
    // Reading further pages for a session that no longer takes them would only hold the lock.
    if (page.empty() || !queue_page(node, peer, want.log, std::move(page)) || !full) return {};
    from += kWantPageOps;
    if (queue_half_full(node, peer)) {
      // A long log is served in parts rather than queued whole: the peer is told this log's head
      // and asks for the rest once it has taken in what is queued before it, so an honest peer
      // catching up never meets the bound (which ends the session).
      VZ_TRY_ASSIGN(std::uint64_t head, meta->db()->op_max_seq(key, want.author));
      vz_net::SyncHeads rest{{vz_net::LogHeads{want.log, {{want.author, head}}}}};
      node.send_to(peer, SyncMsg{std::move(rest)});
      return {};
    }
  }
}

// ---- ops ----

// What one ops message brought, gathered under the metadata lock and acted on after it.
struct Arrivals {
  // Changed files per container whose log had an operation applied, ascending.
  std::map<Id16, std::set<Id16>> changed;
  bool zarn_applied = false;
  bool any_applied = false;
  // (log, author) pairs whose operations arrived beyond the next expected seq.
  std::set<std::pair<LogId, Id32>> gaps;
  std::vector<Id32> forks;
};

void note_outcome(Arrivals& a, const vz_meta::IngestOutcome& outcome, const vz_meta::Bytes& bytes) {
  if (const auto* applied = outcome.get_if<vz_meta::IngestOutcome::Applied>()) {
    a.any_applied = true;
    if (const Id16* container = applied->log.container_id()) {
      a.changed[*container].insert(applied->changed.begin(), applied->changed.end());
    } else {
      a.zarn_applied = true;
    }
  } else if (outcome.is<vz_meta::IngestOutcome::Gap>()) {
    // The gapped envelope decoded once already; a want names its own log and author.
    if (auto env = vz_meta::OpEnvelope::from_bytes(bytes)) a.gaps.emplace(env->log, env->author);
  } else if (const auto* fork = outcome.get_if<vz_meta::IngestOutcome::Fork>()) {
    a.forks.push_back(fork->author);
  }
}

SyncResult<Arrivals> ingest_ops(Node& node, const Id32& peer, const vz_net::SyncOps& ops) {
  Arrivals a;
  auto meta = node.lock_meta();
  std::vector<vz::Result<vz_meta::IngestOutcome, vz_meta::MetaError>> results = meta->ingest_page(ops.envelopes);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // An envelope the engine refuses (undecodable, forged, not authorised) is skipped alone.
    if (results[i]) note_outcome(a, *results[i], ops.envelopes[i]);
  }
  // One want per gapped author, from just after what is stored now.
  for (const auto& [log, author] : a.gaps) {
    VZ_TRY_ASSIGN(std::uint64_t ours, meta->db()->op_max_seq(log.to_bytes(), author));
    node.send_to(peer, want_message(log, author, ours + 1));
  }
  return a;
}

void report_forks(Node& node, const std::vector<Id32>& forks) {
  for (const Id32& author : forks) {
    node.emit(Event::LogFork{author});
    node.log_activity("log fork detected for device " + vz::to_hex(std::span(author).first(4)));
  }
}

// The membership or grants just delivered may have changed which logs the sender may see: it is
// told its heads afresh.
void resend_heads(Node& node, const Id32& peer) {
  auto meta = node.lock_meta();
  auto summary = meta->summary();
  if (!summary) return;
  node.send_to(peer, heads_message(summary_for(meta->state(), peer, *summary)));
}

SyncResult<void> on_ops(Node& node, const Id32& peer, const vz_net::SyncOps& ops) {
  VZ_TRY_ASSIGN(Arrivals a, ingest_ops(node, peer, ops));
  report_forks(node, a.forks);
  // Reporting another device's fork authored a zarn operation of this device's own (the forked
  // device is removed): it is followed up like a zarn operation that arrived.
  const bool zarn_changed = a.zarn_applied || !a.forks.empty();
  if (!a.any_applied && !zarn_changed) return {};
  for (const auto& [container, files] : a.changed) {
    node.after_container_change(container, std::vector<Id16>(files.begin(), files.end()));
  }
  if (zarn_changed) {
    node.prune_sessions();
    // The local stores follow the storage paths of the zarn state that just changed.
    node.apply_storage_paths();
    node.emit(Event::StateChanged{});
  }
  node.announce(peer);
  if (zarn_changed) resend_heads(node, peer);
  node.wake().notify_one();
  return {};
}

// ---- replica states ----

void on_replica(Node& node, const Id32& peer, const vz_net::SyncReplica& replica) {
  if (!node.accept_replica(replica.state)) return;
  for (const Id32& other : node.connected_peers()) {
    if (other != peer) node.send_to(other, SyncMsg{vz_net::SyncReplica{replica.state}});
  }
  node.wake().notify_one();
}

}  // namespace

SyncResult<void> handle(Node& node, const Id32& peer, SyncMsg msg) {
  return std::visit(
      [&](auto& m) -> SyncResult<void> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, vz_net::SyncHello>) {
          return {};  // only meaningful as the first message of a session
        } else if constexpr (std::is_same_v<M, vz_net::SyncHeads>) {
          return on_heads(node, peer, std::move(m));
        } else if constexpr (std::is_same_v<M, vz_net::SyncWant>) {
          return on_want(node, peer, m);
        } else if constexpr (std::is_same_v<M, vz_net::SyncOps>) {
          return on_ops(node, peer, m);
        } else {
          on_replica(node, peer, m);
          return {};
        }
      },
      msg.value);
}

}  // namespace vz_sync
