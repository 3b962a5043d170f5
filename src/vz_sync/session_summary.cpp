/*
 * Narrows a log summary to what one peer may be told, and packs a summary into a heads message.
 */
#include "vz_sync/session.hpp"

namespace vz_sync {

vz_meta::Summary summary_for(const vz_meta::ZarnState& state, const vz_meta::Id32& peer,
                             const vz_meta::Summary& summary) {
  vz_meta::Summary out;
  for (const auto& entry : summary) {
    const vz_meta::Id16* container = entry.first.container_id();
    // A log that belongs to no container has a null id here and is kept for every peer.
    if (container == nullptr || state.has_grant(*container, peer)) out.push_back(entry);
  }
  return out;
}

vz_net::SyncMsg heads_message(vz_meta::Summary summary) {
  vz_net::SyncHeads heads;
  heads.logs.reserve(summary.size());
  for (auto& [log, seqs] : summary) heads.logs.push_back(vz_net::LogHeads{log, std::move(seqs)});
  return vz_net::SyncMsg{std::move(heads)};
}

}  // namespace vz_sync
